import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EnvironmentCheckResult } from '../native';
import { EnvironmentCheck, FORCE_CLOSE_SETTLE_MS } from './EnvironmentCheck';
import { STORAGE_KEYS } from '../service/storage';
import { deferred } from '../service/testSupport';

const native = vi.hoisted(() => ({ inShell: true, invoke: vi.fn() }));
vi.mock('../native', async () =>
  (await import('../native/testSupport')).mockNative({ isNativeShell: () => native.inShell, invoke: native.invoke }),
);

const clear: EnvironmentCheckResult = {
  vmDetected: false,
  vmProcesses: [],
  remoteDesktopDetected: false,
  remoteDesktopProcesses: [],
  blockedAppsFound: [],
  passed: true,
};
const result = (fields: Partial<EnvironmentCheckResult>): EnvironmentCheckResult => ({ ...clear, ...fields });

function Where() {
  const location = useLocation();
  return <output data-testid="where">{`${location.pathname} ${useNavigationType()}`}</output>;
}

function renderCheck() {
  render(
    <MemoryRouter initialEntries={['/environment-check']}>
      <Routes>
        <Route path="/environment-check" element={<EnvironmentCheck />} />
        <Route path="/exams" element={<p>exam list</p>} />
        <Route path="/identity-check" element={<p>identity</p>} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

function rowText(label: string): string {
  return screen.getByText(label).closest('li')?.textContent ?? '';
}

function button(name: string): HTMLButtonElement | null {
  return screen.queryByRole('button', { name }) as HTMLButtonElement | null;
}

function storeExam(exam: object | null) {
  localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify({ id: 's-1' }));
  if (exam) localStorage.setItem(STORAGE_KEYS.activeExam, JSON.stringify(exam));
}

// An exam that blocks the demo blocker, which the first check finds and a force close ends: every later check is clear.
function blockedUntilForceClosed() {
  storeExam({ title: 'x', blockedApps: ['lumedrix-demo-blocker'] });
  const found = result({ blockedAppsFound: ['lumedrix-demo-blocker'], passed: false });
  native.invoke.mockImplementation(async (name: string) => {
    if (name === 'kill_blocked_apps') return ['lumedrix-demo-blocker'];
    return native.invoke.mock.calls.filter(([n]) => n === 'run_environment_check').length === 1 ? found : clear;
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  localStorage.clear();
  native.inShell = true;
  native.invoke.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('environment check rows and verdicts', () => {
  // [case, result, rows, verdict, force close offered]
  it.each<[string, EnvironmentCheckResult, [string, string][], string, boolean]>([
    [
      'all clear',
      clear,
      [
        ['Virtual machine', 'Not detected'],
        ['Remote desktop', 'Not detected'],
        ['Blocked applications', 'None running'],
      ],
      'All checks passed',
      false,
    ],
    [
      'three blocked apps',
      result({ blockedAppsFound: ['discord', 'slack', 'obs'], passed: false }),
      [['Blocked applications', 'Close: discord, slack, obs3 found']],
      'Prohibited applications were detected. You can force close them or close them manually and retry.',
      true,
    ],
    [
      'remote desktop only',
      result({ remoteDesktopDetected: true, remoteDesktopProcesses: ['anydesk'], passed: false }),
      [['Remote desktop', 'Close: anydeskDetected']],
      'Prohibited applications were detected. You can force close them or close them manually and retry.',
      true,
    ],
    [
      'virtual machine and blocked apps',
      result({ vmDetected: true, vmProcesses: ['VBoxService'], blockedAppsFound: ['discord'], passed: false }),
      [
        ['Virtual machine', 'VBoxServiceDetected'],
        ['Blocked applications', 'Close: discord1 found'],
      ],
      'You are running in a virtual machine. You must exit the VM to continue.',
      false,
    ],
    [
      'not passed with every row clear',
      result({ passed: false }),
      [['Blocked applications', 'None running']],
      'Prohibited applications were detected. You can force close them or close them manually and retry.',
      false,
    ],
  ])('%s', async (_case, answer, rows, verdict, forceClose) => {
    storeExam({ title: 'x', blockedApps: ['discord'] });
    native.invoke.mockResolvedValue(answer);
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    for (const [label, text] of rows) expect(rowText(label)).toBe(`${label}${text}`);
    expect(screen.getByText(verdict)).toBeTruthy();
    expect(button('Force Close & Retry') !== null).toBe(forceClose);
    expect(button('Continue to Identity Verification') !== null).toBe(answer.passed);
    expect(button('Retry Check') !== null).toBe(!answer.passed);
    expect(native.invoke).toHaveBeenCalledWith('run_environment_check', { blockedApps: ['discord'] });
  });
});

describe('environment check flow', () => {
  it('goes back to the exam list without an active session', () => {
    renderCheck();
    expect(screen.getByTestId('where').textContent).toBe('/exams REPLACE');
  });

  it('does not start by itself, and shows the running state', async () => {
    storeExam(null);
    const answer = deferred<EnvironmentCheckResult>();
    native.invoke.mockReturnValue(answer.promise);
    renderCheck();
    expect(native.invoke).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    expect(button('Running checks...')?.getAttribute('aria-disabled')).toBe('true');
    // An exam without blockedApps checks with an empty list.
    expect(native.invoke).toHaveBeenCalledWith('run_environment_check', { blockedApps: [] });
    answer.resolve(clear);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Continue to Identity Verification' }));
    expect(screen.getByTestId('where').textContent).toBe('/identity-check PUSH');
  });

  it('shows a failed check as not passed with only Retry', async () => {
    storeExam({ title: 'x' });
    native.invoke.mockRejectedValue('Process listing failed');
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    expect(error).toHaveBeenCalledWith('Environment check failed:', 'Process listing failed');
    // The student is told why, not sent looking for prohibited programs.
    expect(screen.getByRole('alert').textContent).toBe(
      'The check could not run. Retry the check; if this keeps happening, ask your proctor for help.',
    );
    expect(button('Force Close & Retry')).toBeNull();
    expect(button('Continue to Identity Verification')).toBeNull();
    expect(button('Retry Check')).not.toBeNull();
  });

  it('force close kills with the blocked list, waits, then checks again and opens the way', async () => {
    blockedUntilForceClosed();
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Force Close & Retry' }));
    await flush();
    expect(button('Closing applications...')?.getAttribute('aria-disabled')).toBe('true');
    expect(native.invoke).toHaveBeenLastCalledWith('kill_blocked_apps', { blockedApps: ['lumedrix-demo-blocker'] });
    // The previous verdict stays until the new result arrives.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FORCE_CLOSE_SETTLE_MS - 1);
    });
    expect(screen.getByText('1 found')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    await flush();
    expect(screen.getByText('All checks passed')).toBeTruthy();
    expect(rowText('Blocked applications')).toBe('Blocked applicationsNone running');
  });

  it('a failing force close is only logged', async () => {
    storeExam({ title: 'x', blockedApps: ['discord'] });
    native.invoke.mockImplementation(async (name: string) => {
      if (name === 'kill_blocked_apps') throw 'Permission denied';
      return result({ blockedAppsFound: ['discord'], passed: false });
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Force Close & Retry' }));
    await flush();
    expect(error).toHaveBeenCalledWith('Force close failed:', 'Permission denied');
    expect(button('Force Close & Retry')?.getAttribute('aria-disabled')).toBeNull();
    expect(screen.getByText('1 found')).toBeTruthy();
  });

  it('passes at once outside the shell without calling the native side', async () => {
    native.inShell = false;
    storeExam({ title: 'x', blockedApps: ['discord'] });
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    expect(screen.getByText('All checks passed')).toBeTruthy();
    expect(native.invoke).not.toHaveBeenCalled();
  });
});

describe('one check at a time', () => {
  const found = result({ blockedAppsFound: ['discord'], passed: false });

  async function showFound() {
    storeExam({ title: 'x', blockedApps: ['discord'] });
    native.invoke.mockResolvedValueOnce(found);
    renderCheck();
    fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
  }

  it.each([
    { name: 'a retry', press: 'Retry Check', pending: 'run_environment_check' },
    { name: 'a forced close', press: 'Force Close & Retry', pending: 'kill_blocked_apps' },
  ])('while $name runs both buttons are busy (aria-disabled, keeping focus), and clicks start nothing', async ({ press, pending }) => {
    await showFound();
    const answer = deferred<unknown>();
    native.invoke.mockImplementation((name: string) => (name === pending ? answer.promise : Promise.resolve(clear)));
    const before = native.invoke.mock.calls.length;
    // Both clicks in one tick, before the screen has drawn the busy state.
    act(() => {
      button(press)!.click();
      button('Retry Check')!.click();
      button(press === 'Retry Check' ? 'Force Close & Retry' : 'Closing applications...')?.click();
    });
    expect(native.invoke.mock.calls.slice(before).map(([n]) => n)).toEqual([pending]);
    const forceClose = button('Force Close & Retry') ?? button('Closing applications...');
    expect(forceClose?.getAttribute('aria-disabled')).toBe('true');
    expect(button('Retry Check')?.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(button('Retry Check')!);
    fireEvent.click(forceClose!);
    expect(native.invoke.mock.calls.length - before).toBe(1);

    answer.resolve(pending === 'kill_blocked_apps' ? ['discord'] : found);
    await flush();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FORCE_CLOSE_SETTLE_MS);
    });
    await flush();
    // A forced close ends with its own check; then the screen is free again.
    expect(native.invoke.mock.calls.slice(before).map(([n]) => n)).toEqual(
      pending === 'kill_blocked_apps' ? ['kill_blocked_apps', 'run_environment_check'] : ['run_environment_check'],
    );
    if (pending === 'kill_blocked_apps') expect(screen.getByText('All checks passed')).toBeTruthy();
    else expect(button('Retry Check')?.getAttribute('aria-disabled')).toBeNull();
  });
});

describe('for keyboard and screen-reader users', () => {
  it('keeps its live regions from the start, and focus follows the result when its button goes', async () => {
    blockedUntilForceClosed();
    renderCheck();
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Environment Check' }));
    // The same two regions throughout: the rows and the good verdict in the status, the bad one in the alert.
    const status = screen.getByRole('status', { name: 'Check results' });
    const alert = screen.getByRole('alert');
    expect([status.textContent, alert.textContent]).toEqual(['', '']);

    const start = screen.getByRole('button', { name: 'Start Environment Check' });
    start.focus();
    fireEvent.click(start);
    await flush();
    expect(status.textContent).toContain('1 found');
    expect(alert.textContent).toMatch(/^Prohibited applications were detected/);
    expect(document.activeElement).toBe(alert.firstElementChild);

    const forceClose = screen.getByRole('button', { name: 'Force Close & Retry' });
    forceClose.focus();
    fireEvent.click(forceClose);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FORCE_CLOSE_SETTLE_MS);
    });
    await flush();
    // The alert empties rather than turning into a status; the good verdict arrives in the status region.
    expect(screen.getByRole('status', { name: 'Check results' })).toBe(status);
    expect(screen.getByRole('alert')).toBe(alert);
    expect(alert.textContent).toBe('');
    expect(status.textContent).toContain('All checks passed');
    expect(document.activeElement?.textContent).toBe('All checks passed');
  });
});

// The way back, by the button or by Escape, at each point of the check: the screen closes, a check or forced
// close still under way finishes unseen (no next check is started), and the student is on My Exams.
describe('back to My Exams', () => {
  const points = ['before the first check', 'while a check runs', 'after a failed check', 'while force-closing'] as const;
  it.each(points.flatMap((point) => (['button', 'Escape'] as const).map((how) => ({ point, how }))))('$point, by $how', async ({ point, how }) => {
    storeExam({ blockedApps: ['discord'] });
    const running = deferred<EnvironmentCheckResult>();
    native.invoke.mockImplementation(async (name: string) => {
      if (name === 'run_environment_check') return point === 'while a check runs' ? running.promise : result({ blockedAppsFound: ['discord'], passed: false });
      return ['discord'];
    });
    renderCheck();
    if (point !== 'before the first check') fireEvent.click(screen.getByRole('button', { name: 'Start Environment Check' }));
    await flush();
    if (point === 'while force-closing') {
      fireEvent.click(screen.getByRole('button', { name: 'Force Close & Retry' }));
      await flush();
    }
    const calls = native.invoke.mock.calls.length;

    if (how === 'button') fireEvent.click(screen.getByRole('button', { name: 'Back to My Exams' }));
    else fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(screen.getByTestId('where').textContent).toBe('/exams PUSH');

    running.resolve(clear);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(FORCE_CLOSE_SETTLE_MS * 3);
    });
    // The settle timer was stopped with the screen: no check follows the forced close.
    expect(native.invoke.mock.calls.length).toBe(calls);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('Escape typed into something else than the page does not leave', async () => {
    storeExam({ blockedApps: [] });
    renderCheck();
    const field = document.createElement('input');
    document.body.append(field);
    fireEvent.keyDown(field, { key: 'Escape' });
    await flush();
    expect(screen.getByTestId('where').textContent).toBe('/environment-check POP');
    field.remove();
  });
});
