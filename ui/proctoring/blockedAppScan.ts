// The blocked-application scan during an exam (native only): every 5 s ask the native side which blocked
// applications run, and report "unauthorized_app" at most once per 30 s of wall clock. The names found stay
// on this machine; nothing here closes the applications.
import { invoke } from '../native';
import { WallClockThrottle, type FlagSender } from './flags';
import { STOP_RANK, type DisposableScope } from './scope';

export const SCAN_PERIOD_MS = 5000;
export const UNAUTHORIZED_APP_THROTTLE_MS = 30_000;

export class BlockedAppScan {
  readonly #throttle: WallClockThrottle;
  #scope: DisposableScope | null = null;

  constructor(
    private readonly blockedApps: string[],
    private readonly sendFlag: FlagSender,
    now: () => number = Date.now,
  ) {
    this.#throttle = new WallClockThrottle(UNAUTHORIZED_APP_THROTTLE_MS, now);
  }

  async tick(): Promise<void> {
    const found = await invoke('scan_blocked_apps', { blockedApps: this.blockedApps });
    // A failing scan is tried again at the next tick; a scan that answers after the stop reports nothing.
    if (!found.ok || this.#scope?.disposed) return;
    if (Array.isArray(found.value) && found.value.length > 0 && this.#throttle.tryPass()) {
      void this.sendFlag('unauthorized_app', 1);
    }
  }

  start(scope: DisposableScope): void {
    this.#scope = scope;
    scope.every(STOP_RANK.blockedAppScan, SCAN_PERIOD_MS, () => this.tick());
  }
}
