// Test builds only (see main.tsx): the camera loop measured against the floor, the same vision worker
// analysing frames back to back with no orchestration. Driven by tests/e2e/bench/camera-loop.ts in the
// binary and in Chromium. Per detector: the worker's time per frame; for the page: its long tasks (over
// 50 ms) while the loop runs.
import { Orchestrator } from './orchestrator';
import { DEFAULT_ENABLED_FLAGS } from './cameraFlags';
import { detectorModels, visionRuntimeUrl } from './visionRuntime';
import { DisposableScope } from './scope';
import { VisionClient } from '../vision/visionClient';
import { DETECTOR_NAMES, type DetectorName } from '../vision/types';

export interface Quantiles {
  p50: number;
  p99: number;
}

export interface BenchResult {
  frames: number;
  seconds: number;
  fps: number;
  // The worker's milliseconds per frame, per detector that ran.
  detectors: Partial<Record<DetectorName, Quantiles & { frames: number }>>;
  // Page-side: grabbing the frame to reading the answer.
  iteration: Quantiles;
  longTasks: number;
  longTaskMs: number;
  unavailable: string[];
}

function quantiles(samples: number[]): Quantiles {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
  return { p50: at(0.5), p99: at(0.99) };
}

function wait(ms: number): Promise<void> {
  const scope = new DisposableScope();
  return new Promise((resolve) => scope.after(0, ms, resolve));
}

async function playing(stream: MediaStream): Promise<HTMLVideoElement> {
  const view = document.createElement('video');
  view.muted = true;
  view.srcObject = stream;
  await view.play();
  return view;
}

interface Samples {
  detectors: Record<DetectorName, number[]>;
  iteration: number[];
  frames: number;
}

function emptySamples(): Samples {
  return { detectors: { face: [], gaze: [], objects: [] }, iteration: [], frames: 0 };
}

// Long tasks of this page while `measuring`; supported since Chromium 58.
function watchLongTasks(): { stop(): { count: number; ms: number } } {
  let count = 0;
  let ms = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      count++;
      ms += entry.duration;
    }
  });
  observer.observe({ entryTypes: ['longtask'] });
  return {
    stop() {
      observer.disconnect();
      return { count, ms };
    },
  };
}

function result(samples: Samples, seconds: number, tasks: { count: number; ms: number }, unavailable: string[]): BenchResult {
  const detectors: BenchResult['detectors'] = {};
  for (const name of DETECTOR_NAMES) {
    const ms = samples.detectors[name];
    if (ms.length > 0) detectors[name] = { ...quantiles(ms), frames: ms.length };
  }
  return {
    frames: samples.frames,
    seconds,
    fps: samples.frames / seconds,
    detectors,
    iteration: quantiles(samples.iteration),
    longTasks: tasks.count,
    longTaskMs: tasks.ms,
    unavailable,
  };
}

// The floor: every started detector on every frame, back to back, nothing else (objects included).
export async function bareLoop(stream: MediaStream, seconds: number, only?: DetectorName): Promise<BenchResult> {
  const view = await playing(stream);
  const vision = new VisionClient();
  const names = only ? [only] : DETECTOR_NAMES;
  const unavailable: string[] = [];
  for (const name of names) {
    const started = await vision.start(name, visionRuntimeUrl(), detectorModels());
    if (!started.ok) unavailable.push(`${name}: ${started.reason} (${started.error})`);
  }
  const want = { face: names.includes('face'), gaze: names.includes('gaze'), objects: names.includes('objects') };
  const samples = emptySamples();
  const end = performance.now() + 3000 + seconds * 1000;
  const measureFrom = performance.now() + 3000;
  let tasks: ReturnType<typeof watchLongTasks> | null = null;
  let measuredFrom = 0;
  while (performance.now() < end) {
    if (!tasks && performance.now() >= measureFrom) {
      tasks = watchLongTasks();
      measuredFrom = performance.now();
    }
    const start = performance.now();
    const answer = await vision.analyse(await createImageBitmap(view), want);
    if (!answer.ok) throw new Error(`${answer.reason}: ${answer.error}`);
    if (!tasks) continue;
    samples.frames++;
    samples.iteration.push(performance.now() - start);
    for (const name of DETECTOR_NAMES) if (answer.ms[name] !== undefined) samples.detectors[name].push(answer.ms[name]!);
  }
  const elapsed = (performance.now() - measuredFrom) / 1000;
  const counted = tasks?.stop() ?? { count: 0, ms: 0 };
  vision.terminate();
  return result(samples, elapsed, counted, unavailable);
}

// The orchestrator as in an exam, recording its clips; nothing is reported.
export async function cameraLoop(stream: MediaStream, seconds: number): Promise<BenchResult> {
  const samples = emptySamples();
  let measuring = false;
  const unavailable: string[] = [];
  const orchestrator = new Orchestrator(
    {
      gazeThresholdSeconds: 5,
      enabledFlags: DEFAULT_ENABLED_FLAGS,
      onFlag: () => undefined,
      onMonitorState: (monitor, state) => {
        if (state.state === 'unavailable') unavailable.push(`${monitor}: ${state.reason}`);
      },
    },
    {
      vision: (after) => {
        const client = new VisionClient(undefined, after);
        return {
          start: (...args) => client.start(...args),
          close: (name) => client.close(name),
          terminate: () => client.terminate(),
          analyse: async (frame, want) => {
            const start = performance.now();
            const answer = await client.analyse(frame, want);
            if (measuring && answer.ok) {
              samples.frames++;
              samples.iteration.push(performance.now() - start);
              for (const name of DETECTOR_NAMES) if (answer.ms[name] !== undefined) samples.detectors[name].push(answer.ms[name]!);
            }
            return answer;
          },
        };
      },
    },
  );
  const view = document.createElement('video');
  await orchestrator.start(view, stream.clone());
  await wait(3000);
  measuring = true;
  const tasks = watchLongTasks();
  const started = performance.now();
  await wait(seconds * 1000);
  measuring = false;
  const counted = tasks.stop();
  const elapsed = (performance.now() - started) / 1000;
  orchestrator.stop();
  return result(samples, elapsed, counted, unavailable);
}

// Only the clip buffer, for its memory over a long run: bytes held, sampled every `everySeconds`.
export async function clipMemory(stream: MediaStream, seconds: number, everySeconds: number): Promise<number[]> {
  const { ClipBuffer } = await import('./clipBuffer');
  const buffer = new ClipBuffer();
  buffer.start(stream.clone());
  const held: number[] = [];
  for (let t = 0; t < seconds; t += everySeconds) {
    await wait(everySeconds * 1000);
    held.push(buffer.heldBytes());
  }
  buffer.stop();
  return held;
}

// The identity recheck's work on the page: the face kit's descriptor of the live frame and, with
// `descriptors` 2, of a reference image too (here the same frame, as a photo would be), at once as the
// matcher runs them; the recheck's own matcher keeps the photo's descriptor and so does one. `rounds` times
// after one warm-up round: wall time per round and the page's long tasks during the rounds. With
// `descriptors` "worker", the recheck as it runs now: the frame grabbed as an ImageBitmap and its descriptor
// computed in the face worker; a round that finds no face there fails the run. With "fresh worker", the
// recheck as it ships: a worker started for the round (the kit loaded in it) and ended after it.
export async function recheck(
  stream: MediaStream,
  rounds: number,
  descriptors: number | 'worker' | 'fresh worker' = 2,
): Promise<{ roundMs: Quantiles; longTasks: number; longestMs: number; longTaskMs: number; backend?: string }> {
  const { computeDescriptor } = await import('../face/faceMatcher');
  const { DescriptorClient } = await import('../face/descriptorClient');
  const view = await playing(stream);
  const client = new DescriptorClient();
  let backend: string | undefined;
  const inWorker = async () => {
    const result = await client.descriptor(await createImageBitmap(view));
    if (!result.ok) throw new Error(`The face worker failed: ${result.error}`);
    if (!result.descriptor) throw new Error(`The face worker found ${result.faces} faces`);
    backend = result.backend;
  };
  const round = async () => {
    if (typeof descriptors === 'number') return Promise.all(Array.from({ length: descriptors }, () => computeDescriptor(view)));
    await inWorker();
    if (descriptors === 'fresh worker') client.terminate();
  };
  try {
    return { ...(await measureRounds(round, rounds)), backend };
  } finally {
    client.terminate();
  }
}

async function measureRounds(
  round: () => Promise<unknown>,
  rounds: number,
): Promise<{ roundMs: Quantiles; longTasks: number; longestMs: number; longTaskMs: number }> {
  await round();
  const durations: number[] = [];
  let longest = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
  });
  observer.observe({ entryTypes: ['longtask'] });
  const tasks = watchLongTasks();
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await round();
    durations.push(performance.now() - start);
    await wait(500);
  }
  const counted = tasks.stop();
  observer.disconnect();
  return { roundMs: quantiles(durations), longTasks: counted.count, longestMs: longest, longTaskMs: counted.ms };
}
