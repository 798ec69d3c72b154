// The exam-service client: one function per request of the service protocol. No retries, no cookies; every
// request has a time-out (./timeouts), which covers reading the answer too. Requests whose failures reach the
// student return Result<T> with the text to show; background requests (heartbeat, status, flags, uploads)
// never reject and swallow their failures.
//   login, getMe, updateProfile, uploadHeadshot, headshotUrl, fetchHeadshot, probeHeadshot, listStudentSessions,
//   getEligibility, authenticateLaunchToken, activateSession, resumeSession, sendHeartbeat, reportStatus,
//   submitVerification, getVerification, reportFlag, uploadFlagClip, uploadThumbnail,
//   uploadScreenThumbnail, uploadAudioChunk; errorTextFrom(response, fallback).
// Background senders take BackgroundOptions: their own time-out (a periodic sender passes a few of its
// periods) and the signal of their owner's stop, after which nothing more is sent.
// The bearer token is read from storage at the moment of each request.
import { serviceBaseUrl } from './config';
import type {
  Eligibility,
  Exam,
  FinalSessionStatus,
  FlagRequest,
  IdentityRequest,
  Id,
  HeartbeatRequest,
  LoginResponse,
  ProfilePatchRequest,
  ResumeRequest,
  Session,
  User,
  Verification,
} from './records';
import { fail, messageOf, ok, type Result } from './result';
import { readToken } from './storage';
import { REQUEST_TIMEOUT_MS, RequestTimeoutError, withTimeout } from './timeouts';

type Auth = 'none' | 'bearer';

export interface BackgroundOptions {
  timeoutMs?: number;
  // Aborted when the sender's owner stops: a request that has not gone out by then is not sent.
  stopped?: AbortSignal;
}

interface RequestSpec {
  method: 'GET' | 'POST' | 'PATCH' | 'PUT';
  path: string;
  auth: Auth;
  json?: unknown;
  // Set for the JSON requests that carry no body but still announce JSON (activation).
  emptyJson?: boolean;
  media?: { body: Blob | Uint8Array<ArrayBuffer>; type: string };
  // An absolute address handed out by the service (clip uploads), used as it is.
  absolute?: boolean;
  timeoutMs: number;
  stopped?: AbortSignal;
}

class ConfigError extends Error {}
class StoppedError extends Error {}

// Ids are opaque; encoding keeps one that holds "/" or "?" inside its own path segment.
function segment(id: Id): string {
  return encodeURIComponent(String(id));
}

// Sends one request and reads its answer with `read`, both inside the request's time-out.
async function send<T>(spec: RequestSpec, read: (response: Response) => Promise<T>): Promise<T> {
  let url = spec.path;
  if (!spec.absolute) {
    const base = serviceBaseUrl();
    if (!base.ok) throw new ConfigError(base.error);
    url = base.value + spec.path;
  }
  return withTimeout(spec.timeoutMs, async (signal) => {
    const headers: Record<string, string> = {};
    let body: BodyInit | undefined;
    if (spec.json !== undefined || spec.emptyJson) {
      headers['Content-Type'] = 'application/json';
      if (spec.json !== undefined) body = JSON.stringify(spec.json);
    } else if (spec.media) {
      headers['Content-Type'] = spec.media.type;
      body = spec.media.body;
    }
    if (spec.auth === 'bearer') {
      const token = await readToken();
      if (token !== null) headers.Authorization = `Bearer ${token}`;
    }
    if (spec.stopped?.aborted) throw new StoppedError('stopped before the request was sent');
    const response = await fetch(url, { method: spec.method, headers, body, credentials: 'omit', signal });
    try {
      return await read(response);
    } finally {
      // The engine keeps an answer whose body nobody reads (its loader, its buffers, the caller's stack) for
      // as long as the page lives; in a long exam that was most of the memory growth. Cancelling the body is
      // not enough for an answer that has already arrived whole, so read it to its end (answers are small,
      // and the time-out bounds the read).
      if (!response.bodyUsed) await response.arrayBuffer().catch(() => undefined);
    }
  });
}

// What the student reads when a request got no answer. The engine's text ("Failed to fetch", a network error
// code) says nothing they can act on, so it goes to the console; a time-out's own text already says what to do.
export const UNREACHABLE_TEXT = 'Could not reach the exam service. Check your connection and try again.';
export const UNREADABLE_TEXT = 'The exam service sent an answer that could not be read. Try again.';

function unreachableText(error: unknown): string {
  if (error instanceof RequestTimeoutError || error instanceof ConfigError) return messageOf(error);
  console.warn('[Service] Request failed:', messageOf(error));
  // A body that is not JSON: the service answered, but nothing in it can be used.
  return error instanceof SyntaxError ? UNREADABLE_TEXT : UNREACHABLE_TEXT;
}

function transportFailure<T>(error: unknown): Result<T> {
  return fail(unreachableText(error), error instanceof ConfigError ? 'config' : 'transport');
}

async function readJson(response: Response): Promise<unknown> {
  return (await response.json()) as unknown;
}

// For the requests whose answer counts only by its status; send() releases the unread body.
async function statusOnly(response: Response): Promise<Response> {
  return response;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A failed answer's text: its JSON `error` when truthy, else the fallback. A body that is not JSON counts as {}.
export async function errorTextFrom(response: Response, fallback: string): Promise<string> {
  let body: unknown;
  try {
    body = await readJson(response);
  } catch {
    body = {};
  }
  if (isObject(body) && body.error) return String(body.error);
  return fallback;
}

// Background requests: sent once, failures swallowed.
async function sendQuietly<T>(spec: RequestSpec, read: (response: Response) => Promise<T>): Promise<T | null> {
  try {
    return await send(spec, read);
  } catch {
    return null;
  }
}

const WAITED = REQUEST_TIMEOUT_MS.waited;
const BACKGROUND = REQUEST_TIMEOUT_MS.background;

function background(options: BackgroundOptions | undefined, fallbackMs: number = BACKGROUND) {
  return { timeoutMs: options?.timeoutMs ?? fallbackMs, stopped: options?.stopped };
}

// 1. POST /auth/login
export async function login(email: string, password: string): Promise<Result<LoginResponse>> {
  try {
    return await send({ method: 'POST', path: '/auth/login', auth: 'none', json: { email, password }, timeoutMs: WAITED }, async (response) => {
      if (!response.ok) return fail(await errorTextFrom(response, 'Invalid email or password'), 'status');
      const body = await readJson(response);
      if (!isObject(body) || !isObject(body.user)) return fail('The exam service sent no user record.', 'body');
      if (typeof body.token !== 'string' || body.token === '') {
        return fail('The exam service sent no sign-in token.', 'body');
      }
      return ok({ token: body.token, user: body.user as unknown as User });
    });
  } catch (error) {
    return transportFailure(error);
  }
}

// 2. GET /auth/me — 401 is an expired sign-in; otherwise the status is not examined and the body decides.
export async function getMe(): Promise<Result<User>> {
  try {
    return await send({ method: 'GET', path: '/auth/me', auth: 'bearer', timeoutMs: BACKGROUND }, async (response) => {
      if (response.status === 401) return fail<User>('The sign-in has expired.', 'unauthorized');
      const body = await readJson(response);
      if (!isObject(body) || !isObject(body.user)) return fail('The exam service sent no user record.', 'body');
      return ok(body.user as unknown as User);
    });
  } catch (error) {
    return transportFailure(error);
  }
}

// 3. PATCH /auth/profile — ok exactly when the answer is 2xx.
export async function updateProfile(fields: ProfilePatchRequest): Promise<Result<void>> {
  try {
    const response = await send({ method: 'PATCH', path: '/auth/profile', auth: 'bearer', json: fields, timeoutMs: WAITED }, statusOnly);
    return response.ok ? ok(undefined) : fail(`The profile was not saved (${response.status}).`, 'status');
  } catch (error) {
    return transportFailure(error);
  }
}

// 4. PUT /auth/headshot — any answer counts as done (value: whether it was 2xx, so the screen can say what
// became of the photo); only a missing answer fails.
export async function uploadHeadshot(file: Blob): Promise<Result<boolean>> {
  try {
    const response = await send(
      { method: 'PUT', path: '/auth/headshot', auth: 'bearer', media: { body: file, type: 'image/jpeg' }, timeoutMs: REQUEST_TIMEOUT_MS.upload },
      statusOnly,
    );
    return ok(response.ok);
  } catch (error) {
    return transportFailure(error);
  }
}

// 5. GET /auth/headshot/{userId} — the address for an <img>, with the photo version `v` when given.
export function headshotUrl(userId: Id, version?: number): string | null {
  const base = serviceBaseUrl();
  if (!base.ok) return null;
  const url = `${base.value}/auth/headshot/${segment(userId)}`;
  return version === undefined ? url : `${url}?v=${version}`;
}

// 5. GET /auth/headshot/{userId} as bytes; the answer must be 2xx and an image.
export async function fetchHeadshot(userId: Id): Promise<Result<Blob>> {
  try {
    return await send({ method: 'GET', path: `/auth/headshot/${segment(userId)}`, auth: 'none', timeoutMs: BACKGROUND }, async (response) => {
      if (!response.ok) return fail(`No registered photo (${response.status}).`, 'status');
      const type = response.headers.get('Content-Type') ?? '';
      if (!type.startsWith('image/')) return fail('The registered photo is not an image.', 'body');
      return ok(await response.blob());
    });
  } catch (error) {
    return transportFailure(error);
  }
}

// 5. GET /auth/headshot/{userId} as a probe: true exactly when the answer is 2xx.
export async function probeHeadshot(userId: Id): Promise<boolean> {
  try {
    const response = await send({ method: 'GET', path: `/auth/headshot/${segment(userId)}`, auth: 'none', timeoutMs: WAITED }, statusOnly);
    return response.ok;
  } catch {
    return false;
  }
}

export type SessionListResult =
  | { ok: true; sessions: Session[] }
  | { ok: false; unauthorized: true }
  | { ok: false; unauthorized: false; error: string };

// 6. GET /sessions/student/{userId}/exams — 401 is reported apart; any other status reads the body, where a
// JSON body without `sessions` is an empty list.
export async function listStudentSessions(userId: Id): Promise<SessionListResult> {
  try {
    return await send(
      { method: 'GET', path: `/sessions/student/${segment(userId)}/exams`, auth: 'bearer', timeoutMs: BACKGROUND },
      async (response): Promise<SessionListResult> => {
        if (response.status === 401) return { ok: false, unauthorized: true };
        const body = await readJson(response);
        return { ok: true, sessions: isObject(body) ? validSessions(body.sessions) : [] };
      },
    );
  } catch (error) {
    return { ok: false, unauthorized: false, error: messageOf(error) };
  }
}

// The records a screen can draw: a session must be an object with an id and its exam. Anything else is
// skipped with a warning, so that one bad record cannot take the whole list down.
export function validSessions(value: unknown): Session[] {
  if (!Array.isArray(value)) return [];
  const sessions: Session[] = [];
  for (const record of value) {
    const problem = sessionProblem(record);
    if (problem) console.warn(`[Service] Skipped a session record: ${problem}`);
    else sessions.push(record as Session);
  }
  return sessions;
}

function sessionProblem(record: unknown): string | null {
  if (!isObject(record)) return 'not an object';
  if (typeof record.id !== 'string' && typeof record.id !== 'number') return 'no id';
  if (!isObject(record.exam)) return `session ${String(record.id)} has no exam`;
  if (typeof record.exam.title !== 'string') return `the exam of session ${String(record.id)} has no title`;
  return null;
}

// 7. GET /sessions/{sessionId}/eligibility — the record itself, or null on any failure.
export async function getEligibility(sessionId: Id): Promise<Eligibility | null> {
  try {
    return await send({ method: 'GET', path: `/sessions/${segment(sessionId)}/eligibility`, auth: 'bearer', timeoutMs: BACKGROUND }, async (response) => {
      if (!response.ok) return null;
      const body = await readJson(response);
      return isObject(body) ? (body as unknown as Eligibility) : null;
    });
  } catch {
    return null;
  }
}

// 8. POST /sessions/authenticate — the session of a launch token; value undefined when the answer has none.
export async function authenticateLaunchToken(token: string): Promise<Result<Session | undefined>> {
  try {
    return await send({ method: 'POST', path: '/sessions/authenticate', auth: 'none', json: { token }, timeoutMs: WAITED }, async (response) => {
      if (!response.ok) return fail<Session | undefined>('Authentication failed', 'status');
      const body = await readJson(response);
      return ok(isObject(body) && isObject(body.session) ? (body.session as unknown as Session) : undefined);
    });
  } catch (error) {
    return transportFailure(error);
  }
}

// 9. POST /sessions/{sessionId}/activate — each part is present only when the answer holds it.
export async function activateSession(
  sessionId: Id,
): Promise<Result<{ session?: Session; exam?: Exam }>> {
  type Answer = { response: Response; status: 'refused'; text: string } | { response: Response; status: 'ok'; body: unknown } | { status: 'unreadable'; error: unknown };
  let answer: Answer;
  try {
    answer = await send(
      { method: 'POST', path: `/sessions/${segment(sessionId)}/activate`, auth: 'bearer', emptyJson: true, timeoutMs: WAITED },
      async (response): Promise<Answer> => {
        if (!response.ok) return { response, status: 'refused', text: await errorTextFrom(response, 'Could not launch exam') };
        try {
          return { response, status: 'ok', body: await readJson(response) };
        } catch (error) {
          return { status: 'unreadable', error };
        }
      },
    );
  } catch (error) {
    return fail(`Could not launch exam: ${unreachableText(error)}`, 'transport');
  }
  if (answer.status === 'refused') return fail(answer.text, 'status');
  if (answer.status === 'unreadable') {
    console.warn('[Service] Unreadable activation answer:', messageOf(answer.error));
    return fail(`Could not launch exam: ${UNREADABLE_TEXT}`, 'body');
  }
  const { body } = answer;
  const result: { session?: Session; exam?: Exam } = {};
  if (isObject(body) && isObject(body.session)) result.session = body.session as unknown as Session;
  if (isObject(body) && isObject(body.exam)) result.exam = body.exam as unknown as Exam;
  return ok(result);
}

export const RESUME_UNSUPPORTED_TEXT = 'This exam service cannot resume an interrupted exam. Contact your proctor.';

// POST /sessions/{sessionId}/resume — the running attempt taken up again after the client died, with the
// "client_restarted" event and its gap. A service that does not know the request (404) has resumed nothing;
// activation is never tried instead, since it would start a new attempt there.
export async function resumeSession(sessionId: Id, gapSeconds: number): Promise<Result<{ session?: Session; exam?: Exam }>> {
  const request: ResumeRequest = { event: 'client_restarted', gapSeconds: Math.max(0, Math.round(gapSeconds)) };
  try {
    return await send(
      { method: 'POST', path: `/sessions/${segment(sessionId)}/resume`, auth: 'bearer', json: request, timeoutMs: WAITED },
      async (response): Promise<Result<{ session?: Session; exam?: Exam }>> => {
        if (response.status === 404 || response.status === 405) return fail(RESUME_UNSUPPORTED_TEXT, 'status');
        if (!response.ok) return fail(await errorTextFrom(response, 'Could not resume exam'), 'status');
        const body = await readJson(response);
        const result: { session?: Session; exam?: Exam } = {};
        if (isObject(body) && isObject(body.session)) result.session = body.session as unknown as Session;
        if (isObject(body) && isObject(body.exam)) result.exam = body.exam as unknown as Exam;
        return ok(result);
      },
    );
  } catch (error) {
    return fail(`Could not resume exam: ${messageOf(error)}`, 'transport');
  }
}

// 10. POST /sessions/{sessionId}/heartbeat
export async function sendHeartbeat(
  sessionId: Id,
  lockdownState: HeartbeatRequest['lockdownState'],
  options?: BackgroundOptions,
  monitors?: HeartbeatRequest['monitors'],
  examPage?: HeartbeatRequest['examPage'],
): Promise<boolean> {
  // Peers that do not know `monitors` or `examPage` ignore them; each is left out when there is nothing to say.
  const json: HeartbeatRequest = {
    lockdownState,
    ...(monitors && Object.keys(monitors).length > 0 ? { monitors } : {}),
    ...(examPage ? { examPage } : {}),
  };
  const answer = await sendQuietly(
    { method: 'POST', path: `/sessions/${segment(sessionId)}/heartbeat`, auth: 'bearer', json, ...background(options) },
    statusOnly,
  );
  // Whether the service took it: the visit reports a heartbeat that does not get through.
  return answer !== null && answer.ok;
}

// 11. POST /sessions/{sessionId}/status — awaited by the ending, so bounded like a request the student waits on.
// True when the service took it (2xx): the completion screen says what the service recorded, not what was hoped.
export async function reportStatus(sessionId: Id, status: FinalSessionStatus): Promise<boolean> {
  const response = await sendQuietly(
    { method: 'POST', path: `/sessions/${segment(sessionId)}/status`, auth: 'bearer', json: { status }, timeoutMs: WAITED },
    statusOnly,
  );
  return response?.ok === true;
}

// 12. POST /identity — a refusal gives the fixed text (cause 'status'); no answer gives the transport message.
export async function submitVerification(request: IdentityRequest): Promise<Result<Verification>> {
  try {
    return await send({ method: 'POST', path: '/identity', auth: 'bearer', json: request, timeoutMs: WAITED }, async (response) => {
      if (!response.ok) return fail<Verification>('Could not submit verification. Please try again.', 'status');
      const body = await readJson(response);
      if (!isObject(body) || !isObject(body.verification)) {
        return fail<Verification>('The exam service sent no verification record.', 'body');
      }
      return ok(body.verification as unknown as Verification);
    });
  } catch (error) {
    return transportFailure(error);
  }
}

// 13. GET /identity/{verificationId} — null until the next poll on any failure.
export async function getVerification(verificationId: Id, options?: BackgroundOptions): Promise<Verification | null> {
  try {
    return await send({ method: 'GET', path: `/identity/${segment(verificationId)}`, auth: 'bearer', ...background(options) }, async (response) => {
      if (!response.ok) return null;
      const body = await readJson(response);
      return isObject(body) && isObject(body.verification) ? (body.verification as unknown as Verification) : null;
    });
  } catch {
    return null;
  }
}

// 14. POST /flags — the clip upload address, when the service hands one out.
export async function reportFlag(flag: FlagRequest, options?: BackgroundOptions): Promise<{ uploadUrl?: string }> {
  const answer = await sendQuietly({ method: 'POST', path: '/flags', auth: 'bearer', json: flag, ...background(options) }, async (response) => {
    try {
      const body = await readJson(response);
      return isObject(body) && typeof body.uploadUrl === 'string' && body.uploadUrl ? { uploadUrl: body.uploadUrl } : {};
    } catch {
      return {};
    }
  });
  return answer ?? {};
}

// 15. PUT {uploadUrl}
export async function uploadFlagClip(uploadUrl: string, clip: Blob, options?: BackgroundOptions): Promise<void> {
  await sendQuietly(
    { method: 'PUT', path: uploadUrl, absolute: true, auth: 'none', media: { body: clip, type: 'video/webm' }, ...background(options, REQUEST_TIMEOUT_MS.upload) },
    statusOnly,
  );
}

// 16. PUT /thumbnails/{sessionId}
export async function uploadThumbnail(sessionId: Id, jpeg: Blob | Uint8Array<ArrayBuffer>, options?: BackgroundOptions): Promise<void> {
  await sendQuietly(
    { method: 'PUT', path: `/thumbnails/${segment(sessionId)}`, auth: 'none', media: { body: jpeg, type: 'image/jpeg' }, ...background(options) },
    statusOnly,
  );
}

// 17. PUT /thumbnails/{sessionId}-screen-{index}
export async function uploadScreenThumbnail(sessionId: Id, index: number, jpeg: Blob | Uint8Array<ArrayBuffer>, options?: BackgroundOptions): Promise<void> {
  await sendQuietly(
    {
      method: 'PUT',
      path: `/thumbnails/${segment(sessionId)}-screen-${index}`,
      auth: 'none',
      media: { body: jpeg, type: 'image/jpeg' },
      ...background(options),
    },
    statusOnly,
  );
}

// 18. PUT /audio/{sessionId}/chunk — any answer counts as sent (the status is not examined); only a request
// that could not be sent, or timed out, fails, so the recorder can log the lost segment.
export async function uploadAudioChunk(sessionId: Id, segmentBlob: Blob, options?: BackgroundOptions): Promise<Result<void>> {
  try {
    await send(
      { method: 'PUT', path: `/audio/${segment(sessionId)}/chunk`, auth: 'none', media: { body: segmentBlob, type: 'audio/webm' }, ...background(options, REQUEST_TIMEOUT_MS.upload) },
      statusOnly,
    );
    return ok(undefined);
  } catch (error) {
    return transportFailure(error);
  }
}
