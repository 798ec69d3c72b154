// The exam's camera, and what happens when it dies. A camera track can end on its own (the capture process
// killed, the device unplugged, the driver reset); it never comes back by itself. The watch notices the end,
// tells the visit at once (so nothing goes on reading a dead track), and reopens the camera with a bounded
// back-off. Every stream it opens belongs to the visit's scope, so leaving the screen closes it, also one
// that answers after the stop.
import type { MonitorState } from '../../protocol/types';
import { reasonOf, RUNNING } from './monitorStates';
import { STOP_RANK, type DisposableScope } from './scope';

// Waits before each reopening; after the last one fails the camera stays down for the rest of the visit.
export const REOPEN_DELAYS_MS = [1000, 2000, 4000, 8000, 15_000, 30_000] as const;
export const CAMERA_STOPPED = 'camera stopped; reopening';
export const CAMERA_GONE = 'camera stopped and could not be reopened';

export interface CameraWatchOptions {
  scope: DisposableScope;
  open: () => Promise<MediaStream>;
  // A live stream is the camera now: the first one, or one reopened after a loss.
  onOpen: (stream: MediaStream, reopened: boolean) => void;
  // The camera's track ended: stop reading it.
  onLost: () => void;
  onState: (state: MonitorState) => void;
}

export class CameraWatch {
  #stream: MediaStream | null = null;
  readonly #options: CameraWatchOptions;

  constructor(options: CameraWatchOptions) {
    this.#options = options;
  }

  get stream(): MediaStream | null {
    return this.#stream;
  }

  // The camera's real state: a video track that has not ended.
  get live(): boolean {
    const track = this.#stream?.getVideoTracks()[0];
    return track !== undefined && track.readyState === 'live';
  }

  // The first opening; its failure is the caller's to report. Resolves null when the visit ended meanwhile.
  async open(): Promise<MediaStream | null> {
    const stream = await this.#options.open();
    return this.#take(stream, false) ? stream : null;
  }

  #take(stream: MediaStream, reopened: boolean): boolean {
    const { scope } = this.#options;
    if (!scope.stream(STOP_RANK.camera, stream)) return false;
    this.#stream = stream;
    const track = stream.getVideoTracks()[0];
    if (track && typeof track.addEventListener === 'function') {
      const ended = () => this.#lost(stream);
      track.addEventListener('ended', ended);
      scope.adopt(STOP_RANK.camera, () => track.removeEventListener('ended', ended), 'listener');
    }
    this.#options.onState(RUNNING);
    this.#options.onOpen(stream, reopened);
    return true;
  }

  #lost(stream: MediaStream): void {
    const { scope } = this.#options;
    if (scope.disposed || stream !== this.#stream) return;
    console.warn('[Camera] The camera track ended; reopening');
    this.#options.onState({ state: 'unavailable', reason: CAMERA_STOPPED });
    this.#options.onLost();
    this.#retry(0);
  }

  #retry(attempt: number): void {
    const { scope } = this.#options;
    const delay = REOPEN_DELAYS_MS[attempt];
    if (delay === undefined) {
      console.error('[Camera] Could not reopen the camera; giving up');
      this.#options.onState({ state: 'unavailable', reason: CAMERA_GONE });
      return;
    }
    scope.after(STOP_RANK.camera, delay, () => {
      void this.#options.open().then(
        (stream) => {
          if (!this.#take(stream, true)) return;
          console.log(`[Camera] Reopened after ${attempt + 1} attempt(s)`);
        },
        (error: unknown) => {
          if (scope.disposed) return;
          console.warn('[Camera] Reopening failed:', error);
          this.#options.onState({ state: 'unavailable', reason: `${CAMERA_STOPPED} (${reasonOf(error)})` });
          this.#retry(attempt + 1);
        },
      );
    });
  }
}
