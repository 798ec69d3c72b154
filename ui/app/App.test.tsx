import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS, clearSignIn, readToken, readUser, storeSignIn } from '../service/storage';
import { fakeService, json } from '../service/testSupport';
import { App, AppRoutes } from './App';

// Outside the shell, unless a test brings in a credential store of its own.
const host = vi.hoisted(() => ({ shell: false, shellRequest: vi.fn() }));
vi.mock('../native', async () =>
  (await import('../native/testSupport')).mockNative({ isNativeShell: () => host.shell, invoke: vi.fn(), shellRequest: host.shellRequest }),
);

const student = { id: 'u-1', email: 'ana@example.edu', role: 'student', firstName: 'Ana', lastName: 'Lopez' };
const exam = { title: 'Statistics 101', durationMinutes: 60, blockedApps: ['discord'] };
const openSession = { id: 's-1', status: 'assigned', exam };

// Shows where the router stands and how it got there: PUSH added an entry, REPLACE replaced one.
function Probe() {
  const location = useLocation();
  const type = useNavigationType();
  return <output data-testid="probe">{`${location.pathname} ${type}`}</output>;
}

function renderAt(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes />
      <Probe />
    </MemoryRouter>,
  );
}

async function expectAt(path: string, type: 'PUSH' | 'REPLACE') {
  await waitFor(() => expect(screen.getByTestId('probe').textContent).toBe(`${path} ${type}`));
}

async function signIn() {
  await storeSignIn('tok-1', student);
}

beforeEach(async () => {
  localStorage.clear();
  await clearSignIn();
  fakeService({
    'GET /sessions/student/u-1/exams': () => json({ sessions: [openSession] }),
    'GET /sessions/s-1/eligibility': () => json({ status: 'open', canLaunch: true, maxAttempts: 1, attemptsRemaining: 1 }),
    'GET /auth/me': () => json({ user: student }),
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  host.shell = false;
});

describe('route table and guard', () => {
  it.each(['/', '/nowhere', '/exam', '/identity-check'])('%s without a token ends on the sign-in screen', async (path) => {
    renderAt(path);
    await expectAt('/login', 'REPLACE');
    expect(await screen.findByRole('heading', { name: 'Sign in' })).toBeTruthy();
  });

  it.each(['/exams', '/history', '/profile', '/environment-check', '/complete'])(
    '%s needs a token, whatever else is stored',
    async (path) => {
      localStorage.setItem(STORAGE_KEYS.user, JSON.stringify(student));
      localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify(openSession));
      renderAt(path);
      await expectAt('/login', 'REPLACE');
      expect(await screen.findByLabelText('Email')).toBeTruthy();
    },
  );

  it.each(['/', '/login', '/somewhere'])('%s with a token goes on to the exam list', async (path) => {
    await signIn();
    renderAt(path);
    await expectAt('/exams', 'REPLACE');
    expect(await screen.findByRole('heading', { name: 'My Exams' })).toBeTruthy();
  });

  it('a token without a user record signs out instead of bouncing between /login and /exams', async () => {
    await storeSignIn('tok-1', student);
    localStorage.removeItem(STORAGE_KEYS.user);
    renderAt('/exams');
    await expectAt('/login', 'REPLACE');
    expect(await screen.findByLabelText('Email')).toBeTruthy();
    expect(await readToken()).toBeNull();
  });

  it('shows the version label on every routed screen', async () => {
    await signIn();
    for (const path of ['/login', '/complete', '/launch']) {
      window.history.replaceState(null, '', path);
      const { unmount } = render(<App />);
      expect(screen.getByText(/^v\d+\.\d+\.\d+\+/).className).toBe('version-label');
      unmount();
    }
  });
});

describe('navigations', () => {
  it.each([
    ['My Exams', '/history', '/exams'],
    ['History', '/exams', '/history'],
    ['Profile', '/exams', '/profile'],
  ])('navigation bar "%s" adds an entry', async (label, from, to) => {
    await signIn();
    renderAt(from);
    fireEvent.click(await screen.findByRole('button', { name: label }));
    await expectAt(to, 'PUSH');
  });

  it('highlights the current screen in the navigation bar', async () => {
    await signIn();
    renderAt('/history');
    const current = await screen.findByRole('button', { name: 'History' });
    expect(current.getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('button', { name: 'Profile' }).getAttribute('aria-current')).toBeNull();
  });

  it('"Sign Out" replaces, and leaves the active entries stored', async () => {
    await signIn();
    localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify(openSession));
    localStorage.setItem(STORAGE_KEYS.activeExam, JSON.stringify(exam));
    renderAt('/profile');
    fireEvent.click(await screen.findByRole('button', { name: 'Sign Out' }));
    await expectAt('/login', 'REPLACE');
    expect(await readToken()).toBeNull();
    expect(readUser()).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.activeSession)).not.toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.activeExam)).not.toBeNull();
  });

  it('"Sign Out" with a keyring that refuses the delete stays signed out, with no /login ↔ /exams loop', async () => {
    host.shell = true;
    let kept: string | null = null;
    host.shellRequest.mockImplementation(async (name: string, args: { value?: string }) => {
      if (name === 'credentials.get') return kept;
      if (name === 'credentials.set') return void (kept = args.value ?? null), { persistent: true, warning: null };
      throw 'The keyring refused';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await signIn();
    renderAt('/profile');
    fireEvent.click(await screen.findByRole('button', { name: 'Sign Out' }));
    await expectAt('/login', 'REPLACE');
    expect(await screen.findByLabelText('Email')).toBeTruthy();
    // Give a loop every chance to show itself: the screen stays put, and a guarded route leads back here.
    await act(() => new Promise((r) => setTimeout(r, 50)));
    await expectAt('/login', 'REPLACE');
    expect(kept).toBe('tok-1');
    cleanup();
    renderAt('/exams');
    await expectAt('/login', 'REPLACE');
    expect(await screen.findByLabelText('Email')).toBeTruthy();
  });

  it('"Launch" stores the session and its exam and adds an entry to the environment check', async () => {
    await signIn();
    renderAt('/exams');
    const launch = await screen.findByRole('button', { name: 'Launch' });
    await waitFor(() => expect((launch as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(launch);
    await expectAt('/environment-check', 'PUSH');
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.activeSession) ?? 'null')).toEqual(openSession);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.activeExam) ?? 'null')).toEqual(exam);
  });

  it('the environment check without an active session replaces itself by the exam list', async () => {
    await signIn();
    renderAt('/environment-check');
    await expectAt('/exams', 'REPLACE');
  });

  it('"Back to My Exams" replaces', async () => {
    await signIn();
    renderAt('/complete');
    fireEvent.click(await screen.findByRole('button', { name: 'Back to My Exams' }));
    await expectAt('/exams', 'REPLACE');
  });

  it('a successful sign-in replaces the sign-in screen by the exam list', async () => {
    fakeService({
      'POST /auth/login': () => json({ token: 'tok-9', user: student }),
      'GET /sessions/student/u-1/exams': () => json({ sessions: [] }),
    });
    renderAt('/login');
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: 'ana@example.edu' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await expectAt('/exams', 'REPLACE');
    expect(await readToken()).toBe('tok-9');
    expect(readUser()).toEqual(student);
  });

  it('a session record without its exam is skipped; the rest of the list shows', async () => {
    await signIn();
    fakeService({
      'GET /sessions/student/u-1/exams': () => json({ sessions: [{ id: 's-0', status: 'completed' }, { ...openSession, status: 'completed' }] }),
      'GET /auth/me': () => json({ user: student }),
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    renderAt('/history');
    expect(await screen.findByText('Statistics 101')).toBeTruthy();
    expect(warn).toHaveBeenCalledWith('[Service] Skipped a session record: session s-0 has no exam');
    warn.mockRestore();
  });

  it('an exam list answered 401 signs out to the sign-in screen', async () => {
    await signIn();
    fakeService({ 'GET /sessions/student/u-1/exams': () => json({ error: 'Token revoked' }, 401) });
    renderAt('/exams');
    await expectAt('/login', 'REPLACE');
    expect(await readToken()).toBeNull();
    expect(readUser()).toBeNull();
  });

  it('an accepted launch token adds an entry to the environment check and stores the session', async () => {
    await signIn();
    const service = fakeService({ 'POST /sessions/authenticate': () => json({ session: openSession }) });
    renderAt('/launch?token=lt-1');
    await expectAt('/environment-check', 'PUSH');
    expect(service.callsTo('POST /sessions/authenticate')).toHaveLength(1);
    expect(service.calls[0]?.headers.Authorization).toBeUndefined();
    expect(JSON.parse(String(service.calls[0]?.body))).toEqual({ token: 'lt-1' });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.activeExam) ?? 'null')).toEqual(exam);
    await act(async () => undefined);
  });
});
