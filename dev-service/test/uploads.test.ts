import { request } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { JPEG, WEBM, call, startTestService, studentWithApprovedSession, type TestService } from './helpers.ts';

const CAP = 4096;

/** Sends a body in chunks without Content-Length, as a streaming client would. */
function putChunked(url: string, headers: Record<string, string>, chunks: Buffer[]): Promise<{ status: number; json: any }> {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: 'PUT', headers: { ...headers, 'Transfer-Encoding': 'chunked' } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode!, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    for (const chunk of chunks) req.write(chunk);
    req.end();
  });
}

describe('uploads', () => {
  let t: TestService;
  let s: Awaited<ReturnType<typeof studentWithApprovedSession>>;

  beforeAll(async () => {
    t = await startTestService({ limits: { imageBytes: CAP, clipBytes: CAP, audioBytes: CAP, headshotBytes: CAP, jsonBytes: CAP } });
    s = await studentWithApprovedSession(t, 'u@school.test');
  });
  afterAll(() => t.close());

  const over = (magic: Buffer) => Buffer.concat([magic, Buffer.alloc(CAP)]);
  const counts = (): { media: number; headshot: boolean } => ({
    media: (t.store.db.prepare('SELECT COUNT(*) AS n FROM media').get() as { n: number }).n,
    headshot: t.store.headshot(s.user.id) !== undefined,
  });

  it.each([
    ['camera thumbnail', (): string => `/thumbnails/${s.sessionId}`, 'image/jpeg', JPEG],
    ['screen image', (): string => `/thumbnails/${s.sessionId}-screen-0`, 'image/jpeg', JPEG],
    ['audio segment', (): string => `/audio/${s.sessionId}/chunk`, 'audio/webm', WEBM],
    ['headshot', (): string => '/auth/headshot', 'image/jpeg', JPEG],
  ] as const)('a %s over the cap gives 413 and stores nothing', async (_name, path, type, magic) => {
    const before = counts();
    const declared = await call(t.url, 'PUT', path(), { token: s.token, body: over(magic), headers: { 'Content-Type': type } });
    expect(declared.status).toBe(413);
    expect(declared.json).toEqual({ error: 'Upload too large' });
    expect(counts()).toEqual(before);

    const headers = { 'Content-Type': type, Authorization: `Bearer ${s.token}` };
    const streamed = await putChunked(`${t.url}${path()}`, headers, [magic, Buffer.alloc(CAP / 2), Buffer.alloc(CAP / 2)]);
    expect(streamed.status).toBe(413);
    expect(counts()).toEqual(before);
  });

  it('accepts exactly the cap', async () => {
    const body = Buffer.concat([JPEG.subarray(0, 4), Buffer.alloc(CAP - 4)]);
    const answer = await call(t.url, 'PUT', `/thumbnails/${s.sessionId}`, { body, headers: { 'Content-Type': 'image/jpeg' } });
    expect(answer.status).toBe(200);
    expect(answer.json.bytes).toBe(CAP);
  });

  it('a JSON body over the cap gives 413', async () => {
    const answer = await call(t.url, 'POST', '/identity', {
      token: s.token,
      json: { sessionId: s.sessionId, aiScore: 0.1, webcamSnapshot: Buffer.concat([JPEG, Buffer.alloc(CAP)]).toString('base64') },
    });
    expect(answer.status).toBe(413);
    expect(t.store.verificationRows({ sessionId: s.sessionId })).toHaveLength(1);
  });

  it("a clip's upload URL works once, and a failed try does not use it up", async () => {
    const flag = await call(t.url, 'POST', '/flags', { token: s.token, json: { sessionId: s.sessionId, type: 'no_face', confidence: 1 } });
    const uploadUrl: string = flag.json.uploadUrl;
    expect(uploadUrl.startsWith(`${t.url}/clips/`)).toBe(true);
    const put = (body: Buffer, type = 'video/webm') => call(uploadUrl, 'PUT', '', { body, headers: { 'Content-Type': type } });

    expect((await put(over(WEBM))).status).toBe(413);
    expect((await put(WEBM, 'video/mp4')).status).toBe(415);
    expect((await put(JPEG)).status).toBe(415);
    expect(t.store.flagRow(flag.json.flag.id)!.clipUploadedAt).toBeUndefined();

    const first = await put(WEBM);
    expect(first.status).toBe(200);
    const second = await put(WEBM);
    expect(second.status).toBe(409);
    expect(second.json).toEqual({ error: 'Upload URL already used' });
    expect(t.store.clip(flag.json.flag.id)!.data).toEqual(WEBM);

    expect((await call(t.url, 'PUT', '/clips/made-up', { body: WEBM, headers: { 'Content-Type': 'video/webm' } })).status).toBe(404);
  });

  it('hands out clip addresses under --clip-url when one is given', async () => {
    const other = await startTestService({ clipUrl: 'https://storage.example.test/bucket' });
    try {
      const student = await studentWithApprovedSession(other, 'c@school.test');
      const flag = await call(other.url, 'POST', '/flags', { token: student.token, json: { sessionId: student.sessionId, type: 'no_face', confidence: 1 } });
      expect(flag.json.uploadUrl).toMatch(/^https:\/\/storage\.example\.test\/bucket\/clips\/[^/]+$/);
    } finally {
      await other.close();
    }
  });

  it('two racing clip uploads store exactly one', async () => {
    const flag = await call(t.url, 'POST', '/flags', { token: s.token, json: { sessionId: s.sessionId, type: 'phone_detected', confidence: 0.9 } });
    const a = Buffer.concat([WEBM, Buffer.from('first')]);
    const b = Buffer.concat([WEBM, Buffer.from('second')]);
    const results = await Promise.all([a, b].map((body) => call(flag.json.uploadUrl, 'PUT', '', { body, headers: { 'Content-Type': 'video/webm' } })));
    expect(results.map((r) => r.status).sort()).toEqual([200, 409]);
    const stored = t.store.clip(flag.json.flag.id)!.data;
    expect(results[0]!.status === 200 ? a : b).toEqual(stored);
  });

  it('keeps images with time stamps and only a recent window of them', async () => {
    for (let i = 0; i < 35; i++) {
      t.clock.now += 2000;
      await call(t.url, 'PUT', `/thumbnails/${s.sessionId}-screen-2`, { body: JPEG, headers: { 'Content-Type': 'image/jpeg' } });
    }
    const rows = t.store.mediaRows(s.sessionId, 'screen').filter((r) => r.index === 2);
    expect(rows).toHaveLength(30);
    expect(rows[0]!.receivedAt).toBe(t.clock.now);
    expect(rows[0]!.receivedAt - rows[29]!.receivedAt).toBe(29 * 2000);
  });

  it('refuses a screen index beyond any real desk', async () => {
    const answer = await call(t.url, 'PUT', `/thumbnails/${s.sessionId}-screen-99`, { body: JPEG, headers: { 'Content-Type': 'image/jpeg' } });
    expect(answer.status).toBe(400);
  });
});
