// Pins what crosses the wire to the client: paths, statuses, the field names it reads and the
// exact error texts. The rows run in order against one world, like one student's day.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { JPEG, WEBM, addSession, addUser, call, startTestService, type TestService } from './helpers.ts';

interface World {
  t: TestService;
  token: string;
  userId: string;
  sessionId: string;
  launchToken: string;
  verificationId?: string;
}

interface Row {
  name: string;
  method: string;
  path: (w: World) => string;
  auth?: boolean;
  json?: (w: World) => unknown;
  body?: Buffer | string;
  contentType?: string;
  status: number;
  /** Dotted paths that must be present in the JSON answer. */
  fields?: string[];
  /** Dotted paths with the exact values expected. */
  values?: Record<string, unknown>;
  absent?: string[];
  error?: string;
  after?: (w: World, json: any) => void;
}

function pick(value: any, dotted: string): unknown {
  return dotted.split('.').reduce((v, key) => (v === undefined || v === null ? undefined : v[key]), value);
}

const rows: Row[] = [
  // 1. sign-in
  { name: 'login succeeds', method: 'POST', path: () => '/auth/login', json: () => ({ email: 'ada@school.test', password: 'right-pass' }), status: 200, fields: ['token', 'user.id', 'user.email'], values: { 'user.role': 'student' }, absent: ['user.passwordHash'] },
  { name: 'login e-mail is case-insensitive', method: 'POST', path: () => '/auth/login', json: () => ({ email: ' ADA@School.test ', password: 'right-pass' }), status: 200, fields: ['token'] },
  { name: 'login with a wrong password', method: 'POST', path: () => '/auth/login', json: () => ({ email: 'ada@school.test', password: 'wrong' }), status: 401, error: 'Invalid email or password' },
  { name: 'login with an unknown e-mail', method: 'POST', path: () => '/auth/login', json: () => ({ email: 'nobody@school.test', password: 'right-pass' }), status: 401, error: 'Invalid email or password' },
  { name: 'login body that is not JSON', method: 'POST', path: () => '/auth/login', body: 'email=ada', contentType: 'application/json', status: 400, error: 'Request body must be valid JSON' },
  { name: 'login body that is a JSON array', method: 'POST', path: () => '/auth/login', json: () => ['ada'], status: 400, error: 'Request body must be a JSON object' },
  { name: 'login without password', method: 'POST', path: () => '/auth/login', json: () => ({ email: 'ada@school.test' }), status: 400, error: 'Missing or invalid field: password' },
  // 2. me
  { name: 'me', method: 'GET', path: () => '/auth/me', auth: true, status: 200, fields: ['user.id', 'user.email', 'user.role'] },
  { name: 'me without a token', method: 'GET', path: () => '/auth/me', status: 401, error: 'Unauthorized' },
  // 3. profile
  { name: 'profile patch', method: 'PATCH', path: () => '/auth/profile', auth: true, json: () => ({ firstName: 'Ada', lastName: 'Lovelace', phone: '', dateOfBirth: '1815-12-10', streetAddress: '', city: 'London', stateProvince: '', postalCode: '', country: 'UK', timezone: 'Europe/London' }), status: 200, values: { 'user.firstName': 'Ada', 'user.dateOfBirth': '1815-12-10' }, absent: ['user.phone'] },
  { name: 'profile patch with a malformed date', method: 'PATCH', path: () => '/auth/profile', auth: true, json: () => ({ dateOfBirth: '10/12/1815' }), status: 400, error: 'Missing or invalid field: dateOfBirth' },
  { name: 'profile patch with a non-text field', method: 'PATCH', path: () => '/auth/profile', auth: true, json: () => ({ city: 42 }), status: 400, error: 'Missing or invalid field: city' },
  // 4, 5. headshot
  { name: 'headshot download before any upload', method: 'GET', path: (w) => `/auth/headshot/${w.userId}`, status: 404, error: 'No registered photo' },
  { name: 'headshot upload without a token', method: 'PUT', path: () => '/auth/headshot', body: JPEG, contentType: 'image/jpeg', status: 401, error: 'Unauthorized' },
  { name: 'headshot upload of text', method: 'PUT', path: () => '/auth/headshot', auth: true, body: 'hello', contentType: 'text/plain', status: 415, error: 'Unsupported content type; expected image/jpeg or image/png' },
  { name: 'headshot upload labelled JPEG that is not an image', method: 'PUT', path: () => '/auth/headshot', auth: true, body: 'not a photo', contentType: 'image/jpeg', status: 415, error: 'Unsupported content type; expected a JPEG or PNG image' },
  { name: 'headshot upload', method: 'PUT', path: () => '/auth/headshot', auth: true, body: JPEG, contentType: 'image/jpeg', status: 200, fields: ['user.headshotKey'] },
  { name: 'me shows the headshot key', method: 'GET', path: () => '/auth/me', auth: true, status: 200, fields: ['user.headshotKey'] },
  // 6. exam list
  { name: 'exam list', method: 'GET', path: (w) => `/sessions/student/${w.userId}/exams`, auth: true, status: 200, fields: ['sessions.0.id', 'sessions.0.exam.title', 'sessions.0.exam.scheduledStart', 'sessions.0.exam.scheduledEnd', 'sessions.0.exam.blockedApps'], values: { 'sessions.0.status': 'assigned', 'sessions.0.flagCount': 0, 'sessions.0.exam.durationMinutes': 30, 'sessions.0.exam.timeLimitBehavior': 'hard_stop', 'sessions.0.exam.examUrl': 'http://127.0.0.1/exam' }, absent: ['sessions.0.startedAt', 'sessions.0.exam.enabledFlags'] },
  { name: 'exam list without a token', method: 'GET', path: (w) => `/sessions/student/${w.userId}/exams`, status: 401, error: 'Unauthorized' },
  // 7. eligibility
  { name: 'eligibility', method: 'GET', path: (w) => `/sessions/${w.sessionId}/eligibility`, auth: true, status: 200, values: { status: 'open', canLaunch: true, attemptsRemaining: 2, maxAttempts: 2 } },
  { name: 'eligibility of an unknown session', method: 'GET', path: () => '/sessions/00000000-0000-4000-8000-000000000000/eligibility', auth: true, status: 404, error: 'Session not found' },
  // 8. launch token
  { name: 'launch-token authentication', method: 'POST', path: () => '/sessions/authenticate', json: (w) => ({ token: w.launchToken }), status: 200, fields: ['session.exam.title'], values: { 'session.id': '$sessionId' } },
  { name: 'launch-token authentication with a bad token', method: 'POST', path: () => '/sessions/authenticate', json: () => ({ token: 'guess' }), status: 401, error: 'Invalid launch token' },
  { name: 'launch-token authentication without a token', method: 'POST', path: () => '/sessions/authenticate', json: () => ({}), status: 400, error: 'Missing or invalid field: token' },
  // 9. activation needs an approved identity check first
  { name: 'activation before identity', method: 'POST', path: (w) => `/sessions/${w.sessionId}/activate`, auth: true, contentType: 'application/json', status: 403, error: 'Identity verification is required before starting this exam' },
  // 12, 13. identity
  { name: 'identity with a bad score', method: 'POST', path: () => '/identity', auth: true, json: (w) => ({ sessionId: w.sessionId, aiScore: 'close', webcamSnapshot: null }), status: 400, error: 'Missing or invalid field: aiScore' },
  { name: 'identity with a snapshot that is not a JPEG', method: 'POST', path: () => '/identity', auth: true, json: (w) => ({ sessionId: w.sessionId, aiScore: 0.3, webcamSnapshot: Buffer.from('GIF89a').toString('base64') }), status: 400, error: 'Missing or invalid field: webcamSnapshot' },
  { name: 'identity without sessionId', method: 'POST', path: () => '/identity', auth: true, json: () => ({ aiScore: 0.3, webcamSnapshot: null }), status: 400, error: 'Missing or invalid field: sessionId' },
  { name: 'identity', method: 'POST', path: () => '/identity', auth: true, json: (w) => ({ sessionId: w.sessionId, aiScore: 0.3, webcamSnapshot: JPEG.toString('base64') }), status: 201, fields: ['verification.id'], values: { 'verification.status': 'auto_approved' }, after: (w, json) => { w.verificationId = json.verification.id; } },
  { name: 'identity poll', method: 'GET', path: (w) => `/identity/${w.verificationId}`, auth: true, status: 200, values: { 'verification.status': 'auto_approved', 'verification.id': '$verificationId' } },
  { name: 'identity poll of an unknown id', method: 'GET', path: () => '/identity/nope', auth: true, status: 404, error: 'Verification not found' },
  // 9. activation
  { name: 'activation', method: 'POST', path: (w) => `/sessions/${w.sessionId}/activate`, auth: true, contentType: 'application/json', status: 200, fields: ['session.startedAt', 'exam.title'], values: { 'session.status': 'active', 'session.id': '$sessionId', 'session.attemptsUsed': 1 } },
  { name: 'activation again with the same approval', method: 'POST', path: (w) => `/sessions/${w.sessionId}/activate`, auth: true, status: 403, error: 'Identity verification is required before starting this exam' },
  // 10. heartbeat
  { name: 'heartbeat, periodic form', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true } }), status: 200 },
  { name: 'heartbeat, monitor-count form', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { monitorCount: 2 } }), status: 200 },
  { name: 'heartbeat with monitors', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true }, monitors: { phoneDetection: { state: 'unavailable', reason: 'model missing' } } }), status: 200 },
  { name: 'heartbeat with monitors of no known shape', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { monitorCount: 1 }, monitors: { camera: { state: 'broken' } } }), status: 400, error: 'Missing or invalid field: monitors' },
  { name: 'heartbeat with monitors that are not an object', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { monitorCount: 1 }, monitors: ['camera'] }), status: 400, error: 'Missing or invalid field: monitors' },
  { name: 'heartbeat with the exam page restarted', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true }, examPage: { restarts: 1, lastRestart: { at: '2026-03-02T09:01:00.000Z', reason: 'unresponsive' } } }), status: 200 },
  { name: 'heartbeat with an exam page reason of no known kind', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { monitorCount: 1 }, examPage: { restarts: 2, lastRestart: { at: '2026-03-02T09:02:00.000Z', reason: 'crashed' } } }), status: 400, error: 'Missing or invalid field: examPage' },
  { name: 'heartbeat without lockdownState', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({}), status: 400, error: 'Missing or invalid field: lockdownState' },
  { name: 'heartbeat with a half periodic form', method: 'POST', path: (w) => `/sessions/${w.sessionId}/heartbeat`, auth: true, json: () => ({ lockdownState: { processMonitorActive: true } }), status: 400, error: 'Missing or invalid field: lockdownState' },
  // 14. flags
  { name: 'camera flag gets an upload URL', method: 'POST', path: () => '/flags', auth: true, json: (w) => ({ sessionId: w.sessionId, type: 'gaze_away', confidence: 0.8 }), status: 201, fields: ['uploadUrl', 'flag.id'], values: { 'flag.type': 'gaze_away', 'flag.confidence': 0.8 } },
  ...(['audio_suspicious', 'tab_switch', 'multiple_monitors', 'unauthorized_app', 'identity_mismatch'] as const).map(
    (type): Row => ({ name: `${type} flag gets no upload URL`, method: 'POST', path: () => '/flags', auth: true, json: (w) => ({ sessionId: w.sessionId, type, confidence: 1 }), status: 201, absent: ['uploadUrl'], values: { 'flag.type': type } }),
  ),
  { name: 'flag of an unknown type', method: 'POST', path: () => '/flags', auth: true, json: (w) => ({ sessionId: w.sessionId, type: 'sneezing', confidence: 1 }), status: 400, error: 'Unknown flag type' },
  { name: 'flag confidence above 1', method: 'POST', path: () => '/flags', auth: true, json: (w) => ({ sessionId: w.sessionId, type: 'no_face', confidence: 1.5 }), status: 400, error: 'Missing or invalid field: confidence' },
  { name: 'exam list counts flags', method: 'GET', path: (w) => `/sessions/student/${w.userId}/exams`, auth: true, status: 200, values: { 'sessions.0.flagCount': 6 } },
  // 16-18. media
  { name: 'camera thumbnail', method: 'PUT', path: (w) => `/thumbnails/${w.sessionId}`, body: JPEG, contentType: 'image/jpeg', status: 200, values: { ok: true, bytes: JPEG.length } },
  { name: 'screen image', method: 'PUT', path: (w) => `/thumbnails/${w.sessionId}-screen-1`, body: JPEG, contentType: 'image/jpeg', status: 200, values: { ok: true } },
  { name: 'thumbnail that is not a JPEG', method: 'PUT', path: (w) => `/thumbnails/${w.sessionId}`, body: WEBM, contentType: 'image/jpeg', status: 415, error: 'Unsupported content type; expected a JPEG image' },
  { name: 'thumbnail of an unknown session', method: 'PUT', path: () => '/thumbnails/nope-screen-0', body: JPEG, contentType: 'image/jpeg', status: 404, error: 'Session not found' },
  { name: 'audio segment', method: 'PUT', path: (w) => `/audio/${w.sessionId}/chunk`, body: WEBM, contentType: 'audio/webm;codecs=opus', status: 200, values: { ok: true, bytes: WEBM.length } },
  { name: 'audio segment with a wrong type', method: 'PUT', path: (w) => `/audio/${w.sessionId}/chunk`, body: WEBM, contentType: 'video/webm', status: 415, error: 'Unsupported content type; expected audio/webm' },
  { name: 'empty audio segment', method: 'PUT', path: (w) => `/audio/${w.sessionId}/chunk`, body: Buffer.alloc(0), contentType: 'audio/webm', status: 400, error: 'Empty upload' },
  // 11. status
  { name: 'status with an unknown value', method: 'POST', path: (w) => `/sessions/${w.sessionId}/status`, auth: true, json: () => ({ status: 'paused' }), status: 400, error: 'Missing or invalid field: status' },
  { name: 'status completed', method: 'POST', path: (w) => `/sessions/${w.sessionId}/status`, auth: true, json: () => ({ status: 'completed' }), status: 200, fields: ['session.completedAt'], values: { 'session.status': 'completed' } },
  { name: 'status completed again is harmless', method: 'POST', path: (w) => `/sessions/${w.sessionId}/status`, auth: true, json: () => ({ status: 'completed' }), status: 200 },
  { name: 'status rewritten after the end', method: 'POST', path: (w) => `/sessions/${w.sessionId}/status`, auth: true, json: () => ({ status: 'terminated' }), status: 409, error: 'Session is not active' },
  { name: 'activation of a finished session', method: 'POST', path: (w) => `/sessions/${w.sessionId}/activate`, auth: true, status: 409, error: 'This exam session has already finished' },
  // routing
  { name: 'unknown route', method: 'GET', path: () => '/nowhere', status: 404, error: 'Not found' },
  { name: 'known path, wrong method', method: 'DELETE', path: () => '/auth/me', status: 405, error: 'Method not allowed' },
  { name: 'health', method: 'GET', path: () => '/health', status: 200, values: { ok: true } },
];

describe('service contract', () => {
  const w = {} as World;

  beforeAll(async () => {
    w.t = await startTestService();
    const user = await addUser(w.t.store, 'ada@school.test', 'right-pass');
    w.userId = user.id;
    w.sessionId = addSession(w.t.store, user.id, {
      title: 'Analytical Engines',
      durationMinutes: 30,
      scheduledStart: w.t.clock.now - 60_000,
      scheduledEnd: w.t.clock.now + 3_600_000,
      maxAttempts: 2,
      examUrl: 'http://127.0.0.1/exam',
      timeLimitBehavior: 'hard_stop',
    });
    w.launchToken = w.t.store.issueLaunchToken(w.sessionId);
    const login = await call(w.t.url, 'POST', '/auth/login', { json: { email: 'ada@school.test', password: 'right-pass' } });
    w.token = login.json.token;
  });
  afterAll(() => w.t.close());

  it.each(rows.map((row) => [row.name, row] as const))('%s', async (_name, row) => {
    const headers: Record<string, string> = {};
    if (row.contentType) headers['Content-Type'] = row.contentType;
    const answer = await call(w.t.url, row.method, row.path(w), {
      token: row.auth ? w.token : undefined,
      json: row.json?.(w),
      body: row.body,
      headers,
    });
    expect(answer.status, answer.text).toBe(row.status);
    expect(answer.headers.get('content-type') ?? '').toMatch(/^application\/json/);
    if (row.error !== undefined) expect(answer.json).toEqual({ error: row.error });
    else expect(answer.json?.error).toBeUndefined();
    for (const field of row.fields ?? []) expect(pick(answer.json, field), field).toBeDefined();
    for (const field of row.absent ?? []) expect(pick(answer.json, field), field).toBeUndefined();
    for (const [field, value] of Object.entries(row.values ?? {})) {
      const expected = typeof value === 'string' && value.startsWith('$') ? w[value.slice(1) as keyof World] : value;
      expect(pick(answer.json, field), field).toEqual(expected);
    }
    row.after?.(w, answer.json);
  });

  it('serves the registered photo with its sniffed type, and a PNG labelled JPEG as PNG', async () => {
    const got = await fetch(`${w.t.url}/auth/headshot/${w.userId}?v=1`);
    expect(got.status).toBe(200);
    expect(got.headers.get('content-type')).toBe('image/jpeg');
    expect(Buffer.from(await got.arrayBuffer())).toEqual(JPEG);

    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(20)]);
    const put = await call(w.t.url, 'PUT', '/auth/headshot', { token: w.token, body: png, headers: { 'Content-Type': 'image/jpeg' } });
    expect(put.status).toBe(200);
    const again = await fetch(`${w.t.url}/auth/headshot/${w.userId}?v=2`);
    expect(again.headers.get('content-type')).toBe('image/png');
  });

  it('expires tokens', async () => {
    w.t.clock.now += 13 * 60 * 60 * 1000;
    const answer = await call(w.t.url, 'GET', '/auth/me', { token: w.token });
    expect(answer.status).toBe(401);
  });
});

describe('CORS', () => {
  let t: TestService;
  beforeAll(async () => {
    t = await startTestService();
  });
  afterAll(() => t.close());

  it.each([
    ['app://lumedrix', true],
    ['http://127.0.0.1:5173', true],
    ['http://localhost:8080', true],
    ['http://localhost', true],
    ['https://evil.example', false],
    ['http://127.0.0.1.evil.example', false],
    ['null', false],
    ['app://other', false],
  ])('preflight from %s allowed=%s', async (origin, allowed) => {
    const res = await fetch(`${t.url}/sessions/x/heartbeat`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'authorization,content-type',
        'Access-Control-Request-Private-Network': 'true',
      },
    });
    if (allowed) {
      expect(res.status).toBe(204);
      expect(res.headers.get('access-control-allow-origin')).toBe(origin);
      expect(res.headers.get('access-control-allow-headers')).toMatch(/Authorization/);
      expect(res.headers.get('access-control-allow-headers')).toMatch(/Content-Type/);
      expect(res.headers.get('access-control-allow-methods')).toMatch(/PATCH/);
      expect(res.headers.get('access-control-allow-private-network')).toBe('true');
    } else {
      expect(res.status).toBe(403);
      expect(res.headers.get('access-control-allow-origin')).toBeNull();
      expect(res.headers.get('access-control-allow-private-network')).toBeNull();
    }
  });

  it('marks plain answers for the allowed origin only', async () => {
    const ok = await fetch(`${t.url}/health`, { headers: { Origin: 'app://lumedrix' } });
    expect(ok.headers.get('access-control-allow-origin')).toBe('app://lumedrix');
    const other = await fetch(`${t.url}/health`, { headers: { Origin: 'https://evil.example' } });
    expect(other.headers.get('access-control-allow-origin')).toBeNull();
  });
});
