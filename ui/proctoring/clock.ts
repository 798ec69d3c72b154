// The exam clock: what a tick shows and whether it ends the exam. Wall clock only, whole seconds.
//   formatTime(s)                       - "1:02:05", "02:05", "00:00"
//   clockInputs(session, exam)          - the parsed instants, or null when no clock runs (no startedAt)
//   readClock(inputs, nowMs)            - elapsed and remaining at nowMs
//   clockOutcome(remaining, behavior)   - the warning a tick sets and the status it ends with
import type { Exam, FinalSessionStatus, Session } from '../service/records';

export const CLOCK_PERIOD_MS = 1000;
// Below this many seconds the clock turns red.
export const LOW_TIME_SECONDS = 300;

const WARNINGS: ReadonlyMap<number, string> = new Map([
  [300, '5 minutes remaining'],
  [60, '1 minute remaining'],
]);

export function formatTime(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  const mmss = `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
  return hours > 0 ? `${hours}:${mmss}` : mmss;
}

export interface ClockInputs {
  startMs: number;
  // Either bound may be missing; remaining is then taken from the other one.
  durationEndMs: number | null;
  scheduledEndMs: number | null;
  behavior: string | undefined;
}

function instant(value: unknown): number | null {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

export function clockInputs(session: Session, exam: Exam): ClockInputs | null {
  const startMs = instant(session.startedAt);
  if (startMs === null) return null;
  const minutes = exam.durationMinutes;
  return {
    startMs,
    durationEndMs: typeof minutes === 'number' && Number.isFinite(minutes) ? startMs + minutes * 60_000 : null,
    scheduledEndMs: instant(exam.scheduledEnd),
    behavior: typeof exam.timeLimitBehavior === 'string' ? exam.timeLimitBehavior : undefined,
  };
}

export interface ClockReading {
  elapsed: number;
  // null when neither the duration nor the schedule bounds the exam.
  remaining: number | null;
}

export function readClock(inputs: ClockInputs, nowMs: number): ClockReading {
  const elapsed = Math.floor((nowMs - inputs.startMs) / 1000);
  const bounds = [inputs.durationEndMs, inputs.scheduledEndMs]
    .filter((end): end is number => end !== null)
    .map((end) => Math.max(0, Math.floor((end - nowMs) / 1000)));
  return { elapsed, remaining: bounds.length === 0 ? null : Math.min(...bounds) };
}

export interface ClockOutcome {
  warning?: string;
  end?: FinalSessionStatus;
}

export function clockOutcome(remaining: number | null, behavior: string | undefined): ClockOutcome {
  if (remaining === null) return {};
  const outcome: ClockOutcome = {};
  // Only an exact hit warns: a late tick that jumps over 300 shows nothing. A hard stop warns too: it ends the
  // exam without asking, so the student must know it is coming.
  if (behavior === 'warn_and_submit' || behavior === 'hard_stop') {
    const warning = WARNINGS.get(remaining);
    if (warning) outcome.warning = warning;
  }
  if (remaining <= 0 && behavior !== 'no_auto_stop') outcome.end = behavior === 'hard_stop' ? 'terminated' : 'completed';
  return outcome;
}
