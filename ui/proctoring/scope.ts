// The one owner of everything an exam visit opens: repeating timers, page listeners, media streams and any
// other handle with a release step. Each start step registers what it opened, as it goes, so the stop
// routine can release all of it, whatever point the start sequence had reached. Anything registered after
// dispose() is released at once: a camera request that answers after the student left the screen closes
// the camera instead of leaking it.
//
// Entries are released in stop-rank order (see STOP_RANK), then in the order they were registered.
//
// Work that waits (a native call, an encoder, a request) checks `disposed` after every await, and passes
// `signal` to the service client, so that nothing is sent once the stop routine has run. Modules under
// ui/proctoring reach timers only through here (lint enforces it).

// The exam screen's stop order. Gaps leave room for the camera loop and the audio modules.
export const STOP_RANK = {
  focusWatch: 1,
  examPageWatch: 1.1,
  identityRecheck: 2,
  blockedAppScan: 3,
  // The loop stops its recorder before it closes the camera.
  cameraLoop: 3.9,
  camera: 4,
  audioRecorder: 5,
  audioAnalyzer: 6,
  liveAudio: 7,
  heartbeat: 8,
  cameraThumbnails: 8.1,
  screenCapture: 8.2,
  clock: 8.3,
} as const;

interface Entry {
  rank: number;
  seq: number;
  release: () => void;
  kind: 'timer' | 'listener' | 'stream' | 'other';
}

export class DisposableScope {
  #entries: Entry[] = [];
  #seq = 0;
  #disposed = false;
  readonly #stop = new AbortController();

  get disposed(): boolean {
    return this.#disposed;
  }

  // Aborted by dispose(): a request that has not gone out by then is not sent.
  get signal(): AbortSignal {
    return this.#stop.signal;
  }

  // Registers a release step. Returns false (after releasing at once) when the scope is already disposed,
  // so the caller knows not to go on with what it opened.
  adopt(rank: number, release: () => void, kind: Entry['kind'] = 'other'): boolean {
    if (this.#disposed) {
      runQuietly(release);
      return false;
    }
    this.#push(rank, release, kind);
    return true;
  }

  #push(rank: number, release: () => void, kind: Entry['kind']): Entry {
    const entry = { rank, seq: this.#seq++, release, kind };
    this.#entries.push(entry);
    return entry;
  }

  // A repeating timer. Each tick's work may be asynchronous and may overlap the next tick; a failing tick
  // never stops the timer.
  every(rank: number, periodMs: number, tick: () => unknown): boolean {
    if (this.#disposed) return false;
    const id = window.setInterval(() => {
      try {
        const work = tick();
        if (work instanceof Promise) work.catch((error: unknown) => console.error('[ExamScreen] Timer tick failed:', error));
      } catch (error) {
        console.error('[ExamScreen] Timer tick failed:', error);
      }
    }, periodMs);
    return this.adopt(rank, () => window.clearInterval(id), 'timer');
  }

  // A one-shot timer. Once it has fired it is no longer held; disposing first cancels it.
  after(rank: number, delayMs: number, callback: () => void): boolean {
    if (this.#disposed) return false;
    let entry: Entry | null = null;
    const id = window.setTimeout(() => {
      if (entry) this.#entries = this.#entries.filter((e) => e !== entry);
      callback();
    }, delayMs);
    entry = this.#push(rank, () => window.clearTimeout(id), 'timer');
    return true;
  }

  // A display-frame loop: `frame` runs on every frame until the scope is disposed.
  everyFrame(rank: number, frame: (time: number) => void): boolean {
    if (this.#disposed) return false;
    let id = 0;
    const run = (time: number) => {
      try {
        frame(time);
      } catch (error) {
        console.error('[ExamScreen] Frame callback failed:', error);
      }
      if (!this.#disposed) id = window.requestAnimationFrame(run);
    };
    id = window.requestAnimationFrame(run);
    this.#push(rank, () => window.cancelAnimationFrame(id), 'timer');
    return true;
  }

  listen<K extends keyof WindowEventMap>(rank: number, target: Window, type: K, handler: (event: WindowEventMap[K]) => void): boolean;
  listen<K extends keyof DocumentEventMap>(rank: number, target: Document, type: K, handler: (event: DocumentEventMap[K]) => void): boolean;
  listen(rank: number, target: EventTarget, type: string, handler: (event: Event) => void): boolean {
    if (this.#disposed) return false;
    target.addEventListener(type, handler);
    return this.adopt(rank, () => target.removeEventListener(type, handler), 'listener');
  }

  // Takes over a media stream: disposing stops every one of its tracks.
  stream(rank: number, stream: MediaStream): boolean {
    return this.adopt(rank, () => stream.getTracks().forEach((track) => track.stop()), 'stream');
  }

  // Releases every entry once, in stop order. Safe to call again; a second call releases nothing.
  dispose(): void {
    this.#disposed = true;
    this.#stop.abort();
    const entries = this.#entries.sort((a, b) => a.rank - b.rank || a.seq - b.seq);
    this.#entries = [];
    for (const entry of entries) runQuietly(entry.release);
  }

  // How many entries of a kind are still held; the leak tests count through this.
  held(kind?: Entry['kind']): number {
    return kind === undefined ? this.#entries.length : this.#entries.filter((e) => e.kind === kind).length;
  }
}

function runQuietly(release: () => void): void {
  try {
    release();
  } catch (error) {
    console.error('[ExamScreen] Release failed:', error);
  }
}
