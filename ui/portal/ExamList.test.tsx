import { act, cleanup, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamList, RELOAD_INTERVAL_MS } from './ExamList';
import { RESUME_TEXTS } from './ResumeOffer';
import { ELIGIBILITY_CONCURRENCY, PUBLISH_MS } from '../service/eligibilityQueue';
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
        json({
          sessions: [
            session('a', 'Algebra', 'terminated'),
            { ...session('b', 'Biology', 'completed'), attemptsUsed: 1, exam: { ...session('b', 'Biology').exam, maxAttempts: 5 } },
          ],
        }),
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

describe('eligibility of a long list', () => {
  // A service whose eligibility answers wait until the test lets them go, counting how many are open at once.
  function slowService(count: number) {
    const waiting: (() => void)[] = [];
    const open = { now: 0, most: 0 };
    const asked = new Map<string, number>();
    const sessions = Array.from({ length: count }, (_, i) => session(`s${i}`, `Exam ${i}`));
    const service = fakeService({ 'GET /sessions/student/u-1/exams': () => json({ sessions }) });
    for (const { id } of sessions) {
      service.routes[`GET /sessions/${id}/eligibility`] = () => {
        asked.set(id, (asked.get(id) ?? 0) + 1);
        open.now += 1;
        open.most = Math.max(open.most, open.now);
        return new Promise<Response>((resolve) =>
          waiting.push(() => {
            open.now -= 1;
            resolve(json({ status: 'open', canLaunch: true, maxAttempts: 1, attemptsRemaining: 1 }));
          }),
        );
      };
    }
    const answerAll = async () => {
      while (waiting.length > 0) {
        for (const release of waiting.splice(0)) release();
        await flush();
      }
    };
    return { open, asked, answerAll, release: async (n: number) => {
      for (const release of waiting.splice(0, n)) release();
      await flush();
    } };
  }

  it('asks with a few requests in flight, shows the list at once, and keeps answers across reloads', async () => {
    const service = slowService(60);
    renderList();
    await flush();
    // The list is there before any answer; the first answers enable the first cards.
    expect(screen.getAllByRole('heading', { level: 2 })).toHaveLength(60);
    expect(card('Exam 0').getByText('Loading...')).toBeTruthy();
    expect(service.open.now).toBe(ELIGIBILITY_CONCURRENCY);
    await service.release(ELIGIBILITY_CONCURRENCY);
    // Answers that stream in reach the screen together, a few times a second.
    expect(card('Exam 0').getByText('Loading...')).toBeTruthy();
    await advance(PUBLISH_MS);
    expect((card('Exam 0').getByRole('button', { name: 'Launch' }) as HTMLButtonElement).disabled).toBe(false);
    await service.answerAll();
    expect(service.open.most).toBe(ELIGIBILITY_CONCURRENCY);
    expect(screen.queryAllByText('Loading...')).toHaveLength(0);

    // A reload asks again, still a few at a time, while every card keeps its last answer.
    await advance(RELOAD_INTERVAL_MS);
    expect(service.open.now).toBe(ELIGIBILITY_CONCURRENCY);
    expect(screen.queryAllByText('Loading...')).toHaveLength(0);
    // A reload that comes while the last one's questions are still out does not ask them twice.
    await advance(RELOAD_INTERVAL_MS);
    await service.answerAll();
    expect(Math.max(...service.asked.values())).toBe(2);
    expect(service.open.most).toBe(ELIGIBILITY_CONCURRENCY);
  });
});

describe('an exam interrupted when the client died', () => {
  const running = { ...session('r', 'Statistics'), status: 'active', startedAt: '2026-03-02T08:40:00Z' };
  const exam = { ...running.exam, durationMinutes: 60 };

  function interrupted(aliveAt: string) {
    localStorage.setItem('lumedrix_active_session', JSON.stringify(running));
    localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));
    localStorage.setItem('lumedrix_exam_visit', JSON.stringify({ sessionId: 'r', aliveAt: Date.parse(aliveAt), resuming: false }));
  }

  function listWith(listed: Session) {
    return fakeService({
      'GET /sessions/student/u-1/exams': () => json({ sessions: [listed] }),
      'GET /sessions/r/eligibility': () => json({ status: 'open', canLaunch: true }),
      'POST /sessions/r/status': () => json({}),
    });
  }

  function renderWithChecks() {
    return render(
      <MemoryRouter initialEntries={['/exams']}>
        <Routes>
          <Route path="/exams" element={<ExamList />} />
          <Route path="/environment-check" element={<p>environment check</p>} />
        </Routes>
      </MemoryRouter>,
    );
  }

  it('offers to resume, with the clock from the start and the list behind inert; resuming goes to the checks', async () => {
    interrupted('2026-03-02T08:57:00Z');
    listWith(running);
    renderWithChecks();
    await flush();
    const dialog = screen.getByRole('dialog', { name: RESUME_TEXTS.offerTitle });
    expect(dialog.textContent).toContain('“Statistics” was still running when Lumedrix closed, 3 minutes ago.');
    // Started 08:40 for 60 min, seen at 09:00.
    expect(dialog.textContent).toContain('40:00 left');
    expect(dialog.textContent).toContain(RESUME_TEXTS.declineMeaning);
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: RESUME_TEXTS.resume }));
    expect(screen.getByRole('heading', { name: 'My Exams' }).closest('[inert]')).not.toBeNull();
    await act(async () => within(dialog).getByRole('button', { name: RESUME_TEXTS.resume }).click());
    expect(screen.getByText('environment check')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem('lumedrix_exam_visit')!)).toMatchObject({ sessionId: 'r', resuming: true });
  });

  it('declining, once confirmed, submits the exam as it stands, forgets it and reloads the list', async () => {
    interrupted('2026-03-02T08:57:00Z');
    const service = listWith(running);
    renderWithChecks();
    await flush();
    await act(async () => screen.getByRole('button', { name: RESUME_TEXTS.decline }).click());
    // It asks once more, and going back returns to the offer.
    expect(screen.getByRole('dialog', { name: RESUME_TEXTS.confirmTitle })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: RESUME_TEXTS.goBack }));
    await act(async () => screen.getByRole('button', { name: RESUME_TEXTS.goBack }).click());
    expect(screen.getByRole('dialog', { name: RESUME_TEXTS.offerTitle })).toBeTruthy();
    expect(service.callsTo('POST /sessions/r/status')).toHaveLength(0);
    await act(async () => screen.getByRole('button', { name: RESUME_TEXTS.decline }).click());
    await act(async () => screen.getByRole('button', { name: RESUME_TEXTS.submit }).click());
    await flush();
    expect(JSON.parse(String(service.callsTo('POST /sessions/r/status')[0]!.body))).toEqual({ status: 'completed' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(localStorage.getItem('lumedrix_exam_visit')).toBeNull();
    expect(service.callsTo('GET /sessions/student/u-1/exams')).toHaveLength(2);
  });

  it.each([
    ['its time ran out meanwhile', { ...running }, '2026-03-02T07:00:00Z', 'its time ran out before it was resumed'],
    ['the service has ended it', { ...running, status: 'terminated' }, '2026-03-02T08:59:00Z', 'the exam service has ended it'],
  ])('when %s, it says so and only lets the student acknowledge', async (_case, listed, startedAt, text) => {
    interrupted('2026-03-02T08:59:00Z');
    localStorage.setItem('lumedrix_active_session', JSON.stringify({ ...running, startedAt }));
    const service = listWith(listed as Session);
    renderWithChecks();
    await flush();
    const dialog = screen.getByRole('dialog', { name: RESUME_TEXTS.endedTitle });
    expect(dialog.textContent).toContain(text);
    expect(within(dialog).queryByRole('button', { name: RESUME_TEXTS.resume })).toBeNull();
    await act(async () => within(dialog).getByRole('button', { name: RESUME_TEXTS.acknowledge }).click());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(localStorage.getItem('lumedrix_active_session')).toBeNull();
    expect(service.callsTo('POST /sessions/r/status')).toHaveLength(0);
  });

  it('is not offered for a launch that never reached the exam screen', async () => {
    localStorage.setItem('lumedrix_active_session', JSON.stringify(running));
    localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));
    listWith(running);
    renderWithChecks();
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
