import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LaunchByToken } from './LaunchByToken';
import { STORAGE_KEYS } from '../service/storage';
import { deferred, fakeService, json, text, unreachable, type Handler } from '../service/testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

function renderLaunch(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/launch" element={<LaunchByToken />} />
        <Route path="/environment-check" element={<p>environment check</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await act(async () => undefined);
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('launch by token', () => {
  it('without a token waits and sends nothing', async () => {
    const service = fakeService({});
    renderLaunch('/launch');
    await settle();
    expect(screen.getByRole('heading', { name: 'Corvelle' })).toBeTruthy();
    expect(screen.getByText('Waiting for exam launch...')).toBeTruthy();
    expect(service.calls).toHaveLength(0);
  });

  it('shows "Authenticating..." while the token is checked', async () => {
    const answer = deferred<Response>();
    fakeService({ 'POST /sessions/authenticate': () => answer.promise });
    renderLaunch('/launch?token=lt-1');
    expect(screen.getByText('Authenticating...')).toBeTruthy();
    answer.resolve(json({ session: { id: 's-1', status: 'assigned', exam: { title: 'x' } } }));
    expect(await screen.findByText('environment check')).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.activeSession)).toContain('"s-1"');
  });

  it.each<[string, Handler, string | RegExp]>([
    ['a refusal', () => json({ error: 'Token used' }, 403), 'Authentication failed'],
    ['no answer', unreachable, 'Could not reach the exam service. Check your connection and try again.'],
    ['an unreadable answer', () => text('oops', 200), 'The exam service sent an answer that could not be read. Try again.'],
    ['an answer without session', () => json({}), 'Waiting for exam launch...'],
  ])('%s', async (_case, handler, shown) => {
    fakeService({ 'POST /sessions/authenticate': handler });
    renderLaunch('/launch?token=lt-1');
    await settle();
    expect(screen.getByRole('status').textContent).toMatch(shown);
    expect(screen.queryByText('environment check')).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.activeSession)).toBeNull();
  });
});
