// The one door to the native host. Nothing else in the interface touches the host's objects.
import { fail, ok, type Result } from '../service/result';
import { SHELL_BUILD } from './build';
import { BRIDGE_MISSING } from './texts';
import type { CommandName, CommandTable, ShellRequestName, ShellTable } from './commands';

export type * from './commands';

type CallKind = 'command' | 'shell';

// Injected by the shell into the top frame's main world; absent in a plain browser.
interface Host {
  call(kind: CallKind, name: string, args: unknown): Promise<unknown>;
  readonly testHooks: boolean;
}

declare global {
  interface Window {
    __lumedrixHost?: Host;
    __lumedrix?: { invoke: (name: string, args?: unknown) => Promise<unknown> };
  }
}

function host(): Host | undefined {
  return typeof window === 'undefined' ? undefined : window.__lumedrixHost;
}

// Inside the native shell: the build meant for it always is, bridge or not, so that a page whose bridge is
// missing never falls back to what a plain browser does (checks that pass with nothing checked, an exam with
// no lockdown). Its calls then fail with BRIDGE_MISSING.
export function isNativeShell(): boolean {
  return SHELL_BUILD || host() !== undefined;
}

// The shell's build without its bridge: nothing that needs the native side may start.
export function bridgeMissing(): boolean {
  return SHELL_BUILD && host() === undefined;
}

const OUTSIDE_SHELL = 'Not running inside the Lumedrix shell';
export { BRIDGE_MISSING };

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

// The host rejects with the native error text; it is kept as it is, so screens can show it unchanged.
function errorText(error: unknown): string {
  return typeof error === 'string' ? error : String(error);
}

async function call(kind: CallKind, name: string, args: unknown): Promise<Result<unknown>> {
  const h = host();
  if (!h) return fail(SHELL_BUILD ? BRIDGE_MISSING : OUTSIDE_SHELL, 'native');
  try {
    return ok(await h.call(kind, name, args ?? {}));
  } catch (error) {
    return fail(errorText(error), 'native');
  }
}

// Never rejects: a native failure is a `Result` with cause "native" and the native error text.
export function invoke<N extends CommandName>(
  name: N,
  ...args: CommandTable[N]['args'] extends Record<string, never> ? [] : [CommandTable[N]['args']]
): Promise<Result<CommandTable[N]['result']>> {
  return call('command', name, args[0] ?? {}) as Promise<Result<CommandTable[N]['result']>>;
}

export function shellRequest<N extends ShellRequestName>(
  name: N,
  args: ShellTable[N]['args'],
): Promise<Result<ShellTable[N]['result']>> {
  return call('shell', name, args) as Promise<Result<ShellTable[N]['result']>>;
}

// Test builds of the shell let end-to-end tests call any command by name from the page. This door keeps the
// host's own promise (resolve with the value, reject with the error text), which is what those tests assert on.
export function installTestHooks(): void {
  const h = host();
  if (h?.testHooks) {
    window.__lumedrix = {
      invoke: async (name, args) => {
        const result = await call('command', name, args ?? {});
        if (!result.ok) throw result.error;
        return result.value;
      },
    };
  }
}
