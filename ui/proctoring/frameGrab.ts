// The camera's current frame as an ImageBitmap the caller owns (and closes), taken from the view's video
// track rather than drawn from the <video> element.
//
// On a software rasteriser the engine turns every frame drawn from a playing <video> (drawImage,
// createImageBitmap) into an image kept in the renderer's discardable memory under that frame's own id,
// never read again: in the binary, five grabs a second from the view filled 4 MiB shared-memory blocks at
// 5.9 MB/s until about 470 MB, and the preview's four draws a second did the same. ImageCapture.grabFrame()
// converts the track's frame straight into a bitmap: no growth at all over the same run. An engine without
// ImageCapture, a view without a live video track, or a track that refuses the grab falls back to the view.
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
}

interface ImageCaptureWindow {
  ImageCapture?: new (track: MediaStreamTrack) => FrameCapture;
}

function engineCapture(): ((track: MediaStreamTrack) => FrameCapture) | null {
  const Capture = (globalThis as ImageCaptureWindow).ImageCapture;
  return Capture ? (track) => new Capture(track) : null;
}

// One ImageCapture per track, for the track's life.
const captures = new WeakMap<MediaStreamTrack, FrameCapture>();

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
  let capture = captures.get(track);
  if (!capture) {
    capture = makeCapture(track);
    captures.set(track, capture);
  }
  const grabbing = capture.grabFrame();
  const bound = new DisposableScope();
  return new Promise<ImageBitmap | null>((resolve, reject) => {
    let settled = false;
    bound.after(0, GRAB_TIMEOUT_MS, () => {
      settled = true;
      reject(new Error(`The camera gave no frame within ${GRAB_TIMEOUT_MS / 1000} s`));
    });
    grabbing.then(
      (frame) => {
        bound.dispose();
        if (settled) frame.close();
        else resolve(frame);
        settled = true;
      },
      () => {
        bound.dispose();
        if (!settled) resolve(null);
        settled = true;
      },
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
