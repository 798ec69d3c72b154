import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PHOTO_TEXTS, Profile, SAVED_VISIBLE_MS } from './Profile';
import { clearSignIn, readUser, storeSignIn } from '../service/storage';
import { BASE, deferred, fakeService, json, unreachable, type Handler } from '../service/testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const grace = {
  id: 'u-1',
  email: 'grace@example.edu',
  role: 'student',
  firstName: 'Grace',
  lastName: 'Hopper',
  phone: '+1 555 0100',
  city: 'Arlington',
};

async function flush() {
  for (let i = 0; i < 4; i += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

function renderProfile() {
  render(
    <MemoryRouter initialEntries={['/profile']}>
      <Routes>
        <Route path="/profile" element={<Profile />} />
        <Route path="/login" element={<SignedOut />} />
      </Routes>
    </MemoryRouter>,
  );
}

function SignedOut() {
  return <p>sign in: {JSON.stringify(useLocation().state)}</p>;
}

function chooseFile(file: File | null) {
  const input = screen.getByLabelText('Profile photo file') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: file ? [file] : [], configurable: true });
  fireEvent.change(input);
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  localStorage.clear();
  await clearSignIn();
  await storeSignIn('tok-1', { id: 'u-1', email: 'grace@example.edu', role: 'student' });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('profile', () => {
  it('an expired sign-in (401) signs out and tells the sign-in screen why', async () => {
    fakeService({ 'GET /auth/me': () => json({ error: 'Invalid or expired token' }, 401) });
    renderProfile();
    await flush();
    expect(screen.getByText(/^sign in:/).textContent).toBe('sign in: {"signedOut":"expired"}');
    expect(readUser()).toBeNull();
  });

  it('stays on "Loading profile..." when the profile cannot be loaded', async () => {
    fakeService({ 'GET /auth/me': unreachable });
    renderProfile();
    await flush();
    expect(screen.getByText('Loading profile...')).toBeTruthy();
  });

  it('fills the form and shows initials without a photo', async () => {
    fakeService({ 'GET /auth/me': () => json({ user: grace }) });
    renderProfile();
    await flush();
    expect((screen.getByLabelText('First name') as HTMLInputElement).value).toBe('Grace');
    expect((screen.getByLabelText('Postal code') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Date of birth') as HTMLInputElement).type).toBe('date');
    expect((screen.getByLabelText('Phone') as HTMLInputElement).type).toBe('tel');
    expect(screen.getByText('GH')).toBeTruthy();
    expect(screen.getByText('Grace Hopper')).toBeTruthy();
  });

  it.each<[string, Handler, boolean]>([
    ['a 2xx answer', () => json({ user: grace }), true],
    ['a refusal', () => json({ error: 'no' }, 400), false],
    ['no answer', unreachable, false],
  ])('saving with %s', async (_case, handler, saved) => {
    const gate = deferred<void>();
    const service = fakeService({
      'GET /auth/me': () => json({ user: grace }),
      'PATCH /auth/profile': async (call) => {
        await gate.promise;
        return handler(call);
      },
    });
    renderProfile();
    await flush();
    fireEvent.change(screen.getByLabelText('City'), { target: { value: 'New York' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    expect(screen.getByRole('button', { name: 'Saving...' }).getAttribute('aria-disabled')).toBe('true');
    gate.resolve();
    await flush();
    expect(JSON.parse(String(service.callsTo('PATCH /auth/profile')[0]?.body))).toEqual({
      firstName: 'Grace',
      lastName: 'Hopper',
      phone: '+1 555 0100',
      dateOfBirth: '',
      streetAddress: '',
      city: 'New York',
      stateProvince: '',
      postalCode: '',
      country: '',
      timezone: '',
    });
    expect(screen.getByRole('button', { name: 'Save Changes' })).toBeTruthy();
    expect(screen.queryByText('Saved!') !== null).toBe(saved);
    // The header keeps the values loaded at opening.
    expect(screen.getByText('Grace Hopper')).toBeTruthy();
    expect(readUser()?.city).toBeUndefined();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SAVED_VISIBLE_MS);
    });
    expect(screen.queryByText('Saved!')).toBeNull();
  });
});

describe('profile photo', () => {
  // [case, answer, photo version after, what the screen says]
  it.each<[string, Handler, string, string]>([
    ['a 2xx answer refreshes the photo and says so', () => json({ user: grace }), '?v=1', PHOTO_TEXTS.uploaded],
    ['a failure status refreshes it as well, and says it was not accepted', () => json({ error: 'too big' }, 413), '?v=1', PHOTO_TEXTS.refused],
    ['no answer leaves it', unreachable, '?v=0', 'Could not reach the exam service. Check your connection and try again.'],
  ])('%s', async (_case, handler, version, said) => {
    const service = fakeService({
      'GET /auth/me': () => json({ user: { ...grace, headshotKey: 'h-1' } }),
      'PUT /auth/headshot': handler,
    });
    renderProfile();
    await flush();
    const photo = () => (screen.getByAltText('Your profile photo') as HTMLImageElement).src;
    expect(photo()).toBe(`${BASE}/auth/headshot/u-1?v=0`);
    chooseFile(new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'me.png', { type: 'image/png' }));
    expect(screen.getByRole('button', { name: 'Uploading...' }).getAttribute('aria-disabled')).toBe('true');
    await flush();
    expect(photo()).toBe(`${BASE}/auth/headshot/u-1${version}`);
    expect(screen.getByRole('button', { name: 'Change photo' })).toBeTruthy();
    // Said in a status region that was there before the upload.
    expect(document.querySelector('.profile-photo-note')?.textContent).toBe(said);
    expect(document.querySelector('.profile-photo-note')?.getAttribute('role')).toBe('status');
    expect(service.callsTo('PUT /auth/headshot')[0]?.headers['Content-Type']).toBe('image/jpeg');
  });

  it('choosing nothing does nothing; without headshotKey the initials stay after an upload', async () => {
    const service = fakeService({ 'GET /auth/me': () => json({ user: grace }), 'PUT /auth/headshot': () => json({}) });
    renderProfile();
    await flush();
    chooseFile(null);
    await flush();
    expect(service.callsTo('PUT /auth/headshot')).toHaveLength(0);
    chooseFile(new File([new Uint8Array([0xff, 0xd8])], 'me.jpg', { type: 'image/jpeg' }));
    await flush();
    expect(service.callsTo('PUT /auth/headshot')).toHaveLength(1);
    expect(screen.getByText('GH')).toBeTruthy();
    expect((screen.getByLabelText('Profile photo file') as HTMLInputElement).accept).toBe('image/jpeg,image/png');
  });
});
