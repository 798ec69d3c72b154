import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  activateSession,
  getEligibility,
  getMe,
  listStudentSessions,
  login,
  reportFlag,
  sendHeartbeat,
  submitVerification,
  authenticateLaunchToken,
  uploadThumbnail,
  getVerification,
  probeHeadshot,
  reportStatus,
  updateProfile,
  uploadAudioChunk,
  uploadFlagClip,
  fetchHeadshot,
  uploadHeadshot,
  uploadScreenThumbnail,
} from './api';
import { clearSignIn, storeSignIn } from './storage';
import { bodyNeverEnds, deferred, fakeService, json, neverAnswers, text, unreachable, type Handler } from './testSupport';
import { periodicTimeout, REQUEST_TIMEOUT_MS, withTimeout } from './timeouts';

const BASE_URL = __LUMEDRIX_SERVICE_URL__;
const student = { id: 'u-1', email: 'ana@example.edu', role: 'student' };

beforeEach(async () => {
  localStorage.clear();
  await clearSignIn();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

// How a failed answer becomes the text the student sees.
describe('error text of failed sign-in and activation', () => {
  const cases: [string, Handler, string, string][] = [
    ['JSON with error', () => json({ error: 'Account locked' }, 403), 'Account locked', 'Account locked'],
    ['JSON without error', () => json({ message: 'nope' }, 401), 'Invalid email or password', 'Could not launch exam'],
    ['JSON with an empty error', () => json({ error: '' }, 400), 'Invalid email or password', 'Could not launch exam'],
    ['body that is not JSON', () => text('<h1>Bad gateway</h1>', 502), 'Invalid email or password', 'Could not launch exam'],
    // The engine's own text ("Failed to fetch") says nothing a student can act on.
    ['no answer', unreachable, 'Could not reach the exam service. Check your connection and try again.', 'Could not launch exam: Could not reach the exam service. Check your connection and try again.'],
  ];

  it.each(cases)('%s', async (_case, handler, loginText, activateText) => {
    fakeService({ 'POST /auth/login': handler, 'POST /sessions/s-1/activate': handler });
    const signIn = await login('ana@example.edu', 'pw');
    expect(signIn).toMatchObject({ ok: false, error: loginText });
    const activation = await activateSession('s-1');
    expect(activation).toMatchObject({ ok: false, error: activateText });
  });

  it('reports a 2xx activation whose body is unreadable with the prefix', async () => {
    fakeService({ 'POST /sessions/s-1/activate': () => text('not json', 200) });
    const activation = await activateSession('s-1');
    expect(activation.ok).toBe(false);
    if (!activation.ok) expect(activation.error).toMatch(/^Could not launch exam: /);
  });
});

describe('request conventions', () => {
  it('sends JSON with its content type, no cookies, and no bearer before sign-in', async () => {
    const service = fakeService({ 'POST /auth/login': () => json({ token: 't-1', user: student }) });
    await login('ana@example.edu', 'secret');
    const [call] = service.calls;
    expect(call?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(call?.credentials).toBe('omit');
    expect(JSON.parse(String(call?.body))).toEqual({ email: 'ana@example.edu', password: 'secret' });
  });

  it('reads the token at the moment of each request', async () => {
    const service = fakeService({ 'GET /auth/me': () => json({ user: student }) });
    await getMe();
    await storeSignIn('first-token', student);
    await getMe();
    await storeSignIn('second-token', student);
    await getMe();
    await clearSignIn();
    await getMe();
    expect(service.calls.map((c) => c.headers.Authorization)).toEqual([
      undefined,
      'Bearer first-token',
      'Bearer second-token',
      undefined,
    ]);
  });

  it('announces JSON on activation even without a body', async () => {
    await storeSignIn('tok', student);
    const service = fakeService({ 'POST /sessions/s-1/activate': () => json({}) });
    await activateSession('s-1');
    expect(service.calls[0]?.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    expect(service.calls[0]?.body).toBeUndefined();
  });

  it('uploads media as raw bytes; the photo carries the bearer, other uploads do not', async () => {
    await storeSignIn('tok', student);
    const service = fakeService({
      'PUT /auth/headshot': () => new Response(null, { status: 500 }),
      'PUT /thumbnails/s-1-screen-2': () => new Response(null, { status: 204 }),
    });
    const png = new Blob([new Uint8Array([0x89, 0x50])], { type: 'image/png' });
    expect(await uploadHeadshot(png)).toEqual({ ok: true, value: false });
    await uploadScreenThumbnail('s-1', 2, new Blob([new Uint8Array([0xff, 0xd8])]));
    expect(service.calls.map((c) => c.headers)).toEqual([
      { 'Content-Type': 'image/jpeg', Authorization: 'Bearer tok' },
      { 'Content-Type': 'image/jpeg' },
    ]);
  });

  it('an audio segment: raw bytes, "audio/webm" as the only header; any answer is sent, no answer fails', async () => {
    await storeSignIn('tok', student);
    const service = fakeService({ 'PUT /audio/s-1/chunk': () => new Response(null, { status: 500 }) });
    const segment = new Blob([new Uint8Array([0x1a, 0x45, 0xdf, 0xa3])]);
    expect(await uploadAudioChunk('s-1', segment)).toEqual({ ok: true, value: undefined });
    expect(service.calls[0]?.headers).toEqual({ 'Content-Type': 'audio/webm' });
    expect(service.calls[0]?.body).toBe(segment);
    fakeService({ 'PUT /audio/s-1/chunk': unreachable });
    expect(await uploadAudioChunk('s-1', segment)).toEqual({ ok: false, error: 'Could not reach the exam service. Check your connection and try again.', cause: 'transport' });
  });

  it('keeps identifiers inside their own path segment', async () => {
    const service = fakeService({});
    await getEligibility('a/b?c');
    expect(service.calls[0]?.path).toBe('/sessions/a%2Fb%3Fc/eligibility');
    expect(service.calls[0]?.search).toBe('');
  });
});

describe('sign-in answer', () => {
  it.each<[string, Handler, string]>([
    ['no user record', () => json({ token: 't' }), 'The exam service sent no user record.'],
    ['no token', () => json({ user: student }), 'The exam service sent no sign-in token.'],
    ['2xx body that is not JSON', () => text('ok', 200), ''],
  ])('fails on %s', async (_case, handler, error) => {
    fakeService({ 'POST /auth/login': handler });
    const result = await login('a@b.edu', 'pw');
    expect(result.ok).toBe(false);
    if (!result.ok && error) expect(result.error).toBe(error);
  });
});

describe('exam list answer', () => {
  it.each<[string, Handler, unknown]>([
    ['sessions', () => json({ sessions: [{ id: 's-1', exam: { title: 'Quiz' } }] }), { ok: true, sessions: [{ id: 's-1', exam: { title: 'Quiz' } }] }],
    ['401', () => json({ error: 'expired' }, 401), { ok: false, unauthorized: true }],
    ['500 without sessions', () => json({ error: 'boom' }, 500), { ok: true, sessions: [] }],
    ['2xx without sessions', () => json({}), { ok: true, sessions: [] }],
    ['body not JSON', () => text('<html>', 502), { ok: false, unauthorized: false }],
    ['no answer', unreachable, { ok: false, unauthorized: false, error: 'Failed to fetch' }],
  ])('%s', async (_case, handler, expected) => {
    fakeService({ 'GET /sessions/student/u-1/exams': handler });
    expect(await listStudentSessions('u-1')).toMatchObject(expected as object);
  });

  it.each([
    { name: 'a session without its exam', record: { id: 's-2', status: 'active' }, warning: 'session s-2 has no exam' },
    { name: 'an exam that is not an object', record: { id: 's-2', exam: 'Quiz' }, warning: 'session s-2 has no exam' },
    { name: 'an exam without a title', record: { id: 's-2', exam: { durationMinutes: 5 } }, warning: 'the exam of session s-2 has no title' },
    { name: 'a session without an id', record: { exam: { title: 'Quiz' } }, warning: 'no id' },
    { name: 'a record that is not an object', record: null, warning: 'not an object' },
  ])('skips $name with a warning and keeps the others', async ({ record, warning }) => {
    const good = { id: 's-1', exam: { title: 'Quiz' } };
    fakeService({ 'GET /sessions/student/u-1/exams': () => json({ sessions: [good, record, { ...good, id: 7 }] }) });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await listStudentSessions('u-1')).toEqual({ ok: true, sessions: [good, { ...good, id: 7 }] });
    expect(warn).toHaveBeenCalledWith(`[Service] Skipped a session record: ${warning}`);
    warn.mockRestore();
  });
});

describe('background requests swallow their failures', () => {
  it.each<[string, Handler, object]>([
    ['flag with upload address', () => json({ uploadUrl: 'http://127.0.0.1:8787/clips/1' }), { uploadUrl: 'http://127.0.0.1:8787/clips/1' }],
    ['flag without upload address', () => json({ ok: true }), {}],
    ['flag answer not JSON', () => text('x', 200), {}],
    ['flag without answer', unreachable, {}],
  ])('%s', async (_case, handler, expected) => {
    fakeService({ 'POST /flags': handler });
    expect(await reportFlag({ sessionId: 's-1', type: 'no_face', confidence: 0.9 })).toEqual(expected);
  });

  it.each<[string, Handler, boolean]>([
    ['heartbeat without an answer', unreachable, false],
    ['heartbeat refused', () => json({ error: 'down' }, 503), false],
    ['heartbeat taken', () => json({ ok: true }), true],
  ])('%s resolves quietly, saying whether it got through', async (_case, handler, taken) => {
    fakeService({ 'POST /sessions/s-1/heartbeat': handler });
    await expect(sendHeartbeat('s-1', { monitorCount: 2 })).resolves.toBe(taken);
  });

  it('a heartbeat carries the monitors\' states and the exam page\'s restarts when there are any, and nothing extra otherwise', async () => {
    const service = fakeService({ 'POST /sessions/s-1/heartbeat': () => json({ ok: true }) });
    const lockdownState = { processMonitorActive: true, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: false };
    const examPage = { restarts: 2, lastRestart: { at: '2026-12-21T10:32:00.000Z', reason: 'unresponsive' as const } };
    await sendHeartbeat('s-1', lockdownState, undefined, { camera: { state: 'unavailable', reason: 'access refused' } });
    await sendHeartbeat('s-1', lockdownState, undefined, {});
    await sendHeartbeat('s-1', lockdownState, undefined, {}, examPage);
    expect(service.callsTo('POST /sessions/s-1/heartbeat').map((call) => JSON.parse(call.body as string) as unknown)).toEqual([
      { lockdownState, monitors: { camera: { state: 'unavailable', reason: 'access refused' } } },
      { lockdownState },
      { lockdownState, examPage },
    ]);
  });
});

// A service that took the connection and never answers must not hold a request, or the student, forever.
describe('time-outs', () => {
  const TIMED_OUT = 'The exam service did not answer within 20 seconds. Check your connection and try again.';
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each<{ name: string; stall: Handler; call: () => Promise<unknown>; failure: object }>([
    { name: 'sign-in, no answer', stall: neverAnswers, call: () => login('a@b.edu', 'pw'), failure: { ok: false, cause: 'transport', error: TIMED_OUT } },
    { name: 'sign-in, a body that never ends', stall: bodyNeverEnds, call: () => login('a@b.edu', 'pw'), failure: { ok: false, cause: 'transport', error: TIMED_OUT } },
    { name: 'launch by token', stall: neverAnswers, call: () => authenticateLaunchToken('t'), failure: { ok: false, cause: 'transport', error: TIMED_OUT } },
    { name: 'activation', stall: neverAnswers, call: () => activateSession('s-1'), failure: { ok: false, cause: 'transport', error: `Could not launch exam: ${TIMED_OUT}` } },
    { name: 'identity submission', stall: bodyNeverEnds, call: () => submitVerification({ sessionId: 's-1', aiScore: null, webcamSnapshot: null }), failure: { ok: false, cause: 'transport', error: TIMED_OUT } },
  ])('$name fails through the transport path after the bound', async ({ stall, call, failure }) => {
    const service = fakeService({ 'POST /auth/login': stall, 'POST /sessions/authenticate': stall, 'POST /sessions/s-1/activate': stall, 'POST /identity': stall });
    let settled: unknown;
    void call().then((result) => (settled = result));
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS.waited - 1);
    expect(settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toMatchObject(failure);
    // The engine is told to drop the request, and nothing is retried.
    expect(service.calls).toHaveLength(1);
    expect(service.calls[0]!.signal?.aborted).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a periodic sender gives its request up after its own bound, quietly', async () => {
    const service = fakeService({ 'PUT /thumbnails/s-1': neverAnswers, 'POST /sessions/s-1/heartbeat': neverAnswers });
    let done = 0;
    void uploadThumbnail('s-1', new Uint8Array([1]), { timeoutMs: periodicTimeout(2000) }).then(() => done++);
    void sendHeartbeat('s-1', { monitorCount: 1 }, { timeoutMs: periodicTimeout(10_000) }).then(() => done++);
    await vi.advanceTimersByTimeAsync(6000);
    expect(done).toBe(1);
    expect(service.callsTo('PUT /thumbnails/s-1')[0]!.signal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(24_000);
    expect(done).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('an answer in time clears its timer and keeps its value', async () => {
    const answer = deferred<Response>();
    fakeService({ 'POST /auth/login': () => answer.promise });
    const result = login('a@b.edu', 'pw');
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS.waited - 1);
    answer.resolve(json({ token: 'tok', user: student }));
    expect(await result).toMatchObject({ ok: true, value: { token: 'tok' } });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('withTimeout passes a failure of its own through unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    await expect(withTimeout(1000, () => Promise.reject(failure))).rejects.toBe(failure);
    await expect(withTimeout(1000, () => { throw failure; })).rejects.toBe(failure);
    expect(vi.getTimerCount()).toBe(0);
  });
});

// The engine keeps every answer whose body is never read (and its loader's buffers) for the life of the page;
// in a long exam that was a steady growth of the client. Whatever the request and whatever the answer, the
// body is read or released.
describe('answers are released', () => {
  const calls: [string, () => Promise<unknown>][] = [
    ['heartbeat', () => sendHeartbeat('s-1', { monitorCount: 1 })],
    ['status', () => reportStatus('s-1', 'completed')],
    ['flag', () => reportFlag({ sessionId: 's-1', type: 'tab_switch', confidence: 1 })],
    ['thumbnail', () => uploadThumbnail('s-1', new Uint8Array([1]))],
    ['screen image', () => uploadScreenThumbnail('s-1', 0, new Uint8Array([1]))],
    ['audio segment', () => uploadAudioChunk('s-1', new Blob(['a']))],
    ['clip', () => uploadFlagClip(`${BASE_URL}/clips/c-1`, new Blob(['v']))],
    ['profile', () => updateProfile({} as never)],
    ['photo upload', () => uploadHeadshot(new Blob(['p']))],
    ['photo probe', () => probeHeadshot('u-1')],
    ['photo', () => fetchHeadshot('u-1')],
    ['eligibility', () => getEligibility('s-1')],
    ['verification poll', () => getVerification('v-1')],
    ['exam list', () => listStudentSessions('u-1')],
    ['activation', () => activateSession('s-1')],
  ];
  const answers: [string, () => Response][] = [
    ['2xx', () => json({ ok: true })],
    ['refused', () => json({ error: 'no' }, 401)],
    ['not JSON', () => text('<html>', 502)],
  ];
  it.each(calls.flatMap(([name, call]) => answers.map(([answer, respond]) => ({ name, answer, call, respond }))))(
    '$name, answered $answer',
    async ({ call, respond }) => {
      const given: Response[] = [];
      vi.stubGlobal('fetch', vi.fn(async () => {
        const response = respond();
        given.push(response);
        return response;
      }));
      await call();
      await Promise.resolve();
      expect(given).toHaveLength(1);
      expect(given[0]!.bodyUsed).toBe(true);
    },
  );
});
