// For tests that replace ui/native with vi.mock: the module's two doors around raw host answers. A raw mock
// resolves with the native value or rejects with the native error text, exactly as the host does, and the
// doors turn that into the typed result that callers see.
import { fail, ok, type Result } from '../service/result';
import { BRIDGE_MISSING } from './texts';

// Any test double of a door: it takes the name and the arguments the caller passed.
type RawDoor = (name: string, args: never) => unknown;

export interface RawHost {
  isNativeShell: () => boolean;
  // The shell's build without its bridge; false unless given.
  bridgeMissing?: () => boolean;
  invoke: RawDoor;
  shellRequest?: RawDoor;
}

async function settle(answer: unknown): Promise<Result<unknown>> {
  try {
    return ok(await answer);
  } catch (error) {
    return fail(typeof error === 'string' ? error : String(error), 'native');
  }
}

export function mockNative(raw: RawHost) {
  return {
    isNativeShell: () => raw.isNativeShell(),
    bridgeMissing: () => raw.bridgeMissing?.() ?? false,
    whenHostReady: async () => !(raw.bridgeMissing?.() ?? false),
    installTestHooks: () => undefined,
    BRIDGE_MISSING,
    invoke: (name: string, ...args: unknown[]) => settle((raw.invoke as (...a: unknown[]) => unknown)(name, ...args)),
    shellRequest: (name: string, args: unknown) => settle((raw.shellRequest as ((...a: unknown[]) => unknown) | undefined)?.(name, args)),
  };
}
