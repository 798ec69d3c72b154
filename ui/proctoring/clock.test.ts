import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Exam, Session } from '../service/records';
import { fakeService, json } from '../service/testSupport';
import { formatTime } from './clock';
import { ExamSession, type ExamScreenState } from './examSession';
import { bodyOf, flush } from './testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn() }));

const T0 = Date.parse('2026-03-02T09:00:00.000Z');

describe('formatTime', () => {
  it.each([
    [3725, '1:02:05'],
    [125, '02:05'],
    [0, '00:00'],
    [59, '00:59'],
    [3600, '1:00:00'],
    [36000 + 61, '10:01:01'],
  ])('%i s shows as %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

interface ClockCase {
  name: string;
  behavior?: string;
  // Seconds left by the duration when the screen opens; the first tick comes one second later.
  left?: number;
  // Seconds from opening to `scheduledEnd`, when the exam has one.
  scheduledEndIn?: number;
  noStartedAt?: boolean;
  ticks: number;
  // After this tick the wall clock skips one extra second, as a late tick does.
  skipAfterTick?: number;
  warnings: string[];
  end: 'completed' | 'terminated' | null;
  endTick?: number;
  lastRemaining?: number | null;
}

const cases: ClockCase[] = [
  {
    name: 'warn_and_submit warns at exactly 300 and 60, then ends "completed"',
    behavior: 'warn_and_submit',
    left: 302,
    ticks: 310,
    warnings: ['5 minutes remaining', '1 minute remaining'],
    end: 'completed',
    endTick: 302,
  },
  {
    name: 'a tick jumping from 301 to 299 gives no warning',
    behavior: 'warn_and_submit',
    left: 302,
    ticks: 3,
    skipAfterTick: 1,
    warnings: [],
    end: null,
    lastRemaining: 298,
  },
  // A hard stop ends without asking: the student is warned as before a submission.
  {
    name: 'hard_stop warns at exactly 300 and 60, then ends "terminated"',
    behavior: 'hard_stop',
    left: 302,
    ticks: 305,
    warnings: ['5 minutes remaining', '1 minute remaining'],
    end: 'terminated',
    endTick: 302,
  },
  { name: 'no_auto_stop stays at 00:00 and never ends', behavior: 'no_auto_stop', left: 3, ticks: 20, warnings: [], end: null, lastRemaining: 0 },
  { name: 'an unknown behaviour ends "completed" without warnings', behavior: 'stop_eventually', left: 301, ticks: 305, warnings: [], end: 'completed', endTick: 301 },
  { name: 'an absent behaviour ends "completed"', left: 2, ticks: 5, warnings: [], end: 'completed', endTick: 2 },
  {
    name: 'a scheduledEnd before the duration ends counts down to it',
    behavior: 'warn_and_submit',
    left: 3600,
    scheduledEndIn: 62,
    ticks: 70,
    warnings: ['1 minute remaining'],
    end: 'completed',
    endTick: 62,
  },
  { name: 'a scheduledEnd already passed ends at the first tick', behavior: 'hard_stop', left: 3600, scheduledEndIn: -10, ticks: 3, warnings: [], end: 'terminated', endTick: 1 },
  { name: 'a passed scheduledEnd with no_auto_stop does not end', behavior: 'no_auto_stop', left: 3600, scheduledEndIn: -10, ticks: 3, warnings: [], end: null, lastRemaining: 0 },
  { name: 'no startedAt: no clock and no end', behavior: 'hard_stop', noStartedAt: true, ticks: 5, warnings: [], end: null, lastRemaining: null },
];

describe('exam clock', () => {
  let service: ReturnType<typeof fakeService>;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    service = fakeService({
      'POST /sessions/s-1/status': () => json({ session: {} }),
      'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  it.each(cases)('$name', async (c) => {
    const durationMinutes = 60;
    // startedAt placed so that `left` seconds of the duration remain at T0.
    const startedAt = new Date(T0 + (c.left ?? 0) * 1000 - durationMinutes * 60_000).toISOString();
    const session: Session = { id: 's-1', status: 'active', exam: {} as Exam, flagCount: 0, ...(c.noStartedAt ? {} : { startedAt }) };
    const exam: Exam = {
      id: 'e-1',
      title: 'Clocked',
      durationMinutes,
      timeLimitBehavior: c.behavior as string,
      ...(c.scheduledEndIn !== undefined ? { scheduledEnd: new Date(T0 + c.scheduledEndIn * 1000).toISOString() } : {}),
    };
    localStorage.setItem('lumedrix_active_session', JSON.stringify(session));
    localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));

    const state: ExamScreenState = { elapsed: 0, remaining: null, timeWarning: null, errorMessage: null };
    const warnings: string[] = [];
    const finish = vi.fn();
    let endTick: number | undefined;
    const visit = new ExamSession({
      session,
      exam,
      view: () => null,
      update: (patch) => {
        if (patch.timeWarning && patch.timeWarning !== state.timeWarning) warnings.push(patch.timeWarning);
        Object.assign(state, patch);
      },
      finish,
    });
    visit.startClock();
    for (let tick = 1; tick <= c.ticks; tick++) {
      await vi.advanceTimersByTimeAsync(1000);
      if (visit.ending && endTick === undefined) endTick = tick;
      if (tick === c.skipAfterTick) vi.setSystemTime(Date.now() + 1000);
    }
    await flush();

    expect(warnings).toEqual(c.warnings);
    const statusCalls = service.callsTo('POST /sessions/s-1/status');
    if (c.end) {
      expect(statusCalls.map(bodyOf)).toEqual([{ status: c.end }]);
      expect(endTick).toBe(c.endTick);
      expect(finish).toHaveBeenCalledTimes(1);
      // Ending stopped the clock with everything else.
      expect(visit.scope.held()).toBe(0);
      expect(localStorage.getItem('lumedrix_active_session')).toBeNull();
      expect(localStorage.getItem('lumedrix_exam_visit')).toBeNull();
    } else {
      expect(statusCalls).toEqual([]);
      expect(finish).not.toHaveBeenCalled();
      if (c.lastRemaining !== undefined) expect(state.remaining).toBe(c.lastRemaining);
    }
    if (!c.end && !c.noStartedAt) {
      // A running exam leaves its sign of life for a start after a crash.
      expect(JSON.parse(localStorage.getItem('lumedrix_exam_visit')!)).toMatchObject({ sessionId: 's-1', resuming: false });
    }
    if (c.noStartedAt) {
      expect(visit.scope.held('timer')).toBe(0);
      expect(state.elapsed).toBe(0);
    }
    visit.stop();
  });
});
