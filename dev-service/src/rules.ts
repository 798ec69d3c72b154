import { AUTO_APPROVE_BELOW, AUTO_REJECT_ABOVE, CAMERA_FLAG_TYPES, FLAG_TYPES } from '../../protocol/constants.ts';
import type { CameraFlagType, Eligibility, FinalSessionStatus, FlagType, VerificationStatus } from '../../protocol/types.ts';

/** The scheduling facts of one exam, in epoch milliseconds. */
export interface ExamSchedule {
  scheduledStart?: number;
  scheduledEnd?: number;
  earlyLaunchMinutes?: number;
  launchWindowMinutes?: number;
  maxAttempts: number;
  /** With a session's start: when its attempt runs out (with `scheduledEnd`). */
  durationMinutes?: number;
  timeLimitBehavior?: string;
}

export interface SessionProgress {
  status: string;
  attemptsUsed: number;
  startedAt?: number;
  lastHeartbeatAt?: number;
}

/** How long past its time limit a silent attempt is left to its client before the service ends it. */
export const SWEEP_GRACE_MS = 30_000;

const MINUTE_MS = 60_000;

export function isFinished(status: string): boolean {
  return status === 'completed' || status === 'terminated';
}

/**
 * Whether a session may be launched at `now`. The schedule decides the status; attempts and a
 * finished session only take `canLaunch` away, so the client can still tell "no attempts left".
 */
export function eligibilityAt(exam: ExamSchedule, session: SessionProgress, now: number): Eligibility {
  const maxAttempts = exam.maxAttempts;
  const attemptsRemaining = Math.max(0, maxAttempts - session.attemptsUsed);
  const base = { attemptsRemaining, maxAttempts };

  if (exam.scheduledEnd !== undefined && now >= exam.scheduledEnd) {
    return { status: 'ended', canLaunch: false, ...base };
  }
  // An attempt still inside its time goes on where it was (a client that died and is back), whatever the
  // launch window or the attempts say: going on costs no attempt.
  if (isRunningAttempt(exam, session, now)) return { status: 'open', canLaunch: true, ...base };
  if (exam.scheduledStart !== undefined) {
    const earliest = exam.scheduledStart - (exam.earlyLaunchMinutes ?? 0) * MINUTE_MS;
    if (now < earliest) {
      return { status: 'too_early', canLaunch: false, earliestLaunch: new Date(earliest).toISOString(), ...base };
    }
    if (exam.launchWindowMinutes !== undefined && now > exam.scheduledStart + exam.launchWindowMinutes * MINUTE_MS) {
      return { status: 'closed', canLaunch: false, ...base };
    }
  }
  return { status: 'open', canLaunch: attemptsRemaining > 0 && !isFinished(session.status), ...base };
}

/** Why an activation is refused, or undefined when it may go ahead. */
export function activationRefusal(eligibility: Eligibility, session: SessionProgress): string | undefined {
  if (isFinished(session.status)) return 'This exam session has already finished';
  switch (eligibility.status) {
    case 'too_early':
      return 'This exam is not open yet';
    case 'closed':
      return 'The launch window for this exam has closed';
    case 'ended':
      return 'This exam has ended';
  }
  if (eligibility.attemptsRemaining <= 0) return 'No attempts left for this exam';
  return undefined;
}

// aiScore is a face-descriptor distance: small means the same person.
export function verificationOutcome(aiScore: number | null): VerificationStatus {
  if (aiScore === null) return 'pending';
  if (aiScore < AUTO_APPROVE_BELOW) return 'auto_approved';
  if (aiScore > AUTO_REJECT_ABOVE) return 'auto_rejected';
  return 'pending';
}

export function isApproved(status: string): boolean {
  return status === 'auto_approved' || status === 'approved';
}

export function isFlagType(value: unknown): value is FlagType {
  return typeof value === 'string' && (FLAG_TYPES as readonly string[]).includes(value);
}

export function isCameraFlag(type: FlagType): type is CameraFlagType {
  return (CAMERA_FLAG_TYPES as readonly string[]).includes(type);
}

/** When the attempt started at `startedAt` runs out: its duration, or the scheduled end if that comes first. */
export function attemptDeadline(exam: ExamSchedule, startedAt: number): number {
  const byDuration = exam.durationMinutes === undefined ? Infinity : startedAt + exam.durationMinutes * MINUTE_MS;
  return Math.min(byDuration, exam.scheduledEnd ?? Infinity);
}

function isRunningAttempt(exam: ExamSchedule, session: SessionProgress, now: number): boolean {
  return session.status === 'active' && session.startedAt !== undefined && now < attemptDeadline(exam, session.startedAt);
}

/**
 * Why an active session cannot be taken up again by its student now, or undefined when it can: the same
 * session, its start and attempts kept. It must be running and inside its time. How long its client was
 * silent is recorded, not required: a restarted client is back within seconds of its last heartbeat, and
 * the student has passed the identity check again.
 */
export function resumeRefusal(exam: ExamSchedule, session: SessionProgress, now: number): string | undefined {
  if (isFinished(session.status)) return 'This exam session has already finished';
  if (session.status !== 'active' || session.startedAt === undefined) return 'This exam session is not running';
  if (now >= attemptDeadline(exam, session.startedAt)) return "This exam's time ran out while it was interrupted";
  return undefined;
}

/**
 * The status an active session ends with when its client never came back, or undefined while it may still
 * come back (inside its time, or past it by less than the grace) or is still beating. The end is what the
 * client would have reported at zero: "completed" for warn_and_submit, "terminated" for hard_stop; a
 * no_auto_stop exam has no end of its own, so an abandoned one is "terminated".
 */
export function abandonedOutcome(exam: ExamSchedule, session: SessionProgress, now: number): FinalSessionStatus | undefined {
  if (session.status !== 'active' || session.startedAt === undefined) return undefined;
  if (now < attemptDeadline(exam, session.startedAt) + SWEEP_GRACE_MS) return undefined;
  if (session.lastHeartbeatAt !== undefined && now - session.lastHeartbeatAt < SWEEP_GRACE_MS) return undefined;
  return exam.timeLimitBehavior === 'warn_and_submit' ? 'completed' : 'terminated';
}
