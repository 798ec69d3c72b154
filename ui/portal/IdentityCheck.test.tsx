import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { matchFace, type FaceMatchResult } from '../face/faceMatcher';
import { IdentityCheck } from './IdentityCheck';
import { ACTIVATION_DELAY_MS, POLL_INTERVAL_MS } from './identityFlow';
import { clearSignIn, readActiveExam, readActiveSession, STORAGE_KEYS, storeSignIn } from '../service/storage';
import { BASE, deferred, fakeService, json, type Handler } from '../service/testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

// The face matcher is the one edge faked here; the service client, storage and activation are the real ones.
const face = vi.hoisted(() => ({
  match: null as null | (() => Promise<FaceMatchResult>),
  warm: true,
  snapshot: 'SNAP' as string | null,
}));
vi.mock('../face/faceMatcher', () => ({
  matchFace: vi.fn(() => face.match?.() ?? Promise.resolve({ distance: 0.3, verdict: 'auto_approved' })),
  captureVideoSnapshot: vi.fn(() => face.snapshot),
  faceModelsWarm: () => face.warm,
  loadFaceModels: () => Promise.resolve(),
}));

const student = { id: 'u-1', email: 'grace@example.edu', role: 'student', firstName: 'Grace', lastName: 'Hopper ' };
const listedSession = { id: 's-1', status: 'scheduled', exam: { title: 'Quiz', durationMinutes: 30, blockedApps: ['x'] } };

const camera = vi.hoisted(() => ({ getUserMedia: vi.fn(), stopTrack: vi.fn() }));

function Where() {
  const location = useLocation();
  return <output data-testid="where">{`${location.pathname} ${useNavigationType()}`}</output>;
}

function renderScreen() {
  render(
    <MemoryRouter initialEntries={['/identity-check']}>
      <Routes>
        <Route path="/identity-check" element={<IdentityCheck />} />
        <Route path="/login" element={<p>sign in</p>} />
        <Route path="/exam" element={<p>exam screen</p>} />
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

async function elapse(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function buttons(): string[] {
  return screen.queryAllByRole('button').map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);
}

function photo(): Response {
  return new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } });
}

// The exam service for one pass: a registered photo, a verification with the given status, its polls.
function service(options: { status?: string; polls?: string[]; headshot?: Handler; activate?: Handler } = {}) {
  const polls = [...(options.polls ?? [])];
  return fakeService({
    'GET /auth/headshot/u-1': options.headshot ?? photo,
    'POST /identity': () => json({ verification: { id: 'v-1', status: options.status ?? 'auto_approved' } }, 201),
    'GET /identity/v-1': () => json({ verification: { id: 'v-1', status: polls.length > 1 ? polls.shift() : (polls[0] ?? 'pending') } }),
    'POST /sessions/s-1/activate':
      options.activate ??
      (() =>
        json({
          session: { id: 's-1', status: 'active', startedAt: '2026-03-02T09:00:00.000Z' },
          exam: { title: 'Quiz', durationMinutes: 30, blockedApps: ['x', 'y'] },
        })),
  });
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  localStorage.clear();
  await clearSignIn();
  await storeSignIn('tok-1', student);
  localStorage.setItem(STORAGE_KEYS.activeSession, JSON.stringify(listedSession));
  localStorage.setItem(STORAGE_KEYS.activeExam, JSON.stringify(listedSession.exam));
  vi.mocked(matchFace).mockClear();
  face.match = null;
  face.warm = true;
  face.snapshot = 'SNAP';
  camera.stopTrack.mockReset();
  camera.getUserMedia.mockReset().mockResolvedValue({ getTracks: () => [{ stop: camera.stopTrack }] });
  Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia: camera.getUserMedia }, configurable: true });
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('the screen as it opens', () => {
  it('shows both boxes, the signed-in name and "Starting camera..." until the camera plays', async () => {
    service();
    const started = deferred<{ getTracks: () => { stop: () => void }[] }>();
    camera.getUserMedia.mockReturnValue(started.promise);
    renderScreen();

    expect(screen.getByRole('heading').textContent).toBe('Identity Verification');
    const intro = screen.getByText(/^Confirm that the live webcam below matches your registered photo\./);
    expect(intro.textContent).toBe('Confirm that the live webcam below matches your registered photo.Signed in as Grace Hopper.');
    expect(intro.querySelector('strong')?.textContent).toBe('Grace Hopper');
    expect(screen.getByAltText('Your registered photo').getAttribute('src')).toBe(`${BASE}/auth/headshot/u-1`);
    const video = document.querySelector('video')!;
    expect([video.muted, video.hasAttribute('playsinline')]).toEqual([true, true]);
    expect(screen.getByText('Registered photo')).toBeTruthy();
    expect(screen.getByText('Live webcam')).toBeTruthy();
    expect(screen.getByText('Starting camera...')).toBeTruthy();
    expect(buttons()).toEqual([]);
    expect(screen.getByText('Your proctor will also see both images for verification during the exam.')).toBeTruthy();
    expect(camera.getUserMedia).toHaveBeenCalledWith({ video: true, audio: false });

    started.resolve({ getTracks: () => [{ stop: camera.stopTrack }] });
    await flush();
    expect(screen.queryByText('Starting camera...')).toBeNull();
    expect(buttons()).toEqual(['Verify and Continue']);
  });

  it('leaves the "Signed in as" line out without a name, and hides a photo that fails to load', async () => {
    await storeSignIn('tok-1', { id: 'u-1', email: 'x@example.edu', role: 'student', firstName: ' ' });
    service();
    renderScreen();
    await flush();
    expect(screen.queryByText(/Signed in as/)).toBeNull();
    fireEvent.error(screen.getByAltText('Your registered photo'));
    expect(screen.queryByAltText('Your registered photo')).toBeNull();
    expect(screen.getByText('Registered photo')).toBeTruthy();
  });

  it.each<[string, () => void, string]>([
    ['a refused camera', () => camera.getUserMedia.mockRejectedValue(new DOMException('Permission denied', 'NotAllowedError')), 'Permission denied'],
    ['no camera at all', () => Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true }), 'No camera is available'],
  ])('%s fails with the camera error and offers both buttons', async (_case, arrange, message) => {
    service();
    arrange();
    renderScreen();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(buttons()).toEqual(['Retry', 'Verify and Continue']);
  });

  it('without a user record moves to "/login", replacing', async () => {
    localStorage.removeItem(STORAGE_KEYS.user);
    service();
    renderScreen();
    await flush();
    expect(screen.getByTestId('where').textContent).toBe('/login REPLACE');
    expect(camera.getUserMedia).not.toHaveBeenCalled();
  });
});

describe('verifying', () => {
  it('an approval submits the distance and snapshot, activates 1 s later, rewrites the active entries and opens "/exam"', async () => {
    const calls = service();
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();

    expect(document.querySelector('.identity-success')?.textContent).toBe('Identity verified. Starting exam...');
    expect(buttons()).toEqual([]);
    const [submission] = calls.callsTo('POST /identity');
    expect(JSON.parse(String(submission?.body))).toEqual({ sessionId: 's-1', aiScore: 0.3, webcamSnapshot: 'SNAP' });
    expect(submission?.headers.Authorization).toBe('Bearer tok-1');
    expect(calls.callsTo('GET /auth/headshot/u-1')[0]?.headers).toEqual({});

    await elapse(ACTIVATION_DELAY_MS - 1);
    expect(calls.callsTo('POST /sessions/s-1/activate')).toHaveLength(0);
    await elapse(1);
    expect(calls.callsTo('POST /sessions/s-1/activate')).toHaveLength(1);
    expect(screen.getByTestId('where').textContent).toBe('/exam PUSH');
    expect(readActiveSession()).toEqual({ id: 's-1', status: 'active', startedAt: '2026-03-02T09:00:00.000Z' });
    expect(readActiveExam()?.blockedApps).toEqual(['x', 'y']);
    // Leaving the screen released the camera.
    expect(camera.stopTrack).toHaveBeenCalled();
  });

  it('a refused activation shows the service text and offers the check again', async () => {
    service({ activate: () => json({ error: 'Identity verification is required before starting this exam' }, 403) });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await elapse(ACTIVATION_DELAY_MS);
    expect(screen.getByRole('alert').textContent).toBe('Identity verification is required before starting this exam');
    expect(buttons()).toEqual(['Retry', 'Verify and Continue']);
    expect(screen.getByTestId('where').textContent).toBe('/identity-check POP');
  });

  it('while checking the button waits, and says so while the face models are prepared', async () => {
    service();
    const match = deferred<FaceMatchResult>();
    face.warm = false;
    face.match = () => match.promise;
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    expect(buttons()).toEqual(['Verifying... (disabled)']);
    expect(screen.getByText('Preparing the face models. The first check on this computer takes longer...')).toBeTruthy();
    match.resolve({ error: 'Could not detect a single face in the webcam. Make sure only you are visible.' });
    await flush();
    expect(screen.queryByText(/^Preparing the face models/)).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not detect a single face in the webcam. Make sure only you are visible.',
    );
  });

  it('an automatic rejection offers Retry only; Retry brings back Verify and Continue', async () => {
    service({ status: 'auto_rejected' });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'Your face did not match the registered photo. Please ensure you are well-lit and try again.',
    );
    expect(buttons()).toEqual(['Retry']);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(buttons()).toEqual(['Verify and Continue']);
    expect(camera.getUserMedia).toHaveBeenCalledTimes(1);
  });

  it('waits for the proctor with the review box and no buttons, until the proctor rejects', async () => {
    const calls = service({ status: 'pending', polls: ['pending', 'rejected'] });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    const review = document.querySelector('.identity-review')!;
    expect(review.querySelector('strong')?.textContent).toBe('Waiting for proctor review');
    expect(review.textContent).toBe(
      "Waiting for proctor reviewOur AI wasn't fully confident in the match. A proctor will review shortly. Please stay on this screen.",
    );
    expect(buttons()).toEqual([]);
    await elapse(POLL_INTERVAL_MS * 2);
    expect(calls.callsTo('GET /identity/v-1')).toHaveLength(2);
    expect(screen.getByRole('alert').textContent).toBe('A proctor has rejected your verification. Please retry.');
    expect(buttons()).toEqual(['Retry']);
  });

  it('a student without a registered photo submits null, and no face is compared', async () => {
    const calls = service({ status: 'pending', headshot: () => json({ error: 'No headshot' }, 404) });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    expect(matchFace).not.toHaveBeenCalled();
    expect(JSON.parse(String(calls.callsTo('POST /identity')[0]?.body))).toEqual({
      sessionId: 's-1',
      aiScore: null,
      webcamSnapshot: 'SNAP',
    });
  });
});

describe('closing the screen', () => {
  it('stops every camera track and the proctor poll', async () => {
    const calls = service({ status: 'pending' });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await elapse(POLL_INTERVAL_MS);
    expect(calls.callsTo('GET /identity/v-1')).toHaveLength(1);
    cleanup();
    expect(camera.stopTrack).toHaveBeenCalledTimes(1);
    await elapse(POLL_INTERVAL_MS * 3);
    expect(calls.callsTo('GET /identity/v-1')).toHaveLength(1);
  });

  it('releases a camera that starts only after the screen closed', async () => {
    service();
    const started = deferred<{ getTracks: () => { stop: () => void }[] }>();
    camera.getUserMedia.mockReturnValue(started.promise);
    renderScreen();
    cleanup();
    started.resolve({ getTracks: () => [{ stop: camera.stopTrack }] });
    await flush();
    expect(camera.stopTrack).toHaveBeenCalledTimes(1);
  });
});
