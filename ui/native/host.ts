// The host object the shell injects, and whether it is there: its own module, so that the bridge gate works
// wherever tests stand in for the rest of ui/native.
import { SHELL_BUILD } from './build';

export type CallKind = 'command' | 'shell';

// Injected by the shell into the top frame's main world; absent in a plain browser.
export interface Host {
  call(kind: CallKind, name: string, args: unknown): Promise<unknown>;
  readonly testHooks: boolean;
}

declare global {
  interface Window {
    __lumedrixHost?: Host;
    __lumedrix?: { invoke: (name: string, args?: unknown) => Promise<unknown> };
  }
}

export function host(): Host | undefined {
  return typeof window === 'undefined' ? undefined : window.__lumedrixHost;
}

// Sent on the window when the bridge that was there can no longer be reached (the shell gave up mending it,
// or the relay's channel never came up): the screens stop and say so.
export const BRIDGE_LOST_EVENT = 'lumedrix-bridge-lost';

// The shell's build without its bridge: nothing that needs the native side may start.
export function bridgeMissing(): boolean {
  return SHELL_BUILD && host() === undefined;
}

// The shell puts its client in place before the page's scripts run, or, when the engine failed to, just after
// the page has loaded; the interface waits for it that long (resolves true when it is there).
export function whenHostReady(timeoutMs: number): Promise<boolean> {
  if (typeof window === 'undefined' || host() !== undefined) return Promise.resolve(host() !== undefined);
  return new Promise((resolve) => {
    const done = () => {
      window.clearTimeout(timer);
      window.removeEventListener('lumedrix-host', done);
      resolve(host() !== undefined);
    };
    const timer = window.setTimeout(done, timeoutMs);
    window.addEventListener('lumedrix-host', done);
  });
}
