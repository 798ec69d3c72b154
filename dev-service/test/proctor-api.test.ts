// What the console reads: each session's heartbeat, media with time stamps, flags with clips.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { MAX_EXAM_PAGE_RESTARTS } from '../src/api.ts';
import { redact } from '../src/service.ts';
import { JPEG, WEBM, addUser, call, signIn, startTestService, studentWithApprovedSession, type TestService } from './helpers.ts';

describe('proctor API', () => {
  let t: TestService;
  let s: Awaited<ReturnType<typeof studentWithApprovedSession>>;
  let proctor: string;

  beforeAll(async () => {
    t = await startTestService();
    s = await studentWithApprovedSession(t, 'x@school.test');
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    proctor = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
    await call(t.url, 'POST', `/sessions/${s.sessionId}/activate`, { token: s.token });
  });
  afterAll(() => t.close());

  const detail = async () => (await call(t.url, 'GET', `/proctor/api/sessions/${s.sessionId}`, { token: proctor })).json;
  const put = (path: string, body: Buffer, type: string) => call(t.url, 'PUT', path, { body, headers: { 'Content-Type': type } });

  it('shows the latest heartbeat of each form', async () => {
    t.clock.now += 10_000;
    await call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, {
      token: s.token,
      json: { lockdownState: { processMonitorActive: true, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: true } },
    });
    await call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, { token: s.token, json: { lockdownState: { monitorCount: 2 } } });
    const d = await detail();
    expect(d.lastHeartbeatAt).toBe(new Date(t.clock.now).toISOString());
    expect(d.lockdownState).toEqual({ processMonitorActive: true, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: true });
    expect(d.monitorCount).toBe(2);
    expect(d.session.status).toBe('active');
  });

  it("keeps the latest monitors' states: a heartbeat without them keeps the last, unknown names are left out", async () => {
    const periodic = { processMonitorActive: true, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: false };
    const beat = (json: object) => call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, { token: s.token, json });
    expect((await detail()).monitors).toBeUndefined();
    await beat({ lockdownState: periodic, monitors: { camera: { state: 'running' }, phoneDetection: { state: 'unavailable', reason: 'model missing' } } });
    await beat({
      lockdownState: periodic,
      monitors: { camera: { state: 'unavailable', reason: 'camera stopped; reopening' }, somethingNewer: { state: 'running' } },
    });
    await beat({ lockdownState: { monitorCount: 1 } });
    expect((await detail()).monitors).toEqual({ camera: { state: 'unavailable', reason: 'camera stopped; reopening' } });
    const list = (await call(t.url, 'GET', '/proctor/api/sessions', { token: proctor })).json;
    expect(list.sessions.find((x: any) => x.session.id === s.sessionId).monitors).toEqual({
      camera: { state: 'unavailable', reason: 'camera stopped; reopening' },
    });
  });

  it('gives the newest thumbnail, the newest image per monitor, and every audio segment', async () => {
    const older = Buffer.concat([JPEG, Buffer.from('old')]);
    const newer = Buffer.concat([JPEG, Buffer.from('new')]);
    await put(`/thumbnails/${s.sessionId}`, older, 'image/jpeg');
    t.clock.now += 2000;
    await put(`/thumbnails/${s.sessionId}`, newer, 'image/jpeg');
    await put(`/thumbnails/${s.sessionId}-screen-1`, older, 'image/jpeg');
    await put(`/thumbnails/${s.sessionId}-screen-0`, newer, 'image/jpeg');
    for (let i = 0; i < 3; i++) {
      t.clock.now += 30_000;
      await put(`/audio/${s.sessionId}/chunk`, WEBM, 'audio/webm');
    }
    const d = await detail();
    expect(d.thumbnail.receivedAt).toBe(new Date(t.clock.now - 90_000).toISOString());
    expect(d.screens.map((x: any) => x.index)).toEqual([0, 1]);
    expect(d.audio).toHaveLength(3);
    expect(d.audio[0].receivedAt > d.audio[2].receivedAt).toBe(true);

    const image = await fetch(t.url + d.thumbnail.url, { headers: { Authorization: `Bearer ${proctor}` } });
    expect(Buffer.from(await image.arrayBuffer())).toEqual(newer);
    expect((await fetch(t.url + d.thumbnail.url)).status).toBe(401);
    expect((await fetch(t.url + d.thumbnail.url, { headers: { Authorization: `Bearer ${s.token}` } })).status).toBe(403);
  });

  it('lists flags newest first, with a clip link once the clip is in', async () => {
    const flag = await call(t.url, 'POST', '/flags', { token: s.token, json: { sessionId: s.sessionId, type: 'multiple_faces', confidence: 0.736 } });
    t.clock.now += 1000;
    await call(t.url, 'POST', '/flags', { token: s.token, json: { sessionId: s.sessionId, type: 'tab_switch', confidence: 0.9 } });
    let d = await detail();
    expect(d.flags.map((f: any) => [f.type, f.confidence])).toEqual([['tab_switch', 0.9], ['multiple_faces', 0.736]]);
    expect(d.flags[1].clipUrl).toBeUndefined();
    await call(flag.json.uploadUrl, 'PUT', '', { body: WEBM, headers: { 'Content-Type': 'video/webm' } });
    d = await detail();
    const clip = await fetch(t.url + d.flags[1].clipUrl, { headers: { Authorization: `Bearer ${proctor}` } });
    expect(clip.headers.get('content-type')).toBe('video/webm');
    expect(Buffer.from(await clip.arrayBuffer())).toEqual(WEBM);
    expect(d.session.flagCount).toBe(2);
  });

  it('queues pending checks with both pictures for review', async () => {
    await call(t.url, 'PUT', '/auth/headshot', { token: s.token, body: JPEG, headers: { 'Content-Type': 'image/jpeg' } });
    const pending = await call(t.url, 'POST', '/identity', {
      token: s.token,
      json: { sessionId: s.sessionId, aiScore: null, webcamSnapshot: JPEG.toString('base64') },
    });
    const queue = (await call(t.url, 'GET', '/proctor/api/reviews', { token: proctor })).json.reviews;
    expect(queue).toHaveLength(1);
    expect(queue[0].verification).toMatchObject({ id: pending.json.verification.id, status: 'pending', aiScore: null });
    expect(queue[0].student.email).toBe('x@school.test');
    expect((await fetch(t.url + queue[0].registeredPhotoUrl)).status).toBe(200);
    const snap = await fetch(t.url + queue[0].snapshotUrl, { headers: { Authorization: `Bearer ${proctor}` } });
    expect(Buffer.from(await snap.arrayBuffer())).toEqual(JPEG);
  });

  it('keeps capabilities out of the request log', () => {
    expect(redact('/clips/abcDEF123_-')).toBe('/clips/…');
    expect(redact('/thumbnails/0c0d8117-d6f5-414c-a729-443deb4e7b88-screen-1')).toBe('/thumbnails/0c0d8117…-screen-1');
  });
});

describe("the exam page's restarts", () => {
  let t: TestService;
  let proctor: string;
  beforeAll(async () => {
    t = await startTestService();
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    proctor = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
  });
  afterAll(() => t.close());

  const periodic = { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true };
  const report = (restarts: unknown, at: unknown, reason: unknown = 'unresponsive') => ({ restarts, lastRestart: { at, reason } });
  async function running(email: string) {
    const s = await studentWithApprovedSession(t, email);
    await call(t.url, 'POST', `/sessions/${s.sessionId}/activate`, { token: s.token });
    const beat = (json: object) => call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, { token: s.token, json });
    const detail = async () => (await call(t.url, 'GET', `/proctor/api/sessions/${s.sessionId}`, { token: proctor })).json;
    return { ...s, beat, detail };
  }

  describe('a heartbeat', () => {
    let s: Awaited<ReturnType<typeof running>>;
    beforeAll(async () => {
      s = await running('beats@school.test');
      // Something stored for a refused heartbeat to spoil.
      expect((await s.beat({ lockdownState: { monitorCount: 1 }, examPage: report(1, '2026-03-02T08:59:00.000Z') })).status).toBe(200);
    });

    it.each([
      ['restarted once, not responding', report(1, '2026-03-02T09:01:00.000Z'), report(1, '2026-03-02T09:01:00.000Z')],
      ['for its memory, at a time with an offset', report(2, '2026-03-02T11:05:00+02:00', 'memory'), report(2, '2026-03-02T09:05:00.000Z', 'memory')],
      ['with a finer time than milliseconds', report(3, '2026-03-02T09:06:00.123456Z'), report(3, '2026-03-02T09:06:00.123Z')],
      ['at the most restarts it takes', report(MAX_EXAM_PAGE_RESTARTS, '2026-03-02T09:07:00Z'), report(MAX_EXAM_PAGE_RESTARTS, '2026-03-02T09:07:00.000Z')],
    ])('is taken %s, its report kept in one form', async (_name, examPage, stored) => {
      expect((await s.beat({ lockdownState: periodic, examPage })).status).toBe(200);
      expect((await s.detail()).examPage).toEqual(stored);
    });

    it.each([
      ['null', null],
      ['an array', [report(1, '2026-03-02T09:10:00Z')]],
      ['a number', 4],
      ['without its count', { lastRestart: { at: '2026-03-02T09:10:00Z', reason: 'memory' } }],
      ['a negative count', report(-1, '2026-03-02T09:10:00Z')],
      ['a fractional count', report(1.5, '2026-03-02T09:10:00Z')],
      ['a count as text', report('20', '2026-03-02T09:10:00Z')],
      ['a count past any client', report(MAX_EXAM_PAGE_RESTARTS + 1, '2026-03-02T09:10:00Z')],
      ['without its last restart', { restarts: 20 }],
      ['a last restart that is an array', { restarts: 20, lastRestart: ['2026-03-02T09:10:00Z', 'memory'] }],
      ['without a time', { restarts: 20, lastRestart: { reason: 'memory' } }],
      ['a time in milliseconds', report(20, Date.parse('2026-03-02T09:10:00Z'))],
      ['a date without a time', report(20, '2026-03-02')],
      ['a time without its zone', report(20, '2026-03-02T09:10:00')],
      ['a day that does not exist', report(20, '2026-02-30T09:10:00Z')],
      ['hour 24', report(20, '2026-03-02T24:00:00Z')],
      ['words for a time', report(20, 'just now')],
      ['a reason of no known kind', report(20, '2026-03-02T09:10:00Z', 'crashed')],
      ['without a reason', { restarts: 20, lastRestart: { at: '2026-03-02T09:10:00Z' } }],
    ])('with %s is refused, and changes nothing stored', async (_name, examPage) => {
      const before = await s.detail();
      t.clock.now += 10_000;
      const answer = await s.beat({ lockdownState: { monitorCount: 3 }, monitors: { camera: { state: 'running' } }, examPage });
      expect(answer.status).toBe(400);
      expect(answer.json).toEqual({ error: 'Missing or invalid field: examPage' });
      expect(await s.detail()).toEqual(before);
    });
  });

  it('records one event for each new restart: not for a repeat, a heartbeat without a report, or a stale report', async () => {
    const s = await running('events@school.test');
    const events = async () => ((await s.detail()).events as any[]).filter((e) => e.type === 'exam_page_restarted');
    const steps: [string, object, number][] = [
      // [what, heartbeat, exam-page events after it]
      ['the first restart', { lockdownState: periodic, examPage: report(1, '2026-03-02T09:01:00.000Z') }, 1],
      ['its repeat 10 s later', { lockdownState: periodic, examPage: report(1, '2026-03-02T09:01:00.000Z') }, 1],
      ['a heartbeat without a report', { lockdownState: { monitorCount: 1 } }, 1],
      ['two restarts between heartbeats', { lockdownState: periodic, examPage: report(3, '2026-03-02T09:05:00.000Z', 'memory') }, 2],
      ['a stale report, of fewer restarts before the last', { lockdownState: periodic, examPage: report(2, '2026-03-02T09:03:00.000Z') }, 2],
      ['a new visit of the exam screen, counting from one', { lockdownState: periodic, examPage: report(1, '2026-03-02T09:20:00.000Z') }, 3],
    ];
    for (const [what, json, count] of steps) {
      t.clock.now += 10_000;
      expect((await s.beat(json)).status, what).toBe(200);
      expect(await events(), what).toHaveLength(count);
    }
    // At the client's time of each restart, newest first.
    expect(await events()).toEqual([
      { type: 'exam_page_restarted', at: '2026-03-02T09:20:00.000Z', reason: 'unresponsive', restarts: 1 },
      { type: 'exam_page_restarted', at: '2026-03-02T09:05:00.000Z', reason: 'memory', restarts: 3 },
      { type: 'exam_page_restarted', at: '2026-03-02T09:01:00.000Z', reason: 'unresponsive', restarts: 1 },
    ]);
    const list = (await call(t.url, 'GET', '/proctor/api/sessions', { token: proctor })).json;
    expect(list.sessions.find((x: any) => x.session.id === s.sessionId).examPage).toEqual(report(1, '2026-03-02T09:20:00.000Z'));
  });
});

describe('a data file of an older service', () => {
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'lumedrix-data-'));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  // The file as an older service left it: the same tables without the columns (or the table) it did not have.
  it.each([
    ['from before the monitors and the session events', ['DROP TABLE session_events', 'ALTER TABLE sessions DROP COLUMN monitor_states', 'ALTER TABLE sessions DROP COLUMN exam_page']],
    [
      'from before the exam page',
      ['ALTER TABLE sessions DROP COLUMN exam_page', 'ALTER TABLE session_events DROP COLUMN reason', 'ALTER TABLE session_events DROP COLUMN restarts'],
    ],
  ])('%s opens with its data, and takes the exam page from then on', async (name, downgrade) => {
    const file = join(dir, `${name.replaceAll(' ', '-')}.db`);
    let t = await startTestService({ database: file });
    const s = await studentWithApprovedSession(t, 'old@school.test');
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    const proctor = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
    await call(t.url, 'POST', `/sessions/${s.sessionId}/activate`, { token: s.token });
    await call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, { token: s.token, json: { lockdownState: { monitorCount: 2 } } });
    await t.close();
    const old = new Database(file);
    for (const statement of downgrade) old.exec(statement);
    old.close();

    const detail = async () => (await call(t.url, 'GET', `/proctor/api/sessions/${s.sessionId}`, { token: proctor })).json;
    t = await startTestService({ database: file });
    try {
      const before = await detail();
      expect(before).toMatchObject({ session: { status: 'active' }, monitorCount: 2, events: [] });
      expect(before.examPage).toBeUndefined();
      const examPage = { restarts: 1, lastRestart: { at: '2026-03-02T09:01:00.000Z', reason: 'memory' } };
      const beat = await call(t.url, 'POST', `/sessions/${s.sessionId}/heartbeat`, {
        token: s.token,
        json: { lockdownState: { monitorCount: 2 }, monitors: { camera: { state: 'running' } }, examPage },
      });
      expect(beat.status, beat.text).toBe(200);
      // Opened once more: the columns are there now, and what went into them stays.
      await t.close();
      t = await startTestService({ database: file });
      expect(await detail()).toMatchObject({
        monitors: { camera: { state: 'running' } },
        examPage,
        events: [{ type: 'exam_page_restarted', at: examPage.lastRestart.at, reason: 'memory', restarts: 1 }],
      });
    } finally {
      await t.close();
    }
  });
});
