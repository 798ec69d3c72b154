// The face-descriptor models: one shared loading task for the life of the page.
//   loadFaceModels(): Promise<FaceApi>  - the first call loads all three models; later calls share that task.
//                                         A failed load is not retried: every call rejects with the same error.
//   faceModelStatus(): 'idle' | 'loading' | 'loaded' | 'failed'
//   faceModelBackend(): the TensorFlow.js backend in use once loaded ('webgl' or 'cpu'), else null
//   faceModelsWarm() / markFaceModelsWarm(): whether a first detection has run (on WebGL it compiles the
//                                         shaders, which can take far longer than the load itself)
//   FACE_MODEL_LOCATION: where the weight manifests and shards are read from
// face-api (with TensorFlow.js inside) is imported only here and only when the first load starts, so the
// portal's start-up does not pay for it.
import type * as FaceApiModule from '@vladmandic/face-api';
import { measure } from './timing';
import { fetchArrayBuffer, fetchJson } from '../fetch/appFetch';

declare const __LUMEDRIX_FACE_MODEL_URL__: string;

export type FaceApi = typeof FaceApiModule;
type WeightsManifest = Parameters<ReturnType<FaceApi['tf']['io']['weightsLoaderFactory']>>[0];
// The bundled TensorFlow.js has these at run time; the package's type declarations leave them out.
interface BackendControl {
  setBackend(name: string): Promise<boolean>;
  ready(): Promise<void>;
}

// Shipped inside the application and served under app://, so checks work offline and the models cannot be
// swapped on the network.
export const FACE_MODEL_LOCATION = __LUMEDRIX_FACE_MODEL_URL__;

// The kit's file names; each has "<name>-weights_manifest.json" and the shards that manifest lists.
export const FACE_MODEL_NAMES = ['ssd_mobilenetv1_model', 'face_landmark_68_model', 'face_recognition_model'] as const;

// WebGL where the engine offers it; the CPU backend always works. (The WASM backend would need its .wasm
// binaries, which the package does not ship.)
const BACKENDS = ['webgl', 'cpu'] as const;

export type FaceModelStatus = 'idle' | 'loading' | 'loaded' | 'failed';

let task: Promise<FaceApi> | null = null;
let status: FaceModelStatus = 'idle';
let backend: string | null = null;
let warm = false;

export function faceModelsWarm(): boolean {
  return warm;
}

export function markFaceModelsWarm(): void {
  warm = true;
}

export function faceModelStatus(): FaceModelStatus {
  return status;
}

export function faceModelBackend(): string | null {
  return backend;
}

function locationUrl(): URL {
  // A location without a trailing slash would make its last segment a file name when resolving shards.
  const location = FACE_MODEL_LOCATION.endsWith('/') ? FACE_MODEL_LOCATION : `${FACE_MODEL_LOCATION}/`;
  return new URL(location, document.baseURI);
}

async function chooseBackend(tf: BackendControl): Promise<string> {
  for (const name of BACKENDS) {
    try {
      if (await tf.setBackend(name)) {
        await tf.ready();
        return name;
      }
    } catch (error) {
      console.warn(`[FaceMatcher] Backend ${name} unavailable:`, error);
    }
  }
  throw new Error('No backend for face matching is available');
}

function isManifest(value: unknown): value is WeightsManifest {
  return (
    Array.isArray(value) &&
    value.every(
      (group: unknown) =>
        typeof group === 'object' &&
        group !== null &&
        Array.isArray((group as { paths?: unknown }).paths) &&
        Array.isArray((group as { weights?: unknown }).weights),
    )
  );
}

async function loadWeightMap(faceapi: FaceApi, base: URL, name: string) {
  const manifestUrl = new URL(`${name}-weights_manifest.json`, base).href;
  const manifest = await fetchJson(manifestUrl);
  if (!isManifest(manifest)) throw new Error(`The face model manifest ${manifestUrl} is not valid`);
  const fetchShards = (urls: string[]) => Promise.all(urls.map((url) => fetchArrayBuffer(url)));
  return faceapi.tf.io.weightsLoaderFactory(fetchShards)(manifest, base.href);
}

async function load(): Promise<FaceApi> {
  const started = performance.now();
  console.log('[FaceMatcher] Loading models...');
  const faceapi = await import('@vladmandic/face-api');
  backend = await chooseBackend(faceapi.tf as unknown as BackendControl);
  console.log('[FaceMatcher] Backend:', backend);
  const base = locationUrl();
  const [detector, landmarks, recognition] = await Promise.all(
    FACE_MODEL_NAMES.map((name) => loadWeightMap(faceapi, base, name)),
  );
  faceapi.nets.ssdMobilenetv1.loadFromWeightMap(detector!);
  faceapi.nets.faceLandmark68Net.loadFromWeightMap(landmarks!);
  faceapi.nets.faceRecognitionNet.loadFromWeightMap(recognition!);
  measure('model load', started);
  console.log('[FaceMatcher] Models loaded');
  return faceapi;
}

export function loadFaceModels(): Promise<FaceApi> {
  if (task === null) {
    status = 'loading';
    task = load().then(
      (faceapi) => {
        status = 'loaded';
        return faceapi;
      },
      (error: unknown) => {
        status = 'failed';
        backend = null;
        console.error('[FaceMatcher] Could not load models:', error);
        throw error;
      },
    );
  }
  return task;
}
