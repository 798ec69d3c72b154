// The camera loop with a fake vision worker, frames and clip buffer: the cooldown per type, enabledFlags,
// the log lines, each detector starting and failing on its own with its state reported, the frame budget
// with never two frames in flight, and start/stop at every stage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../service/testSupport';
import { DEFAULT_ENABLED_FLAGS, type CameraLoopConfig } from './cameraFlags';
import type { DetectionFlag } from './detection';
import { FRAME_INTERVAL_MS, MAX_FAILED_FRAMES, Orchestrator, type VisionEngine } from './orchestrator';
import { fakeCameraStream, flush, type FakeTrack } from './testSupport';
import type { StartResult, FrameResult } from '../vision/visionClient';
import type { DetectorName, FrameFindings, Want } from '../vision/types';

type Script = (ts: number, want: Want) => FrameFindings | 'unresponsive';

const ONE_FACE: FrameFindings['face'] = { ok: true, value: [{ score: 0.9, box: { xMin: 0.4, yMin: 0.4, width: 0.2, height: 0.2 } }] };

// The worker: starts answered when the test says (all at once by default), frames answered from the script
// after `workMs` of page time.
function fakeVision(script: Script, options: { workMs?: number; held?: boolean } = {}) {
  const starts = { face: deferred<StartResult>(), gaze: deferred<StartResult>(), objects: deferred<StartResult>() };
  const calls = { frames: [] as { ts: number; want: Want }[], closed: [] as DetectorName[], terminated: 0, inFlight: 0, maxInFlight: 0 };
  const engine: VisionEngine = {
    start: (name) => starts[name].promise,
    analyse: async (frame, want) => {
      const ts = Date.now();
      calls.frames.push({ ts, want });
      calls.inFlight++;
      calls.maxInFlight = Math.max(calls.maxInFlight, calls.inFlight);
      await new Promise((resolve) => setTimeout(resolve, options.workMs ?? 10));
      calls.inFlight--;
      frame.close();
      const answer = script(ts, want);
      if (answer === 'unresponsive') return { ok: false, reason: 'stopped responding', error: 'no answer within 10 s' } satisfies FrameResult;
      const ms = { face: options.workMs ?? 10 };
      return { ok: true, findings: answer, ms };
    },
    close: (name) => void calls.closed.push(name),
    terminate: () => void calls.terminated++,
  };
  const startAll = (results: Partial<Record<DetectorName, StartResult>> = {}) =>
    (['face', 'gaze', 'objects'] as const).forEach((name) => starts[name].resolve(results[name] ?? { ok: true }));
  return { engine, starts, calls, startAll };
}

function fakeBuffer() {
  const buffer = {
    started: 0,
    stopped: 0,
    captures: 0,
    start: () => void buffer.started++,
    stop: () => void buffer.stopped++,
    captureClip: async () => {
      buffer.captures++;
      return new Blob([`clip ${buffer.captures}`], { type: 'video/webm' });
    },
  };
  return buffer;
}

function fakeView() {
  const view = { srcObject: null as MediaStream | null, muted: false, play: vi.fn(async () => undefined) };
  return view as typeof view & HTMLVideoElement;
}

const grab = async () => ({ close: () => undefined, width: 640, height: 480 }) as ImageBitmap;

let log: string[];
beforeEach(() => {
  log = [];
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void log.push(args.map(String).join(' ')));
  }
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function setUp(script: Script, config: Partial<CameraLoopConfig> = {}, options: { workMs?: number } = {}) {
  const vision = fakeVision(script, options);
  const buffer = fakeBuffer();
  const camera = fakeCameraStream();
  const view = fakeView();
  const reported: { type: string; confidence: number; clip: string }[] = [];
  const states: string[] = [];
  const onFlag = vi.fn(async (flag: DetectionFlag, clip: Blob) => void reported.push({ type: flag.type, confidence: flag.confidence, clip: await clip.text() }));
  const orchestrator = new Orchestrator(
    {
      gazeThresholdSeconds: 5,
      enabledFlags: DEFAULT_ENABLED_FLAGS,
      onFlag,
      onMonitorState: (monitor, state) => void states.push(`${monitor} ${state.state === 'running' ? 'running' : `unavailable: ${state.reason}`}`),
      ...config,
    },
    { vision: () => vision.engine, buffer, grab, now: () => Date.now(), models: {} as never, runtime: 'app://lumedrix/vision/tflite' },
  );
  return { orchestrator, vision, buffer, camera, view, reported, states };
}

async function running(script: Script, config: Partial<CameraLoopConfig> = {}, options: { workMs?: number } = {}) {
  const set = setUp(script, config, options);
  set.vision.startAll();
  await set.orchestrator.start(set.view, set.camera.stream);
  return set;
}

const flagLines = () => log.filter((line) => line.startsWith('[Orchestrator] FLAG:'));
const noFace: Script = () => ({ face: { ok: true, value: [] }, gaze: { ok: true, value: null }, objects: { ok: true, value: [] } });

describe('flags', () => {
  it('no face: "no_face" at once, "gaze_away" once the threshold ran out, each again only after 30 s', async () => {
    const loop = await running(noFace);
    await vi.advanceTimersByTimeAsync(4_900);
    expect(loop.reported.map((r) => r.type)).toEqual(['no_face']);
    await vi.advanceTimersByTimeAsync(300);
    expect(loop.reported.map((r) => r.type)).toEqual(['no_face', 'gaze_away']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(loop.reported.map((r) => r.type)).toEqual(['no_face', 'gaze_away', 'no_face', 'gaze_away']);
    expect(flagLines()).toEqual(['[Orchestrator] FLAG: no_face (100%)', '[Orchestrator] FLAG: gaze_away (80%)', '[Orchestrator] FLAG: no_face (100%)', '[Orchestrator] FLAG: gaze_away (80%)']);
    expect(loop.reported[0]!.clip).toBe('clip 1');
  });

  it.each([
    { name: 'an empty list passes nothing', enabledFlags: [], passed: [] },
    { name: 'without gaze_away: gaze is still read, its flags dropped', enabledFlags: ['no_face'], passed: ['no_face'] },
  ])('enabledFlags: $name', async ({ enabledFlags, passed }) => {
    const loop = await running(noFace, { enabledFlags });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(loop.reported.map((r) => r.type)).toEqual(passed);
    expect(loop.vision.calls.frames.every((frame) => frame.want.gaze)).toBe(true);
  });

  it('a phone seen for 3 s flags within the next sample; two faces give the weaker score, logged as a rounded percentage', async () => {
    const loop = await running((ts) => ({
      face: { ok: true, value: [ONE_FACE.value[0]!, { ...ONE_FACE.value[0]!, score: 0.736 }] },
      gaze: { ok: true, value: null },
      objects: { ok: true, value: ts >= 1000 ? [{ label: 'cell phone', score: 0.66 }] : [] },
    }), { enabledFlags: [...DEFAULT_ENABLED_FLAGS, 'phone_detected'] });
    await vi.advanceTimersByTimeAsync(4_600);
    expect(loop.reported.filter((r) => r.type !== 'gaze_away')).toEqual([
      { type: 'multiple_faces', confidence: 0.736, clip: 'clip 1' },
      { type: 'phone_detected', confidence: 0.66, clip: 'clip 2' },
    ]);
    expect(flagLines()).toContain('[Orchestrator] FLAG: multiple_faces (74%)');
    const phoneAt = loop.vision.calls.frames.filter((f) => f.want.objects).map((f) => f.ts);
    // Objects every 500 ms (on the first frame after): first seen at 1200, flagged at 4200.
    expect(phoneAt.slice(0, 3)).toEqual([0, 600, 1200]);
    expect(log).toContain('[Orchestrator] FLAG: phone_detected (66%)');
  });

  it('logs every sixtieth frame with the face count and the gaze', async () => {
    await running(() => ({ face: ONE_FACE, gaze: { ok: true, value: null }, objects: { ok: true, value: [] } }));
    await vi.advanceTimersByTimeAsync(60 * FRAME_INTERVAL_MS);
    expect(log.filter((line) => line.startsWith('[Orchestrator] frame='))).toEqual(['[Orchestrator] frame=60 faces=1 gazeOk=false']);
  });
});

describe('the frame budget', () => {
  it.each([
    { name: 'light work: a frame every 200 ms', workMs: 10, frames: 11 },
    { name: 'heavy work: four times the work between frame starts', workMs: 100, frames: 6 },
    { name: 'very heavy work: never slower than a frame a second', workMs: 400, frames: 3 },
  ])('$name, never two in flight', async ({ workMs, frames }) => {
    const loop = await running(noFace, {}, { workMs });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(loop.vision.calls.frames.length).toBe(frames);
    expect(loop.vision.calls.maxInFlight).toBe(1);
  });
});

describe('each detector on its own', () => {
  it.each([
    {
      name: 'a missing phone model: only phone detection is unavailable',
      results: { objects: { ok: false, reason: 'model missing', error: 'Could not load x.tflite' } },
      states: ['faceDetection running', 'gazeDetection running', 'phoneDetection unavailable: model missing'],
      wants: { face: true, gaze: true, objects: false },
    },
    {
      name: 'a damaged landmark model: only gaze is unavailable',
      results: { gaze: { ok: false, reason: 'model damaged', error: 'not a zip' } },
      states: ['faceDetection running', 'gazeDetection unavailable: model damaged', 'phoneDetection running'],
      wants: { face: true, gaze: false, objects: true },
    },
  ] as const)('$name', async ({ results, states, wants }) => {
    const loop = setUp(noFace);
    loop.vision.startAll(results as Partial<Record<DetectorName, StartResult>>);
    await loop.orchestrator.start(loop.view, loop.camera.stream);
    expect([...loop.states].sort()).toEqual(states);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(loop.vision.calls.frames[0]!.want).toEqual(wants);
    expect(loop.buffer.started).toBe(1);
  });

  it('no detector: start completes, nothing records and no frame is taken', async () => {
    const loop = setUp(noFace);
    const failed = { ok: false, reason: 'could not start on this computer', error: 'no WebAssembly' } as const;
    loop.vision.startAll({ face: failed, gaze: failed, objects: failed });
    await loop.orchestrator.start(loop.view, loop.camera.stream);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(loop.states).toHaveLength(3);
    expect(loop.states.every((state) => state.endsWith('unavailable: could not start on this computer'))).toBe(true);
    expect(loop.buffer.started).toBe(0);
    expect(loop.vision.calls.frames).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it(`a detector failing on every frame stops itself after ${MAX_FAILED_FRAMES} and the others go on`, async () => {
    const loop = await running(() => ({ face: ONE_FACE, gaze: { ok: false, error: 'graph failed' }, objects: { ok: true, value: [] } }));
    await vi.advanceTimersByTimeAsync(20 * FRAME_INTERVAL_MS);
    const gazeFrames = loop.vision.calls.frames.filter((f) => f.want.gaze).length;
    expect(gazeFrames).toBe(MAX_FAILED_FRAMES);
    expect(loop.vision.calls.closed).toEqual(['gaze']);
    expect(loop.states.at(-1)).toBe('gazeDetection unavailable: stopped after repeated errors');
    expect(loop.vision.calls.frames.length).toBeGreaterThan(gazeFrames);
    // Nothing piles up: one timer at a time for the loop, none for earlier frames.
    expect(vi.getTimerCount()).toBeLessThanOrEqual(1);
  });

  it('a failure now and then does not add up', async () => {
    let n = 0;
    const loop = await running(() => ({ face: ++n % 5 === 0 ? { ok: false, error: 'bad frame' } : ONE_FACE }));
    await vi.advanceTimersByTimeAsync(100 * FRAME_INTERVAL_MS);
    expect(loop.vision.calls.closed).toEqual([]);
  });

  it('a worker that stops answering takes every detector of that frame with it, and the recording', async () => {
    const loop = await running(() => 'unresponsive');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(loop.vision.calls.frames).toHaveLength(1);
    expect([...loop.states].slice(3).sort()).toEqual([
      'faceDetection unavailable: stopped responding',
      'gazeDetection unavailable: stopped responding',
      'phoneDetection unavailable: stopped responding',
    ]);
    expect(loop.buffer.stopped).toBe(1);
  });
});

describe('start and stop', () => {
  const ended = (tracks: FakeTrack[]) => tracks.every((t) => t.readyState === 'ended');

  it('plays the view, starts the detectors, then records, then takes frames', async () => {
    const loop = setUp(noFace);
    const started = loop.orchestrator.start(loop.view, loop.camera.stream);
    await flush();
    expect(loop.view.srcObject).toBe(loop.camera.stream);
    expect(loop.buffer.started).toBe(0);
    loop.vision.startAll();
    await started;
    expect(loop.buffer.started).toBe(1);
    expect(loop.orchestrator.state).toBe('running');
    await vi.advanceTimersByTimeAsync(0);
    expect(loop.vision.calls.frames).toHaveLength(1);
  });

  it('fails when the view will not play: no detector starts, nothing records, the camera stays', async () => {
    const loop = setUp(noFace);
    loop.view.play.mockRejectedValue(new Error('NotAllowedError'));
    await expect(loop.orchestrator.start(loop.view, loop.camera.stream)).rejects.toThrow('NotAllowedError');
    expect(loop.states).toEqual([]);
    expect(loop.buffer.started).toBe(0);
    expect(loop.camera.tracks.every((t) => t.readyState === 'live')).toBe(true);
  });

  it('fails when the view never starts playing', async () => {
    const loop = setUp(noFace);
    loop.view.play.mockReturnValue(new Promise(() => undefined));
    const failed = expect(loop.orchestrator.start(loop.view, loop.camera.stream)).rejects.toThrow('The camera view did not start playing');
    await vi.advanceTimersByTimeAsync(10_000);
    await failed;
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stopped while the detectors start: the camera closes and the worker ends at once; nothing records or loops after', async () => {
    const loop = setUp(noFace);
    const started = loop.orchestrator.start(loop.view, loop.camera.stream);
    await flush();
    loop.orchestrator.stop();
    expect(ended(loop.camera.tracks)).toBe(true);
    expect(loop.view.srcObject).toBeNull();
    expect(loop.vision.calls.terminated).toBe(1);
    loop.vision.startAll();
    await started;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(loop.buffer.started).toBe(0);
    expect(loop.vision.calls.frames).toEqual([]);
    expect(loop.states).toEqual([]);
  });

  it('stopped while running: timers gone, worker ended, a second stop is harmless', async () => {
    const loop = await running(noFace);
    await vi.advanceTimersByTimeAsync(1_000);
    loop.orchestrator.stop();
    loop.orchestrator.stop();
    const frames = loop.vision.calls.frames.length;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(loop.vision.calls.frames).toHaveLength(frames);
    expect(loop.vision.calls.terminated).toBe(1);
    expect(loop.buffer.stopped).toBe(1);
    expect(ended(loop.camera.tracks)).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('opens the camera itself when given no stream', async () => {
    const vision = fakeVision(noFace);
    const camera = fakeCameraStream();
    const view = fakeView();
    const openCamera = vi.fn(async () => camera.stream);
    const orchestrator = new Orchestrator({ gazeThresholdSeconds: 5, enabledFlags: [], onFlag: vi.fn() }, { vision: () => vision.engine, buffer: fakeBuffer(), grab, openCamera, models: {} as never, runtime: '' });
    vision.startAll();
    await orchestrator.start(view, null);
    expect(openCamera).toHaveBeenCalledOnce();
    expect(view.srcObject).toBe(camera.stream);
    orchestrator.stop();
  });
});
