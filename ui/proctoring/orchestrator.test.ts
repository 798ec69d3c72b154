// The camera loop with fake frames, detectors and clip buffer: the cooldown per type, enabledFlags, the log
// lines, the loop trap, and start/stop at every stage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../service/testSupport';
import { cameraLoopConfig, DEFAULT_ENABLED_FLAGS, type CameraLoopConfig } from './cameraFlags';
import type { DetectionFlag } from './detection';
import { FLAG_COOLDOWN_MS, Orchestrator, type Detectors, type FrameClock } from './orchestrator';
import { fakeCameraStream, flush, type FakeTrack } from './testSupport';
import type { Exam } from '../service/records';

type FlagType = DetectionFlag['type'];

// Display frames the test hands out one by one, each at a chosen page-clock time.
function fakeFrames() {
  let frame: (() => void) | null = null;
  let time = 0;
  const frames: FrameClock & { tick(at: number): void; pending(): boolean; requested: number } = {
    requested: 0,
    loop(callback) {
      frames.requested++;
      frame = callback;
      return () => {
        frame = null;
      };
    },
    now: () => time,
    tick(at) {
      time = at;
      frame?.();
    },
    pending: () => frame !== null,
  };
  return frames;
}

interface Script {
  faces?: (ts: number) => FlagType[];
  gaze?: (ts: number) => FlagType[] | Error;
  objects?: (ts: number) => FlagType[];
}

function fakeDetectors(script: Script = {}) {
  const calls: string[] = [];
  const loads = { face: deferred<void>(), gaze: deferred<void>(), objects: deferred<void>() };
  const flag = (type: FlagType, ts: number, confidence = 0.5): DetectionFlag => ({ type, confidence, timestamp: ts });
  const detectors: Detectors = {
    face: {
      initialise: () => loads.face.promise,
      detect: (_view, ts) => {
        calls.push(`face@${ts}`);
        const flags = (script.faces?.(ts) ?? []).map((type) => flag(type, ts, type === 'multiple_faces' ? 0.736 : 1));
        return { faceCount: 1, flags };
      },
      close: () => void calls.push('close face'),
    },
    gaze: {
      initialise: (seconds) => {
        calls.push(`gaze threshold ${seconds}`);
        return loads.gaze.promise;
      },
      estimate: (_view, ts) => {
        calls.push(`gaze@${ts}`);
        const answer = script.gaze?.(ts) ?? [];
        if (answer instanceof Error) throw answer;
        return { isLookingAtScreen: answer.length === 0, gazeAwayDuration: 0, flags: answer.map((type) => flag(type, ts, 0.8)) };
      },
      close: () => void calls.push('close gaze'),
    },
    objects: {
      initialise: () => loads.objects.promise,
      detect: (_view, ts) => {
        calls.push(`objects@${ts}`);
        return (script.objects?.(ts) ?? []).map((type) => flag(type, ts));
      },
      close: () => void calls.push('close objects'),
    },
  };
  const loadAll = () => Object.values(loads).forEach((load) => load.resolve());
  return { detectors, calls, loads, loadAll };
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

let log: string[];
beforeEach(() => {
  log = [];
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void log.push(args.map(String).join(' ')));
  }
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function running(script: Script, config: Partial<CameraLoopConfig> = {}) {
  const frames = fakeFrames();
  const fakes = fakeDetectors(script);
  const buffer = fakeBuffer();
  const reported: { type: string; confidence: number; clip: string }[] = [];
  const onFlag = vi.fn(async (flag: DetectionFlag, clip: Blob) => void reported.push({ type: flag.type, confidence: flag.confidence, clip: await clip.text() }));
  const orchestrator = new Orchestrator(
    { gazeThresholdSeconds: 5, enabledFlags: DEFAULT_ENABLED_FLAGS, onFlag, ...config },
    { detectors: fakes.detectors, buffer, frames },
  );
  const camera = fakeCameraStream();
  fakes.loadAll();
  await orchestrator.start(fakeView(), camera.stream);
  // Runs frames at the given times and lets their clips and reports settle.
  const tick = async (...times: number[]) => {
    for (const at of times) frames.tick(at);
    await flush();
  };
  return { orchestrator, frames, buffer, reported, tick, calls: fakes.calls, tracks: camera.tracks };
}

const flagLines = () => log.filter((line) => line.startsWith('[Orchestrator] FLAG:'));

describe('cooldown per type', () => {
  it.each([
    {
      name: 'the first of a type passes; a repeat within 30 s is dropped and does not renew the cooldown',
      faces: (): FlagType[] => ['no_face'],
      times: [1000, 2000, 1000 + FLAG_COOLDOWN_MS - 1, 1000 + FLAG_COOLDOWN_MS, 1000 + 2 * FLAG_COOLDOWN_MS],
      passed: ['no_face@1000', `no_face@${1000 + FLAG_COOLDOWN_MS}`, `no_face@${1000 + 2 * FLAG_COOLDOWN_MS}`],
    },
    {
      name: 'several types pass in one frame, each with its own clip, in candidate order',
      faces: (): FlagType[] => ['multiple_faces'],
      gaze: (): FlagType[] => ['gaze_away'],
      times: [500],
      passed: ['multiple_faces@500', 'gaze_away@500'],
    },
    {
      name: 'types are independent: one on cooldown does not hold back another',
      faces: (ts: number): FlagType[] => (ts < 3000 ? ['no_face'] : ['multiple_faces']),
      times: [1000, 2000, 3000],
      passed: ['no_face@1000', 'multiple_faces@3000'],
    },
  ])('$name', async ({ faces, gaze, times, passed }) => {
    const loop = await running({ faces, gaze });
    await loop.tick(...times);
    expect(loop.reported.map((r) => r.type)).toEqual(passed.map((p) => p.split('@')[0]));
    expect([...loop.orchestrator.lastFlagTimestamps.entries()].map(([type, ts]) => `${type}@${ts}`).sort()).toEqual(
      [...new Map(passed.map((p) => [p.split('@')[0], p] as const)).values()].sort(),
    );
    // One clip per passed flag.
    expect(loop.buffer.captures).toBe(passed.length);
    expect(new Set(loop.reported.map((r) => r.clip)).size).toBe(passed.length);
  });
});

describe('enabledFlags', () => {
  it.each([
    { name: 'an empty list: nothing is passed on', enabled: [] as string[], passed: [] as string[] },
    { name: 'without "gaze_away": gaze still runs, its flags are dropped', enabled: ['no_face', 'multiple_faces'], passed: ['no_face'] },
    { name: 'absent: the three defaults', enabled: undefined, passed: ['no_face', 'gaze_away'] },
    { name: '"phone_detected" named: the phone passes', enabled: ['phone_detected'], passed: ['phone_detected'] },
  ])('$name', async ({ enabled, passed }) => {
    const config = cameraLoopConfig({ enabledFlags: enabled } as unknown as Exam, vi.fn());
    const loop = await running(
      { faces: () => ['no_face'], gaze: () => ['gaze_away'], objects: () => ['phone_detected'] },
      { enabledFlags: config.enabledFlags },
    );
    for (let frame = 1; frame <= 15; frame++) await loop.tick(frame * 16);
    expect(loop.reported.map((r) => r.type)).toEqual(passed);
    expect(loop.calls.filter((c) => c.startsWith('gaze@'))).toHaveLength(15);
    // A dropped type leaves no trace.
    expect([...loop.orchestrator.lastFlagTimestamps.keys()].sort()).toEqual([...passed].sort());
  });
});

describe('the loop', () => {
  it('asks the object detector every fifteenth frame with the same time, and logs every sixtieth', async () => {
    const loop = await running({ gaze: (ts) => (ts > 1000 ? ['gaze_away'] : []) });
    for (let frame = 1; frame <= 120; frame++) await loop.tick(frame * 10);
    expect(loop.calls.filter((c) => c.startsWith('objects@'))).toEqual([15, 30, 45, 60, 75, 90, 105, 120].map((f) => `objects@${f * 10}`));
    expect(loop.calls.slice(0, 2)).toEqual(['gaze threshold 5', 'face@10']);
    expect(log.filter((line) => line.startsWith('[Orchestrator] frame='))).toEqual([
      '[Orchestrator] frame=60 faces=1 gazeOk=true',
      '[Orchestrator] frame=120 faces=1 gazeOk=false',
    ]);
  });

  it.each([
    { confidence: 'multiple_faces' as const, line: '[Orchestrator] FLAG: multiple_faces (74%)', sent: 0.736 },
    { confidence: 'no_face' as const, line: '[Orchestrator] FLAG: no_face (100%)', sent: 1 },
  ])('logs $line and sends the confidence unrounded', async ({ confidence, line, sent }) => {
    const loop = await running({ faces: () => [confidence] });
    await loop.tick(16);
    expect(flagLines()).toEqual([line]);
    expect(loop.reported[0]!.confidence).toBe(sent);
  });

  it('logs a half as 50%', async () => {
    const loop = await running({ objects: () => ['phone_detected'] }, { enabledFlags: ['phone_detected'] });
    for (let frame = 1; frame <= 15; frame++) await loop.tick(frame);
    expect(flagLines()).toEqual(['[Orchestrator] FLAG: phone_detected (50%)']);
  });

  it('a failing gaze frame is logged and lost, and the loop goes on', async () => {
    const loop = await running({ faces: () => ['no_face'], gaze: (ts) => (ts === 16 ? new Error('landmarks failed') : []) });
    await loop.tick(16);
    expect(log).toContain('[Orchestrator] Detection loop error: Error: landmarks failed');
    // The face result of the lost frame was not passed on.
    expect(loop.reported).toEqual([]);
    expect(loop.frames.pending()).toBe(true);
    await loop.tick(32);
    expect(loop.reported.map((r) => r.type)).toEqual(['no_face']);
  });

  it('does not wait for a report, and a failing report is logged', async () => {
    const loop = await running({ faces: () => ['no_face'] }, { onFlag: () => Promise.reject(new Error('service down')) });
    await loop.tick(16);
    expect(loop.frames.pending()).toBe(true);
    expect(log).toContain('[Orchestrator] Flag report failed: Error: service down');
  });
});

describe('start and stop', () => {
  function setUp() {
    const frames = fakeFrames();
    const fakes = fakeDetectors({ faces: () => ['no_face'] });
    const buffer = fakeBuffer();
    const camera = fakeCameraStream();
    const view = fakeView();
    const orchestrator = new Orchestrator(
      { gazeThresholdSeconds: 7, enabledFlags: DEFAULT_ENABLED_FLAGS, onFlag: vi.fn() },
      { detectors: fakes.detectors, buffer, frames },
    );
    return { frames, fakes, buffer, camera, view, orchestrator };
  }
  const ended = (tracks: FakeTrack[]) => tracks.every((t) => t.readyState === 'ended');

  it('plays the view, loads the three models at once, then records, then loops', async () => {
    const { frames, fakes, buffer, camera, view, orchestrator } = setUp();
    const started = orchestrator.start(view, camera.stream);
    await flush();
    expect(view.srcObject).toBe(camera.stream);
    expect(view.play).toHaveBeenCalled();
    expect(fakes.calls).toEqual(['gaze threshold 7']);
    fakes.loads.face.resolve();
    fakes.loads.gaze.resolve();
    await flush();
    expect(buffer.started).toBe(0);
    fakes.loads.objects.resolve();
    await started;
    expect(buffer.started).toBe(1);
    expect(frames.pending()).toBe(true);
    expect(orchestrator.state).toBe('running');
  });

  it('fails when the view will not play: no model is loaded, nothing records, the camera stays', async () => {
    const { frames, fakes, buffer, camera, view, orchestrator } = setUp();
    view.play.mockRejectedValue(new Error('NotAllowedError'));
    await expect(orchestrator.start(view, camera.stream)).rejects.toThrow('NotAllowedError');
    expect(fakes.calls).toEqual([]);
    expect(buffer.started).toBe(0);
    expect(frames.requested).toBe(0);
    expect(camera.tracks.every((t) => t.readyState === 'live')).toBe(true);
  });

  it('fails when a model cannot be loaded: the loaded ones are released, nothing records, the camera stays', async () => {
    const { frames, fakes, buffer, camera, view, orchestrator } = setUp();
    fakes.detectors.objects.initialise = () => Promise.reject(new Error('Failed to fetch model'));
    fakes.loads.face.resolve();
    fakes.loads.gaze.resolve();
    await expect(orchestrator.start(view, camera.stream)).rejects.toThrow('Failed to fetch model');
    expect(fakes.calls).toEqual(['gaze threshold 7', 'close face', 'close gaze', 'close objects']);
    expect(buffer.started).toBe(0);
    expect(frames.requested).toBe(0);
    expect(camera.tracks.every((t) => t.readyState === 'live')).toBe(true);
  });

  it('fails when the view never starts playing', async () => {
    vi.useFakeTimers();
    const { view, camera, orchestrator } = setUp();
    view.play.mockReturnValue(new Promise(() => undefined));
    const started = orchestrator.start(view, camera.stream);
    const failed = expect(started).rejects.toThrow('The camera view did not start playing');
    await vi.advanceTimersByTimeAsync(10_000);
    await failed;
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stopped while the models load: the camera closes at once, nothing records or loops after', async () => {
    const { frames, fakes, buffer, camera, view, orchestrator } = setUp();
    const started = orchestrator.start(view, camera.stream);
    await flush();
    orchestrator.stop();
    expect(ended(camera.tracks)).toBe(true);
    expect(view.srcObject).toBeNull();
    expect(fakes.calls).toEqual(['gaze threshold 7', 'close face', 'close gaze', 'close objects']);
    fakes.loadAll();
    await started;
    expect(buffer.started).toBe(0);
    expect(frames.requested).toBe(0);
  });

  it('stopped while running: in order, and a second stop is harmless', async () => {
    const { frames, fakes, buffer, camera, view, orchestrator } = setUp();
    fakes.loadAll();
    await orchestrator.start(view, camera.stream);
    frames.tick(16);
    const detectorCalls = fakes.calls.length;
    orchestrator.stop();
    orchestrator.stop();
    expect(frames.pending()).toBe(false);
    expect(buffer.stopped).toBe(1);
    expect(ended(camera.tracks)).toBe(true);
    expect(fakes.calls.slice(detectorCalls)).toEqual(['close face', 'close gaze', 'close objects']);
    frames.tick(32);
    expect(fakes.calls).toHaveLength(detectorCalls + 3);
  });

  it('opens the camera itself when given no stream', async () => {
    const { fakes, buffer, camera, view } = setUp();
    const openCamera = vi.fn(async () => camera.stream);
    const orchestrator = new Orchestrator(
      { gazeThresholdSeconds: 5, enabledFlags: [], onFlag: vi.fn() },
      { detectors: fakes.detectors, buffer, frames: fakeFrames(), openCamera },
    );
    fakes.loadAll();
    await orchestrator.start(view, null);
    expect(openCamera).toHaveBeenCalledOnce();
    expect(view.srcObject).toBe(camera.stream);
  });
});
