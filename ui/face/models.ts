// The face-descriptor models: one shared loading task for the life of the page, on the backend that suits
// the engine (./backend), and their warm-up.
//   loadFaceModels(): Promise<FaceApi>  - the first call loads all three models; later calls share that task.
//                                         A failed load is not retried: every call rejects with the same error.
//   warmUpFaceModels(signal)            - runs each model once on a blank frame, so the first real match pays
//                                         only for itself; stops between models once `signal` is aborted
//   faceModelProgress() / subscribeFaceModels(listener)
//                                       - what the student may be told: the weights' bytes loaded, then the
//                                         warm-up's models done
//   faceModelStatus(): 'idle' | 'loading' | 'loaded' | 'failed'
//   faceModelBackend(): the TensorFlow.js backend in use once loaded ('webgl', 'wasm' or 'cpu'), else null
//   faceModelsWarm() / markFaceModelsWarm(): whether the models have run once
//   FACE_MODEL_LOCATION: where the weight manifests and shards are read from
// face-api (with TensorFlow.js) is imported only here and only when the first load starts, so the portal's
// start-up does not pay for it.
import type * as FaceApiModule from '@vladmandic/face-api';
import { backendOrder, engineReport, firstWorkingBackend, type FaceBackend } from './backend';
import { measure } from './timing';
import { fetchWeights } from './weights';

declare const __LUMEDRIX_FACE_MODEL_URL__: string;
declare const __LUMEDRIX_FACE_WASM_URL__: string;

export type FaceApi = typeof FaceApiModule;
// Checked by ./weights; TensorFlow.js's own type is narrower about dtypes than the files need to be.
type TfManifest = Parameters<ReturnType<FaceApi['tf']['io']['weightsLoaderFactory']>>[0];
// The unbundled build's TensorFlow.js has these at run time; the package's type declarations leave them out.
interface BackendControl {
  setBackend(name: string): Promise<boolean>;
  ready(): Promise<void>;
  setWasmPaths(prefix: string): void;
  memory(): { numTensors: number };
}

// Shipped inside the application and served under app://, so checks work offline and the models cannot be
// swapped on the network.
export const FACE_MODEL_LOCATION = __LUMEDRIX_FACE_MODEL_URL__;
const FACE_WASM_LOCATION = __LUMEDRIX_FACE_WASM_URL__;

// The kit's file names; each has "<name>-weights_manifest.json" and the shards that manifest lists.
export const FACE_MODEL_NAMES = ['ssd_mobilenetv1_model', 'face_landmark_68_model', 'face_recognition_model'] as const;

export type FaceModelStatus = 'idle' | 'loading' | 'loaded' | 'failed';

export type FaceModelProgress =
  | { phase: 'idle' | 'loaded' | 'ready' | 'failed' }
  | { phase: 'loading'; loadedBytes: number; totalBytes: number }
  | { phase: 'preparing'; done: number; total: number };

export type WarmUpOutcome = 'warm' | 'abandoned' | 'failed';

let task: Promise<FaceApi> | null = null;
let status: FaceModelStatus = 'idle';
let backend: FaceBackend | null = null;
let warm = false;
let progress: FaceModelProgress = { phase: 'idle' };
// Tensors alive once the weights are in: what the kit holds between runs.
let tensorsAtRest: number | null = null;
const listeners = new Set<() => void>();

function report(next: FaceModelProgress): void {
  progress = next;
  for (const listener of listeners) listener();
}

export function faceModelProgress(): FaceModelProgress {
  return progress;
}

export function subscribeFaceModels(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function faceModelsWarm(): boolean {
  return warm;
}

export function markFaceModelsWarm(): void {
  warm = true;
  if (progress.phase === 'loaded' || progress.phase === 'preparing') report({ phase: 'ready' });
}

export function faceModelStatus(): FaceModelStatus {
  return status;
}

export function faceModelBackend(): FaceBackend | null {
  return backend;
}

function folderUrl(location: string): URL {
  // A location without a trailing slash would make its last segment a file name when resolving files in it.
  // A worker has no document; its own address has the page's origin.
  const base = typeof document === 'undefined' ? globalThis.location.href : document.baseURI;
  return new URL(location.endsWith('/') ? location : `${location}/`, base);
}

async function chooseBackend(tf: BackendControl): Promise<FaceBackend> {
  const engine = engineReport();
  const order = testBackendOrder() ?? backendOrder(engine);
  // Before any backend starts: the WASM backend reads its binaries from here when it is first set.
  tf.setWasmPaths(folderUrl(FACE_WASM_LOCATION).href);
  const choice = await firstWorkingBackend(order, async (name) => {
    if (!(await tf.setBackend(name))) return false;
    await tf.ready();
    return true;
  });
  for (const { backend: name, reason } of choice.passedOver) console.warn(`[FaceMatcher] Backend ${name} unavailable:`, reason);
  console.log(`[FaceMatcher] Renderer: ${engine.webglRenderer ?? 'no WebGL'}`);
  return choice.backend;
}

async function load(): Promise<FaceApi> {
  const started = performance.now();
  console.log('[FaceMatcher] Loading models...');
  report({ phase: 'loading', loadedBytes: 0, totalBytes: 0 });
  const base = folderUrl(FACE_MODEL_LOCATION);
  // The weights download while the backend starts; they become tensors once it is ready.
  const weights = fetchWeights(base, FACE_MODEL_NAMES, (loadedBytes, totalBytes) =>
    report({ phase: 'loading', loadedBytes, totalBytes }),
  );
  // Settled either way, so a failed download is not left unobserved while the backend starts.
  weights.catch(() => undefined);
  const faceapi = await import('@vladmandic/face-api/dist/face-api.esm-nobundle.js');
  const tf = faceapi.tf as unknown as BackendControl;
  backend = await chooseBackend(tf);
  console.log('[FaceMatcher] Backend:', backend);
  const manifests = await weights;
  const maps = await Promise.all(
    manifests.map(({ manifest, shards }) =>
      faceapi.tf.io.weightsLoaderFactory(async () => shards)(manifest as unknown as TfManifest, base.href),
    ),
  );
  faceapi.nets.ssdMobilenetv1.loadFromWeightMap(maps[0]!);
  faceapi.nets.faceLandmark68Net.loadFromWeightMap(maps[1]!);
  faceapi.nets.faceRecognitionNet.loadFromWeightMap(maps[2]!);
  tensorsAtRest = tf.memory().numTensors;
  measure('model load', started);
  console.log('[FaceMatcher] Models loaded');
  return faceapi as FaceApi;
}

export function loadFaceModels(): Promise<FaceApi> {
  if (task === null) {
    status = 'loading';
    task = load().then(
      (faceapi) => {
        status = 'loaded';
        report({ phase: warm ? 'ready' : 'loaded' });
        return faceapi;
      },
      (error: unknown) => {
        status = 'failed';
        backend = null;
        report({ phase: 'failed' });
        console.error('[FaceMatcher] Could not load models:', error);
        throw error;
      },
    );
  }
  return task;
}

// The warm-up's inputs: a black frame of the camera's usual size for the detector, and black face crops for
// the landmark and recognition models, which the real pipeline hands them as canvases too. On WebGL this
// builds every shader the match uses; on WASM it allocates the kernels' memory.
function blankCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function warmUpSteps(faceapi: FaceApi): (() => Promise<unknown>)[] {
  return [
    () => faceapi.nets.ssdMobilenetv1.locateFaces(blankCanvas(640, 480), new faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 })),
    () => faceapi.nets.faceLandmark68Net.detectLandmarks(blankCanvas(150, 150)),
    () => faceapi.nets.faceRecognitionNet.computeFaceDescriptor(blankCanvas(150, 150)),
  ];
}

// Between two models the page gets its turn: it paints, and a screen the student is leaving can finish
// closing and call the warm-up off. A model can block the main thread for seconds on software GL, so the
// pause waits for the page to go idle, and at most IDLE_WAIT_MS.
const IDLE_WAIT_MS = 200;
const pageTurn = () =>
  new Promise<void>((resolve) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: IDLE_WAIT_MS });
    else setTimeout(resolve, 0);
  });

// One warm-up at a time, for as long as one of the screens that asked for it still wants it.
let warming: { task: Promise<WarmUpOutcome>; owners: Set<AbortSignal> } | null = null;

async function runWarmUp(abandoned: () => boolean): Promise<WarmUpOutcome> {
  let faceapi: FaceApi;
  try {
    faceapi = await loadFaceModels();
  } catch {
    return 'failed';
  }
  if (warm) return 'warm';
  const steps = warmUpSteps(faceapi);
  const started = performance.now();
  try {
    for (let done = 0; done < steps.length; done++) {
      report({ phase: 'preparing', done, total: steps.length });
      await pageTurn();
      if (abandoned()) {
        console.log(`[FaceMatcher] Warm-up abandoned after ${done} of ${steps.length} models`);
        report({ phase: warm ? 'ready' : 'loaded' });
        return 'abandoned';
      }
      // A match that ran meanwhile has warmed the models up already.
      if (warm) return 'warm';
      await steps[done]!();
    }
  } catch (error) {
    console.warn('[FaceMatcher] Warm-up failed:', error);
    report({ phase: warm ? 'ready' : 'loaded' });
    return 'failed';
  }
  measure('warm-up', started);
  markFaceModelsWarm();
  return 'warm';
}

export async function warmUpFaceModels(signal: AbortSignal): Promise<WarmUpOutcome> {
  if (warm) return 'warm';
  if (warming === null) {
    const owners = new Set<AbortSignal>();
    const run = runWarmUp(() => [...owners].every((owner) => owner.aborted));
    warming = { owners, task: run };
    void run.finally(() => {
      warming = null;
    });
  }
  warming.owners.add(signal);
  const outcome = await warming.task;
  // Another screen's warm-up gave up just as this one joined it: start afresh.
  return outcome === 'abandoned' && !signal.aborted ? warmUpFaceModels(signal) : outcome;
}

// Test builds only: an end-to-end test picks the backends to try (to measure and compare them) and reads the
// kit's tensor count (./testDoor).
declare global {
  interface Window {
    __lumedrixFaceBackends?: FaceBackend[];
  }
}

function testBackendOrder(): FaceBackend[] | null {
  if (!__LUMEDRIX_TEST_HOOKS__ || typeof window === 'undefined' || !Array.isArray(window.__lumedrixFaceBackends)) return null;
  return window.__lumedrixFaceBackends;
}

export interface FaceKitMemory {
  numTensors: number;
  atRest: number | null;
}

export async function faceKitMemory(): Promise<FaceKitMemory> {
  const faceapi = await loadFaceModels();
  return { numTensors: (faceapi.tf as unknown as BackendControl).memory().numTensors, atRest: tensorsAtRest };
}
