// The page's side of the face-descriptor worker (./descriptorWorker). It hands over one image at a time (the
// ImageBitmap is transferred, not copied) and answers every call with a value, never a rejection. A worker
// that does not answer within its bound, or that fails, is ended with every call still waiting; the next
// call starts a new one.
//   DescriptorClient(makeWorker, after)  - `after(ms, fn)` gives the bounds their timers
//   descriptor(image): DescriptorResult  - { ok, descriptor } (null for no face or several) or { ok: false, error }
//   terminate()                          - ends the worker; calls still waiting answer an error
import type { FromDescriptorWorker, ToDescriptorWorker } from './descriptorProtocol';

// The first image waits for the kit to load in the worker (weights, WASM); a loaded machine takes far more
// than the second or so it takes here.
export const FIRST_IMAGE_TIMEOUT_MS = 90_000;
export const IMAGE_TIMEOUT_MS = 30_000;

export interface DescriptorWorkerLike {
  postMessage(message: ToDescriptorWorker, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<FromDescriptorWorker>) => void) | null;
  onerror: ((event: Event) => void) | null;
  terminate(): void;
}

export type DescriptorResult = { ok: true; faces: number; descriptor: Float32Array | null; backend: string } | { ok: false; error: string };

export type After = (ms: number, callback: () => void) => () => void;

export function descriptorWorker(): DescriptorWorkerLike {
  return new Worker(new URL('./descriptorWorker.ts', import.meta.url)) as unknown as DescriptorWorkerLike;
}

const browserAfter: After = (ms, callback) => {
  const id = globalThis.setTimeout(callback, ms);
  return () => globalThis.clearTimeout(id);
};

interface Waiting {
  settle(result: DescriptorResult): void;
  cancel(): void;
}

export class DescriptorClient {
  #worker: DescriptorWorkerLike | null = null;
  #answered = false;
  #nextId = 1;
  readonly #waiting = new Map<number, Waiting>();

  constructor(
    private readonly makeWorker: () => DescriptorWorkerLike = descriptorWorker,
    private readonly after: After = browserAfter,
  ) {}

  #ensureWorker(): DescriptorWorkerLike {
    if (this.#worker) return this.#worker;
    const worker = this.makeWorker();
    worker.onmessage = (event) => this.#answer(event.data);
    worker.onerror = (event) => {
      event.preventDefault?.();
      this.#end(`the face worker failed (${(event as ErrorEvent).message || 'no message'})`, worker);
    };
    this.#worker = worker;
    this.#answered = false;
    return worker;
  }

  #answer(message: FromDescriptorWorker): void {
    const waiting = this.#waiting.get(message.id);
    if (!waiting) return;
    this.#waiting.delete(message.id);
    this.#answered = true;
    waiting.cancel();
    waiting.settle(message.ok ? { ok: true, faces: message.faces, descriptor: message.descriptor, backend: message.backend } : { ok: false, error: message.error });
  }

  // Ends `worker` if it is still the current one; every call still waiting answers `error`.
  #end(error: string, worker: DescriptorWorkerLike | null = this.#worker): void {
    if (worker === null || worker !== this.#worker) return;
    this.#worker = null;
    worker.terminate();
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const entry of waiting) {
      entry.cancel();
      entry.settle({ ok: false, error });
    }
  }

  descriptor(image: ImageBitmap): Promise<DescriptorResult> {
    return new Promise<DescriptorResult>((resolve) => {
      const id = this.#nextId++;
      let worker: DescriptorWorkerLike;
      try {
        worker = this.#ensureWorker();
      } catch (error) {
        image.close();
        resolve({ ok: false, error: `the face worker could not start (${error instanceof Error ? error.message : String(error)})` });
        return;
      }
      const timeoutMs = this.#answered ? IMAGE_TIMEOUT_MS : FIRST_IMAGE_TIMEOUT_MS;
      const cancel = this.after(timeoutMs, () => this.#end(`the face worker gave no answer within ${timeoutMs / 1000} s`, worker));
      this.#waiting.set(id, { settle: resolve, cancel });
      try {
        worker.postMessage({ kind: 'descriptor', id, image }, [image]);
      } catch (error) {
        this.#waiting.delete(id);
        cancel();
        image.close();
        resolve({ ok: false, error: error instanceof Error ? error.message : String(error) });
      }
    });
  }

  terminate(): void {
    this.#end('the face worker has stopped');
  }
}
