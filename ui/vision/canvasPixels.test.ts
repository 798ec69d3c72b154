// The worker's canvas reads: one kept buffer per input size while the engine copies canvas frames, and
// getImageData from the first copy that fails on, with the channel order each gives.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CanvasPixels, type CanvasPixelsDeps } from './canvasPixels';
import type { FrameImage } from './visionHost';

class FakeCanvas {
  readonly context: Record<string, unknown>;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.context = {
      canvas: this,
      fillStyle: '',
      setTransform: vi.fn(),
      fillRect: vi.fn(),
      drawImage: vi.fn(),
      getImageData: vi.fn((_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4) })),
    };
  }
  getContext() {
    return this.context;
  }
}

const FRAME: FrameImage = { width: 640, height: 480, close: () => undefined };
const BOX = { size: 128, left: 0, top: 16, width: 128, height: 96 };

beforeEach(() => vi.stubGlobal('OffscreenCanvas', FakeCanvas));
afterEach(() => vi.unstubAllGlobals());

describe('CanvasPixels', () => {
  it('copies every read into the buffer kept for its size', async () => {
    const copy = vi.fn<NonNullable<CanvasPixelsDeps['copy']>>(async (_canvas, into) => {
      into[0] = 7;
      return 2;
    });
    const pixels = new CanvasPixels({ copy });
    const first = await pixels.letterbox(FRAME, BOX);
    const again = await pixels.crop(FRAME, [1, 0, 0, 1, 0, 0], 128);
    const other = await pixels.stretch(FRAME, 300);
    expect(first).toEqual({ data: expect.any(Uint8ClampedArray), red: 2 });
    expect(again.data).toBe(first.data);
    expect(other.data).not.toBe(first.data);
    expect([first.data.length, other.data.length]).toEqual([128 * 128 * 4, 300 * 300 * 4]);
    expect(first.data[0]).toBe(7);
    expect(copy).toHaveBeenCalledTimes(3);
  });

  it.each([
    { name: 'cannot copy this canvas', copy: async () => null },
    { name: 'fails to copy', copy: async () => Promise.reject(new Error('VideoFrame: invalid source')) },
  ])('an engine that $name: getImageData, in RGBA, for this read and every later one', async ({ copy }) => {
    const spy = vi.fn(copy);
    const pixels = new CanvasPixels({ copy: spy });
    const first = await pixels.letterbox(FRAME, BOX);
    const later = await pixels.stretch(FRAME, 300);
    expect([first.red, later.red]).toEqual([0, 0]);
    expect([first.data.length, later.data.length]).toEqual([128 * 128 * 4, 300 * 300 * 4]);
    expect(spy).toHaveBeenCalledTimes(1);
  });
});
