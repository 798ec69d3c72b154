// The page's side of the vision worker. It starts each detector, hands over one frame at a time (the frame
// is transferred, not copied) and answers every call with a value, never a rejection: a detector that cannot
// start says why, and a frame that the worker does not answer within FRAME_TIMEOUT_MS, or a worker that
// died, ends the worker and every call still waiting.
//   VisionClient(makeWorker, after)          - `after(ms, fn)` gives the bounds their timers (the exam's scope)
//   start(detector, runtime, models)         - StartResult
//   analyse(frame, want)                     - FrameResult; refuses a second frame while one is in flight
//   close(detector), terminate()
import { UNAVAILABLE, type DetectorModels, type DetectorName, type FrameFindings, type FromWorker, type ToWorker, type UnavailableReason, type Want } from './types';

// A worker's model starts take about a second on a laptop; a loaded machine gets far more.
export const START_TIMEOUT_MS = 60_000;
export const FRAME_TIMEOUT_MS = 10_000;

export interface WorkerLike {
  postMessage(message: ToWorker, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<FromWorker>) => void) | null;
  onerror: ((event: Event) => void) | null;
  terminate(): void;
}

export type StartResult = { ok: true } | { ok: false; reason: UnavailableReason; error: string };
export type FrameResult =
  | { ok: true; findings: FrameFindings; ms: Partial<Record<DetectorName, number>> }
  | { ok: false; reason: UnavailableReason; error: string };

export type After = (ms: number, callback: () => void) => () => void;

interface Waiting {
  settle(message: FromWorker | { kind: 'failed'; reason: UnavailableReason; error: string }): void;
  cancel: () => void;
}

export function visionWorker(): WorkerLike {
  return new Worker(new URL('./worker.ts', import.meta.url)) as unknown as WorkerLike;
}

export const browserAfter: After = (ms, callback) => {
  const id = globalThis.setTimeout(callback, ms);
  return () => globalThis.clearTimeout(id);
};

export class VisionClient {
  #worker: WorkerLike | null = null;
  #ended: { reason: UnavailableReason; error: string } | null = null;
  #nextId = 1;
  readonly #waiting = new Map<number, Waiting>();
  #frameInFlight = false;

  constructor(
    private readonly makeWorker: () => WorkerLike = visionWorker,
    private readonly after: After = browserAfter,
  ) {}

  get framesWaiting(): number {
    return this.#frameInFlight ? 1 : 0;
  }

  #ensureWorker(): WorkerLike | null {
    if (this.#ended) return null;
    if (this.#worker) return this.#worker;
    try {
      const worker = this.makeWorker();
      worker.onmessage = (event) => this.#answer(event.data);
      worker.onerror = (event) => {
        event.preventDefault?.();
        const detail = (event as ErrorEvent).message || 'the vision worker failed';
        this.#end(UNAVAILABLE.runtime, detail);
      };
      this.#worker = worker;
      return worker;
    } catch (error) {
      this.#end(UNAVAILABLE.runtime, error instanceof Error ? error.message : String(error));
      return null;
    }
  }

  #answer(message: FromWorker): void {
    const waiting = this.#waiting.get(message.id);
    if (!waiting) return;
    this.#waiting.delete(message.id);
    waiting.cancel();
    waiting.settle(message);
  }

  // Ends the worker; every call still waiting answers `reason`.
  #end(reason: UnavailableReason, error: string): void {
    this.#ended ??= { reason, error };
    const worker = this.#worker;
    this.#worker = null;
    worker?.terminate();
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const entry of waiting) {
      entry.cancel();
      entry.settle({ kind: 'failed', ...this.#ended });
    }
  }

  #send<T>(
    message: ToWorker,
    transfer: Transferable[],
    timeoutMs: number,
    timeoutReason: UnavailableReason,
    read: (answer: FromWorker | { kind: 'failed'; reason: UnavailableReason; error: string }) => T,
  ): Promise<T> {
    return new Promise<T>((resolve) => {
      const worker = this.#ensureWorker();
      if (!worker) {
        resolve(read({ kind: 'failed', ...this.#ended! }));
        return;
      }
      const cancel = this.after(timeoutMs, () => this.#end(timeoutReason, `no answer within ${timeoutMs / 1000} s`));
      this.#waiting.set(message.id, { settle: (answer) => resolve(read(answer)), cancel });
      try {
        worker.postMessage(message, transfer);
      } catch (error) {
        this.#waiting.delete(message.id);
        cancel();
        resolve(read({ kind: 'failed', reason: UNAVAILABLE.runtime, error: error instanceof Error ? error.message : String(error) }));
      }
    });
  }

  start(detector: DetectorName, runtime: string, models: DetectorModels): Promise<StartResult> {
    const id = this.#nextId++;
    return this.#send({ kind: 'start', id, detector, runtime, models }, [], START_TIMEOUT_MS, UNAVAILABLE.runtime, (answer) => {
      if (answer.kind === 'failed') return { ok: false, reason: answer.reason, error: answer.error };
      if (answer.kind !== 'started') return { ok: false, reason: UNAVAILABLE.runtime, error: `unexpected answer ${answer.kind}` };
      return answer.ok ? { ok: true } : { ok: false, reason: answer.reason, error: answer.error };
    });
  }

  async analyse(frame: ImageBitmap, want: Want): Promise<FrameResult> {
    if (this.#frameInFlight) {
      frame.close();
      return { ok: false, reason: UNAVAILABLE.runtime, error: 'a frame is already being analysed' };
    }
    this.#frameInFlight = true;
    const id = this.#nextId++;
    try {
      return await this.#send({ kind: 'frame', id, frame, want }, [frame], FRAME_TIMEOUT_MS, UNAVAILABLE.unresponsive, (answer): FrameResult => {
        if (answer.kind === 'failed') return { ok: false, reason: answer.reason, error: answer.error };
        if (answer.kind !== 'frame') return { ok: false, reason: UNAVAILABLE.runtime, error: `unexpected answer ${answer.kind}` };
        return { ok: true, findings: answer.findings, ms: answer.ms };
      });
    } finally {
      // A frame that never reached the worker is still the page's to release.
      try {
        frame.close();
      } catch {
        // Already transferred.
      }
      this.#frameInFlight = false;
    }
  }

  close(detector: DetectorName): void {
    if (!this.#worker) return;
    const id = this.#nextId++;
    void this.#send({ kind: 'close', id, detector }, [], FRAME_TIMEOUT_MS, UNAVAILABLE.unresponsive, () => undefined);
  }

  terminate(): void {
    this.#end(UNAVAILABLE.runtime, 'the camera loop has stopped');
  }
}
