// What the console reads: each session's heartbeat, media with time stamps, flags with clips.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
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
