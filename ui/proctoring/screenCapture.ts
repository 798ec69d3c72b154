// Screen capture and the monitor check (native only): every 3 s capture every monitor, report a changed
// monitor count with a heartbeat (and "multiple_monitors" when it matters), then PUT each monitor's JPEG
// to its own address, all at once.
import { invoke } from '../native';
import { sendHeartbeat, uploadScreenThumbnail, type BackgroundOptions } from '../service/api';
import type { MonitorState } from '../../protocol/types';
import type { Id } from '../service/records';
import { periodicTimeout } from '../service/timeouts';
import type { FlagSender } from './flags';
import { RUNNING, unavailable } from './monitorStates';
import { STOP_RANK, type DisposableScope } from './scope';

export const SCREEN_CAPTURE_PERIOD_MS = 3000;

export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class ScreenCapture {
  // Monitors in the latest capture; 0 before the first one.
  #lastCount = 0;
  #scope: DisposableScope | null = null;

  constructor(
    private readonly sessionId: Id,
    private readonly sendFlag: FlagSender,
    // Told whether the latest capture worked; a native side that cannot capture says so with every tick.
    private readonly onState: (state: MonitorState) => void = () => undefined,
  ) {}

  async tick(): Promise<void> {
    const answer = await invoke('capture_all_screens');
    if (this.#stopped()) return;
    if (!answer.ok) {
      console.error('[ScreenCapture] Error:', answer.error);
      this.onState(unavailable(answer.error));
      return;
    }
    const images: unknown = answer.value;
    if (!Array.isArray(images)) {
      this.onState(unavailable('the screen capture gave no images'));
      return;
    }
    this.onState(RUNNING);
    try {
      if (images.length !== this.#lastCount) await this.#monitorsChanged(images.length);
      if (this.#stopped()) return;
      const options = this.#requestOptions();
      await Promise.all(
        images.map((image, index) => {
          if (typeof image !== 'string') return Promise.resolve();
          // The bytes themselves, not a Blob: a Blob lives in the engine's blob store until it is collected.
          return uploadScreenThumbnail(this.sessionId, index, base64ToBytes(image), options);
        }),
      );
    } catch (error) {
      console.error('[ScreenCapture] Error:', error);
    }
  }

  async #monitorsChanged(count: number): Promise<void> {
    const previous = this.#lastCount;
    this.#lastCount = count;
    await sendHeartbeat(this.sessionId, { monitorCount: count }, this.#requestOptions());
    if (this.#stopped()) return;
    // More than one at the first capture, or any change after it.
    if ((previous === 0 && count > 1) || previous > 0) await this.sendFlag('multiple_monitors', 1);
  }

  #stopped(): boolean {
    return this.#scope?.disposed === true;
  }

  #requestOptions(): BackgroundOptions {
    return { timeoutMs: periodicTimeout(SCREEN_CAPTURE_PERIOD_MS), stopped: this.#scope?.signal };
  }

  start(scope: DisposableScope): void {
    this.#scope = scope;
    scope.every(STOP_RANK.screenCapture, SCREEN_CAPTURE_PERIOD_MS, () => this.tick());
  }
}
