// The one owner of everything an exam visit opens: repeating timers, page listeners, media streams and any
// other handle with a release step. Each start step registers what it opened, as it goes, so the stop
// routine can release all of it, whatever point the start sequence had reached. Anything registered after
// dispose() is released at once: a camera request that answers after the student left the screen closes
// the camera instead of leaking it.
//
// Entries are released in stop-rank order (see STOP_RANK), then in the order they were registered.

// The exam screen's stop order. Gaps leave room for the camera loop and the audio modules.
export const STOP_RANK = {
  focusWatch: 1,
  identityRecheck: 2,
  blockedAppScan: 3,
  camera: 4,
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

  get disposed(): boolean {
    return this.#disposed;
  }

  // Registers a release step. Returns false (after releasing at once) when the scope is already disposed,
  // so the caller knows not to go on with what it opened.
  adopt(rank: number, release: () => void, kind: Entry['kind'] = 'other'): boolean {
    if (this.#disposed) {
      runQuietly(release);
      return false;
    }
    this.#entries.push({ rank, seq: this.#seq++, release, kind });
    return true;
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
