// The door to the host: every answer is a typed result, whatever the host does; and the command names the
// page knows are exactly the wire's list.
import { afterEach, describe, expect, expectTypeOf, it, vi } from 'vitest';
import type { COMMAND_NAMES } from '../../protocol/constants';
import { BRIDGE_MISSING, bridgeMissing, invoke, isNativeShell, shellRequest, whenHostReady, type CommandTable } from '.';

const build = vi.hoisted(() => ({ SHELL_BUILD: false }));
vi.mock('./build', () => build);

afterEach(() => {
  delete window.__lumedrixHost;
  build.SHELL_BUILD = false;
});

function hostAnswering(answer: () => Promise<unknown>) {
  const calls: unknown[][] = [];
  window.__lumedrixHost = {
    testHooks: false,
    call: (...args: unknown[]) => {
      calls.push(args);
      return answer();
    },
  };
  return calls;
}

describe('invoke and shellRequest', () => {
  it.each([
    ['a value', () => Promise.resolve(['discord']), { ok: true, value: ['discord'] }],
    ['null', () => Promise.resolve(null), { ok: true, value: null }],
    ['a native error text', () => Promise.reject('Capture failed: no display'), { ok: false, error: 'Capture failed: no display', cause: 'native' }],
    ['a thrown Error', () => Promise.reject(new Error('bridge gone')), { ok: false, error: 'Error: bridge gone', cause: 'native' }],
    ["the relay's word that its channel never came up", () => Promise.reject('lumedrix:bridge-unavailable'), { ok: false, error: BRIDGE_MISSING, cause: 'native' }],
  ])('the host answers %s', async (_, answer, expected) => {
    const calls = hostAnswering(answer);
    expect(await invoke('scan_blocked_apps', { blockedApps: ['discord'] })).toEqual(expected);
    expect(await shellRequest('app.version', {})).toEqual(expected);
    expect(calls).toEqual([
      ['command', 'scan_blocked_apps', { blockedApps: ['discord'] }],
      ['shell', 'app.version', {}],
    ]);
  });

  // The build for the shell never takes a missing bridge for a plain browser: it stays "inside the shell" and
  // every call fails with the reason, where the browser build answers that it is outside.
  it.each([
    { build: 'browser', shellBuild: false, inShell: false, missing: false, error: 'Not running inside the Lumedrix shell' },
    { build: 'shell', shellBuild: true, inShell: true, missing: true, error: BRIDGE_MISSING },
  ])('without a host, the $build build answers a failure instead of rejecting', async ({ shellBuild, inShell, missing, error }) => {
    build.SHELL_BUILD = shellBuild;
    expect([isNativeShell(), bridgeMissing()]).toEqual([inShell, missing]);
    const failure = { ok: false, error, cause: 'native' };
    expect(await invoke('monitor_count')).toEqual(failure);
    expect(await shellRequest('credentials.get', {})).toEqual(failure);
    hostAnswering(() => Promise.resolve(2));
    expect([isNativeShell(), bridgeMissing()]).toEqual([true, false]);
    expect(await invoke('monitor_count')).toEqual({ ok: true, value: 2 });
  });

  it('waits a bounded while for a host that the shell puts in place late', async () => {
    vi.useFakeTimers();
    try {
      const late = whenHostReady(10_000);
      vi.advanceTimersByTime(3000);
      hostAnswering(() => Promise.resolve(null));
      window.dispatchEvent(new Event('lumedrix-host'));
      expect(await late).toBe(true);
      delete window.__lumedrixHost;
      const never = whenHostReady(10_000);
      vi.advanceTimersByTime(10_000);
      expect(await never).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('sends no-argument commands an empty object', async () => {
    const calls = hostAnswering(() => Promise.resolve(1));
    await invoke('monitor_count');
    expect(calls).toEqual([['command', 'monitor_count', {}]]);
  });
});

it('the command table is keyed by exactly the wire list of names', () => {
  expectTypeOf<keyof CommandTable>().toEqualTypeOf<(typeof COMMAND_NAMES)[number]>();
});
