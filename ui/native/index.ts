// The one door to the native host. Nothing else in the interface touches the host's objects.
import { fail, ok, type Result } from '../service/result';
import { SHELL_BUILD } from './build';
import { BRIDGE_LOST_EVENT, bridgeMissing, host, whenHostReady } from './host';
import { BRIDGE_MISSING } from './texts';
import type { CommandName, CommandTable, ShellRequestName, ShellTable } from './commands';

export type * from './commands';

import type { CallKind } from './host';

// Inside the native shell: the build meant for it always is, bridge or not, so that a page whose bridge is
// missing never falls back to what a plain browser does (checks that pass with nothing checked, an exam with
// no lockdown). Its calls then fail with BRIDGE_MISSING.
export function isNativeShell(): boolean {
  return SHELL_BUILD || host() !== undefined;
}

const OUTSIDE_SHELL = 'Not running inside the Lumedrix shell';
export { BRIDGE_MISSING, bridgeMissing, whenHostReady };

// What the shell's relay answers when its channel to native code never came up.
const RELAY_UNAVAILABLE = 'lumedrix:bridge-unavailable';

// The host rejects with the native error text; it is kept as it is, so screens can show it unchanged.
function errorText(error: unknown): string {
  if (error === RELAY_UNAVAILABLE) {
    window.dispatchEvent(new Event(BRIDGE_LOST_EVENT));
    return BRIDGE_MISSING;
  }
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
