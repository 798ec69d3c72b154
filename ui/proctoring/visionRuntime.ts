// Where the vision runtime and models live, and how a detector's task is made from them.
//   VISION_RUNTIME_LOCATION, VISION_MODEL_LOCATION  - build-time settings (see vite.config.ts)
//   VISION_MODEL_PATHS, visionModelUrl(path)         - the three models under the model location
//   createVisionTask(tag, make, options)             - the delegate choice with its one fallback and its logs
//   mediaPipeSource(path, create)                    - a detector's task source: runtime, model, delegate
//   mediaPipeTasks()                                 - the runtime module, imported only when a detector
//                                                      starts, so the portal's bundle does not carry it
//
// The runtime (its loader script and WASM) ships inside the application and is read over app:// through the
// page's fetch adapter (ui/fetch/appFetch.ts); nothing is fetched from a CDN.
import type * as TasksVision from '@mediapipe/tasks-vision';
import { engineReport, isSoftwareRenderer, type EngineReport } from '../face/backend';
import type { TaskSource } from './detection';

declare const __LUMEDRIX_VISION_RUNTIME_URL__: string;
declare const __LUMEDRIX_VISION_MODEL_URL__: string;
declare const __LUMEDRIX_VISION_DELEGATE__: string;

export const VISION_RUNTIME_LOCATION = __LUMEDRIX_VISION_RUNTIME_URL__;
export const VISION_MODEL_LOCATION = __LUMEDRIX_VISION_MODEL_URL__;

export const VISION_MODEL_PATHS = {
  face: 'face_detector/blaze_face_short_range/float16/1/blaze_face_short_range.tflite',
  landmarks: 'face_landmarker/face_landmarker/float16/1/face_landmarker.task',
  objects: 'object_detector/efficientdet_lite0/int8/1/efficientdet_lite0.tflite',
} as const;

function absolute(location: string): string {
  const base = typeof document === 'undefined' ? 'app://lumedrix/' : document.baseURI;
  const url = new URL(location, base).href;
  return url.endsWith('/') ? url.slice(0, -1) : url;
}

export function visionModelUrl(path: string, location = VISION_MODEL_LOCATION): string {
  return `${absolute(location)}/${path}`;
}

export function visionRuntimeUrl(location = VISION_RUNTIME_LOCATION): string {
  return absolute(location);
}

export type Delegate = 'GPU' | 'CPU';

// The one place that decides which processor a task asks for first. "GPU" falls back to the task's default
// (the CPU) once when the GPU cannot be had; "CPU" asks for the default at once. A build can choose the CPU;
// otherwise the engine's report does: where its WebGL renderer is a software rasteriser, or there is no
// WebGL, the "GPU" delegate would be the CPU drawing triangles, eight times slower than the CPU delegate
// itself (bench/README.md, camera loop), so the CPU is asked for at once.
export function preferredDelegate(setting: string = __LUMEDRIX_VISION_DELEGATE__, engine: EngineReport = engineReport()): Delegate {
  if (setting === 'CPU') return 'CPU';
  if (engine.webglRenderer === null || isSoftwareRenderer(engine.webglRenderer)) return 'CPU';
  return 'GPU';
}

// Makes a task: with "GPU", or with no delegate choice (the task's own default).
export type TaskMaker<T> = (delegate: 'GPU' | undefined) => Promise<T>;

export interface CreateOptions {
  delegate?: Delegate;
  // Whether the fallback is announced; the object detector falls back silently.
  warnOnFallback: boolean;
}

export async function createVisionTask<T>(tag: string, make: TaskMaker<T>, options: CreateOptions): Promise<{ task: T; delegate: Delegate }> {
  const delegate = options.delegate ?? preferredDelegate();
  if (delegate === 'GPU') {
    try {
      const task = await make('GPU');
      console.log(`[${tag}] Ready (GPU)`);
      return { task, delegate: 'GPU' };
    } catch (error) {
      if (options.warnOnFallback) console.warn(`[${tag}] GPU failed, falling back to CPU:`, error);
    }
  }
  const task = await make(undefined);
  console.log(`[${tag}] Ready (CPU)`);
  return { task, delegate: 'CPU' };
}

export type VisionModule = typeof TasksVision;
export type WasmFileset = Awaited<ReturnType<VisionModule['FilesetResolver']['forVisionTasks']>>;

let tasksModule: Promise<VisionModule> | null = null;

export function mediaPipeTasks(): Promise<VisionModule> {
  tasksModule ??= import('@mediapipe/tasks-vision').catch((error: unknown) => {
    tasksModule = null;
    throw error;
  });
  return tasksModule;
}

// The runtime's files for one task. Each detector loads the runtime for itself.
export async function loadVisionRuntime(): Promise<{ vision: VisionModule; fileset: WasmFileset }> {
  const vision = await mediaPipeTasks();
  const fileset = await vision.FilesetResolver.forVisionTasks(visionRuntimeUrl());
  return { vision, fileset };
}

// MediaPipe hands its loader script's factory over through one global, which two tasks being created at
// the same moment would race for; creations therefore take turns.
let creating: Promise<unknown> = Promise.resolve();

export function oneAtATime<T>(work: () => Promise<T>): Promise<T> {
  const turn = creating.then(work, work);
  creating = turn.catch(() => undefined);
  return turn;
}

export interface BaseOptions {
  modelAssetPath: string;
  delegate?: 'GPU';
}

// A task made by `create` from the runtime and the model at `modelPath` under the model location.
export function mediaPipeSource<T>(
  modelPath: string,
  create: (vision: VisionModule, fileset: WasmFileset, baseOptions: BaseOptions) => Promise<T>,
): TaskSource<T> {
  return {
    async load() {
      const { vision, fileset } = await loadVisionRuntime();
      return (delegate) =>
        oneAtATime(() => create(vision, fileset, { modelAssetPath: visionModelUrl(modelPath), ...(delegate ? { delegate } : {}) }));
    },
  };
}
