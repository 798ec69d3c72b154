// The face-descriptor worker: a dedicated worker that owns the face kit for the exam's identity recheck (see
// ./descriptorHost), so the kit's half second per round is not the page's. app:// reads go over XHR (Qt 6.4's
// fetch refuses the scheme), as on the page; images become pixels on a 2D canvas of the worker's own.
import { installAppFetch } from '../fetch/appFetch';
import { DescriptorHost, type DescriptorImage } from './descriptorHost';
import type { FromDescriptorWorker, ToDescriptorWorker } from './descriptorProtocol';
import { faceModelBackend, loadFaceModels, type FaceApi } from './models';

const scope = globalThis as unknown as {
  fetch: typeof fetch;
  postMessage(message: FromDescriptorWorker): void;
  onmessage: ((event: MessageEvent<ToDescriptorWorker>) => void) | null;
};

installAppFetch(scope);

let canvas: OffscreenCanvasRenderingContext2D | null = null;

function pixels(image: DescriptorImage): Uint8ClampedArray {
  if (!canvas) {
    canvas = new OffscreenCanvas(image.width, image.height).getContext('2d', { willReadFrequently: true });
    if (!canvas) throw new Error('This engine gives workers no 2D canvas');
  }
  canvas.canvas.width = image.width;
  canvas.canvas.height = image.height;
  canvas.drawImage(image as unknown as CanvasImageSource, 0, 0);
  return canvas.getImageData(0, 0, image.width, image.height).data;
}

// The kit asks its environment whether an input is an image element before it looks at tensors; a worker has
// no elements, so it is told of the worker's own kinds of image instead.
let patched = false;
async function load(): Promise<FaceApi> {
  const faceapi = await loadFaceModels();
  if (!patched) {
    const unavailable = () => {
      throw new Error('The face worker has no DOM');
    };
    faceapi.env.setEnv({
      Canvas: OffscreenCanvas,
      CanvasRenderingContext2D: OffscreenCanvasRenderingContext2D,
      Image: ImageBitmap,
      ImageData,
      Video: class {},
      createCanvasElement: () => new OffscreenCanvas(1, 1),
      createImageElement: unavailable,
      createVideoElement: unavailable,
      fetch: scope.fetch,
      readFile: unavailable,
    } as unknown as Parameters<FaceApi['env']['setEnv']>[0]);
    patched = true;
  }
  return faceapi;
}

const host = new DescriptorHost({ load, pixels, backend: () => faceModelBackend() ?? 'none', now: () => performance.now() }, (message) => scope.postMessage(message));
// One image at a time, in order.
let queue = Promise.resolve();
scope.onmessage = (event) => {
  queue = queue.then(() => host.handle(event.data)).catch((error: unknown) => console.error('[FaceMatcher] Worker error:', error));
};
