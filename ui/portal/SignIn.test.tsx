import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SignIn, studentsOnlyText } from './SignIn';
import { clearSignIn, readToken, readUser, storeSignIn } from '../service/storage';
import { BASE, deferred, fakeService, json, text, unreachable, type Handler } from '../service/testSupport';

const native = vi.hoisted(() => {
  const state = { inShell: false, invoke: vi.fn(), credential: null as string | null };
  return state;
});
vi.mock('../native', async () =>
  (await import('../native/testSupport')).mockNative({
    isNativeShell: () => native.inShell,
    invoke: native.invoke,
    shellRequest: async (name: string, args: { value?: string }) => {
      if (name === 'credentials.get') return native.credential;
      native.credential = name === 'credentials.set' ? (args.value ?? null) : null;
      return null;
    },
  }),
);

const student = { id: 'u-1', email: 'ana@example.edu', role: 'student' };
const getUserMedia = vi.fn();
const stopTrack = vi.fn();

function renderSignIn(state?: unknown) {
  render(
    <MemoryRouter initialEntries={[{ pathname: '/login', state }]}>
      <Routes>
        <Route path="/login" element={<SignIn />} />
        <Route path="/exams" element={<p>exam list</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

async function submit(email = 'ana@example.edu', password = 'pw') {
  fireEvent.change(await screen.findByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
  fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
}

beforeEach(async () => {
  localStorage.clear();
  await clearSignIn();
  native.inShell = false;
  native.credential = null;
  native.invoke.mockReset().mockResolvedValue(true);
  stopTrack.mockReset();
  getUserMedia.mockReset().mockResolvedValue({ getTracks: () => [{ stop: stopTrack }, { stop: stopTrack }] });
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('sign-in failures', () => {
  it.each<[string, Handler, string]>([
    ['service error text', () => json({ error: 'Too many attempts, wait a minute' }, 429), 'Too many attempts, wait a minute'],
    ['no usable error', () => text('Internal error', 500), 'Invalid email or password'],
    ['no answer', unreachable, 'Could not reach the exam service. Check your connection and try again.'],
    ['proctor account', () => json({ token: 'tok-p', user: { ...student, role: 'proctor' } }), studentsOnlyText()],
    ['admin account', () => json({ token: 'tok-a', user: { ...student, role: 'admin' } }), studentsOnlyText()],
  ])('%s shows its text and stores nothing', async (_case, handler, message) => {
    fakeService({ 'POST /auth/login': handler });
    renderSignIn();
    await submit();
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(message));
    expect(await readToken()).toBeNull();
    expect(readUser()).toBeNull();
    expect(Object.keys(localStorage)).toEqual([]);
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
  });
});

describe('what the sign-in screen tells', () => {
  it('a proctor where the proctor console is: the exam service\'s own page', () => {
    expect(studentsOnlyText()).toBe(
      `This app is for students only. Proctors and admins: open the proctor console at ${BASE}/proctor in a web browser.`,
    );
  });

  it('a student whose session expired why they are here, until they sign in again', async () => {
    fakeService({ 'POST /auth/login': () => json({ error: 'Wrong password' }, 401) });
    renderSignIn({ signedOut: 'expired' });
    expect((await screen.findByRole('status')).textContent).toBe('Your session has expired. Please sign in again.');
    await submit();
    // The alert region is always on the page; its text arrives with the answer.
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Wrong password'));
    expect(screen.queryByText('Your session has expired. Please sign in again.')).toBeNull();
  });

  it('nothing about an expired session after a sign-out of the student\'s own', async () => {
    renderSignIn();
    await screen.findByLabelText('Email');
    expect(screen.queryByRole('status')?.textContent ?? '').toBe('');
  });
});

describe('sign-in form', () => {
  it('is busy while the request runs and clears the previous error on a new submission', async () => {
    const answer = deferred<Response>();
    let calls = 0;
    fakeService({
      'POST /auth/login': () => (++calls === 1 ? json({ error: 'Wrong password' }, 401) : answer.promise),
    });
    renderSignIn();
    await submit();
    await screen.findByText('Wrong password');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    const busy = await screen.findByRole('button', { name: 'Signing in...' });
    expect(busy.getAttribute('aria-disabled')).toBe('true');
    expect(screen.getByRole('alert').textContent).toBe('');
    answer.resolve(json({ token: 'tok-1', user: student }));
    expect(await screen.findByText('exam list')).toBeTruthy();
  });

  it('does not submit an invalid address', async () => {
    const service = fakeService({});
    renderSignIn();
    await submit('not-an-address');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(service.calls).toHaveLength(0);
  });

  it('focuses the heading, names the page and ties both labels to their inputs', async () => {
    renderSignIn();
    const email = await screen.findByLabelText('Email');
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Sign in' }));
    expect(document.title).toBe('Sign in - Lumedrix');
    expect((email as HTMLInputElement).required).toBe(true);
    expect((screen.getByLabelText('Password') as HTMLInputElement).placeholder).toBe('Enter your password');
  });
});

describe('permission warm-up', () => {
  it.each([
    ['inside the shell', true, 1],
    ['in a plain browser', false, 0],
  ])('%s asks for camera and microphone and releases them at once', async (_case, inShell, screenCalls) => {
    native.inShell = inShell;
    renderSignIn();
    await screen.findByLabelText('Email');
    await waitFor(() => expect(stopTrack).toHaveBeenCalledTimes(2));
    expect(getUserMedia).toHaveBeenCalledWith({ video: true, audio: true });
    expect(native.invoke.mock.calls.filter(([name]) => name === 'request_screen_permission')).toHaveLength(screenCalls);
  });

  it('ignores refusals', async () => {
    native.inShell = true;
    native.invoke.mockRejectedValue('Screen recording denied');
    getUserMedia.mockRejectedValue(new DOMException('denied', 'NotAllowedError'));
    renderSignIn();
    expect(await screen.findByLabelText('Email')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('');
  });

  it('is skipped when a token is already stored', async () => {
    native.inShell = true;
    await storeSignIn('tok-1', student);
    renderSignIn();
    expect(await screen.findByText('exam list')).toBeTruthy();
    expect(getUserMedia).not.toHaveBeenCalled();
    expect(native.invoke).not.toHaveBeenCalled();
  });
});

describe('sign-in from the keyboard', () => {
  it('keeps focus on the busy button, and there after a wrong password', async () => {
    const answer = deferred<Response>();
    fakeService({ 'POST /auth/login': () => answer.promise });
    renderSignIn();
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: 'ana@example.edu' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'wrong' } });
    const button = screen.getByRole('button', { name: 'Sign in' });
    button.focus();
    fireEvent.click(button);
    await screen.findByRole('button', { name: 'Signing in...' });
    expect(document.activeElement).toBe(button);
    answer.resolve(json({ error: 'Invalid email or password' }, 401));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Invalid email or password'));
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute('aria-disabled')).toBeNull();
  });
});
