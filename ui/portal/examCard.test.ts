import { describe, expect, it } from 'vitest';
import { decideCard, durationLine, formatCountdown, scheduleText, TERMINATED_NOTE } from './examCard';
import type { Eligibility, Exam, Session } from '../service/records';

const NOW = Date.parse('2026-03-02T09:00:00Z');
const exam: Exam = { id: 'e1', title: 'Organic Chemistry II', durationMinutes: 90, timeLimitBehavior: 'hard_stop' };
const session = (status = 'assigned'): Session => ({ id: 's1', status, exam, flagCount: 0 });
// Partial on purpose: the client must cope with fields the service leaves out.
const elig = (fields: Partial<Eligibility>): Eligibility => ({ status: 'open', ...fields }) as Eligibility;

describe('decideCard', () => {
  // [case, session status, eligibility, row, badge, note, button, enabled]
  it.each<[string, string, Eligibility | undefined, number, string, string | null, string, boolean]>([
    ['completed session', 'completed', elig({ canLaunch: true }), 1, 'Completed', null, 'Completed', false],
    ['terminated session', 'terminated', undefined, 1, 'Terminated', TERMINATED_NOTE, 'Terminated', false],
    ['terminated session that could still launch', 'terminated', elig({ canLaunch: true, attemptsRemaining: 4, maxAttempts: 5 }), 1, 'Terminated', TERMINATED_NOTE, 'Terminated', false],
    ['no eligibility yet', 'assigned', undefined, 2, 'Loading...', null, 'Launch', false],
    [
      'too early',
      'assigned',
      elig({ status: 'too_early', earliestLaunch: '2026-03-02T09:04:07Z' }),
      3,
      'Upcoming',
      'Opens in 4m 7s',
      'Opens soon',
      false,
    ],
    ['too early without target', 'assigned', elig({ status: 'too_early' }), 3, 'Upcoming', 'Opens in ', 'Opens soon', false],
    ['open and launchable', 'assigned', elig({ canLaunch: true, attemptsRemaining: 0 }), 4, 'Ready', null, 'Launch', true],
    [
      'closed',
      'assigned',
      elig({ status: 'closed', canLaunch: true }),
      5,
      'Launch closed',
      'The launch window has passed. Contact your proctor.',
      'Closed',
      false,
    ],
    ['ended', 'assigned', elig({ status: 'ended' }), 6, 'Ended', null, 'Ended', false],
    [
      'open, cannot launch, no attempts left',
      'assigned',
      elig({ canLaunch: false, attemptsRemaining: 0, maxAttempts: 3 }),
      7,
      'No attempts left',
      'Used all 3 attempts',
      'No attempts',
      false,
    ],
    [
      'unlisted status, negative attempts',
      'in_progress',
      elig({ status: 'paused', attemptsRemaining: -1, maxAttempts: 1 }),
      7,
      'No attempts left',
      'Used all 1 attempts',
      'No attempts',
      false,
    ],
    ['open, cannot launch, attempts left', 'assigned', elig({ canLaunch: false, attemptsRemaining: 2 }), 8, 'Ready', null, 'Launch', true],
    ['unlisted status without attempts', 'assigned', elig({ status: 'mystery' }), 8, 'Ready', null, 'Launch', true],
  ])('%s → row %i', (_case, status, eligibility, row, badge, note, button, enabled) => {
    const decision = decideCard(session(status), eligibility, NOW);
    expect(decision).toMatchObject({ row, badge, note, button, enabled });
    expect(decision.countsDown).toBe(row === 3);
  });

  it('keeps row 3 reading "now" once the opening time has passed', () => {
    const decision = decideCard(session(), elig({ status: 'too_early', earliestLaunch: '2026-03-02T08:00:00Z' }), NOW);
    expect(decision).toMatchObject({ row: 3, note: 'Opens in now', enabled: false });
  });
});

describe('formatCountdown', () => {
  const at = (seconds: number) => new Date(NOW + seconds * 1000).toISOString();
  it.each([
    ['3h 5m 9s left', at(3 * 3600 + 5 * 60 + 9), '3h 5m'],
    ['exactly one hour', at(3600), '1h 0m'],
    ['4m 7s left', at(4 * 60 + 7), '4m 7s'],
    ['42s left', at(42), '42s'],
    ['fractions round down', new Date(NOW + 59_999).toISOString(), '59s'],
    ['at the target', at(0), 'now'],
    ['past the target', at(-30), 'now'],
    ['no target', undefined, ''],
    ['unreadable target', 'soon', ''],
  ])('%s', (_case, target, expected) => {
    expect(formatCountdown(target, NOW)).toBe(expected);
  });
});

describe('durationLine', () => {
  // [case, session status, eligibility, line]
  it.each<[string, string, Eligibility | undefined, string]>([
    ['no eligibility', 'assigned', undefined, '90 min'],
    ['single attempt', 'assigned', elig({ maxAttempts: 1, attemptsRemaining: 1 }), '90 min'],
    ['two attempts, one left', 'assigned', elig({ maxAttempts: 2, attemptsRemaining: 1 }), '90 min · 1/2 attempts remaining'],
    ['attempts unknown', 'assigned', elig({ maxAttempts: 3 }), '90 min'],
    ['completed, one of five used', 'completed', elig({ maxAttempts: 5, attemptsRemaining: 4 }), '90 min · 1 of 5 attempts used'],
    ['terminated, all used', 'terminated', elig({ maxAttempts: 3, attemptsRemaining: 0 }), '90 min · 3 of 3 attempts used'],
    ['completed, a count past the bounds', 'completed', elig({ maxAttempts: 2, attemptsRemaining: -1 }), '90 min · 2 of 2 attempts used'],
  ])('%s', (_case, status, eligibility, expected) => {
    expect(durationLine(exam, eligibility, session(status))).toBe(expected);
  });
});

describe('scheduleText', () => {
  it('has no line without a start', () => {
    expect(scheduleText(exam, 'en-US')).toBeNull();
    expect(scheduleText({ ...exam, scheduledEnd: '2026-03-02T12:00:00Z' }, 'en-US')).toBeNull();
  });

  it('shows the start alone without an end, and start – end with one', () => {
    const start = '2026-03-02T09:30:00';
    const alone = scheduleText({ ...exam, scheduledStart: start }, 'en-US');
    expect(alone).toBe('Mon, Mar 2, 9:30 AM');
    expect(scheduleText({ ...exam, scheduledStart: start, scheduledEnd: '2026-03-02T11:05:00' }, 'en-US')).toBe(
      'Mon, Mar 2, 9:30 AM – 11:05 AM',
    );
  });
});
