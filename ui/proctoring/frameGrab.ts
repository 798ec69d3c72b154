// The camera's current frame as an ImageBitmap the caller owns (and closes), taken from the view's video
// track rather than drawn from the <video> element.
//
// On a software rasteriser the engine turns every frame drawn from a playing <video> (drawImage,
// createImageBitmap) into an image kept in the renderer's discardable memory under that frame's own id,
// never read again: in the binary, five grabs a second from the view filled 4 MiB shared-memory blocks at
// 5.9 MB/s until about 470 MB, and the preview's four draws a second did the same. ImageCapture.grabFrame()
// converts the track's frame straight into a bitmap: no growth at all over the same run. An engine without
// ImageCapture, a view without a live video track, or a track that refuses the grab falls back to the view.
//
// The engine refuses a grab while another of the same ImageCapture is in flight, and the loop, the preview
// and the thumbnails grab from one track at their own rates: a caller that comes while a grab is in flight
// joins it and gets a copy of its frame, instead of falling back to the view (which filled the discardable
// memory again during an exam).
import { DisposableScope } from './scope';

// A camera gives a frame every 1/15 s or faster; one that gives none this long has stalled.
export const GRAB_TIMEOUT_MS = 2000;

export interface FrameCapture {
  grabFrame(): Promise<ImageBitmap>;
}

export interface GrabDeps {
  // Null when the engine has no ImageCapture.
  capture?: ((track: MediaStreamTrack) => FrameCapture) | null;
  // grabFrame's fallback.
  fromView?: (view: HTMLVideoElement) => Promise<ImageBitmap>;
  // A bitmap of the caller's own from a grab's frame, for a caller that joined that grab.
  copy?: (frame: ImageBitmap) => Promise<ImageBitmap>;
}

interface ImageCaptureWindow {
  ImageCapture?: new (track: MediaStreamTrack) => FrameCapture;
}

function engineCapture(): ((track: MediaStreamTrack) => FrameCapture) | null {
  const Capture = (globalThis as ImageCaptureWindow).ImageCapture;
  return Capture ? (track) => new Capture(track) : null;
}

// Given a grab's frame, its own, or null when there is none (the grab or the copy failed).
type Waiter = (frame: ImageBitmap | null) => void;

interface Grabber {
  capture: FrameCapture;
  // The callers of the grab in flight, the first its starter; null when none is.
  waiters: Waiter[] | null;
}

// One ImageCapture per track, for the track's life.
const grabbers = new WeakMap<MediaStreamTrack, Grabber>();

// Starts a grab, or joins the one in flight. The first caller gets the grab's frame, the others a copy of
// it each, all once every copy is made (so none is made from a frame already closed or sent away). A grab
// still out after GRAB_TIMEOUT_MS is joined no more: the next caller starts its own.
function join(grabber: Grabber, waiter: Waiter, copy: (frame: ImageBitmap) => Promise<ImageBitmap>): void {
  if (grabber.waiters) {
    grabber.waiters.push(waiter);
    return;
  }
  const waiters = [waiter];
  grabber.waiters = waiters;
  const bound = new DisposableScope();
  const done = () => {
    bound.dispose();
    if (grabber.waiters === waiters) grabber.waiters = null;
  };
  bound.after(0, GRAB_TIMEOUT_MS, done);
  new Promise<ImageBitmap>((resolve) => resolve(grabber.capture.grabFrame())).then(
    async (frame) => {
      done();
      const copies = await Promise.all(waiters.slice(1).map(() => copy(frame).catch(() => null)));
      waiters[0]!(frame);
      copies.forEach((made, i) => waiters[i + 1]!(made));
    },
    () => {
      done();
      for (const each of waiters) each(null);
    },
  );
}

function liveTrack(view: HTMLVideoElement): MediaStreamTrack | null {
  const source = view.srcObject as MediaStream | null;
  if (!source || typeof source.getVideoTracks !== 'function') return null;
  return source.getVideoTracks().find((track) => track.readyState === 'live') ?? null;
}

// A frame from the view's live track, or null when there is none to take (no ImageCapture, no live track).
// Fails when the track gives no frame within GRAB_TIMEOUT_MS; a frame that arrives later is closed. A track
// that refuses the grab answers null too.
function fromTrack(view: HTMLVideoElement, deps: GrabDeps): Promise<ImageBitmap | null> | null {
  const makeCapture = deps.capture === undefined ? engineCapture() : deps.capture;
  const track = makeCapture ? liveTrack(view) : null;
  if (!makeCapture || !track) return null;
  let grabber = grabbers.get(track);
  if (!grabber) {
    grabber = { capture: makeCapture(track), waiters: null };
    grabbers.set(track, grabber);
  }
  const copy = deps.copy ?? ((frame: ImageBitmap) => createImageBitmap(frame));
  const bound = new DisposableScope();
  return new Promise<ImageBitmap | null>((resolve, reject) => {
    let settled = false;
    bound.after(0, GRAB_TIMEOUT_MS, () => {
      settled = true;
      reject(new Error(`The camera gave no frame within ${GRAB_TIMEOUT_MS / 1000} s`));
    });
    join(
      grabber,
      (frame) => {
        bound.dispose();
        if (settled) frame?.close();
        else resolve(frame);
        settled = true;
      },
      copy,
    );
  });
}

// The frame as a bitmap of its own (the vision worker takes it over).
export async function grabFrame(view: HTMLVideoElement, deps: GrabDeps = {}): Promise<ImageBitmap> {
  const fromView = deps.fromView ?? ((source: HTMLVideoElement) => createImageBitmap(source));
  return (await fromTrack(view, deps)) ?? fromView(view);
}

// Something to draw the frame from, and its size; close() once drawn. Without a track's frame, the view.
export interface DrawableFrame {
  image: CanvasImageSource;
  width: number;
  height: number;
  close(): void;
}

export async function drawableFrame(view: HTMLVideoElement, deps: GrabDeps = {}): Promise<DrawableFrame> {
  const bitmap = await fromTrack(view, deps);
  if (bitmap) return { image: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
  return { image: view, width: view.videoWidth, height: view.videoHeight, close: () => undefined };
}
