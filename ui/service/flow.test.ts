import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RESUME_UNSUPPORTED_TEXT } from './api';
import { activateStoredSession, declineInterrupted, interruptedExam, resumeInterrupted } from './flow';
import { STORAGE_KEYS, recordExamVisit, storeActiveSession, storeSignIn } from './storage';
import { fakeService, json, type Handler } from './testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const launched = { id: 's-1', status: 'assigned', exam: { title: 'Launched' } };
const launchedExam = { title: 'Launched', blockedApps: ['discord'] };

beforeEach(async () => {
  await storeSignIn('tok-r', { id: 'u-1', email: 'a@b.c', role: 'student' });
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

describe('resuming an interrupted exam', () => {
  const running = { id: 's-1', status: 'active', startedAt: '2026-03-02T09:00:00Z', exam: { title: 'Launched' } };
  const AT = Date.parse('2026-03-02T09:20:00Z');

  beforeEach(() => {
    localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify(running));
    recordExamVisit('s-1', AT);
  });

  it('is known from the visit record of the same session only, and a new launch gives it up', () => {
    expect(interruptedExam()).toMatchObject({ session: { id: 's-1' }, aliveAt: AT });
    recordExamVisit('s-other', AT);
    expect(interruptedExam()).toBeNull();
    recordExamVisit('s-1', AT);
    storeActiveSession({ ...running, id: 's-2' } as never, undefined);
    expect(interruptedExam()).toBeNull();
  });

  it('once chosen, the activation after the checks resumes with the gap and keeps the original start', async () => {
    const navigate = vi.fn();
    expect(resumeInterrupted(navigate)).toEqual({ ok: true, value: undefined });
    expect(navigate).toHaveBeenCalledWith('/environment-check');
    const service = fakeService({ 'POST /sessions/s-1/resume': () => json({ session: running, exam: launchedExam }) });
    expect(await activateStoredSession(() => AT + 95_400)).toEqual({ ok: true, value: undefined });
    expect(service.callsTo('POST /sessions/s-1/activate')).toHaveLength(0);
    const [call] = service.callsTo('POST /sessions/s-1/resume');
    expect(JSON.parse(String(call!.body))).toEqual({ event: 'client_restarted', gapSeconds: 95 });
    expect(call!.headers.Authorization).toBe('Bearer tok-r');
    expect(stored(STORAGE_KEYS.activeSession)).toEqual(running);
  });

  it.each<[string, Handler, string]>([
    ['a service that does not know resuming', () => json({ error: 'Not found' }, 404), RESUME_UNSUPPORTED_TEXT],
    ['a refusal', () => json({ error: "This exam's time ran out while it was interrupted" }, 409), "This exam's time ran out while it was interrupted"],
    ['a refusal without text', () => json({}, 500), 'Could not resume exam'],
  ])('%s fails with its text and never falls back to activation', async (_case, handler, error) => {
    resumeInterrupted(vi.fn());
    const service = fakeService({ 'POST /sessions/s-1/resume': handler });
    expect(await activateStoredSession()).toMatchObject({ ok: false, error });
    expect(service.callsTo('POST /sessions/s-1/activate')).toHaveLength(0);
    expect(stored(STORAGE_KEYS.activeSession)).toEqual(running);
  });

  it('declining submits it as it stands and forgets it', async () => {
    const service = fakeService({ 'POST /sessions/s-1/status': () => json({}) });
    await declineInterrupted();
    expect(JSON.parse(String(service.callsTo('POST /sessions/s-1/status')[0]!.body))).toEqual({ status: 'completed' });
    expect(interruptedExam()).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.activeSession)).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.examVisit)).toBeNull();
  });
});
