import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from './storage';

// The credential facility is the module's edge to the shell; each test decides whether the shell is there.
const native = vi.hoisted(() => ({
  inShell: false,
  store: null as string | null,
  failSet: false,
  shellRequest: vi.fn(),
}));
vi.mock('../native', async () =>
  (await import('../native/testSupport')).mockNative({
    isNativeShell: () => native.inShell,
    invoke: vi.fn(),
    shellRequest: native.shellRequest,
  }),
);

const storage = await import('./storage');
const user = { id: 'u-1', email: 'ana@example.edu', role: 'student' };

beforeEach(async () => {
  localStorage.clear();
  native.inShell = false;
  native.store = null;
  native.failSet = false;
  native.shellRequest.mockImplementation(async (name: string, args: { value?: string }) => {
    if (name === 'credentials.get') return native.store;
    if (name === 'credentials.set') {
      if (native.failSet) throw 'Secret Service is locked';
      native.store = args.value ?? null;
      return { persistent: true, warning: null };
    }
    native.store = null;
    return null;
  });
  await storage.clearSignIn();
});
afterEach(() => {
  vi.clearAllMocks();
});

describe('active session identifier', () => {
  it.each<[string, string | null, string | null]>([
    ['a quoted string', JSON.stringify('s-42'), 's-42'],
    ['an object with id', JSON.stringify({ id: 's-7', status: 'assigned' }), 's-7'],
    ['an object with a numeric id', JSON.stringify({ id: 7 }), '7'],
    ['an object without id', JSON.stringify({ status: 'assigned' }), null],
    ['a value that does not parse', '{not json', null],
    ['JSON null', 'null', null],
    ['a missing entry', null, null],
  ])('%s', (_case, raw, expected) => {
    if (raw !== null) localStorage.setItem(STORAGE_KEYS.activeSession, raw);
    expect(storage.activeSessionId()).toBe(expected);
  });
});

describe('blocked list of the active exam', () => {
  it.each<[string, string | null, string[]]>([
    ['listed apps', JSON.stringify({ title: 'x', blockedApps: ['discord', 'slack'] }), ['discord', 'slack']],
    ['no blockedApps field', JSON.stringify({ title: 'x' }), []],
    ['no active exam', null, []],
    ['unreadable entry', '[', []],
  ])('%s', (_case, raw, expected) => {
    if (raw !== null) localStorage.setItem(STORAGE_KEYS.activeExam, raw);
    expect(storage.activeBlockedApps()).toEqual(expected);
  });
});

describe('sign-in entries', () => {
  it.each([
    ['outside the shell', false],
    ['inside the shell', true],
  ])('%s the token never reaches localStorage and leaves with sign-out', async (_case, inShell) => {
    native.inShell = inShell;
    localStorage.setItem(STORAGE_KEYS.activeSession, '"s-1"');
    localStorage.setItem(STORAGE_KEYS.activeExam, '{"title":"x"}');

    expect(await storage.storeSignIn('secret-token', user)).toEqual({ ok: true, value: undefined });
    expect(await storage.readToken()).toBe('secret-token');
    expect(storage.readUser()).toEqual(user);
    const everything = Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n');
    expect(everything).not.toContain('secret-token');
    expect(localStorage.getItem(STORAGE_KEYS.token)).toBeNull();
    expect(native.store).toBe(inShell ? 'secret-token' : null);

    await storage.clearSignIn();
    expect(await storage.readToken()).toBeNull();
    expect(storage.readUser()).toBeNull();
    expect(native.store).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.activeSession)).toBe('"s-1"');
    expect(localStorage.getItem(STORAGE_KEYS.activeExam)).toBe('{"title":"x"}');
  });

  it('stores neither entry when the credential store refuses the token', async () => {
    native.inShell = true;
    native.failSet = true;
    const result = await storage.storeSignIn('secret-token', user);
    expect(result).toMatchObject({ ok: false, error: 'Could not keep your sign-in: Secret Service is locked' });
    expect(storage.readUser()).toBeNull();
    expect(await storage.readToken()).toBeNull();
  });

  it('signs in for this run when no store can be reached, and says why without the token', async () => {
    native.inShell = true;
    const why = 'No credential store could be reached (no Secret Service); the sign-in is kept in memory until the app closes.';
    native.shellRequest.mockImplementation(async (name: string) =>
      name === 'credentials.set' ? { persistent: false, warning: why } : null,
    );
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await storage.storeSignIn('secret-token', user)).toEqual({ ok: true, value: undefined });
    expect(storage.readUser()).toEqual(user);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('[Storage]'), why);
    expect(JSON.stringify(warn.mock.calls)).not.toContain('secret-token');
  });

  it('a store that refuses the delete still signs out, for the rest of the run, until the next sign-in', async () => {
    native.inShell = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await storage.storeSignIn('old-token', user);
    native.shellRequest.mockImplementation(async (name: string, args: { value?: string }) => {
      if (name === 'credentials.get') return native.store;
      if (name === 'credentials.set') return void (native.store = args.value ?? null), { persistent: true, warning: null };
      throw 'The keyring is locked';
    });
    await storage.clearSignIn();
    expect(native.store).toBe('old-token');
    expect(await storage.readToken()).toBeNull();
    expect(await storage.hasToken()).toBe(false);
    expect(storage.readUser()).toBeNull();
    expect(JSON.stringify(warn.mock.calls)).not.toContain('old-token');
    // A new sign-in is a sign-in again.
    await storage.storeSignIn('new-token', user);
    expect(await storage.readToken()).toBe('new-token');
  });

  it('reads an unreachable credential store as signed out, without logging the token', async () => {
    native.inShell = true;
    native.shellRequest.mockRejectedValue('No Secret Service on the bus');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await storage.readToken()).toBeNull();
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('[Storage]'), 'No Secret Service on the bus');
  });
});

describe('active entries', () => {
  it('a new launch replaces both entries; a session without exam drops the old exam', () => {
    storage.storeActiveSession({ id: 's-1', status: 'assigned', exam: { id: 'e-a', title: 'A', durationMinutes: 10, timeLimitBehavior: 'hard_stop' }, flagCount: 0 }, {
      id: 'e-a',
      title: 'A',
      durationMinutes: 10,
      timeLimitBehavior: 'hard_stop',
      blockedApps: ['discord'],
    });
    storage.storeActiveSession({ id: 's-2', status: 'assigned', exam: { id: 'e-b', title: 'B', durationMinutes: 20, timeLimitBehavior: 'hard_stop' }, flagCount: 0 }, {
      id: 'e-b',
      title: 'B',
      durationMinutes: 20,
      timeLimitBehavior: 'hard_stop',
    });
    expect(storage.activeSessionId()).toBe('s-2');
    expect(storage.readActiveExam()?.title).toBe('B');
    expect(storage.activeBlockedApps()).toEqual([]);

    storage.storeActiveSession({ id: 's-3', status: 'assigned' } as never, undefined);
    expect(storage.activeSessionId()).toBe('s-3');
    expect(storage.readActiveExam()).toBeNull();
  });
});
