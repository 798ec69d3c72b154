import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../app/App';
import { isNativeShell, shellRequest } from '../native';
import { fakeCameraStream, flush, memoryStorage, stubCamera, type FakeTrack } from '../proctoring/testSupport';
import { fail, ok, type Result } from '../service/result';
import { clearSignIn, storeSignIn } from '../service/storage';
import { deferred, fakeService, json } from '../service/testSupport';
import { checkForUpdate, type PendingUpdate } from './updateCheck';
import { UpdateRequired } from './UpdateGate';

vi.mock('../native', () => ({ isNativeShell: vi.fn(() => false), invoke: vi.fn(), shellRequest: vi.fn() }));

const nativeShell = vi.mocked(isNativeShell);
const request = vi.mocked(shellRequest);
const UPDATE_TEXT = 'Lumedrix v0.4.0 is available. You must update before you can continue.';

afterEach(() => {
  cleanup();
  nativeShell.mockReturnValue(false);
  request.mockReset();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the check at start', () => {
  it('outside the shell asks nothing and finds nothing', async () => {
    expect(await checkForUpdate()).toBeNull();
    expect(request).not.toHaveBeenCalled();
  });

  it('inside the shell asks the updater once; a failure is logged with "[Updater] Check failed:" and ignored', async () => {
    nativeShell.mockReturnValue(true);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    request.mockResolvedValueOnce(fail('The update manifest is not valid JSON', 'native'));
    expect(await checkForUpdate()).toBeNull();
    expect(request.mock.calls).toEqual([['updater.check', {}]]);
    expect(log).toHaveBeenCalledWith('[Updater] Check failed:', 'The update manifest is not valid JSON');

    request.mockResolvedValueOnce(ok(null));
    expect(await checkForUpdate()).toBeNull();
  });

  it('an update installs through the updater, then relaunches; a failed install does not relaunch', async () => {
    nativeShell.mockReturnValue(true);
    request.mockResolvedValueOnce(ok({ version: '0.4.0', notes: '', pub_date: '' }));
    const update = await checkForUpdate();
    expect(update?.version).toBe('0.4.0');

    request.mockResolvedValueOnce(ok(null)).mockResolvedValueOnce(ok(null));
    expect(await update!.install()).toEqual(ok(null));
    expect(request.mock.calls.slice(1).map(([name]) => name)).toEqual(['updater.download_and_install', 'process.relaunch']);

    request.mockClear();
    request.mockResolvedValueOnce(fail('The update is signed with another key than this application trusts', 'native'));
    expect(await update!.install()).toEqual(fail('The update is signed with another key than this application trusts', 'native'));
    expect(request.mock.calls.map(([name]) => name)).toEqual(['updater.download_and_install']);
  });
});

describe('the gate', () => {
  const student = { id: 'u-1', email: 'ana@example.edu', role: 'student', firstName: 'Ana', lastName: 'Lopez' };
  const exam = { id: 'e-1', title: 'Psychology Quiz', durationMinutes: 30, timeLimitBehavior: 'warn_and_submit', examUrl: 'https://exams.example.edu/quiz' };
  let tracks: FakeTrack[];

  beforeEach(async () => {
    vi.stubGlobal('localStorage', memoryStorage());
    await clearSignIn();
    tracks = [];
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    stubCamera(async () => {
      const camera = fakeCameraStream();
      tracks.push(...camera.tracks);
      return camera.stream;
    });
    fakeService({
      'GET /sessions/student/u-1/exams': () => json({ sessions: [] }),
      'GET /auth/me': () => json({ user: student }),
      'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
      'POST /sessions/s-1/status': () => json({ session: {} }),
    });
  });

  const pending = (install: PendingUpdate['install'] = vi.fn()): PendingUpdate => ({ version: '0.4.0', install });

  async function openAt(path: string, check: Promise<PendingUpdate | null>) {
    window.history.replaceState(null, '', path);
    render(<App updateCheck={check} />);
    await act(flush);
  }

  it.each([
    { path: '/login', shown: () => screen.getByRole('heading', { name: 'Sign in' }) },
    { path: '/exams', shown: () => screen.getByRole('heading', { name: 'My Exams' }) },
  ])('replaces $path when the answer arrives, without the version label', async ({ path, shown }) => {
    if (path !== '/login') await storeSignIn('tok-1', student);
    const check = deferred<PendingUpdate | null>();
    await openAt(path, check.promise);
    expect(shown()).toBeTruthy();
    expect(document.querySelector('.version-label')).not.toBeNull();

    await act(async () => check.resolve(pending()));
    expect(screen.getByRole('heading', { name: 'Update Required' })).toBeTruthy();
    expect(screen.getByText(UPDATE_TEXT)).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Sign in' })).toBeNull();
    expect(screen.queryByRole('heading', { name: 'My Exams' })).toBeNull();
    expect(document.querySelector('.version-label')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Update Now']);
  });

  it('replaces an open exam screen, which stops its camera and timers as if it were left', async () => {
    await storeSignIn('tok-1', student);
    localStorage.setItem('lumedrix_active_session', JSON.stringify({ id: 's-1', status: 'active', exam, flagCount: 0, startedAt: new Date().toISOString() }));
    localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const check = deferred<PendingUpdate | null>();
    await openAt('/exam', check.promise);
    expect(document.querySelector('iframe')).not.toBeNull();
    expect(tracks.filter((t) => t.readyState === 'live')).toHaveLength(1);

    await act(async () => check.resolve(pending()));
    await act(flush);
    expect(document.querySelector('iframe')).toBeNull();
    expect(screen.getByText(UPDATE_TEXT)).toBeTruthy();
    expect(tracks.filter((t) => t.readyState === 'live')).toHaveLength(0);
    // jsdom queues a zero-delay "selectionchange" for every focus() (the update screen's heading takes it).
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(vi.getTimerCount()).toBe(0);
    // Left, not ended: the exam stays active at the service and in storage.
    expect(localStorage.getItem('lumedrix_active_session')).not.toBeNull();
  });

  it('no update, or a check that found none, leaves the routed screens', async () => {
    await openAt('/login', Promise.resolve(null));
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(screen.queryByText(/is available/)).toBeNull();
  });
});

describe('the Update Required screen', () => {
  it('shows the update’s version, not the running one', () => {
    render(<UpdateRequired update={{ version: '9.8.7-rc.1', install: vi.fn() }} />);
    expect(screen.getByText('Lumedrix v9.8.7-rc.1 is available. You must update before you can continue.')).toBeTruthy();
    expect(screen.queryByText(new RegExp(`v${__LUMEDRIX_VERSION__}`))).toBeNull();
  });

  it('while installing: "Installing update...", busy (aria-disabled, keeping focus), waiting pointer; a second press does nothing', async () => {
    const install = deferred<Result<null>>();
    const action = vi.fn(() => install.promise);
    render(<UpdateRequired update={{ version: '0.4.0', install: action }} />);
    const button = screen.getByRole('button', { name: 'Update Now' });
    fireEvent.click(button);
    await act(flush);
    expect(button.textContent).toBe('Installing update...');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.className).toContain('update-button');
    fireEvent.click(button);
    fireEvent.click(button);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it('a failed install shows its reason under the button and lets the student try again', async () => {
    const action = vi
      .fn<() => Promise<Result<null>>>()
      .mockResolvedValueOnce(fail('The downloaded update does not match its signature (damaged or incomplete download)', 'native'))
      .mockReturnValueOnce(new Promise(() => {}));
    render(<UpdateRequired update={{ version: '0.4.0', install: action }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe(
      'The downloaded update does not match its signature (damaged or incomplete download)',
    );
    const again = screen.getByRole('button', { name: 'Update Now' });
    expect(again.getAttribute('aria-disabled')).toBeNull();
    fireEvent.click(again);
    await act(flush);
    expect(action).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('alert').textContent).toBe('');
    expect(screen.getByRole('button').textContent).toBe('Installing update...');
  });
});

