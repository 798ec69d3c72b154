// Test builds only (see main.tsx): the camera loop measured against the floor, a bare loop of the same two
// MediaPipe tasks calling detectForVideo on every display frame with no orchestration. Driven by
// tests/e2e/bench/camera-loop.ts in the binary and in Chromium.
import { Orchestrator, pageFrames, type Detectors } from './orchestrator';
import { FaceDetector, mediaPipeFaceSource } from './faceDetector';
import { GazeEstimator, mediaPipeLandmarkSource } from './gazeEstimator';
import { ObjectDetector } from './objectDetector';
import { DEFAULT_ENABLED_FLAGS } from './cameraFlags';
import type { Delegate } from './visionRuntime';
import { DisposableScope } from './scope';

export interface Quantiles {
  p50: number;
  p99: number;
}

export interface BenchResult {
  delegate: Delegate;
  frames: number;
  seconds: number;
  fps: number;
  // Milliseconds per frame.
  face: Quantiles;
  gaze: Quantiles;
  iteration: Quantiles;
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

// The floor: both tasks on every display frame, nothing else.
export async function bareLoop(stream: MediaStream, delegate: Delegate, seconds: number): Promise<BenchResult> {
  const view = await playing(stream);
  const choice = delegate === 'GPU' ? 'GPU' : undefined;
  const face = await (await mediaPipeFaceSource().load())(choice);
  const landmarks = await (await mediaPipeLandmarkSource().load())(choice);
  const faceMs: number[] = [];
  const gazeMs: number[] = [];
  const iterationMs: number[] = [];
  const frames = new DisposableScope();
  const warmUp = performance.now() + 3000;
  let started = 0;
  frames.everyFrame(0, () => {
    const ts = performance.now();
    face.detectForVideo(view, ts);
    const between = performance.now();
    landmarks.detectForVideo(view, ts);
    const end = performance.now();
    if (ts < warmUp) return;
    started ||= ts;
    faceMs.push(between - ts);
    gazeMs.push(end - between);
    iterationMs.push(end - ts);
  });
  await wait(3000 + seconds * 1000);
  frames.dispose();
  face.close();
  landmarks.close();
  const elapsed = (performance.now() - started) / 1000;
  return { delegate, frames: iterationMs.length, seconds: elapsed, fps: iterationMs.length / elapsed, face: quantiles(faceMs), gaze: quantiles(gazeMs), iteration: quantiles(iterationMs) };
}

// The orchestrator with the real face detector and gaze estimator (and a phone task that finds nothing,
// since its model is not on these machines), recording its clips as in an exam; nothing is reported.
export async function cameraLoop(stream: MediaStream, delegate: Delegate, seconds: number): Promise<BenchResult & { clipBytes: number }> {
  const faceMs: number[] = [];
  const gazeMs: number[] = [];
  const iterationMs: number[] = [];
  const face = new FaceDetector(mediaPipeFaceSource(), delegate);
  const gaze = new GazeEstimator(mediaPipeLandmarkSource(), delegate);
  const objects = new ObjectDetector({ load: async () => async () => ({ detectForVideo: () => ({ detections: [] }), close: () => undefined }) }, delegate);
  let measuring = false;
  const timed = <A extends unknown[], R>(samples: number[], run: (...args: A) => R) => (...args: A): R => {
    const start = performance.now();
    const result = run(...args);
    if (measuring) samples.push(performance.now() - start);
    return result;
  };
  const detectors: Detectors = {
    face: { initialise: () => face.initialise(), close: () => face.close(), detect: timed(faceMs, (v, ts) => face.detect(v, ts)) },
    gaze: { initialise: (s) => gaze.initialise(s), close: () => gaze.close(), estimate: timed(gazeMs, (v, ts) => gaze.estimate(v, ts)) },
    objects: { initialise: () => objects.initialise(), close: () => objects.close(), detect: (v, ts) => objects.detect(v, ts) },
  };
  const frames = { ...pageFrames, loop: (frame: () => void) => pageFrames.loop(timed(iterationMs, frame)) };
  const orchestrator = new Orchestrator(
    { gazeThresholdSeconds: 5, enabledFlags: DEFAULT_ENABLED_FLAGS, onFlag: () => undefined },
    { detectors, frames },
  );
  const view = document.createElement('video');
  await orchestrator.start(view, stream.clone());
  await wait(3000);
  measuring = true;
  const started = performance.now();
  await wait(seconds * 1000);
  measuring = false;
  const elapsed = (performance.now() - started) / 1000;
  const clipBytes = (orchestrator.buffer as { heldBytes?: () => number }).heldBytes?.() ?? 0;
  orchestrator.stop();
  return {
    delegate,
    frames: iterationMs.length,
    seconds: elapsed,
    fps: iterationMs.length / elapsed,
    face: quantiles(faceMs),
    gaze: quantiles(gazeMs),
    iteration: quantiles(iterationMs),
    clipBytes,
  };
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
