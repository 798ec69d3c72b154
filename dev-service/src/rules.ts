import { AUTO_APPROVE_BELOW, AUTO_REJECT_ABOVE, CAMERA_FLAG_TYPES, FLAG_TYPES } from '../../protocol/constants.ts';
import type { CameraFlagType, Eligibility, FlagType, VerificationStatus } from '../../protocol/types.ts';

/** The scheduling facts of one exam, in epoch milliseconds. */
export interface ExamSchedule {
  scheduledStart?: number;
  scheduledEnd?: number;
  earlyLaunchMinutes?: number;
  launchWindowMinutes?: number;
  maxAttempts: number;
}

export interface SessionProgress {
  status: string;
  attemptsUsed: number;
}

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
