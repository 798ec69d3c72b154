// The TFLite runtime (TensorFlow Lite's own WASM build, with XNNPACK) inside the vision worker. Its client
// script is a classic script that expects a CommonJS `exports` and leaves `tfweb` on the global scope; it
// then loads the WASM build that the engine supports: without cross-origin isolation there is no
// SharedArrayBuffer, so the single-threaded SIMD one.
import type { ModelRunner, Runtime } from './visionHost';

export const RUNTIME_FILES = ['tflite_web_api_client.js', 'tflite_web_api_cc_simd.js', 'tflite_web_api_cc_simd.wasm'] as const;

interface Tfweb {
  tflite_web_api: { setWasmPath(path: string): void };
  TFLiteWebModelRunner: { create(model: ArrayBuffer, options: { numThreads: number }): Promise<ModelRunner> };
}

interface WorkerScope {
  exports?: object;
  tfweb?: Tfweb;
  location: { origin: string };
  importScripts(url: string): void;
}

// The loader takes an address as it is only when it starts with "http"; one starting with "/" it puts on
// the worker's origin, and anything else (app://...) it mangles. So a folder on the worker's own origin is
// given as its path.
export function loaderPath(folder: string, workerOrigin: string): string {
  const url = new URL(folder);
  return url.origin === workerOrigin && workerOrigin !== 'null' ? url.pathname : url.href;
}

export async function loadTfliteRuntime(location: string): Promise<Runtime> {
  const scope = globalThis as unknown as WorkerScope;
  const folder = location.endsWith('/') ? location : `${location}/`;
  scope.exports ??= {};
  scope.importScripts(`${folder}${RUNTIME_FILES[0]}`);
  const tfweb = scope.tfweb;
  if (!tfweb) throw new Error('The TFLite runtime did not load');
  tfweb.tflite_web_api.setWasmPath(loaderPath(folder, scope.location.origin));
  return { create: (model) => tfweb.TFLiteWebModelRunner.create(model, { numThreads: 1 }) };
}
