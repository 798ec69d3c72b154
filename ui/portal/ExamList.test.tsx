import { act, cleanup, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamList, RELOAD_INTERVAL_MS } from './ExamList';
import type { Session } from '../service/records';
import { clearSignIn, storeSignIn } from '../service/storage';
import { fakeService, json, text, type Handler } from '../service/testSupport';

const native = vi.hoisted(() => ({ inShell: false, invoke: vi.fn() }));
vi.mock('../native', async () =>
  (await import('../native/testSupport')).mockNative({ isNativeShell: () => native.inShell, invoke: native.invoke }),
);

const NOW = new Date('2026-03-02T09:00:00Z');
const student = { id: 'u-1', email: 'ana@example.edu', role: 'student' };
const session = (id: string, title: string, status = 'assigned'): Session => ({
  id,
  status,
  exam: { id: `e-${id}`, title, durationMinutes: 45, timeLimitBehavior: 'warn_and_submit' },
  flagCount: 0,
});

async function flush() {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

function renderList() {
  return render(
    <MemoryRouter initialEntries={['/exams']}>
      <Routes>
        <Route path="/exams" element={<ExamList />} />
        <Route path="/login" element={<p>sign-in screen</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

function card(title: string) {
  return within(screen.getByRole('heading', { name: title }).closest('li') as HTMLElement);
}

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  localStorage.clear();
  await clearSignIn();
  await storeSignIn('tok-1', student);
  native.inShell = false;
  native.invoke.mockReset().mockResolvedValue(true);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('exam list', () => {
  it('shows the loading text without the bar until the first load, then the cards in order', async () => {
    fakeService({
      'GET /sessions/student/u-1/exams': () => json({ sessions: [session('a', 'Algebra'), session('b', 'Biology')] }),
      'GET /sessions/a/eligibility': () => json({ status: 'open', canLaunch: true, maxAttempts: 2, attemptsRemaining: 1 }),
      'GET /sessions/b/eligibility': () => json({ error: 'boom' }, 500),
    });
    renderList();
    expect(screen.getByText('Loading your exams...')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Sign Out' })).toBeNull();
    await flush();
    expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual(['Algebra', 'Biology']);
    expect(card('Algebra').getByText('45 min · 1/2 attempts remaining')).toBeTruthy();
    expect(card('Algebra').getByText('Ready')).toBeTruthy();
    // A failed eligibility leaves only that card waiting.
    expect(card('Biology').getByText('Loading...')).toBeTruthy();
    expect((card('Biology').getByRole('button', { name: 'Launch' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the empty card when the service lists nothing', async () => {
    fakeService({ 'GET /sessions/student/u-1/exams': () => json({ error: 'database down' }, 500) });
    renderList();
    await flush();
    expect(screen.getByText('No exams assigned yet. Your instructor will add you to one.')).toBeTruthy();
  });

  it('reloads every 15 s, keeps the last list when a reload fails, and stops when closed', async () => {
    let answer: Handler = () => json({ sessions: [session('a', 'Algebra')] });
    const service = fakeService({
      'GET /sessions/student/u-1/exams': (call) => answer(call),
      'GET /sessions/a/eligibility': () => json({ status: 'ended' }),
      'GET /sessions/b/eligibility': () => json({ status: 'closed' }),
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const view = renderList();
    await flush();
    expect(card('Algebra').getByRole('button', { name: 'Ended' })).toBeTruthy();

    answer = () => text('<html>gateway</html>', 502);
    await advance(RELOAD_INTERVAL_MS);
    expect(error).toHaveBeenCalledWith('Failed to load exams:', expect.any(String));
    expect(card('Algebra').getByRole('button', { name: 'Ended' })).toBeTruthy();

    answer = () => json({ sessions: [session('b', 'Biology')] });
    await advance(RELOAD_INTERVAL_MS);
    expect(screen.queryByRole('heading', { name: 'Algebra' })).toBeNull();
    expect(card('Biology').getByText('The launch window has passed. Contact your proctor.')).toBeTruthy();

    const loads = service.callsTo('GET /sessions/student/u-1/exams').length;
    view.unmount();
    await advance(3 * RELOAD_INTERVAL_MS);
    expect(service.callsTo('GET /sessions/student/u-1/exams')).toHaveLength(loads);
    expect(loads).toBe(3);
  });

  it('counts down every second to the opening', async () => {
    fakeService({
      'GET /sessions/student/u-1/exams': () => json({ sessions: [session('a', 'Algebra')] }),
      'GET /sessions/a/eligibility': () => json({ status: 'too_early', earliestLaunch: '2026-03-02T09:01:02Z' }),
    });
    renderList();
    await flush();
    expect(card('Algebra').getByText('Opens in 1m 2s')).toBeTruthy();
    expect(card('Algebra').getByText('Upcoming')).toBeTruthy();
    await advance(1000);
    expect(card('Algebra').getByText('Opens in 1m 1s')).toBeTruthy();
    await advance(2000);
    expect(card('Algebra').getByText('Opens in 59s')).toBeTruthy();
    await advance(60_000);
    expect(card('Algebra').getByText('Opens in now')).toBeTruthy();
    expect((card('Algebra').getByRole('button', { name: 'Opens soon' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a terminated session as terminated, and a finished one with the attempts it used', async () => {
    fakeService({
      'GET /sessions/student/u-1/exams': () =>
        json({ sessions: [session('a', 'Algebra', 'terminated'), session('b', 'Biology', 'completed')] }),
      'GET /sessions/a/eligibility': () => json({ status: 'open', canLaunch: true }),
      'GET /sessions/b/eligibility': () => json({ status: 'open', canLaunch: false, attemptsRemaining: 4, maxAttempts: 5 }),
    });
    renderList();
    await flush();
    expect(card('Algebra').getAllByText('Terminated')).toHaveLength(2);
    expect(card('Algebra').queryByText('Completed')).toBeNull();
    expect(card('Biology').getAllByText('Completed')).toHaveLength(2);
    expect(card('Biology').getByText(/attempts/).textContent).toMatch(/ · 1 of 5 attempts used$/);
  });

  it('asks for the screen permission once, inside the shell only', async () => {
    native.inShell = true;
    fakeService({ 'GET /sessions/student/u-1/exams': () => json({ sessions: [] }) });
    renderList();
    await flush();
    await advance(RELOAD_INTERVAL_MS);
    expect(native.invoke.mock.calls).toEqual([['request_screen_permission']]);
  });
});
