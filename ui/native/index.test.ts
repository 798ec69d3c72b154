// The door to the host: every answer is a typed result, whatever the host does; and the command names the
// page knows are exactly the wire's list.
import { afterEach, describe, expect, expectTypeOf, it } from 'vitest';
import type { COMMAND_NAMES } from '../../protocol/constants';
import { invoke, shellRequest, type CommandTable } from '.';

afterEach(() => {
  delete window.__lumedrixHost;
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
  ])('the host answers %s', async (_, answer, expected) => {
    const calls = hostAnswering(answer);
    expect(await invoke('scan_blocked_apps', { blockedApps: ['discord'] })).toEqual(expected);
    expect(await shellRequest('app.version', {})).toEqual(expected);
    expect(calls).toEqual([
      ['command', 'scan_blocked_apps', { blockedApps: ['discord'] }],
      ['shell', 'app.version', {}],
    ]);
  });

  it('outside the shell answers a failure instead of rejecting', async () => {
    const outside = { ok: false, error: 'Not running inside the Lumedrix shell', cause: 'native' };
    expect(await invoke('monitor_count')).toEqual(outside);
    expect(await shellRequest('credentials.get', {})).toEqual(outside);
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
