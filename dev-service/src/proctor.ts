import type {
  MediaItem,
  ProctorSessionDetail,
  ProctorSessionSummary,
  ProctorSessionsResponse,
  ReviewQueueResponse,
  User,
  Verification,
} from '../../protocol/types.ts';
import { authenticate, type ApiDeps } from './api.ts';
import { HttpError, errors, readJsonObject, sendBytes } from './http.ts';
import type { RequestContext, Router } from './router.ts';
import { Store, type MediaRow, type SessionRow, type UserRecord } from './store.ts';

export interface ProctorDeps extends ApiDeps {
  onlineSessions: () => Set<string>;
}

function requireProctor(deps: ApiDeps, ctx: RequestContext): UserRecord {
  const user = authenticate(deps, ctx);
  if (user.role !== 'proctor') throw errors.proctorOnly();
  return user;
}

const studentOf = (user: User | undefined, id: string) => ({
  id,
  email: user?.email ?? '',
  firstName: user?.firstName,
  lastName: user?.lastName,
});

const mediaItem = (row: MediaRow): MediaItem => ({
  id: row.id,
  receivedAt: new Date(row.receivedAt).toISOString(),
  bytes: row.bytes,
  contentType: row.contentType,
  url: `/proctor/api/media/${row.id}`,
});

export function registerProctorApi(router: Router, deps: ProctorDeps): void {
  const { store } = deps;

  const summary = (row: SessionRow, online: Set<string>): ProctorSessionSummary => ({
    session: store.session(row),
    student: studentOf(store.user(row.userId), row.userId),
    lastHeartbeatAt: row.lastHeartbeatAt === undefined ? undefined : new Date(row.lastHeartbeatAt).toISOString(),
    lockdownState: row.lockdownState,
    monitorCount: row.monitorCount,
    monitors: row.monitors,
    examPage: row.examPage,
    pendingVerifications: store.verificationRows({ sessionId: row.id, status: 'pending' }).length,
    online: online.has(row.id),
    events: store.sessionEvents(row.id),
  });

  router.add('GET', /^\/proctor\/api\/sessions$/, (ctx): ProctorSessionsResponse => {
    requireProctor(deps, ctx);
    const online = deps.onlineSessions();
    return { sessions: store.sessionRows().map((row) => summary(row, online)) };
  });

  router.add('GET', /^\/proctor\/api\/sessions\/([^/]+)$/, (ctx): ProctorSessionDetail => {
    requireProctor(deps, ctx);
    const row = store.sessionRow(ctx.params[0]!);
    if (!row) throw errors.notFound('Session not found');
    const thumbnail = store.mediaRows(row.id, 'thumbnail')[0];
    const latestScreens = new Map<number, MediaRow>();
    for (const screen of store.mediaRows(row.id, 'screen')) {
      if (!latestScreens.has(screen.index)) latestScreens.set(screen.index, screen);
    }
    return {
      ...summary(row, deps.onlineSessions()),
      flags: store.flagRows(row.id).map((flag) => ({
        ...Store.flag(flag),
        clipUrl: flag.clipUploadedAt === undefined ? undefined : `/proctor/api/flags/${flag.id}/clip`,
      })),
      audio: store.mediaRows(row.id, 'audio').map(mediaItem),
      thumbnail: thumbnail && mediaItem(thumbnail),
      screens: [...latestScreens.values()].sort((a, b) => a.index - b.index).map((s) => ({ ...mediaItem(s), index: s.index })),
      verifications: store.verificationRows({ sessionId: row.id }).map(Store.verification),
    };
  });

  router.add('GET', /^\/proctor\/api\/reviews$/, (ctx): ReviewQueueResponse => {
    requireProctor(deps, ctx);
    return {
      reviews: store.verificationRows({ status: 'pending' }).map((v) => {
        const row = store.sessionRow(v.sessionId)!;
        const student = store.user(row.userId);
        return {
          verification: Store.verification(v),
          session: store.session(row),
          student: studentOf(student, row.userId),
          registeredPhotoUrl: student?.headshotKey ? `/auth/headshot/${row.userId}?v=${student.headshotKey}` : undefined,
          snapshotUrl: v.hasSnapshot ? `/proctor/api/verifications/${v.id}/snapshot` : undefined,
        };
      }),
    };
  });

  router.add('POST', /^\/proctor\/api\/verifications\/([^/]+)\/decision$/, async (ctx): Promise<{ verification: Verification }> => {
    const proctor = requireProctor(deps, ctx);
    const body = await readJsonObject(ctx.req, deps.limits.jsonBytes);
    const decision = body.decision;
    if (decision !== 'approved' && decision !== 'rejected') throw errors.badField('decision');
    const id = ctx.params[0]!;
    if (!store.verificationRow(id)) throw errors.notFound('Verification not found');
    if (!store.decideVerification(id, decision, proctor.id, deps.now())) throw new HttpError(409, 'Verification already decided');
    return { verification: Store.verification(store.verificationRow(id)!) };
  });

  router.add('POST', /^\/proctor\/api\/sessions\/([^/]+)\/launch-token$/, (ctx): { token: string } => {
    requireProctor(deps, ctx);
    const row = store.sessionRow(ctx.params[0]!);
    if (!row) throw errors.notFound('Session not found');
    return { token: store.issueLaunchToken(row.id) };
  });

  router.add('GET', /^\/proctor\/api\/media\/([^/]+)$/, (ctx) => {
    requireProctor(deps, ctx);
    const media = store.mediaData(ctx.params[0]!);
    if (!media) throw errors.notFound('Media not found');
    sendBytes(ctx.res, media.row.contentType, media.data, { 'Cache-Control': 'private, max-age=3600' });
  });

  router.add('GET', /^\/proctor\/api\/flags\/([^/]+)\/clip$/, (ctx) => {
    requireProctor(deps, ctx);
    const clip = store.clip(ctx.params[0]!);
    if (!clip) throw errors.notFound('No clip for this flag');
    sendBytes(ctx.res, clip.contentType, clip.data, { 'Cache-Control': 'private, max-age=3600' });
  });

  router.add('GET', /^\/proctor\/api\/verifications\/([^/]+)\/snapshot$/, (ctx) => {
    requireProctor(deps, ctx);
    const snapshot = store.verificationSnapshot(ctx.params[0]!);
    if (!snapshot) throw errors.notFound('No snapshot');
    sendBytes(ctx.res, 'image/jpeg', snapshot, { 'Cache-Control': 'private, max-age=3600' });
  });
}
