// Frames from the camera's track: every consumer (the detection loop's grab, the thumbnails, the preview)
// takes them from the track when it can, never draws the view itself then, and closes every bitmap it was
// given; the grab is bounded and falls back to the view when the track cannot give a frame.
import { act, cleanup, render } from '@testing-library/react';
import { createElement, createRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CameraPreview, PREVIEW_FRAMES_PER_SECOND } from './CameraPreview';
import { CameraThumbnails, THUMBNAIL_PERIOD_MS } from './cameraThumbnails';
import { drawableFrame, grabFrame, GRAB_TIMEOUT_MS, type FrameCapture, type GrabDeps } from './frameGrab';
import { DisposableScope } from './scope';

vi.mock('../service/api', () => ({ uploadThumbnail: vi.fn(async () => ({ ok: true, value: undefined })) }));

interface Bitmaps {
  made: { width: number; height: number; close: ReturnType<typeof vi.fn> }[];
  open(): number;
}

// An ImageCapture stand-in whose every grab is a new 640x480 bitmap, counted.
function fakeCapture(): { deps: GrabDeps; bitmaps: Bitmaps; captures: () => number; fromView: ReturnType<typeof vi.fn> } {
  const made: Bitmaps['made'] = [];
  let captures = 0;
  const fromView = vi.fn(async () => ({ width: 640, height: 480, close: () => undefined }) as unknown as ImageBitmap);
  const capture = (): FrameCapture => {
    captures++;
    return {
      grabFrame: async () => {
        const bitmap = { width: 640, height: 480, close: vi.fn() };
        made.push(bitmap);
        return bitmap as unknown as ImageBitmap;
      },
    };
  };
  return {
    deps: { capture, fromView },
    bitmaps: { made, open: () => made.filter((b) => b.close.mock.calls.length === 0).length },
    captures: () => captures,
    fromView,
  };
}

function cameraView(trackState: MediaStreamTrackState = 'live'): HTMLVideoElement {
  const track = { readyState: trackState } as MediaStreamTrack;
  return {
    readyState: 4,
    videoWidth: 640,
    videoHeight: 480,
    srcObject: { getVideoTracks: () => [track] },
  } as unknown as HTMLVideoElement;
}

let drawn: unknown[];
beforeEach(() => {
  vi.useFakeTimers();
  drawn = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({ drawImage: (image: unknown) => drawn.push(image) } as never);
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((done) => done(new Blob(['jpeg'], { type: 'image/jpeg' })));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('frames from the track', () => {
  it.each([
    {
      name: 'the thumbnails',
      run: async (view: HTMLVideoElement, deps: GrabDeps) => {
        const scope = new DisposableScope();
        new CameraThumbnails('s-1', () => view, deps).start(scope);
        for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(THUMBNAIL_PERIOD_MS);
        scope.dispose();
        return 20;
      },
    },
    {
      name: 'the preview',
      run: async (view: HTMLVideoElement, deps: GrabDeps) => {
        const ref = createRef<HTMLVideoElement>();
        (ref as { current: HTMLVideoElement | null }).current = view;
        const { unmount } = render(createElement(CameraPreview, { view: ref, className: 'p', width: 160, height: 120, grab: deps }));
        await act(async () => {
          for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1000 / PREVIEW_FRAMES_PER_SECOND);
        });
        unmount();
        return 20;
      },
    },
  ])('$name draw every tick from a bitmap of the track, close each one and never draw the view', async ({ run }) => {
    const view = cameraView();
    const { deps, bitmaps, captures, fromView } = fakeCapture();
    const ticks = await run(view, deps);
    expect(bitmaps.made).toHaveLength(ticks);
    expect(drawn).toHaveLength(ticks);
    expect(drawn.every((image, i) => image === bitmaps.made[i])).toBe(true);
    expect(bitmaps.open()).toBe(0);
    expect(fromView).not.toHaveBeenCalled();
    // One ImageCapture for the track, however many frames.
    expect(captures()).toBe(1);
  });

  it("hands the detection loop a bitmap of the track from the engine's ImageCapture, not one drawn from the view", async () => {
    const view = cameraView();
    const { deps, bitmaps } = fakeCapture();
    const tracks: MediaStreamTrack[] = [];
    vi.stubGlobal(
      'ImageCapture',
      class {
        readonly #capture: FrameCapture;
        constructor(track: MediaStreamTrack) {
          tracks.push(track);
          this.#capture = deps.capture!(track);
        }
        grabFrame() {
          return this.#capture.grabFrame();
        }
      },
    );
    const fromView = vi.fn();
    vi.stubGlobal('createImageBitmap', fromView);
    const frames = [];
    for (let i = 0; i < 5; i++) frames.push(await grabFrame(view));
    expect(frames).toEqual(bitmaps.made);
    expect(tracks).toEqual([(view.srcObject as MediaStream).getVideoTracks()[0]]);
    expect(fromView).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'an engine without ImageCapture', view: () => cameraView(), capture: null },
    { name: 'an ended track', view: () => cameraView('ended'), capture: undefined },
    { name: 'a view without a stream', view: () => ({ readyState: 4, videoWidth: 640, videoHeight: 480, srcObject: null }) as unknown as HTMLVideoElement, capture: undefined },
    {
      name: 'a track that refuses the grab',
      view: () => cameraView(),
      capture: (): FrameCapture => ({ grabFrame: () => Promise.reject(new DOMException('not live', 'InvalidStateError')) }),
    },
  ])('falls back to the view with $name', async ({ view, capture }) => {
    const { deps, fromView } = fakeCapture();
    const source = view();
    const given = { ...deps, ...(capture === undefined ? {} : { capture }) };
    await grabFrame(source, given);
    expect(fromView).toHaveBeenCalledWith(source);
    const frame = await drawableFrame(source, given);
    expect(frame.image).toBe(source);
    expect([frame.width, frame.height]).toEqual([640, 480]);
  });

  it.each([
    { name: 'get the grab\'s frame and a copy each', copyFails: false, fromView: 0 },
    { name: 'whose copy fails fall back to the view', copyFails: true, fromView: 2 },
  ])('callers that come while a grab is in flight join it: they $name', async ({ copyFails, fromView: viewed }) => {
    const view = cameraView();
    const { deps, bitmaps, fromView } = fakeCapture();
    let grabs = 0;
    const capture = deps.capture!;
    const copies: unknown[] = [];
    const copy = vi.fn(async (frame: ImageBitmap) => {
      if (copyFails) throw new DOMException('gone', 'InvalidStateError');
      const made = { width: frame.width, height: frame.height, copyOf: frame };
      copies.push(made);
      return made as unknown as ImageBitmap;
    });
    const given: GrabDeps = {
      ...deps,
      copy,
      capture: (track) => {
        const inner = capture(track);
        return { grabFrame: () => (grabs++, inner.grabFrame()) };
      },
    };
    const frames = await Promise.all([grabFrame(view, given), grabFrame(view, given), grabFrame(view, given)]);
    expect(grabs).toBe(1);
    expect(frames[0]).toBe(bitmaps.made[0]);
    expect(frames.slice(1)).toEqual(copyFails ? [await fromView.mock.results[0]!.value, await fromView.mock.results[1]!.value] : copies);
    expect(copy).toHaveBeenCalledTimes(2);
    expect(fromView).toHaveBeenCalledTimes(viewed);
    // Once it is over, the next caller grabs anew.
    await grabFrame(view, given);
    expect(grabs).toBe(2);
  });

  it('a grab that stalls is joined no more once it is over time; the next caller grabs anew', async () => {
    const grabs: ((bitmap: ImageBitmap) => void)[] = [];
    const capture = (): FrameCapture => ({ grabFrame: () => new Promise((resolve) => grabs.push(resolve)) });
    const view = cameraView();
    const first = expect(grabFrame(view, { capture })).rejects.toThrow(/no frame within/);
    const joined = expect(grabFrame(view, { capture })).rejects.toThrow(/no frame within/);
    await vi.advanceTimersByTimeAsync(GRAB_TIMEOUT_MS);
    await Promise.all([first, joined]);
    const next = grabFrame(view, { capture });
    expect(grabs).toHaveLength(2);
    const frame = { width: 640, height: 480, close: vi.fn() } as unknown as ImageBitmap;
    grabs[1]!(frame);
    expect(await next).toBe(frame);
  });

  it('gives up on a track that gives no frame, and closes the frame that comes too late', async () => {
    let deliver: (bitmap: ImageBitmap) => void = () => undefined;
    const late = { width: 640, height: 480, close: vi.fn() };
    const capture = (): FrameCapture => ({ grabFrame: () => new Promise((resolve) => (deliver = resolve)) });
    const grabbing = grabFrame(cameraView(), { capture });
    const failed = expect(grabbing).rejects.toThrow(/no frame within/);
    await vi.advanceTimersByTimeAsync(GRAB_TIMEOUT_MS);
    await failed;
    deliver(late as unknown as ImageBitmap);
    await vi.advanceTimersByTimeAsync(0);
    expect(late.close).toHaveBeenCalledTimes(1);
  });
});
