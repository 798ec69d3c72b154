import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eligibilityAt, verificationOutcome, type ExamSchedule } from '../src/rules.ts';
import { MIN, T0, addSession, addUser, call, signIn, startTestService, type TestService } from './helpers.ts';

const schedule: ExamSchedule = {
  scheduledStart: T0,
  scheduledEnd: T0 + 120 * MIN,
  earlyLaunchMinutes: 15,
  launchWindowMinutes: 30,
  maxAttempts: 2,
};

describe('eligibility', () => {
  it.each([
    // [case, now, attemptsUsed, session status, expected]
    ['an hour before the start', T0 - 60 * MIN, 0, 'assigned', { status: 'too_early', canLaunch: false, earliestLaunch: new Date(T0 - 15 * MIN).toISOString() }],
    ['one ms before the early opening', T0 - 15 * MIN - 1, 0, 'assigned', { status: 'too_early' }],
    ['at the early opening', T0 - 15 * MIN, 0, 'assigned', { status: 'open', canLaunch: true }],
    ['at the end of the launch window', T0 + 30 * MIN, 0, 'assigned', { status: 'open', canLaunch: true }],
    ['past the launch window', T0 + 30 * MIN + 1, 0, 'assigned', { status: 'closed', canLaunch: false }],
    ['at the scheduled end', T0 + 120 * MIN, 0, 'assigned', { status: 'ended', canLaunch: false }],
    ['open with one attempt used', T0, 1, 'active', { status: 'open', canLaunch: true, attemptsRemaining: 1, maxAttempts: 2 }],
    ['open with every attempt used', T0, 2, 'active', { status: 'open', canLaunch: false, attemptsRemaining: 0 }],
    ['open but already completed', T0, 1, 'completed', { status: 'open', canLaunch: false, attemptsRemaining: 1 }],
    ['open but terminated', T0, 1, 'terminated', { status: 'open', canLaunch: false }],
  ] as const)('%s', (_name, now, attemptsUsed, status, expected) => {
    const result = eligibilityAt(schedule, { status, attemptsUsed }, now);
    expect(result).toMatchObject(expected);
    expect(result.maxAttempts).toBe(2);
    if (result.status !== 'too_early') expect(result.earliestLaunch).toBeUndefined();
  });

  it('an exam without a schedule is always open', () => {
    expect(eligibilityAt({ maxAttempts: 1 }, { status: 'assigned', attemptsUsed: 0 }, 0)).toEqual({
      status: 'open',
      canLaunch: true,
      attemptsRemaining: 1,
      maxAttempts: 1,
    });
  });

  it('without a launch window stays open until the end', () => {
    const { launchWindowMinutes: _none, ...noWindow } = schedule;
    expect(eligibilityAt(noWindow, { status: 'assigned', attemptsUsed: 0 }, T0 + 119 * MIN).status).toBe('open');
  });
});

describe('verification outcome', () => {
  it.each([
    [0, 'auto_approved'],
    [0.449, 'auto_approved'],
    [0.45, 'pending'],
    [0.55, 'pending'],
    [0.65, 'pending'],
    [0.651, 'auto_rejected'],
    [1.3, 'auto_rejected'],
    [null, 'pending'],
  ] as const)('aiScore %s gives %s', (score, outcome) => {
    expect(verificationOutcome(score)).toBe(outcome);
  });
});

describe('rules through the service, with its clock moved', () => {
  let t: TestService;
  let token: string;
  let proctorToken: string;
  let sessionId: string;

  beforeAll(async () => {
    t = await startTestService();
    const user = await addUser(t.store, 's@school.test', 'pw-student');
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    token = (await signIn(t.url, 's@school.test', 'pw-student')).token;
    proctorToken = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
    sessionId = addSession(t.store, user.id, { ...schedule, title: 'Scheduled', timeLimitBehavior: 'hard_stop', durationMinutes: 60, maxAttempts: 1 });
  });
  afterAll(() => t.close());

  const eligibility = async () => (await call(t.url, 'GET', `/sessions/${sessionId}/eligibility`, { token })).json;
  const verify = async (aiScore: number | null) =>
    (await call(t.url, 'POST', '/identity', { token, json: { sessionId, aiScore, webcamSnapshot: null } })).json.verification;
  const activate = () => call(t.url, 'POST', `/sessions/${sessionId}/activate`, { token });

  it('refuses activation while too early, with the reason', async () => {
    t.clock.now = T0 - 30 * MIN;
    expect(await eligibility()).toMatchObject({ status: 'too_early', earliestLaunch: new Date(T0 - 15 * MIN).toISOString() });
    await verify(0.1);
    const answer = await activate();
    expect(answer.status).toBe(409);
    expect(answer.json).toEqual({ error: 'This exam is not open yet' });
  });

  it('a pending verification waits for the proctor, and a rejection blocks activation', async () => {
    t.clock.now = T0;
    const pending = await verify(0.5);
    expect(pending.status).toBe('pending');
    expect((await activate()).status).toBe(403);
    const decide = (decision: string) =>
      call(t.url, 'POST', `/proctor/api/verifications/${pending.id}/decision`, { token: proctorToken, json: { decision } });
    expect((await decide('rejected')).status).toBe(200);
    expect((await decide('approved')).json).toEqual({ error: 'Verification already decided' });
    const poll = await call(t.url, 'GET', `/identity/${pending.id}`, { token });
    expect(poll.json.verification.status).toBe('rejected');
    expect((await activate()).status).toBe(403);
  });

  it('an undecided score approved by a proctor starts the one attempt, which a later launch takes up as it was', async () => {
    const pending = await verify(null);
    const approve = await call(t.url, 'POST', `/proctor/api/verifications/${pending.id}/decision`, {
      token: proctorToken,
      json: { decision: 'approved' },
    });
    expect(approve.json.verification.status).toBe('approved');
    t.clock.now = T0 + 5 * MIN;
    const started = await activate();
    expect(started.status).toBe(200);
    expect(started.json.session.startedAt).toBe(new Date(T0 + 5 * MIN).toISOString());
    // Still inside its time: launching again goes on with the same start and costs nothing.
    expect(await eligibility()).toMatchObject({ status: 'open', canLaunch: true, attemptsRemaining: 0 });
    await verify(0.1);
    t.clock.now = T0 + 20 * MIN;
    const again = await activate();
    expect(again.status).toBe(200);
    expect(again.json.session).toMatchObject({ startedAt: new Date(T0 + 5 * MIN).toISOString(), attemptsUsed: 1, status: 'active' });
    // Past its hour the attempt is over, and nothing is left to launch.
    t.clock.now = T0 + 66 * MIN;
    await verify(0.1);
    expect((await activate()).json).toEqual({ error: "This exam's time ran out while it was interrupted" });
    expect(await eligibility()).toMatchObject({ canLaunch: false, attemptsRemaining: 0 });
  });

  it('reports closed and ended as the clock moves on', async () => {
    // Once its attempt is over, the schedule alone speaks again.
    t.clock.now = T0 + 66 * MIN;
    expect((await eligibility()).status).toBe('closed');
    t.clock.now = T0 + 121 * MIN;
    expect((await eligibility()).status).toBe('ended');
  });
});
