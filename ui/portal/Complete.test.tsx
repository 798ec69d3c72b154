import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamSession, type ExamEnding } from '../proctoring/examSession';
import type { Exam, Session } from '../service/records';
import { fakeService, json, unreachable, type Handler } from '../service/testSupport';
import { Complete, COMPLETION_TEXTS } from './Complete';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const T0 = Date.parse('2026-03-02T09:00:00.000Z');

function renderComplete(state: unknown) {
  render(
    <MemoryRouter initialEntries={[{ pathname: '/complete', state }]}>
      <Routes>
        <Route path="/complete" element={<Complete />} />
      </Routes>
    </MemoryRouter>,
  );
  return { heading: screen.getByRole('heading').textContent, text: document.querySelector('.dark-muted')?.textContent };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'], now: T0 });
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The ending as the exam screen makes it: the clock runs out (or the student submits), the final status goes
// to the service, and what the service made of it reaches the completion screen.
describe('the completion screen says what the service recorded', () => {
  const exam = (timeLimitBehavior: string): Exam => ({ id: 'e-1', title: 'Quiz', durationMinutes: 0.05, timeLimitBehavior });
  it.each<[string, string, 'clock' | 'submit', Handler, ExamEnding, { heading: string; text: string }]>([
    ['a hard stop the service recorded', 'hard_stop', 'clock', () => json({ session: { status: 'terminated' } }), { status: 'terminated', recorded: true }, COMPLETION_TEXTS.timeUp],
    ['a hard stop the service refused', 'hard_stop', 'clock', () => json({ error: 'Session not active' }, 409), { status: 'terminated', recorded: false }, COMPLETION_TEXTS.timeUpNotRecorded],
    ['a hard stop with the service unreachable', 'hard_stop', 'clock', unreachable, { status: 'terminated', recorded: false }, COMPLETION_TEXTS.timeUpNotRecorded],
    ['a submission at the end of the time', 'warn_and_submit', 'clock', () => json({ session: { status: 'completed' } }), { status: 'completed', recorded: true }, COMPLETION_TEXTS.submitted],
    ['a submission the service recorded', 'hard_stop', 'submit', () => json({ session: { status: 'completed' } }), { status: 'completed', recorded: true }, COMPLETION_TEXTS.submitted],
    ['a submission that did not reach the service', 'hard_stop', 'submit', unreachable, { status: 'completed', recorded: false }, COMPLETION_TEXTS.submitNotRecorded],
  ])('%s', async (_case, behavior, how, answer, ending, shown) => {
    const service = fakeService({ 'POST /sessions/s-1/status': answer });
    const session: Session = { id: 's-1', status: 'active', exam: exam(behavior), flagCount: 0, startedAt: new Date(T0).toISOString() };
    const finish = vi.fn<(ending: ExamEnding) => void>();
    const visit = new ExamSession({ session, exam: exam(behavior), view: () => null, update: () => undefined, finish });
    visit.startClock();
    if (how === 'submit') void visit.end('completed');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    visit.stop();
    expect(service.callsTo('POST /sessions/s-1/status').map((call) => JSON.parse(String(call.body)))).toEqual([{ status: ending.status }]);
    expect(finish.mock.calls).toEqual([[ending]]);
    expect(renderComplete(finish.mock.calls[0]?.[0])).toEqual({ heading: shown.heading, text: shown.text });
  });

  it('a hard stop is never shown as a successful submission', () => {
    expect(COMPLETION_TEXTS.timeUp.text).toBe('Time is up. Your exam was ended and your answers up to now were submitted.');
    for (const text of [COMPLETION_TEXTS.timeUp, COMPLETION_TEXTS.timeUpNotRecorded]) expect(text.heading).not.toBe('Exam Submitted');
  });

  it.each([
    ['no ending (the screen was reloaded)', undefined],
    ['an ending of another shape', { status: 'paused', recorded: true }],
  ])('%s: says only that the exam has ended', (_case, state) => {
    expect(renderComplete(state)).toEqual({ heading: COMPLETION_TEXTS.unknown.heading, text: COMPLETION_TEXTS.unknown.text });
  });
});
