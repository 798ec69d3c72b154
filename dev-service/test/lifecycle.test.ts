import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { abandonedOutcome, resumeRefusal, SWEEP_GRACE_MS, type ExamSchedule, type SessionProgress } from '../src/rules.ts';
import { MIN, T0, addSession, addUser, call, signIn, startTestService, type TestService } from './helpers.ts';

// A 30-minute attempt started at T0, inside a schedule that ends at T0 + 120 min.
const exam: ExamSchedule = { maxAttempts: 2, durationMinutes: 30, scheduledEnd: T0 + 120 * MIN, timeLimitBehavior: 'hard_stop' };
const running: SessionProgress = { status: 'active', attemptsUsed: 1, startedAt: T0, lastHeartbeatAt: T0 + 10 * MIN };
const END = T0 + 30 * MIN;

describe('taking a running attempt up again', () => {
  it.each([
    // [case, session, now, refusal]
    ['a silent attempt inside its time', running, T0 + 12 * MIN, undefined],
    ['one that never sent a heartbeat', { ...running, lastHeartbeatAt: undefined }, T0 + 1 * MIN, undefined],
    ['a client that beat a second ago (restarted at once)', running, T0 + 10 * MIN + 1000, undefined],
    ['at its time limit', running, END, /time ran out/],
    ['at the scheduled end, before its duration', running, T0 + 120 * MIN, /time ran out/],
    ['a finished session', { ...running, status: 'completed' }, T0 + 12 * MIN, /already finished/],
    ['a session never started', { status: 'assigned', attemptsUsed: 0 }, T0, /not running/],
  ] as const)('%s', (_name, session, now, refusal) => {
    const answer = resumeRefusal(exam, session, now);
    if (refusal === undefined) expect(answer).toBeUndefined();
    else expect(answer).toMatch(refusal);
  });

  it('is bounded by the scheduled end when that comes before the duration', () => {
    expect(resumeRefusal({ ...exam, scheduledEnd: T0 + 20 * MIN }, running, T0 + 20 * MIN)).toMatch(/time ran out/);
  });
});

describe('an attempt whose client never comes back', () => {
  it.each([
    // [case, behaviour, session, now, outcome]
    ['inside its time', 'hard_stop', running, END - 1, undefined],
    ['past its time by less than the grace', 'hard_stop', running, END + SWEEP_GRACE_MS - 1, undefined],
    ['hard_stop, silent past the grace', 'hard_stop', running, END + SWEEP_GRACE_MS, 'terminated'],
    ['warn_and_submit, silent past the grace', 'warn_and_submit', running, END + SWEEP_GRACE_MS, 'completed'],
    ['no_auto_stop, silent past the grace', 'no_auto_stop', running, END + SWEEP_GRACE_MS, 'terminated'],
    // A no_auto_stop client goes on past its duration while it is there.
    ['no_auto_stop, still beating', 'no_auto_stop', { ...running, lastHeartbeatAt: END + 20 * MIN }, END + 20 * MIN + 5000, undefined],
    ['never beat at all', 'hard_stop', { ...running, lastHeartbeatAt: undefined }, END + SWEEP_GRACE_MS, 'terminated'],
    ['already finished', 'hard_stop', { ...running, status: 'completed' }, END + 60 * MIN, undefined],
  ] as const)('%s', (_name, behaviour, session, now, outcome) => {
    expect(abandonedOutcome({ ...exam, timeLimitBehavior: behaviour }, session, now)).toBe(outcome);
  });
});

describe('resume and sweep through the service', () => {
  let t: TestService;
  let token: string;
  let proctorToken: string;
  let userId: string;

  beforeAll(async () => {
    t = await startTestService();
    userId = (await addUser(t.store, 's@school.test', 'pw-student')).id;
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    token = (await signIn(t.url, 's@school.test', 'pw-student')).token;
    proctorToken = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
  });
  afterAll(() => t.close());

  const exam60 = (timeLimitBehavior: 'hard_stop' | 'warn_and_submit' | 'no_auto_stop') => ({
    title: 'Timed',
    durationMinutes: 60,
    maxAttempts: 3,
    timeLimitBehavior,
  });
  const verify = (sessionId: string) => call(t.url, 'POST', '/identity', { token, json: { sessionId, aiScore: 0.1, webcamSnapshot: null } });
  const resume = (sessionId: string, json: unknown = { event: 'client_restarted', gapSeconds: 42 }) =>
    call(t.url, 'POST', `/sessions/${sessionId}/resume`, { token, json });
  const heartbeat = (sessionId: string) =>
    call(t.url, 'POST', `/sessions/${sessionId}/heartbeat`, {
      token,
      json: { lockdownState: { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true } },
    });
  const detail = async (sessionId: string) => (await call(t.url, 'GET', `/proctor/api/sessions/${sessionId}`, { token: proctorToken })).json;

  async function started(behaviour: Parameters<typeof exam60>[0] = 'hard_stop'): Promise<string> {
    t.clock.now = T0;
    const sessionId = addSession(t.store, userId, exam60(behaviour));
    await verify(sessionId);
    expect((await call(t.url, 'POST', `/sessions/${sessionId}/activate`, { token })).status).toBe(200);
    t.clock.now = T0 + 5 * MIN;
    expect((await heartbeat(sessionId)).status).toBe(200);
    return sessionId;
  }

  it('resumes the same session with its start and attempts, once per identity check, and records the gap', async () => {
    const sessionId = await started();
    t.clock.now = T0 + 7 * MIN;
    expect((await resume(sessionId)).json).toEqual({ error: 'Identity verification is required before resuming this exam' });
    await verify(sessionId);
    const answer = await resume(sessionId);
    expect(answer.status).toBe(200);
    expect(answer.json.session).toMatchObject({ id: sessionId, status: 'active', startedAt: new Date(T0).toISOString(), attemptsUsed: 1 });
    expect(answer.json.exam.title).toBe('Timed');
    // The check that allowed it is used up.
    t.clock.now = T0 + 9 * MIN;
    expect((await resume(sessionId)).status).toBe(403);
    const events = (await detail(sessionId)).events;
    expect(events).toEqual([{ type: 'client_restarted', at: new Date(T0 + 7 * MIN).toISOString(), gapSeconds: 42, silentSeconds: 120 }]);
  });

  it('refuses past the time limit, and bad bodies; a stranger finds nothing', async () => {
    const sessionId = await started();
    await verify(sessionId);
    t.clock.now = T0 + 61 * MIN;
    expect((await resume(sessionId)).json).toEqual({ error: "This exam's time ran out while it was interrupted" });
    for (const body of [{}, { event: 'client_restarted' }, { event: 'client_restarted', gapSeconds: -1 }, { event: 'other', gapSeconds: 1 }]) {
      expect((await resume(sessionId, body)).status).toBe(400);
    }
    const other = await addUser(t.store, 'o@school.test', 'pw-other');
    const otherToken = (await signIn(t.url, other.email, 'pw-other')).token;
    const stranger = await call(t.url, 'POST', `/sessions/${sessionId}/resume`, { token: otherToken, json: { event: 'client_restarted', gapSeconds: 1 } });
    expect(stranger.status).toBe(404);
  });

  it('a launch from the list of a running attempt goes on with the same start, recording no gap', async () => {
    const sessionId = await started();
    t.clock.now = T0 + 20 * MIN;
    await verify(sessionId);
    const answer = await call(t.url, 'POST', `/sessions/${sessionId}/activate`, { token });
    expect(answer.json.session).toMatchObject({ startedAt: new Date(T0).toISOString(), attemptsUsed: 1 });
    expect((await detail(sessionId)).events).toEqual([{ type: 'client_restarted', at: new Date(T0 + 20 * MIN).toISOString(), silentSeconds: 900 }]);
  });

  it('the sweep ends silent attempts at their time limit as their behaviour says, and leaves live ones', async () => {
    const hard = await started('hard_stop');
    const submit = await started('warn_and_submit');
    const live = await started('no_auto_stop');
    t.clock.now = T0 + 60 * MIN;
    t.service.sweep();
    expect(t.store.sessionRow(hard)?.status).toBe('active');
    t.clock.now = T0 + 60 * MIN + SWEEP_GRACE_MS - 10_000;
    await heartbeat(live);
    t.clock.now = T0 + 60 * MIN + SWEEP_GRACE_MS;
    t.service.sweep();
    expect([hard, submit, live].map((id) => t.store.sessionRow(id)?.status)).toEqual(['terminated', 'completed', 'active']);
    expect(t.store.sessionRow(hard)?.completedAt).toBe(T0 + 60 * MIN + SWEEP_GRACE_MS);
    expect((await detail(submit)).events).toEqual([
      { type: 'ended_at_time_limit', at: new Date(T0 + 60 * MIN + SWEEP_GRACE_MS).toISOString(), status: 'completed', silentSeconds: 55 * 60 + 30 },
    ]);
    // Its client, back too late, finds it over.
    await verify(hard);
    expect((await resume(hard)).json).toEqual({ error: 'This exam session has already finished' });
    // The live one goes quiet; the next sweep past the grace ends it.
    t.clock.now += SWEEP_GRACE_MS;
    t.service.sweep();
    expect(t.store.sessionRow(live)?.status).toBe('terminated');
  });
});
