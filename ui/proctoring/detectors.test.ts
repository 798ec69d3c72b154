// The three camera detectors behind fake MediaPipe tasks: what each frame yields, the gaze geometry and its
// strict bounds, the phone's 3 s run, and the delegate choice with its one fallback.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TaskSource } from './detection';
import { FaceDetector, type FaceTask } from './faceDetector';
import { EYE_POINTS, GazeEstimator, gazeRatios, looksAtScreen, type LandmarkTask, type Point } from './gazeEstimator';
import { ObjectDetector, type ObjectTask } from './objectDetector';
import { createVisionTask, preferredDelegate } from './visionRuntime';

const VIEW = {} as HTMLVideoElement;

// A source whose task answers frame by frame from the script; a thrown value makes that frame fail.
function scripted<T extends { close(): void }>(detect: (ts: number) => unknown): { source: TaskSource<T>; closed: () => number } {
  let closed = 0;
  const task = { detectForVideo: (_view: unknown, ts: number) => detect(ts), close: () => void closed++ } as unknown as T;
  return { source: { load: async () => async () => task }, closed: () => closed };
}

let log: string[];
beforeEach(() => {
  log = [];
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void log.push(args.map(String).join(' ')));
  }
});
afterEach(() => vi.restoreAllMocks());

describe('FaceDetector', () => {
  const face = (score?: number) => ({ categories: score === undefined ? [] : [{ score }] });

  it.each([
    { name: 'no face', detections: [], faceCount: 0, flags: [{ type: 'no_face', confidence: 1, timestamp: 7 }] },
    { name: 'one face', detections: [face(0.9)], faceCount: 1, flags: [] },
    { name: 'two faces: the weaker score', detections: [face(0.93), face(0.736)], faceCount: 2, flags: [{ type: 'multiple_faces', confidence: 0.736, timestamp: 7 }] },
    { name: 'a face without categories counts 0', detections: [face(0.9), face()], faceCount: 2, flags: [{ type: 'multiple_faces', confidence: 0, timestamp: 7 }] },
  ])('$name', async ({ detections, faceCount, flags }) => {
    const detector = new FaceDetector(scripted<FaceTask>(() => ({ detections })).source, 'GPU');
    await detector.initialise();
    expect(detector.detect(VIEW, 7)).toEqual({ faceCount, flags });
  });

  it('is neutral before initialisation, after close and on a frame the task cannot process', async () => {
    const task = scripted<FaceTask>((ts) => {
      if (ts === 2) throw new Error('bad frame');
      return { detections: [] };
    });
    const detector = new FaceDetector(task.source, 'GPU');
    expect(detector.detect(VIEW, 1)).toEqual({ faceCount: -1, flags: [] });
    await detector.initialise();
    expect(detector.detect(VIEW, 2)).toEqual({ faceCount: -1, flags: [] });
    expect(log).toContain('[FaceDetector] Detection error: Error: bad frame');
    detector.close();
    expect(task.closed()).toBe(1);
    expect(detector.detect(VIEW, 3)).toEqual({ faceCount: -1, flags: [] });
  });

  it('logs its start-up in order', async () => {
    await new FaceDetector(scripted<FaceTask>(() => ({ detections: [] })).source, 'GPU').initialise();
    expect(log).toEqual(['[FaceDetector] Initializing...', '[FaceDetector] WASM loaded, creating detector...', '[FaceDetector] Ready (GPU)']);
  });

  it('closes a task that arrives after close()', async () => {
    const task = scripted<FaceTask>(() => ({ detections: [] }));
    const detector = new FaceDetector(task.source, 'GPU');
    const loading = detector.initialise();
    detector.close();
    await loading;
    expect(task.closed()).toBe(1);
    expect(detector.detect(VIEW, 1).faceCount).toBe(-1);
  });
});

// 478 landmarks with both eyes placed so that the irises sit at (h, v) within their eyes. Whole-number
// coordinates keep the ratios exact, so the bounds are tested at their exact values.
function eyes(h: number, v: number, change: (points: Point[]) => void = () => undefined): Point[] {
  const points: Point[] = Array.from({ length: 478 }, () => ({ x: 0, y: 0 }));
  for (const [eye, left] of [[EYE_POINTS.right, 100], [EYE_POINTS.left, 300]] as const) {
    points[eye.inner] = { x: left, y: 150 };
    points[eye.outer] = { x: left + 100, y: 150 };
    points[eye.upper] = { x: left + 50, y: 100 };
    points[eye.lower] = { x: left + 50, y: 200 };
    points[eye.iris] = { x: left + 100 * h, y: 100 + 100 * v };
  }
  change(points);
  return points;
}

describe('gaze geometry', () => {
  it.each([
    { name: 'centred', points: eyes(0.5, 0.5), looking: true },
    { name: 'h = 0.3 exactly', points: eyes(0.3, 0.5), looking: false },
    { name: 'h = 0.7 exactly', points: eyes(0.7, 0.5), looking: false },
    { name: 'just inside h', points: eyes(0.31, 0.5), looking: true },
    { name: 'v = 0.35 exactly', points: eyes(0.5, 0.35), looking: false },
    { name: 'v = 0.65 exactly', points: eyes(0.5, 0.65), looking: false },
    { name: 'just inside v', points: eyes(0.5, 0.64), looking: true },
    { name: 'eyes to the side', points: eyes(0.9, 0.5), looking: false },
    { name: 'corners on one x', points: eyes(0.5, 0.5, (p) => (p[EYE_POINTS.right.outer]!.x = p[EYE_POINTS.right.inner]!.x)), looking: false },
    {
      name: 'corners and iris on one x (0/0)',
      points: eyes(0.5, 0.5, (p) => {
        p[EYE_POINTS.left.outer]!.x = p[EYE_POINTS.left.inner]!.x;
        p[EYE_POINTS.left.iris]!.x = p[EYE_POINTS.left.inner]!.x;
      }),
      looking: false,
    },
    { name: 'lids on one y', points: eyes(0.5, 0.5, (p) => (p[EYE_POINTS.left.lower]!.y = p[EYE_POINTS.left.upper]!.y)), looking: false },
  ])('$name', ({ points, looking }) => {
    expect(looksAtScreen(gazeRatios(points))).toBe(looking);
  });

  it('reads each eye from its own points and averages them', () => {
    // Right iris at 0.2 and left at 0.6 average to 0.4: inside, though the right alone is not.
    const points = eyes(0.5, 0.5, (p) => {
      p[EYE_POINTS.right.iris]!.x = 100 + 20;
      p[EYE_POINTS.left.iris]!.x = 300 + 60;
    });
    const { h, v } = gazeRatios(points);
    expect(h).toBeCloseTo(0.4);
    expect(v).toBeCloseTo(0.5);
  });
});

describe('GazeEstimator', () => {
  // Frames at the given times: true = looking at the screen, false = looking away, null = no face.
  function run(thresholdSeconds: number, frames: [number, boolean | null][]) {
    const byTime = new Map(frames);
    const task = scripted<LandmarkTask>((ts) => {
      const seen = byTime.get(ts);
      return { faceLandmarks: seen === null ? [] : [seen ? eyes(0.5, 0.5) : eyes(0.9, 0.5)] };
    });
    return { estimator: new GazeEstimator(task.source, 'GPU'), task };
  }

  it.each([
    {
      name: 'away for the threshold flags, and every frame after',
      threshold: 5,
      frames: [[0, false], [4999, false], [5000, false], [6000, null]] as [number, boolean | null][],
      flaggedAt: [5000, 6000],
      durations: [0, 4999, 5000, 6000],
    },
    {
      name: 'no face counts as away',
      threshold: 5,
      frames: [[0, null], [5000, null]] as [number, boolean | null][],
      flaggedAt: [5000],
      durations: [0, 5000],
    },
    {
      name: '9.9 s away, one frame back, 9.9 s away: no flag with 10 s',
      threshold: 10,
      frames: [[0, false], [9900, false], [9933, true], [9966, false], [19866, false]] as [number, boolean | null][],
      flaggedAt: [],
      durations: [0, 9900, 0, 0, 9900],
    },
  ])('$name', async ({ threshold, frames, flaggedAt, durations }) => {
    const { estimator } = run(threshold, frames);
    await estimator.initialise(threshold);
    const results = frames.map(([ts]) => estimator.estimate(VIEW, ts));
    expect(results.map((r) => r.gazeAwayDuration)).toEqual(durations);
    expect(results.flatMap((r) => r.flags)).toEqual(flaggedAt.map((timestamp) => ({ type: 'gaze_away', confidence: 0.8, timestamp })));
  });

  it('is neutral before initialisation; close clears the stretch', async () => {
    const { estimator, task } = run(5, [[0, false], [5000, false], [6000, false], [10_999, false], [11_000, false]]);
    expect(estimator.estimate(VIEW, 0)).toEqual({ isLookingAtScreen: true, gazeAwayDuration: 0, flags: [] });
    await estimator.initialise(5);
    estimator.estimate(VIEW, 0);
    expect(estimator.estimate(VIEW, 5000).flags).toHaveLength(1);
    estimator.close();
    expect(task.closed()).toBe(1);
    await estimator.initialise(5);
    // A later exam starts with no stretch.
    expect(estimator.estimate(VIEW, 6000).gazeAwayDuration).toBe(0);
    expect(estimator.estimate(VIEW, 10_999).flags).toEqual([]);
    expect(estimator.estimate(VIEW, 11_000).flags).toHaveLength(1);
  });

  it('lets a failing frame through to the caller', async () => {
    const estimator = new GazeEstimator(scripted<LandmarkTask>(() => {
      throw new Error('graph failed');
    }).source, 'GPU');
    await estimator.initialise(5);
    expect(() => estimator.estimate(VIEW, 1)).toThrow('graph failed');
  });
});

describe('ObjectDetector', () => {
  const phone = (score?: number) => ({ categories: [{ categoryName: 'cell phone', ...(score === undefined ? {} : { score }) }] });
  const other = (name: string) => ({ categories: [{ categoryName: name, score: 0.9 }] });

  it.each([
    {
      name: 'a phone in every sample flags from the first sample 3000 ms after the first sighting',
      samples: [[0, [phone(0.8)]], [250, [phone(0.8)]], [2999, [phone(0.8)]], [3000, [phone(0.7)]], [3250, [phone(0.6)]]],
      flags: [[3000, 0.7], [3250, 0.6]],
    },
    {
      name: 'one sample without a phone restarts the run',
      samples: [[0, [phone(0.8)]], [2000, []], [2250, [phone(0.8)]], [5000, [phone(0.8)]], [5250, [phone(0.8)]]],
      flags: [[5250, 0.8]],
    },
    {
      name: 'several phones: the first one in the task order gives the score',
      samples: [[0, [other('book'), phone(0.55), phone(0.95)]], [3000, [other('book'), phone(0.55), phone(0.95)]]],
      flags: [[3000, 0.55]],
    },
    { name: 'a phone without a score counts 0.5', samples: [[0, [phone()]], [3000, [phone()]]], flags: [[3000, 0.5]] },
    {
      name: 'other categories raise nothing',
      samples: [[0, [other('book'), other('laptop'), other('person')]], [3000, [other('book'), other('laptop'), other('person')]]],
      flags: [],
    },
  ] as { name: string; samples: [number, unknown[]][]; flags: [number, number][] }[])('$name', async ({ samples, flags }) => {
    const byTime = new Map(samples);
    const detector = new ObjectDetector(scripted<ObjectTask>((ts) => ({ detections: byTime.get(ts) })).source, 'GPU');
    await detector.initialise();
    const raised = samples.flatMap(([ts]) => detector.detect(VIEW, ts));
    expect(raised).toEqual(flags.map(([timestamp, confidence]) => ({ type: 'phone_detected', confidence, timestamp })));
  });

  it('keeps the run through a failing sample, and is empty before initialisation and after close', async () => {
    const detector = new ObjectDetector(
      scripted<ObjectTask>((ts) => {
        if (ts === 1000) throw new Error('bad frame');
        return { detections: [phone(0.9)] };
      }).source,
      'GPU',
    );
    expect(detector.detect(VIEW, 0)).toEqual([]);
    await detector.initialise();
    detector.detect(VIEW, 0);
    expect(detector.detect(VIEW, 1000)).toEqual([]);
    expect(log).toContain('[ObjectDetector] Error: Error: bad frame');
    expect(detector.detect(VIEW, 3000)).toHaveLength(1);
    detector.close();
    expect(detector.detect(VIEW, 4000)).toEqual([]);
  });
});

describe('delegate choice', () => {
  it.each([
    { name: 'GPU works', delegate: 'GPU' as const, fails: [] as string[], warn: true, made: ['GPU'], ready: 'Ready (GPU)', warned: false },
    { name: 'GPU fails: one CPU try, with the warning', delegate: 'GPU' as const, fails: ['GPU'], warn: true, made: ['GPU', 'default'], ready: 'Ready (CPU)', warned: true },
    { name: 'GPU fails silently for the object detector', delegate: 'GPU' as const, fails: ['GPU'], warn: false, made: ['GPU', 'default'], ready: 'Ready (CPU)', warned: false },
    { name: 'CPU asked first: no GPU try', delegate: 'CPU' as const, fails: [], warn: true, made: ['default'], ready: 'Ready (CPU)', warned: false },
  ])('$name', async ({ delegate, fails, warn, made, ready, warned }) => {
    const tried: string[] = [];
    const result = await createVisionTask(
      'FaceDetector',
      async (choice) => {
        tried.push(choice ?? 'default');
        if ((fails as string[]).includes(choice ?? 'default')) throw new Error('no WebGL');
        return { close() {} };
      },
      { delegate, warnOnFallback: warn },
    );
    expect(tried).toEqual(made);
    expect(log.at(-1)).toBe(`[FaceDetector] ${ready}`);
    expect(log.includes('[FaceDetector] GPU failed, falling back to CPU: Error: no WebGL')).toBe(warned);
    expect(result.delegate).toBe(ready.includes('GPU') ? 'GPU' : 'CPU');
  });

  it('fails with the second error when the default fails too', async () => {
    let call = 0;
    const make = async () => {
      throw new Error(`failure ${++call}`);
    };
    await expect(createVisionTask('GazeEstimator', make, { delegate: 'GPU', warnOnFallback: true })).rejects.toThrow('failure 2');
  });

  const GPU = 'ANGLE (Apple, ANGLE Metal Renderer: Apple M2, Unspecified Version)';
  const LLVMPIPE = 'llvmpipe (LLVM 15.0.6, 256 bits)';
  const SWIFTSHADER = 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)';
  // [build setting, the engine's WebGL renderer (null: none), delegate asked for first]
  it.each<[string, string | null, string]>([
    ['GPU', GPU, 'GPU'],
    ['CPU', GPU, 'CPU'],
    ['', GPU, 'GPU'],
    ['cpu', GPU, 'GPU'],
    ['GPU', LLVMPIPE, 'CPU'],
    ['GPU', SWIFTSHADER, 'CPU'],
    ['GPU', null, 'CPU'],
    ['CPU', LLVMPIPE, 'CPU'],
  ])('a build setting of %j with the renderer %j asks for %s first', (setting, webglRenderer, delegate) => {
    expect(preferredDelegate(setting, { webglRenderer, wasm: true })).toBe(delegate);
  });
});
