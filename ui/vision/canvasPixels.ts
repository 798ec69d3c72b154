// Frames into model inputs on 2D canvases of the worker's own (software canvases: no WebGL, and no read-back
// from a GPU on the page). One canvas per input size, kept for the worker's life.
//
// The pixels are read into one buffer per size, kept too: getImageData makes a new array on every read
// (0.6 MB a frame for the three models), native memory the collector sees only as small objects, so in an
// exam it piled up by about 1 MB a second until a collection came. A frame of the canvas copied into the
// kept buffer (WebCodecs' VideoFrame.copyTo) is released when it is closed. Where the engine has no
// VideoFrame or cannot copy the canvas, getImageData is the fallback, for the worker's life.
import type { Letterbox } from './blazeFace';
import type { FrameImage, Pixels, Square, Transform } from './visionHost';

type Context = OffscreenCanvasRenderingContext2D;

// The layouts VideoFrame.copyTo gives for a canvas, and where each pixel's red byte is.
const RED_AT: Partial<Record<string, 0 | 2>> = { RGBA: 0, RGBX: 0, BGRA: 2, BGRX: 2 };

export interface CanvasPixelsDeps {
  // Copies the canvas into `into` (size x size x 4 bytes); answers where red is in each pixel, or null
  // when it cannot.
  copy?: (canvas: OffscreenCanvas, into: Uint8ClampedArray) => Promise<0 | 2 | null>;
}

export class CanvasPixels implements Pixels {
  readonly #contexts = new Map<number, Context>();
  readonly #buffers = new Map<number, Uint8ClampedArray>();
  readonly #copy: NonNullable<CanvasPixelsDeps['copy']>;
  #copies = true;

  constructor(deps: CanvasPixelsDeps = {}) {
    this.#copy = deps.copy ?? copyFrame;
  }

  #context(size: number): Context {
    let context = this.#contexts.get(size);
    if (!context) {
      const made = new OffscreenCanvas(size, size).getContext('2d', { willReadFrequently: true });
      if (!made) throw new Error('This engine gives workers no 2D canvas');
      context = made;
      this.#contexts.set(size, context);
    }
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = '#000';
    context.fillRect(0, 0, size, size);
    return context;
  }

  // The square drawn on `context`, in the buffer kept for its size (valid until the next read of that size).
  async #read(context: Context, size: number): Promise<Square> {
    if (this.#copies) {
      let buffer = this.#buffers.get(size);
      if (!buffer) {
        buffer = new Uint8ClampedArray(size * size * 4);
        this.#buffers.set(size, buffer);
      }
      const red = await this.#copy(context.canvas, buffer).catch(() => null);
      if (red !== null) return { data: buffer, red };
      this.#copies = false;
      this.#buffers.clear();
    }
    return { data: context.getImageData(0, 0, size, size).data, red: 0 };
  }

  letterbox(frame: FrameImage, box: Letterbox): Promise<Square> {
    const context = this.#context(box.size);
    context.drawImage(frame as unknown as CanvasImageSource, box.left, box.top, box.width, box.height);
    return this.#read(context, box.size);
  }

  crop(frame: FrameImage, transform: Transform, size: number): Promise<Square> {
    const context = this.#context(size);
    context.setTransform(...transform);
    context.drawImage(frame as unknown as CanvasImageSource, 0, 0);
    context.setTransform(1, 0, 0, 1, 0, 0);
    return this.#read(context, size);
  }

  stretch(frame: FrameImage, size: number): Promise<Square> {
    const context = this.#context(size);
    context.drawImage(frame as unknown as CanvasImageSource, 0, 0, size, size);
    return this.#read(context, size);
  }
}

async function copyFrame(canvas: OffscreenCanvas, into: Uint8ClampedArray): Promise<0 | 2 | null> {
  if (typeof VideoFrame !== 'function') return null;
  const frame = new VideoFrame(canvas, { timestamp: 0 });
  try {
    const red = frame.format === null ? undefined : RED_AT[frame.format];
    if (red === undefined || frame.allocationSize() !== into.byteLength) return null;
    await frame.copyTo(into);
    return red;
  } finally {
    frame.close();
  }
}
