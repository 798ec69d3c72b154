import { act, cleanup, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { History } from './History';
import { clearSignIn, storeSignIn } from '../service/storage';
import { fakeService, json, text, unreachable, type Handler } from '../service/testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const user = { id: 'u-1', email: 'grace@example.edu', role: 'student' };
const exam = (title: string, durationMinutes: number) => ({ id: title, title, durationMinutes, timeLimitBehavior: 'hard_stop' });
const sessions = [
  { id: 'a', status: 'completed', exam: exam('Reading Check', 25), completedAt: '2026-02-23T10:28:00Z', flagCount: 0 },
  { id: 'b', status: 'assigned', exam: exam('Final', 120), flagCount: 0 },
  { id: 'c', status: 'terminated', exam: exam('Timed Quiz', 15), flagCount: 3 },
];

async function renderHistory() {
  render(
    <MemoryRouter initialEntries={['/history']}>
      <History />
    </MemoryRouter>,
  );
  for (let i = 0; i < 5; i += 1) await act(async () => undefined);
}

beforeEach(async () => {
  localStorage.clear();
  await clearSignIn();
  await storeSignIn('tok-1', user);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('history', () => {
  it('lists finished sessions in order with their pills and flag counts', async () => {
    const service = fakeService({
      'GET /auth/me': () => json({ user }),
      'GET /sessions/student/u-1/exams': () => json({ sessions }),
    });
    await renderHistory();
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((row) => within(row).getAllByRole('cell')[0]?.textContent)).toEqual(['Reading Check', 'Timed Quiz']);
    const [completed, terminated] = rows.map((row) => within(row).getAllByRole('cell'));
    expect(completed?.[1]?.textContent).toBe('25 min');
    expect(completed?.[2]?.textContent).toBe(new Date('2026-02-23T10:28:00Z').toLocaleDateString());
    expect(within(completed![3]!).getByText('completed').className).toBe('pill pill-good');
    expect(completed?.[4]?.className).toBe('flags-good');
    expect(terminated?.[2]?.textContent).toBe('—');
    expect(within(terminated![3]!).getByText('terminated').className).toBe('pill pill-bad');
    expect(terminated?.[4]?.textContent).toBe('3');
    expect(terminated?.[4]?.className).toBe('flags-bad');
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toEqual([
      'Exam',
      'Duration',
      'Completed',
      'Status',
      'Flags',
    ]);
    expect(service.calls.map((c) => c.headers.Authorization)).toEqual(['Bearer tok-1', 'Bearer tok-1']);
  });

  it.each<[string, Record<string, Handler>]>([
    ['profile without answer', { 'GET /auth/me': unreachable }],
    ['profile without user', { 'GET /auth/me': () => json({ error: 'expired' }, 401) }],
    ['list not JSON', { 'GET /auth/me': () => json({ user }), 'GET /sessions/student/u-1/exams': () => text('x', 500) }],
    ['nothing finished', { 'GET /auth/me': () => json({ user }), 'GET /sessions/student/u-1/exams': () => json({ sessions: [sessions[1]] }) }],
  ])('%s shows the empty card', async (_case, routes) => {
    fakeService(routes);
    await renderHistory();
    expect(screen.getByText('No completed exams yet.')).toBeTruthy();
  });
});
