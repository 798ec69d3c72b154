// What an exam card shows, derived from its session and the session's eligibility (first matching row wins),
// and the texts around it: countdown, attempts and schedule.
import type { Eligibility, Exam, Session } from '../service/records';

export type BadgeTone = 'neutral' | 'upcoming' | 'ready' | 'blocked';

export interface CardDecision {
  row: 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8;
  badge: string;
  tone: BadgeTone;
  note: string | null;
  button: string;
  enabled: boolean;
  // Row 3 counts down to the opening; the card renews its clock every second only then.
  countsDown: boolean;
}

const FINISHED = new Set(['completed', 'terminated']);

export function isFinished(session: Session): boolean {
  return FINISHED.has(session.status);
}

// A terminated session was cut off by its time limit or by a proctor, not submitted by the student.
export const TERMINATED_NOTE = 'This exam was ended by its time limit or by your proctor. Contact your proctor if you have questions.';

export function decideCard(session: Session, eligibility: Eligibility | undefined, now: number): CardDecision {
  const base = { note: null, countsDown: false };
  // A finished session says how it finished: a terminated one (a hard stop, or a proctor) is not "Completed".
  if (session.status === 'terminated') {
    return { ...base, row: 1, badge: 'Terminated', tone: 'blocked', note: TERMINATED_NOTE, button: 'Terminated', enabled: false };
  }
  if (isFinished(session)) {
    return { ...base, row: 1, badge: 'Completed', tone: 'neutral', button: 'Completed', enabled: false };
  }
  if (!eligibility) return { ...base, row: 2, badge: 'Loading...', tone: 'neutral', button: 'Launch', enabled: false };
  const { status } = eligibility;
  if (status === 'too_early') {
    return {
      row: 3,
      badge: 'Upcoming',
      tone: 'upcoming',
      note: `Opens in ${formatCountdown(eligibility.earliestLaunch, now)}`,
      button: 'Opens soon',
      enabled: false,
      countsDown: true,
    };
  }
  if (status === 'open' && eligibility.canLaunch === true) {
    return { ...base, row: 4, badge: 'Ready', tone: 'ready', button: 'Launch', enabled: true };
  }
  if (status === 'closed') {
    return {
      ...base,
      row: 5,
      badge: 'Launch closed',
      tone: 'blocked',
      note: 'The launch window has passed. Contact your proctor.',
      button: 'Closed',
      enabled: false,
    };
  }
  if (status === 'ended') return { ...base, row: 6, badge: 'Ended', tone: 'blocked', button: 'Ended', enabled: false };
  if (typeof eligibility.attemptsRemaining === 'number' && eligibility.attemptsRemaining <= 0) {
    const allowed = typeof eligibility.maxAttempts === 'number' ? `${eligibility.maxAttempts} ` : '';
    return {
      ...base,
      row: 7,
      badge: 'No attempts left',
      tone: 'blocked',
      note: `Used all ${allowed}attempts`,
      button: 'No attempts',
      enabled: false,
    };
  }
  return { ...base, row: 8, badge: 'Ready', tone: 'ready', button: 'Launch', enabled: true };
}

// "3h 5m", "4m 7s", "42s", "now"; empty without a usable target.
export function formatCountdown(target: string | null | undefined, now: number): string {
  if (!target) return '';
  const at = Date.parse(target);
  if (Number.isNaN(at)) return '';
  const rest = at - now;
  if (rest <= 0) return 'now';
  const totalSeconds = Math.floor(rest / 1000);
  const hours = Math.floor(totalSeconds / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

// "90 min", plus " · 1/2 attempts remaining" when more than one attempt is allowed. A finished session
// cannot be launched again, so its card counts the attempts used instead ("1 of 5 attempts used"), which
// does not promise a launch that the button refuses.
export function durationLine(exam: Exam, eligibility: Eligibility | undefined, session?: Session): string {
  const duration = `${exam.durationMinutes} min`;
  // A finished session is not asked for its eligibility: the session and its exam say what was used.
  if (session && isFinished(session) && typeof session.attemptsUsed === 'number' && typeof exam.maxAttempts === 'number' && exam.maxAttempts > 1) {
    const used = Math.min(exam.maxAttempts, Math.max(0, session.attemptsUsed));
    return `${duration} · ${used} of ${exam.maxAttempts} attempts used`;
  }
  if (
    eligibility &&
    typeof eligibility.maxAttempts === 'number' &&
    eligibility.maxAttempts > 1 &&
    typeof eligibility.attemptsRemaining === 'number'
  ) {
    const { maxAttempts, attemptsRemaining } = eligibility;
    if (session && isFinished(session)) {
      const used = Math.min(maxAttempts, Math.max(0, maxAttempts - attemptsRemaining));
      return `${duration} · ${used} of ${maxAttempts} attempts used`;
    }
    return `${duration} · ${attemptsRemaining}/${maxAttempts} attempts remaining`;
  }
  return duration;
}

function validDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The text after "Scheduled:", or null when the exam has no (readable) start.
export function scheduleText(exam: Exam, locale?: string): string | null {
  const start = validDate(exam.scheduledStart);
  if (!start) return null;
  const startText = start.toLocaleString(locale, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
  const end = validDate(exam.scheduledEnd);
  if (!end) return startText;
  return `${startText} – ${end.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' })}`;
}
