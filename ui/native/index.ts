// The one door to the native host. Nothing else in the interface touches the host's objects.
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

export function isNativeShell(): boolean {
  return host() !== undefined;
}

// Rejections are always plain strings (the native error text), so screens can show them as they are.
async function call(kind: CallKind, name: string, args: unknown): Promise<unknown> {
  const h = host();
  if (!h) throw 'Not running inside the Lumedrix shell';
  try {
    return await h.call(kind, name, args ?? {});
  } catch (error) {
    throw typeof error === 'string' ? error : String(error);
  }
}

export function invoke<N extends CommandName>(
  name: N,
  ...args: CommandTable[N]['args'] extends Record<string, never> ? [] : [CommandTable[N]['args']]
): Promise<CommandTable[N]['result']> {
  return call('command', name, args[0] ?? {}) as Promise<CommandTable[N]['result']>;
}

export function shellRequest<N extends ShellRequestName>(
  name: N,
  args: ShellTable[N]['args'],
): Promise<ShellTable[N]['result']> {
  return call('shell', name, args) as Promise<ShellTable[N]['result']>;
}

// Test builds of the shell let end-to-end tests call any command by name from the page.
export function installTestHooks(): void {
  const h = host();
  if (h?.testHooks) {
    window.__lumedrix = { invoke: (name, args) => call('command', name, args ?? {}) };
  }
}
