// Student B holds a valid token but must not read or change anything of student A's.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addUser, call, signIn, startTestService, studentWithApprovedSession, type TestService } from './helpers.ts';

describe('isolation between students', () => {
  let t: TestService;
  let a: Awaited<ReturnType<typeof studentWithApprovedSession>>;
  let b: Awaited<ReturnType<typeof studentWithApprovedSession>>;
  let aVerification: string;

  beforeAll(async () => {
    t = await startTestService();
    a = await studentWithApprovedSession(t, 'a@school.test');
    b = await studentWithApprovedSession(t, 'b@school.test');
    aVerification = t.store.latestVerification(a.sessionId)!.id;
  });
  afterAll(() => t.close());

  const attempts: [string, string, (ids: { user: string; session: string; verification: string }) => string, unknown, number][] = [
    ['exam list', 'GET', (x) => `/sessions/student/${x.user}/exams`, undefined, 403],
    ['eligibility', 'GET', (x) => `/sessions/${x.session}/eligibility`, undefined, 404],
    ['activation', 'POST', (x) => `/sessions/${x.session}/activate`, undefined, 404],
    ['heartbeat', 'POST', (x) => `/sessions/${x.session}/heartbeat`, { lockdownState: { monitorCount: 3 } }, 404],
    ['status', 'POST', (x) => `/sessions/${x.session}/status`, { status: 'terminated' }, 404],
    ['identity submission', 'POST', () => '/identity', 'session', 404],
    ['identity poll', 'GET', (x) => `/identity/${x.verification}`, undefined, 404],
    ['flag', 'POST', () => '/flags', 'flag', 404],
  ];

  it.each(attempts)("B's token on A's %s is refused", async (_name, method, path, body, status) => {
    const ids = { user: a.user.id, session: a.sessionId, verification: aVerification };
    const json =
      body === 'session'
        ? { sessionId: a.sessionId, aiScore: 0.9, webcamSnapshot: null }
        : body === 'flag'
          ? { sessionId: a.sessionId, type: 'no_face', confidence: 1 }
          : body;
    const answer = await call(t.url, method, path(ids), { token: b.token, json });
    expect(answer.status).toBe(status);
    expect(typeof answer.json.error).toBe('string');
  });

  it("leaves A's session exactly as it was", () => {
    const row = t.store.sessionRow(a.sessionId)!;
    expect(row).toMatchObject({ status: 'assigned', attemptsUsed: 0, flagCount: 0 });
    expect(row.lastHeartbeatAt).toBeUndefined();
    expect(t.store.verificationRows({ sessionId: a.sessionId })).toHaveLength(1);
    expect(t.store.flagRows(a.sessionId)).toHaveLength(0);
  });

  it("B's own session still works with the same token", async () => {
    const answer = await call(t.url, 'POST', `/sessions/${b.sessionId}/activate`, { token: b.token });
    expect(answer.status).toBe(200);
  });

  it('proctor routes refuse a student token, and no token at all', async () => {
    for (const path of ['/proctor/api/sessions', '/proctor/api/reviews', `/proctor/api/sessions/${a.sessionId}`]) {
      const student = await call(t.url, 'GET', path, { token: a.token });
      expect(student.status, path).toBe(403);
      expect(student.json).toEqual({ error: 'Proctor access required' });
      const anonymous = await call(t.url, 'GET', path);
      expect(anonymous.status, path).toBe(401);
    }
    const decide = await call(t.url, 'POST', `/proctor/api/verifications/${aVerification}/decision`, {
      token: a.token,
      json: { decision: 'approved' },
    });
    expect(decide.status).toBe(403);
  });

  it('a proctor token reaches them', async () => {
    await addUser(t.store, 'p@school.test', 'proctor-pass', 'proctor');
    const proctor = await signIn(t.url, 'p@school.test', 'proctor-pass');
    const answer = await call(t.url, 'GET', '/proctor/api/sessions', { token: proctor.token });
    expect(answer.status).toBe(200);
    expect(answer.json.sessions.map((s: any) => s.session.id).sort()).toEqual([a.sessionId, b.sessionId].sort());
  });

  it('stores no password or token in clear', () => {
    const users = t.store.db.prepare('SELECT password_hash FROM users').all() as { password_hash: string }[];
    for (const u of users) expect(u.password_hash).toMatch(/^scrypt\$/);
    const tokens = t.store.db.prepare('SELECT hash FROM tokens').all() as { hash: string }[];
    expect(tokens.map((x) => x.hash)).not.toContain(a.token);
    expect(tokens.every((x) => /^[0-9a-f]{64}$/.test(x.hash))).toBe(true);
  });
});
