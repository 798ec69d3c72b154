import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { activateStoredSession } from './flow';
import { STORAGE_KEYS } from './storage';
import { fakeService, json, type Handler } from './testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const launched = { id: 's-1', status: 'assigned', exam: { title: 'Launched' } };
const launchedExam = { title: 'Launched', blockedApps: ['discord'] };

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify(launched));
  localStorage.setItem(STORAGE_KEYS.activeExam, JSON.stringify(launchedExam));
});
afterEach(() => vi.unstubAllGlobals());

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null') as unknown;

describe('activation', () => {
  const active = { id: 's-1', status: 'active', startedAt: '2026-03-02T09:00:00Z', exam: { title: 'Launched' } };
  const fresh = { title: 'Fresh', blockedApps: [] };
  it.each<[string, Handler, unknown, unknown]>([
    ['session and exam', () => json({ session: active, exam: fresh }), active, fresh],
    ['session only', () => json({ session: active }), active, launchedExam],
    ['neither', () => json({}), launched, launchedExam],
  ])('an answer with %s replaces only what it holds', async (_case, handler, session, exam) => {
    fakeService({ 'POST /sessions/s-1/activate': handler });
    expect(await activateStoredSession()).toEqual({ ok: true, value: undefined });
    expect(stored(STORAGE_KEYS.activeSession)).toEqual(session);
    expect(stored(STORAGE_KEYS.activeExam)).toEqual(exam);
  });

  it('activates a session stored as a quoted identifier', async () => {
    localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify('s-9'));
    const service = fakeService({ 'POST /sessions/s-9/activate': () => json({}) });
    expect((await activateStoredSession()).ok).toBe(true);
    expect(service.calls).toHaveLength(1);
  });

  it('fails without a stored active session and sends nothing', async () => {
    localStorage.removeItem(STORAGE_KEYS.activeSession);
    const service = fakeService({});
    expect(await activateStoredSession()).toMatchObject({
      ok: false,
      error: 'No active session. Please restart from My Exams.',
    });
    expect(service.calls).toHaveLength(0);
  });

  it('a refusal keeps the entries stored at launch', async () => {
    fakeService({ 'POST /sessions/s-1/activate': () => json({ error: 'Attempts exhausted' }, 409) });
    expect(await activateStoredSession()).toMatchObject({ ok: false, error: 'Attempts exhausted' });
    expect(stored(STORAGE_KEYS.activeSession)).toEqual(launched);
  });
});
