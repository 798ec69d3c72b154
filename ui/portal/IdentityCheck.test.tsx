import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { matchFace, type FaceMatchResult, type FaceModelProgress } from '../face/faceMatcher';
import { IdentityCheck, PROGRESS_ANNOUNCE_MS } from './IdentityCheck';
import { POLL_INTERVAL_MS } from './identityFlow';
import { clearSignIn, readActiveExam, readActiveSession, STORAGE_KEYS, storeSignIn } from '../service/storage';
import { BASE, deferred, fakeService, json, type Handler } from '../service/testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

// The face matcher is the one edge faked here; the service client, storage and activation are the real ones.
// Its model progress is a store the test sets; each warm-up it is asked for is kept with its signal.
const face = vi.hoisted(() => ({
  match: null as null | (() => Promise<FaceMatchResult>),
  snapshot: 'SNAP' as string | null,
  progress: { phase: 'ready' } as FaceModelProgress,
  listeners: new Set<() => void>(),
  warmUps: [] as AbortSignal[],
}));
vi.mock('../face/faceMatcher', () => ({
  matchFace: vi.fn(() => face.match?.() ?? Promise.resolve({ distance: 0.3, verdict: 'auto_approved' })),
  captureVideoSnapshot: vi.fn(() => face.snapshot),
  faceModelProgress: () => face.progress,
  subscribeFaceModels: (listener: () => void) => {
    face.listeners.add(listener);
    return () => face.listeners.delete(listener);
  },
  warmUpFaceModels: (signal: AbortSignal) => {
    face.warmUps.push(signal);
    return new Promise(() => undefined);
  },
}));

function modelsAre(progress: FaceModelProgress) {
  act(() => {
    face.progress = progress;
    for (const listener of face.listeners) listener();
  });
}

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
        <Route path="/exams" element={<p>exam list</p>} />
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
  return screen.queryAllByRole('button').map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled || b.getAttribute('aria-disabled') === 'true' ? ' (disabled)' : ''}`);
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
  face.snapshot = 'SNAP';
  face.progress = { phase: 'ready' };
  face.listeners.clear();
  face.warmUps = [];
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

    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Identity Verification');
    const intro = screen.getByText(/^Confirm that the live webcam below matches your registered photo\./);
    expect(intro.textContent).toBe('Confirm that the live webcam below matches your registered photo.Signed in as Grace Hopper.');
    expect(intro.querySelector('strong')?.textContent).toBe('Grace Hopper');
    expect(screen.getByAltText('Your registered photo').getAttribute('src')).toBe(`${BASE}/auth/headshot/u-1`);
    const video = document.querySelector('video')!;
    expect([video.muted, video.hasAttribute('playsinline')]).toEqual([true, true]);
    expect(screen.getByText('Registered photo')).toBeTruthy();
    expect(screen.getByText('Live webcam')).toBeTruthy();
    expect(screen.getByText('Starting camera...')).toBeTruthy();
    expect(buttons()).toEqual(['Back to My Exams']);
    expect(screen.getByText('Your proctor will also see both images for verification during the exam.')).toBeTruthy();
    expect(camera.getUserMedia).toHaveBeenCalledWith({ video: true, audio: false });

    started.resolve({ getTracks: () => [{ stop: camera.stopTrack }] });
    await flush();
    expect(screen.queryByText('Starting camera...')).toBeNull();
    expect(buttons()).toEqual(['Back to My Exams', 'Verify and Continue']);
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

  it('without a user record moves to "/login", replacing', async () => {
    localStorage.removeItem(STORAGE_KEYS.user);
    service();
    renderScreen();
    await flush();
    expect(screen.getByTestId('where').textContent).toBe('/login REPLACE');
    expect(camera.getUserMedia).not.toHaveBeenCalled();
  });
});

// What each state of the flow shows: the state's box with its text, and its buttons. The flow's timing (the
// activation delay, the poll period) is identityFlow's; here the clock only runs far enough to settle.
describe('each state: its text and its buttons', () => {
  const SINGLE_FACE = 'Could not detect a single face in the webcam. Make sure only you are visible.';
  // The wait's start is a local time; the pattern takes any.
  const REVIEW = /^Waiting for proctor reviewOur AI wasn't fully confident in the match\. A proctor will review shortly\. Please stay on this screen\.Waiting since \S+.* · 00:\d\d$/;
  const NO_CAMERA = 'No camera was found. Connect a camera and press Retry.';
  type Step = 'verify' | 'retry' | 'settle';
  const rows: { state: string; arrange?: () => void; steps: Step[]; box: string | null; text?: string | RegExp; strong?: string; buttons: string[]; where?: string; cameraStarts?: number }[] = [
    { state: 'loading', arrange: () => camera.getUserMedia.mockReturnValue(new Promise(() => undefined)), steps: [], box: null, text: 'Starting camera...', buttons: ['Back to My Exams'] },
    { state: 'ready', steps: [], box: null, buttons: ['Back to My Exams', 'Verify and Continue'] },
    { state: 'checking, models warming up', arrange: () => ((face.progress = { phase: 'preparing', done: 1, total: 3 }), (face.match = () => new Promise(() => undefined))), steps: ['verify'], box: null, text: 'Preparing...', buttons: ['Back to My Exams', 'Verifying... (disabled)'] },
    { state: 'checking, models warm', arrange: () => (face.match = () => new Promise(() => undefined)), steps: ['verify'], box: null, buttons: ['Back to My Exams', 'Verifying... (disabled)'] },
    // Without a camera only Retry (which starts it again) and the way back: no check can blame a face.
    { state: 'camera_failed: refused', arrange: () => camera.getUserMedia.mockRejectedValue(new DOMException('Permission denied', 'NotAllowedError')), steps: [], box: 'alert', text: 'Lumedrix is not allowed to use the camera. Allow camera access for Lumedrix in your system settings and press Retry.', buttons: ['Back to My Exams', 'Retry'] },
    { state: 'camera_failed: no device', arrange: () => camera.getUserMedia.mockRejectedValue(new DOMException('Requested device not found', 'NotFoundError')), steps: [], box: 'alert', text: NO_CAMERA, buttons: ['Back to My Exams', 'Retry'] },
    { state: 'camera_failed: no camera facility', arrange: () => Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true }), steps: [], box: 'alert', text: NO_CAMERA, buttons: ['Back to My Exams', 'Retry'], cameraStarts: 0 },
    { state: 'camera_failed, then Retry finds the camera', arrange: () => camera.getUserMedia.mockRejectedValueOnce(new DOMException('Requested device not found', 'NotFoundError')), steps: ['retry'], box: null, buttons: ['Back to My Exams', 'Verify and Continue'], cameraStarts: 2 },
    { state: 'failed: not one face', arrange: () => (face.match = async () => ({ error: SINGLE_FACE })), steps: ['verify'], box: 'alert', text: SINGLE_FACE, buttons: ['Back to My Exams', 'Retry', 'Verify and Continue'] },
    {
      state: 'failed: activation refused',
      arrange: () => service({ activate: () => json({ error: 'Identity verification is required before starting this exam' }, 403) }),
      steps: ['verify', 'settle'],
      box: 'alert',
      text: 'Identity verification is required before starting this exam',
      buttons: ['Back to My Exams', 'Retry', 'Verify and Continue'],
      where: '/identity-check POP',
    },
    { state: 'rejected automatically', arrange: () => service({ status: 'auto_rejected' }), steps: ['verify'], box: 'alert', text: 'Your face did not match the registered photo. Please ensure you are well-lit and try again.', buttons: ['Back to My Exams', 'Retry'] },
    { state: 'rejected by the proctor', arrange: () => service({ status: 'pending', polls: ['rejected'] }), steps: ['verify', 'settle'], box: 'alert', text: 'A proctor has rejected your verification. Please retry.', buttons: ['Back to My Exams', 'Retry'] },
    { state: 'ready again after Retry', arrange: () => service({ status: 'auto_rejected' }), steps: ['verify', 'retry'], box: null, buttons: ['Back to My Exams', 'Verify and Continue'] },
    { state: 'pending_proctor', arrange: () => service({ status: 'pending' }), steps: ['verify', 'settle'], box: '.identity-review', text: REVIEW, strong: 'Waiting for proctor review', buttons: ['Back to My Exams'] },
    { state: 'matched', arrange: () => service({ activate: () => new Promise(() => undefined) }), steps: ['verify', 'settle'], box: '.identity-success', text: 'Identity verified. Starting exam...', buttons: [] },
  ];

  it.each(rows)('$state', async ({ arrange, steps, box, text, strong, buttons: expected, where, cameraStarts = 1 }) => {
    service();
    arrange?.();
    renderScreen();
    await flush();
    for (const step of steps) {
      if (step === 'verify') fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
      if (step === 'retry') fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
      if (step === 'settle') await elapse(10_000);
      await flush();
    }
    expect(buttons()).toEqual(expected);
    const shown = box === 'alert' ? screen.queryByRole('alert') : box ? document.querySelector(box) : null;
    // The alert region is always on the page; without a failure it is empty.
    if (box === null) expect(screen.getByRole('alert').textContent).toBe('');
    else if (text instanceof RegExp) expect(shown?.textContent).toMatch(text);
    else expect(shown?.textContent).toBe(text);
    if (box === null && text) expect(screen.getByText(text)).toBeTruthy();
    if (box === null && !text) expect(document.querySelector('.identity-review, .identity-success, .identity-waiting')).toBeNull();
    if (strong) expect(shown?.querySelector('strong')?.textContent).toBe(strong);
    if (where) expect(screen.getByTestId('where').textContent).toBe(where);
    // The camera is asked for when the screen opens, and again only by Retry after it failed.
    expect(camera.getUserMedia).toHaveBeenCalledTimes(cameraStarts);
  });
});

describe('verifying', () => {
  it('an approval submits the distance and snapshot, rewrites the active entries and opens "/exam"', async () => {
    const calls = service();
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    const [submission] = calls.callsTo('POST /identity');
    expect(JSON.parse(String(submission?.body))).toEqual({ sessionId: 's-1', aiScore: 0.3, webcamSnapshot: 'SNAP' });
    expect(submission?.headers.Authorization).toBe('Bearer tok-1');
    expect(calls.callsTo('GET /auth/headshot/u-1')[0]?.headers).toEqual({});

    await elapse(10_000);
    expect(calls.callsTo('POST /sessions/s-1/activate')).toHaveLength(1);
    expect(screen.getByTestId('where').textContent).toBe('/exam PUSH');
    expect(readActiveSession()).toEqual({ id: 's-1', status: 'active', startedAt: '2026-03-02T09:00:00.000Z' });
    expect(readActiveExam()?.blockedApps).toEqual(['x', 'y']);
    // Leaving the screen released the camera.
    expect(camera.stopTrack).toHaveBeenCalled();
  });

  it('shows the weights loading, then Preparing..., then nothing; a check started meanwhile waits with them', async () => {
    service();
    const match = deferred<FaceMatchResult>();
    face.match = () => match.promise;
    face.progress = { phase: 'loading', loadedBytes: 0, totalBytes: 0 };
    renderScreen();
    await flush();
    const status = () => document.querySelector('.identity-models');
    const bar = () => status()?.querySelector('progress');
    expect(status()?.textContent).toBe('Loading the face models...');
    expect(bar()).toBeNull();

    modelsAre({ phase: 'loading', loadedBytes: 5.5 * 1024 * 1024, totalBytes: 12.4 * 1024 * 1024 });
    await elapse(PROGRESS_ANNOUNCE_MS);
    expect(status()?.textContent).toBe('Loading the face models: 5.5 of 12.4 MB');
    expect([bar()?.value, bar()?.max]).toEqual([5.5 * 1024 * 1024, 12.4 * 1024 * 1024]);

    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    expect(buttons()).toEqual(['Back to My Exams', 'Verifying... (disabled)']);
    modelsAre({ phase: 'preparing', done: 1, total: 3 });
    await elapse(PROGRESS_ANNOUNCE_MS);
    expect(status()?.textContent).toBe('Preparing...');
    expect([bar()?.value, bar()?.max]).toEqual([1, 3]);

    // Empty, and still there: the buttons below keep their place.
    modelsAre({ phase: 'ready' });
    await elapse(PROGRESS_ANNOUNCE_MS);
    expect(status()?.textContent).toBe('');
    match.resolve({ error: 'Could not detect a single face in the webcam. Make sure only you are visible.' });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not detect a single face in the webcam. Make sure only you are visible.',
    );
  });

  it('the proctor poll asks the service about the submitted verification', async () => {
    const calls = service({ status: 'pending' });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await elapse(10_000);
    expect(calls.callsTo('GET /identity/v-1').length).toBeGreaterThan(0);
    expect(calls.callsTo('GET /identity/v-1').every((c) => c.headers.Authorization === 'Bearer tok-1')).toBe(true);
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
  it('the warm-up starts as the screen opens and is called off when it closes', async () => {
    service();
    renderScreen();
    expect(face.warmUps.map((signal) => signal.aborted)).toEqual([false]);
    await flush();
    cleanup();
    expect(face.warmUps.map((signal) => signal.aborted)).toEqual([true]);
    // Nothing is left listening to the models' progress.
    expect(face.listeners.size).toBe(0);
  });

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

describe('before the exam', () => {
  it('says what the exam will monitor, from its enabled flags', async () => {
    service();
    localStorage.setItem(STORAGE_KEYS.activeExam, JSON.stringify({ ...listedSession.exam, enabledFlags: ['phone_detected', 'gaze_away'] }));
    renderScreen();
    await flush();
    const list = screen.getByRole('list', { name: '' });
    expect(list.closest('.identity-planned')?.querySelector('h2')?.textContent).toBe('During the exam, these are monitored');
    expect([...list.querySelectorAll('li')].map((item) => item.textContent)).toEqual(['Camera', 'Microphone', 'Gaze detection', 'Phone detection']);
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Identity Verification' }));
  });
});

// The way back, by the button and by Escape, from each state that offers it: the screen closes, its camera
// stops, and nothing more reaches the service (no submission from a check under way, no further poll, no
// activation).
describe('back to My Exams', () => {
  const rows: { state: string; arrange?: () => void; verify: boolean; settle?: boolean }[] = [
    { state: 'ready', verify: false },
    { state: 'checking', arrange: () => (face.match = () => match.promise), verify: true },
    { state: 'pending_proctor', arrange: () => undefined, verify: true, settle: true },
    { state: 'camera_failed', arrange: () => camera.getUserMedia.mockRejectedValue(new DOMException('Requested device not found', 'NotFoundError')), verify: false },
  ];
  let match = deferred<FaceMatchResult>();

  it.each(rows.flatMap((row) => (['button', 'Escape'] as const).map((how) => ({ ...row, how }))))(
    '$state, by $how',
    async ({ state, arrange, verify, settle, how }) => {
      match = deferred<FaceMatchResult>();
      const calls = service({ status: 'pending' });
      arrange?.();
      renderScreen();
      await flush();
      if (verify) fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
      if (settle) await elapse(POLL_INTERVAL_MS);
      await flush();
      const polls = calls.callsTo('GET /identity/v-1').length;
      const submissions = calls.callsTo('POST /identity').length;
      expect(submissions).toBe(state === 'pending_proctor' ? 1 : 0);

      if (how === 'button') fireEvent.click(screen.getByRole('button', { name: 'Back to My Exams' }));
      else fireEvent.keyDown(document.body, { key: 'Escape' });
      await flush();
      expect(screen.getByTestId('where').textContent).toBe('/exams PUSH');
      expect(camera.stopTrack).toHaveBeenCalledTimes(state === 'camera_failed' ? 0 : 1);

      // A check that finishes after leaving submits nothing; the poll and the activation do not run.
      match.resolve({ distance: 0.3, verdict: 'auto_approved' });
      await elapse(POLL_INTERVAL_MS * 3);
      expect(calls.callsTo('POST /identity')).toHaveLength(submissions);
      expect(calls.callsTo('GET /identity/v-1')).toHaveLength(polls);
      expect(calls.callsTo('POST /sessions/s-1/activate')).toHaveLength(0);
    },
  );

  it('is not offered once approved, when the exam is being started, and Escape then does nothing', async () => {
    service({ activate: () => new Promise(() => undefined) });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    expect(screen.queryByRole('button', { name: 'Back to My Exams' })).toBeNull();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(screen.getByTestId('where').textContent).toBe('/identity-check POP');
  });
});

describe('the wait for the proctor', () => {
  it('says since when it waits, and the time waited grows once a second', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'], now: Date.parse('2026-03-02T09:00:00Z') });
    service({ status: 'pending' });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    const since = document.querySelector('.identity-review-since');
    expect(since?.textContent).toMatch(/^Waiting since \S+/);
    const startedText = since?.firstChild?.textContent;
    const timer = screen.getByRole('timer');
    // Inside the polite review region, but kept out of its announcements.
    expect(timer.closest('[role="status"]')).not.toBeNull();
    expect(timer.getAttribute('aria-live')).toBe('off');
    expect(timer.textContent).toBe('00:00');
    await elapse(999);
    expect(timer.textContent).toBe('00:00');
    await elapse(1);
    expect(timer.textContent).toBe('00:01');
    await elapse(64_000);
    expect(timer.textContent).toBe('01:05');
    // The start stays what it was: only the time waited moves.
    expect(since?.firstChild?.textContent).toBe(startedText);
  });
});

describe('a camera that stops', () => {
  it('unplugged between checks: says that no camera was found, and Retry starts it again', async () => {
    service();
    const ended: (() => void)[] = [];
    const track = { stop: camera.stopTrack, addEventListener: (type: string, listener: () => void) => type === 'ended' && ended.push(listener) };
    camera.getUserMedia.mockResolvedValue({ getTracks: () => [track] });
    renderScreen();
    await flush();
    expect(buttons()).toEqual(['Back to My Exams', 'Verify and Continue']);
    act(() => ended.forEach((listener) => listener()));
    expect(screen.getByRole('alert').textContent).toBe('No camera was found. Connect a camera and press Retry.');
    expect(buttons()).toEqual(['Back to My Exams', 'Retry']);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(camera.getUserMedia).toHaveBeenCalledTimes(2);
    expect(buttons()).toEqual(['Back to My Exams', 'Verify and Continue']);
    // The first stream was released when the second one came.
    expect(camera.stopTrack).toHaveBeenCalledTimes(1);
  });

  it('while waiting for the proctor: the wait goes on', async () => {
    const calls = service({ status: 'pending' });
    const ended: (() => void)[] = [];
    const track = { stop: camera.stopTrack, addEventListener: (type: string, listener: () => void) => type === 'ended' && ended.push(listener) };
    camera.getUserMedia.mockResolvedValue({ getTracks: () => [track] });
    renderScreen();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Verify and Continue' }));
    await flush();
    act(() => ended.forEach((listener) => listener()));
    await elapse(POLL_INTERVAL_MS);
    expect(document.querySelector('.identity-review')).not.toBeNull();
    expect(calls.callsTo('GET /identity/v-1')).toHaveLength(1);
  });
});
