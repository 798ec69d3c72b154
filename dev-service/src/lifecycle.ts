// A session's life after its start, when its client goes away: taking a running attempt up again (the
// resume endpoint, and an activation of a session that is already running), and the sweep that ends the
// attempts whose client never came back.
import type { ResumeResponse } from '../../protocol/types.ts';
import type { ApiDeps } from './api.ts';
import { HttpError, errors, readJsonObject } from './http.ts';
import { abandonedOutcome, isApproved, resumeRefusal } from './rules.ts';
import type { RequestContext, Router } from './router.ts';
import type { SessionRow, Store } from './store.ts';

/** A gap past this is not a client's clock but noise; it is recorded as this. */
const MAX_GAP_SECONDS = 7 * 24 * 3600;

function silentSeconds(row: SessionRow, now: number): number | undefined {
  const since = row.lastHeartbeatAt ?? row.startedAt;
  return since === undefined ? undefined : Math.max(0, Math.round((now - since) / 1000));
}

/**
 * Takes the running attempt of `row` up again for its student: refused unless it is running, inside its
 * time, its client silent, and an approved identity check is there to use. Throws the refusal as an
 * HttpError; on success the session's start and attempts are as they were.
 */
export function continueRunningAttempt(
  deps: ApiDeps,
  row: SessionRow,
  gapSeconds: number | undefined,
  unverified = 'Identity verification is required before resuming this exam',
): ResumeResponse {
  const { store } = deps;
  const now = deps.now();
  const refusal = resumeRefusal(store.exam(row.examId)!.schedule, row, now);
  if (refusal) throw new HttpError(409, refusal);
  const verification = store.latestVerification(row.id);
  if (!verification || !isApproved(verification.status) || verification.usedAt !== undefined) {
    throw new HttpError(403, unverified);
  }
  store.continueAttempt(row.id, verification.id, now, { type: 'client_restarted', gapSeconds, silentSeconds: silentSeconds(row, now) });
  const session = store.session(store.sessionRow(row.id)!);
  return { session, exam: session.exam };
}

export function registerLifecycleApi(router: Router, deps: ApiDeps, ownedSession: (ctx: RequestContext, id: string) => SessionRow): void {
  router.add('POST', /^\/sessions\/([^/]+)\/resume$/, async (ctx): Promise<ResumeResponse> => {
    const row = ownedSession(ctx, ctx.params[0]!);
    const body = await readJsonObject(ctx.req, deps.limits.jsonBytes);
    if (body.event !== 'client_restarted') throw errors.badField('event');
    const gap = body.gapSeconds;
    if (typeof gap !== 'number' || !Number.isFinite(gap) || gap < 0) throw errors.badField('gapSeconds');
    return continueRunningAttempt(deps, row, Math.min(Math.round(gap), MAX_GAP_SECONDS));
  });
}

/** Ends every active session whose client never came back in time; returns how many it ended. */
export function sweepAbandoned(store: Store, now: number): number {
  let ended = 0;
  for (const row of store.activeSessionRows()) {
    const status = abandonedOutcome(store.exam(row.examId)!.schedule, row, now);
    if (status && store.endAbandoned(row.id, status, now, silentSeconds(row, now))) ended += 1;
  }
  return ended;
}
