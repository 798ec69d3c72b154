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
  // grab()'s fallback where the track gives no frame.
  fromView?: (view: HTMLVideoElement) => Promise<ImageBitmap>;
}

interface ImageCaptureWindow {
  ImageCapture?: new (track: MediaStreamTrack) => FrameCapture;
}

function engineCapture(): ((track: MediaStreamTrack) => FrameCapture) | null {
  const Capture = (globalThis as ImageCaptureWindow).ImageCapture;
  return Capture ? (track) => new Capture(track) : null;
}

function liveTrack(view: HTMLVideoElement): MediaStreamTrack | null {
  const source = view.srcObject as MediaStream | null;
  if (!source || typeof source.getVideoTracks !== 'function') return null;
  return source.getVideoTracks().find((track) => track.readyState === 'live') ?? null;
}

// One ImageCapture per track for the track's life, shared by every consumer, and its grabs one at a time:
// the engine refuses a grab while the same ImageCapture has one in flight, and in Chromium an ImageCapture
// of each consumer's own, grabbing at once, spoiled the clip recorders' key frames.
interface SharedCapture {
  capture: FrameCapture;
  // Settles when the last grab asked for has ended or given up.
  tail: Promise<unknown>;
}
const shared = new WeakMap<MediaStreamTrack, SharedCapture>();
const ownCaptures = new WeakMap<(track: MediaStreamTrack) => FrameCapture, WeakMap<MediaStreamTrack, SharedCapture>>();

// One consumer's frames (the loop's, the preview's, the thumbnails').
export class FrameGrabber {
  readonly #deps: GrabDeps;

  constructor(deps: GrabDeps = {}) {
    this.#deps = deps;
  }

  // The frame as a bitmap of its own (the vision worker takes it over).
  async grab(view: HTMLVideoElement): Promise<ImageBitmap> {
    const fromView = this.#deps.fromView ?? ((source: HTMLVideoElement) => createImageBitmap(source));
    return (await this.#fromTrack(view)) ?? fromView(view);
  }

  // Something to draw the frame from; without a track's frame, the view.
  async drawable(view: HTMLVideoElement): Promise<DrawableFrame> {
    const bitmap = await this.#fromTrack(view);
    if (bitmap) return { image: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
    return { image: view, width: view.videoWidth, height: view.videoHeight, close: () => undefined };
  }

  // A frame from the view's live track, or null when there is none to take (no ImageCapture, no live
  // track, a track that refuses the grab). Fails when the track gives no frame within GRAB_TIMEOUT_MS; a
  // frame that arrives later is closed.
  #fromTrack(view: HTMLVideoElement): Promise<ImageBitmap | null> {
    const makeCapture = this.#deps.capture === undefined ? engineCapture() : this.#deps.capture;
    const track = makeCapture ? liveTrack(view) : null;
    if (!makeCapture || !track) return Promise.resolve(null);
    // The engine's captures are shared by all; a test's own by the grabbers given it.
    let byTrack = shared;
    if (this.#deps.capture) {
      byTrack = ownCaptures.get(this.#deps.capture) ?? new WeakMap();
      ownCaptures.set(this.#deps.capture, byTrack);
    }
    let entry = byTrack.get(track);
    if (!entry) {
      entry = { capture: makeCapture(track), tail: Promise.resolve() };
      byTrack.set(track, entry);
    }
    const { capture } = entry;
    const grabbing = entry.tail.then(() => capture.grabFrame());
    const bound = new DisposableScope();
    const result = new Promise<ImageBitmap | null>((resolve, reject) => {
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
    // The next grab waits for this one, at most until it gives up.
    entry.tail = result.catch(() => undefined);
    return result;
  }
}

// Something to draw a frame from, and its size; close() once drawn.
export interface DrawableFrame {
  image: CanvasImageSource;
  width: number;
  height: number;
  close(): void;
}
