// The vision worker: a dedicated worker that owns the camera detectors' models (see visionHost.ts). A
// classic worker, because the TFLite runtime loads its scripts with importScripts. app:// reads go over XHR
// (Qt 6.4's fetch refuses the scheme), as on the page.
import { fetchOk, installAppFetch } from '../fetch/appFetch';
import { CanvasPixels } from './canvasPixels';
import { loadTfliteRuntime } from './tfliteRuntime';
import { VisionHost } from './visionHost';
import type { FromWorker, ToWorker } from './types';

const scope = globalThis as unknown as {
  fetch: typeof fetch;
  postMessage(message: FromWorker): void;
  onmessage: ((event: MessageEvent<ToWorker>) => void) | null;
};

installAppFetch(scope);
const host = new VisionHost(
  {
    loadRuntime: loadTfliteRuntime,
    read: async (url) => (await fetchOk(url)).arrayBuffer(),
    pixels: new CanvasPixels(),
    now: () => performance.now(),
  },
  (message) => scope.postMessage(message),
);
// Messages are handled one at a time, in order: a frame never overtakes the start of its detectors.
let queue = Promise.resolve();
scope.onmessage = (event) => {
  queue = queue.then(() => host.handle(event.data)).catch((error: unknown) => console.error('[Vision] Worker error:', error));
};
