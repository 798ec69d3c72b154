import type {
  ActivateResponse,
  Eligibility,
  ExamListResponse,
  ExamPageReport,
  ExamPageRestartReason,
  FlagResponse,
  HeadshotUploadResponse,
  IdentityResponse,
  LaunchAuthResponse,
  LoginResponse,
  MeResponse,
  MonitorName,
  MonitorStates,
  PeriodicLockdownState,
  ProfileField,
  ProfilePatchResponse,
  SessionResponse,
  UploadResponse,
} from '../../protocol/types.ts';
import { EXAM_PAGE_RESTART_REASONS, MONITOR_NAMES } from '../../protocol/constants.ts';
import { HttpError, bearerToken, errors, mediaType, readBody, readJsonObject, requireString, sendBytes } from './http.ts';
import { sniffImage, isJpeg, isWebm } from './media.ts';
import { reply, type RequestContext, type Router } from './router.ts';
import { activationRefusal, eligibilityAt, isApproved, isCameraFlag, isFlagType, verificationOutcome } from './rules.ts';
import { continueRunningAttempt, registerLifecycleApi } from './lifecycle.ts';
import { verifyPassword } from './security.ts';
import { PROFILE_COLUMNS, Store, type SessionRow, type UserRecord } from './store.ts';

export interface Limits {
  /** JSON request bodies (the identity snapshot is the largest). */
  jsonBytes: number;
  headshotBytes: number;
  imageBytes: number;
  clipBytes: number;
  audioBytes: number;
}

export const DEFAULT_LIMITS: Limits = {
  jsonBytes: 1024 * 1024,
  headshotBytes: 8 * 1024 * 1024,
  imageBytes: 4 * 1024 * 1024,
  clipBytes: 16 * 1024 * 1024,
  audioBytes: 8 * 1024 * 1024,
};

/** A screen index beyond this is refused rather than opening unbounded storage keys. */
const MAX_SCREEN_INDEX = 15;
const MAX_PROFILE_FIELD = 200;
const DATE_OF_BIRTH = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export interface ApiDeps {
  store: Store;
  now: () => number;
  limits: Limits;
  tokenTtlMs: number;
  /** Absolute base URL of this service, for the clip upload URLs it hands out. */
  baseUrl: () => string;
  /** Where clip upload addresses point (the service itself unless told otherwise). */
  clipBaseUrl: () => string;
}

export function authenticate(deps: ApiDeps, ctx: RequestContext): UserRecord {
  const token = bearerToken(ctx.req);
  const user = token === undefined ? undefined : deps.store.userForToken(token, deps.now());
  if (!user) throw errors.unauthorized();
  return user;
}

/** Someone else's session answers exactly like a missing one, so ids cannot be probed. */
function ownedSession(deps: ApiDeps, ctx: RequestContext, sessionId: string): { user: UserRecord; row: SessionRow } {
  const user = authenticate(deps, ctx);
  const row = deps.store.sessionRow(sessionId);
  if (!row || row.userId !== user.id) throw errors.notFound('Session not found');
  return { user, row };
}

function eligibilityOf(deps: ApiDeps, row: SessionRow): Eligibility {
  const { schedule } = deps.store.exam(row.examId)!;
  return eligibilityAt(schedule, row, deps.now());
}

function requireMediaType(ctx: RequestContext, accepted: readonly string[]): string {
  const type = mediaType(ctx.req);
  if (!accepted.includes(type)) throw errors.unsupportedType(accepted.join(' or '));
  return type;
}

async function readUpload(ctx: RequestContext, cap: number): Promise<Buffer> {
  const data = await readBody(ctx.req, cap);
  if (data.length === 0) throw new HttpError(400, 'Empty upload');
  return data;
}

function uploaded(deps: ApiDeps, bytes: number): UploadResponse {
  return { ok: true, receivedAt: new Date(deps.now()).toISOString(), bytes };
}

// The monitors' states of a heartbeat: an object of known monitor names, each "running" or "unavailable"
// with a short reason. A name this service does not know is a newer client's: it is left out, not refused.
export const MAX_MONITOR_REASON = 200;
function monitorStates(value: unknown): MonitorStates | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw errors.badField('monitors');
  const out: MonitorStates = {};
  for (const [name, state] of Object.entries(value as Record<string, unknown>)) {
    if (!(MONITOR_NAMES as readonly string[]).includes(name)) continue;
    if (typeof state !== 'object' || state === null) throw errors.badField('monitors');
    const fields = state as Record<string, unknown>;
    if (fields.state === 'running') {
      out[name as MonitorName] = { state: 'running' };
    } else if (fields.state === 'unavailable' && typeof fields.reason === 'string' && fields.reason.length <= MAX_MONITOR_REASON) {
      out[name as MonitorName] = { state: 'unavailable', reason: fields.reason };
    } else {
      throw errors.badField('monitors');
    }
  }
  return out;
}

// A date-time as the client writes it (2026-03-02T09:00:00.000Z, or with an offset), of a day that exists:
// Date.parse alone takes February 30th.
const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d{1,9})?(Z|[+-]([01]\d|2[0-3]):[0-5]\d)$/;
function isDateTime(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const parts = DATE_TIME.exec(value);
  if (!parts) return false;
  const [year, month, day] = [Number(parts[1]), Number(parts[2]), Number(parts[3])];
  const date = new Date(Date.UTC(year, month - 1, day));
  return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day && Number.isFinite(Date.parse(value));
}

// A page reloaded every 5 s for twelve hours stays under this; a count past it is not a client's.
export const MAX_EXAM_PAGE_RESTARTS = 10_000;

// The exam page's restarts of a heartbeat, all of it well formed or the heartbeat is refused: a half-read
// report would record restarts that never were. The time is kept in one form, whatever offset it came with.
function examPageReport(value: unknown): ExamPageReport | undefined {
  if (value === undefined) return undefined;
  const fields = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
  const restarts = fields?.restarts;
  const last = fields?.lastRestart;
  const lastFields = typeof last === 'object' && last !== null && !Array.isArray(last) ? (last as Record<string, unknown>) : undefined;
  const at = lastFields?.at;
  const reason = lastFields?.reason;
  if (
    typeof restarts !== 'number' ||
    !Number.isInteger(restarts) ||
    restarts < 0 ||
    restarts > MAX_EXAM_PAGE_RESTARTS ||
    !isDateTime(at) ||
    !(EXAM_PAGE_RESTART_REASONS as readonly unknown[]).includes(reason)
  ) {
    throw errors.badField('examPage');
  }
  return { restarts, lastRestart: { at: new Date(at).toISOString(), reason: reason as ExamPageRestartReason } };
}

function isPeriodicState(value: Record<string, unknown>): boolean {
  return (['processMonitorActive', 'screenshotBlocked', 'keyboardIntercepted', 'webcamActive'] as const).every(
    (key) => typeof value[key] === 'boolean',
  );
}

export function registerApi(router: Router, deps: ApiDeps): void {
  const { store, limits } = deps;

  router.add('POST', /^\/auth\/login$/, async (ctx): Promise<LoginResponse> => {
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const email = requireString(body, 'email', 320);
    const password = requireString(body, 'password', 1024);
    const user = store.userByEmail(email);
    if (!(await verifyPassword(password, user?.passwordHash)) || !user) {
      throw new HttpError(401, 'Invalid email or password');
    }
    const token = store.issueToken(user.id, deps.now(), deps.tokenTtlMs);
    return { token, user: Store.publicUser(user) };
  });

  router.add('GET', /^\/auth\/me$/, (ctx): MeResponse => ({ user: Store.publicUser(authenticate(deps, ctx)) }));

  router.add('PATCH', /^\/auth\/profile$/, async (ctx): Promise<ProfilePatchResponse> => {
    const user = authenticate(deps, ctx);
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const patch: Partial<Record<ProfileField, string>> = {};
    for (const field of Object.keys(PROFILE_COLUMNS) as ProfileField[]) {
      const value = body[field];
      if (value === undefined) continue;
      if (typeof value !== 'string' || value.length > MAX_PROFILE_FIELD) throw errors.badField(field);
      if (field === 'dateOfBirth' && value !== '' && !DATE_OF_BIRTH.test(value)) throw errors.badField(field);
      patch[field] = value.trim();
    }
    store.updateProfile(user.id, patch);
    return { user: store.user(user.id)! };
  });

  router.add('PUT', /^\/auth\/headshot$/, async (ctx): Promise<HeadshotUploadResponse> => {
    const user = authenticate(deps, ctx);
    // The client labels every photo "image/jpeg", PNG included; the bytes decide what we store.
    requireMediaType(ctx, ['image/jpeg', 'image/png']);
    const data = await readUpload(ctx, limits.headshotBytes);
    const actual = sniffImage(data);
    if (!actual) throw errors.unsupportedType('a JPEG or PNG image');
    store.setHeadshot(user.id, data, actual);
    return { user: store.user(user.id)! };
  });

  router.add('GET', /^\/auth\/headshot\/([^/]+)$/, (ctx) => {
    const photo = store.headshot(ctx.params[0]!);
    if (!photo) throw errors.notFound('No registered photo');
    // Fetched cross-origin by the client's face matcher; the `v` query busts caches.
    sendBytes(ctx.res, photo.contentType, photo.data, { 'Cache-Control': 'no-cache', 'Cross-Origin-Resource-Policy': 'cross-origin' });
  });

  router.add('GET', /^\/sessions\/student\/([^/]+)\/exams$/, (ctx): ExamListResponse => {
    const user = authenticate(deps, ctx);
    if (ctx.params[0] !== user.id) throw errors.forbidden();
    return { sessions: store.sessionRows(user.id).map((row) => store.session(row)) };
  });

  router.add('GET', /^\/sessions\/([^/]+)\/eligibility$/, (ctx): Eligibility => {
    const { row } = ownedSession(deps, ctx, ctx.params[0]!);
    return eligibilityOf(deps, row);
  });

  router.add('POST', /^\/sessions\/authenticate$/, async (ctx): Promise<LaunchAuthResponse> => {
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const token = requireString(body, 'token', 200);
    const row = store.sessionByLaunchToken(token);
    if (!row) throw new HttpError(401, 'Invalid launch token');
    return { session: store.session(row) };
  });

  router.add('POST', /^\/sessions\/([^/]+)\/activate$/, (ctx): ActivateResponse => {
    const { row } = ownedSession(deps, ctx, ctx.params[0]!);
    // A launch of an attempt that is still running (a client that died and came back by the list) takes it
    // up where it was: no new attempt, the same start.
    if (row.status === 'active') {
      return continueRunningAttempt(deps, row, undefined, 'Identity verification is required before starting this exam');
    }
    const refusal = activationRefusal(eligibilityOf(deps, row), row);
    if (refusal) throw new HttpError(409, refusal);
    // Each attempt needs its own approved identity check, so one approval cannot start two.
    const verification = store.latestVerification(row.id);
    if (!verification || !isApproved(verification.status) || verification.usedAt !== undefined) {
      throw new HttpError(403, 'Identity verification is required before starting this exam');
    }
    store.activate(row.id, deps.now(), verification.id);
    const session = store.session(store.sessionRow(row.id)!);
    return { session, exam: session.exam };
  });

  registerLifecycleApi(router, deps, (ctx, id) => ownedSession(deps, ctx, id).row);

  router.add('POST', /^\/sessions\/([^/]+)\/heartbeat$/, async (ctx) => {
    const { row } = ownedSession(deps, ctx, ctx.params[0]!);
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const state = body.lockdownState;
    if (typeof state !== 'object' || state === null || Array.isArray(state)) throw errors.badField('lockdownState');
    const fields = state as Record<string, unknown>;
    const periodic = isPeriodicState(fields);
    const count = fields.monitorCount;
    const hasCount = typeof count === 'number' && Number.isInteger(count) && count >= 0 && count <= 64;
    if (!periodic && !hasCount) throw errors.badField('lockdownState');
    const monitors = monitorStates(body.monitors);
    const examPage = examPageReport(body.examPage);
    store.recordHeartbeat(row.id, deps.now(), {
      monitors,
      examPage,
      lockdownState: periodic
        ? {
            processMonitorActive: fields.processMonitorActive as boolean,
            screenshotBlocked: fields.screenshotBlocked as boolean,
            keyboardIntercepted: fields.keyboardIntercepted as boolean,
            webcamActive: fields.webcamActive as boolean,
          } satisfies PeriodicLockdownState
        : undefined,
      monitorCount: hasCount ? count : undefined,
    });
    return { ok: true };
  });

  router.add('POST', /^\/sessions\/([^/]+)\/status$/, async (ctx): Promise<SessionResponse> => {
    const { row } = ownedSession(deps, ctx, ctx.params[0]!);
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const status = body.status;
    if (status !== 'completed' && status !== 'terminated') throw errors.badField('status');
    if (row.status === 'active') {
      store.finish(row.id, status, deps.now());
    } else if (row.status !== status) {
      // A repeat of the same final status is harmless; anything else would rewrite history.
      throw new HttpError(409, 'Session is not active');
    }
    return { session: store.session(store.sessionRow(row.id)!) };
  });

  router.add('POST', /^\/identity$/, async (ctx) => {
    const user = authenticate(deps, ctx);
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const sessionId = requireString(body, 'sessionId', 100);
    const row = store.sessionRow(sessionId);
    if (!row || row.userId !== user.id) throw errors.notFound('Session not found');
    const aiScore = body.aiScore;
    if (aiScore !== null && !(typeof aiScore === 'number' && Number.isFinite(aiScore) && aiScore >= 0)) {
      throw errors.badField('aiScore');
    }
    const encoded = body.webcamSnapshot;
    let snapshot: Buffer | null = null;
    if (encoded !== null) {
      if (typeof encoded !== 'string' || !BASE64.test(encoded)) throw errors.badField('webcamSnapshot');
      snapshot = Buffer.from(encoded, 'base64');
      if (!isJpeg(snapshot)) throw errors.badField('webcamSnapshot');
    }
    const status = verificationOutcome(aiScore);
    const id = store.createVerification({ sessionId, status, aiScore, snapshot, now: deps.now() });
    return reply(201, { verification: Store.verification(store.verificationRow(id)!) } satisfies IdentityResponse);
  });

  router.add('GET', /^\/identity\/([^/]+)$/, (ctx): IdentityResponse => {
    const user = authenticate(deps, ctx);
    const verification = store.verificationRow(ctx.params[0]!);
    const owner = verification && store.sessionRow(verification.sessionId);
    if (!verification || !owner || owner.userId !== user.id) throw errors.notFound('Verification not found');
    return { verification: Store.verification(verification) };
  });

  router.add('POST', /^\/flags$/, async (ctx) => {
    const user = authenticate(deps, ctx);
    const body = await readJsonObject(ctx.req, limits.jsonBytes);
    const sessionId = requireString(body, 'sessionId', 100);
    const type = body.type;
    if (!isFlagType(type)) throw new HttpError(400, 'Unknown flag type');
    const confidence = body.confidence;
    if (typeof confidence !== 'number' || !(confidence >= 0 && confidence <= 1)) throw errors.badField('confidence');
    const row = store.sessionRow(sessionId);
    if (!row || row.userId !== user.id) throw errors.notFound('Session not found');
    const created = store.createFlag({ sessionId, type, confidence, now: deps.now(), withUpload: isCameraFlag(type) });
    const answer: FlagResponse = { flag: Store.flag(store.flagRow(created.id)!) };
    if (created.uploadId) answer.uploadUrl = `${deps.clipBaseUrl()}/clips/${created.uploadId}`;
    return reply(201, answer);
  });

  router.add('PUT', /^\/clips\/([^/]+)$/, async (ctx) => {
    const uploadId = ctx.params[0]!;
    const state = store.clipUploadState(uploadId);
    if (state === 'unknown') throw errors.notFound('Unknown upload URL');
    if (state === 'used') throw new HttpError(409, 'Upload URL already used');
    const type = requireMediaType(ctx, ['video/webm']);
    const data = await readUpload(ctx, limits.clipBytes);
    if (!isWebm(data)) throw errors.unsupportedType('a WebM video');
    // Two racing uploads both get here; the conditional write lets only the first one in.
    if (!store.storeClip(uploadId, data, type, deps.now())) throw new HttpError(409, 'Upload URL already used');
    return uploaded(deps, data.length);
  });

  router.add('PUT', /^\/thumbnails\/([^/]+)$/, async (ctx) => {
    const key = ctx.params[0]!;
    const screen = /^(.+)-screen-(\d{1,3})$/.exec(key);
    const sessionId = screen ? screen[1]! : key;
    const index = screen ? Number(screen[2]) : 0;
    if (!store.sessionRow(sessionId)) throw errors.notFound('Session not found');
    if (index > MAX_SCREEN_INDEX) throw new HttpError(400, 'Screen index out of range');
    requireMediaType(ctx, ['image/jpeg']);
    const data = await readUpload(ctx, limits.imageBytes);
    if (!isJpeg(data)) throw errors.unsupportedType('a JPEG image');
    store.addMedia({ sessionId, kind: screen ? 'screen' : 'thumbnail', index, contentType: 'image/jpeg', data, now: deps.now() });
    return uploaded(deps, data.length);
  });

  router.add('PUT', /^\/audio\/([^/]+)\/chunk$/, async (ctx) => {
    const sessionId = ctx.params[0]!;
    if (!store.sessionRow(sessionId)) throw errors.notFound('Session not found');
    const type = requireMediaType(ctx, ['audio/webm']);
    const data = await readUpload(ctx, limits.audioBytes);
    if (!isWebm(data)) throw errors.unsupportedType('a WebM audio segment');
    store.addMedia({ sessionId, kind: 'audio', index: 0, contentType: type, data, now: deps.now() });
    return uploaded(deps, data.length);
  });
}
