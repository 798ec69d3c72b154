// The demo must show the student every card state of the exam list and every exam-screen mode.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Eligibility, Session } from '../../protocol/types.ts';
import { DEMO_BLOCKER, DEMO_PROCTOR, DEMO_STUDENT, seedDemo, type DemoData } from '../src/demo.ts';
import { call, signIn, startTestService, type TestService } from './helpers.ts';

/** The exam list's badge for a card, by the first rule that holds. */
function badge(session: Session, e: Eligibility | undefined): string {
  if (session.status === 'terminated') return 'Terminated';
  if (session.status === 'completed') return 'Completed';
  if (!e) return 'Loading...';
  if (e.status === 'too_early') return 'Upcoming';
  if (e.status === 'open' && e.canLaunch) return 'Ready';
  if (e.status === 'closed') return 'Launch closed';
  if (e.status === 'ended') return 'Ended';
  if (e.attemptsRemaining <= 0) return 'No attempts left';
  return 'Ready';
}

describe('demo data', () => {
  let t: TestService;
  let demo: DemoData;
  let sessions: Session[];
  let token: string;

  beforeAll(async () => {
    t = await startTestService();
    demo = await seedDemo(t.store, { now: t.clock.now, baseUrl: t.url });
    const login = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    token = login.token;
    sessions = (await call(t.url, 'GET', `/sessions/student/${login.user.id}/exams`, { token })).json.sessions;
  });
  afterAll(() => t.close());

  it('shows every card state', async () => {
    const badges = new Set<string>();
    for (const session of sessions) {
      const e = await call(t.url, 'GET', `/sessions/${session.id}/eligibility`, { token });
      badges.add(badge(session, e.json));
    }
    expect([...badges].sort()).toEqual(['Completed', 'Ended', 'Launch closed', 'No attempts left', 'Ready', 'Terminated', 'Upcoming'].sort());
    expect(sessions.map((s) => s.status)).toEqual(expect.arrayContaining(['completed', 'terminated']));
  });

  it('has a live countdown target for the upcoming exam', async () => {
    const upcoming = sessions.find((s) => s.id === demo.exams.find((e) => e.card.startsWith('Upcoming'))!.sessionId)!;
    const e = (await call(t.url, 'GET', `/sessions/${upcoming.id}/eligibility`, { token })).json;
    expect(Date.parse(e.earliestLaunch)).toBeGreaterThan(t.clock.now);
  });

  it('covers frame and no-frame mode, every time-limit behaviour and a blocked demo process', () => {
    const ready = sessions.filter((s) => demo.exams.find((e) => e.sessionId === s.id)!.card === 'Ready').map((s) => s.exam);
    expect(ready.some((x) => x.examUrl === `${t.url}/demo-exam`)).toBe(true);
    expect(ready.some((x) => x.examUrl === undefined)).toBe(true);
    expect(new Set(ready.map((x) => x.timeLimitBehavior))).toEqual(new Set(['warn_and_submit', 'hard_stop', 'no_auto_stop']));
    expect(ready.some((x) => x.blockedApps?.includes(DEMO_BLOCKER))).toBe(true);
  });

  it("serves the student's registered photo, the demo quiz and the proctor sign-in", async () => {
    const photo = await fetch(`${t.url}/auth/headshot/${demo.student.id}`);
    expect(photo.status).toBe(200);
    expect(photo.headers.get('content-type')).toBe('image/jpeg');
    const quiz = await fetch(`${t.url}/demo-exam`);
    expect(quiz.status).toBe(200);
    expect(quiz.headers.get('x-frame-options')).toBeNull();
    expect(await quiz.text()).toContain('<form id="quiz">');
    const proctor = await signIn(t.url, DEMO_PROCTOR.email, DEMO_PROCTOR.password);
    expect(proctor.user.role).toBe('proctor');
  });

  it('hands out a working launch token', async () => {
    const answer = await call(t.url, 'POST', '/sessions/authenticate', { json: { token: demo.launchToken } });
    expect(answer.json.session.id).toBe(demo.exams[0]!.sessionId);
  });
});
