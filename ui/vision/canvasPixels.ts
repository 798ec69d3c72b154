// Frames into model inputs on 2D canvases of the worker's own (software canvases: no WebGL, and no read-back
// from a GPU on the page). One canvas per input size, kept for the worker's life.
import type { Letterbox } from './blazeFace';
import type { FrameImage, Pixels, Transform } from './visionHost';

type Context = OffscreenCanvasRenderingContext2D;

export class CanvasPixels implements Pixels {
  readonly #contexts = new Map<number, Context>();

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

  letterbox(frame: FrameImage, box: Letterbox): Uint8ClampedArray {
    const context = this.#context(box.size);
    context.drawImage(frame as unknown as CanvasImageSource, box.left, box.top, box.width, box.height);
    return context.getImageData(0, 0, box.size, box.size).data;
  }

  crop(frame: FrameImage, transform: Transform, size: number): Uint8ClampedArray {
    const context = this.#context(size);
    context.setTransform(...transform);
    context.drawImage(frame as unknown as CanvasImageSource, 0, 0);
    context.setTransform(1, 0, 0, 1, 0, 0);
    return context.getImageData(0, 0, size, size).data;
  }

  stretch(frame: FrameImage, size: number): Uint8ClampedArray {
    const context = this.#context(size);
    context.drawImage(frame as unknown as CanvasImageSource, 0, 0, size, size);
    return context.getImageData(0, 0, size, size).data;
  }
}
