// The start sequence, the heartbeat's report, the stop routine and the one owner: whatever point the visit
// reached when it was left, no camera track stays live and no timer stays pending.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import type { LockdownState } from '../native';
import type { Exam, Session } from '../service/records';
import { deferred, fakeService, json } from '../service/testSupport';
import { CAMERA_CONSTRAINTS, ExamSession, HEARTBEAT_PERIOD_MS, NO_CAMERA_FACILITY, type ExamScreenState } from './examSession';
import { DisposableScope, STOP_RANK } from './scope';
import { bodyOf, fakeCameraLoops, fakeCameraStream, flush, memoryStorage, stubCamera, type FakeTrack } from './testSupport';

const native = vi.hoisted(() => ({ shell: true, invoke: vi.fn(), shellRequest: vi.fn(async () => 'tok-1') }));
vi.mock('../native', async () => (await import('../native/testSupport')).mockNative({ ...native, isNativeShell: () => native.shell }));
// Answers of any shape, as a faulty native side could give.
const invokeMock = native.invoke as Mock<(name: string, args?: unknown) => Promise<unknown>>;

const T0 = Date.parse('2026-03-02T09:00:00.000Z');
const ENGAGED: LockdownState = { process_monitor_active: true, screenshot_blocked: true, keyboard_intercepted: true, webcam_active: false };
// What Linux answers: no content protection under X11.
const ENGAGED_X11: LockdownState = { ...ENGAGED, screenshot_blocked: false };

const exam: Exam = { id: 'e-1', title: 'Quiz', durationMinutes: 30, timeLimitBehavior: 'warn_and_submit', blockedApps: ['discord'] };
const session: Session = { id: 's-1', status: 'active', exam, flagCount: 0, startedAt: new Date(T0).toISOString() };

let service: ReturnType<typeof fakeService>;
let nativeCalls: string[];
let tracks: FakeTrack[];
let cameraLoops: ReturnType<typeof fakeCameraLoops>;

interface Visit {
  visit: ExamSession;
  state: ExamScreenState;
  finish: ReturnType<typeof vi.fn>;
  started: Promise<void>;
}

function open(overrides: { exam?: Exam } = {}): Visit {
  const state: ExamScreenState = { elapsed: 0, remaining: null, timeWarning: null, errorMessage: null };
  const finish = vi.fn();
  const view = document.createElement('video');
  const visit = new ExamSession({
    session,
    exam: overrides.exam ?? exam,
    view: () => view,
    update: (p) => Object.assign(state, p),
    finish,
    cameraLoop: cameraLoops.factory,
  });
  visit.startClock();
  return { visit, state, finish, started: visit.start() };
}

function answerNative(answers: Partial<Record<string, (args: unknown) => unknown>>) {
  invokeMock.mockImplementation(async (name: string, args?: unknown) => {
    nativeCalls.push(name);
    const answer = answers[name];
    return answer ? answer(args) : null;
  });
}

// `pendingRequests`: requests still under way, each holding its own time-out timer until it settles.
function expectNothingLeft(visit: ExamSession, pendingRequests = 0) {
  expect(visit.scope.held()).toBe(0);
  expect(vi.getTimerCount()).toBe(pendingRequests);
  expect(tracks.filter((t) => t.readyState === 'live')).toEqual([]);
}

beforeEach(() => {
  vi.stubGlobal('localStorage', memoryStorage());
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  native.shell = true;
  nativeCalls = [];
  invokeMock.mockReset();
  tracks = [];
  cameraLoops = fakeCameraLoops();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
  stubCamera(async () => {
    const camera = fakeCameraStream();
    tracks.push(...camera.tracks);
    return camera.stream;
  });
  service = fakeService({
    'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
    'POST /sessions/s-1/status': () => json({ session: {} }),
    'POST /flags': () => json({ flag: {} }, 201),
    'PUT /thumbnails/s-1-screen-0': () => json({ ok: true }),
  });
  localStorage.setItem('lumedrix_active_session', JSON.stringify(session));
  localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('start sequence', () => {
  it('engages with the blocked list, opens the camera as preferences and starts every timer', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [btoa('jpeg')] });
    const { visit, started, state } = open();
    await started;
    expect(invokeMock).toHaveBeenCalledWith('engage_lockdown', { blockedApps: ['discord'] });
    expect(navigator.mediaDevices.getUserMedia).toHaveBeenCalledWith(CAMERA_CONSTRAINTS);
    expect(CAMERA_CONSTRAINTS).toEqual({ audio: false, video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: 'user' } });
    // clock, scan, heartbeat, thumbnails, screen capture, recheck absent without a matcher.
    // The focus watch's look at a focused exam frame is one of them.
    expect(visit.scope.held('timer')).toBe(6);
    expect(visit.scope.held('listener')).toBe(2);
    expect(state.errorMessage).toBeNull();
    visit.stop();
    expectNothingLeft(visit);
  });

  it.each([
    { name: 'an empty blocked list', blockedApps: [] as string[] },
    { name: 'an absent blocked list', blockedApps: undefined },
  ])('engages with an empty list and runs no scan for $name', async ({ blockedApps }) => {
    answerNative({ engage_lockdown: () => ENGAGED });
    const { visit, started } = open({ exam: { ...exam, blockedApps } });
    await started;
    expect(invokeMock).toHaveBeenCalledWith('engage_lockdown', { blockedApps: [] });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(nativeCalls).not.toContain('scan_blocked_apps');
    visit.stop();
  });

  it('outside the shell: no native call at all, the rest runs', async () => {
    native.shell = false;
    const { visit, started } = open();
    await started;
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    visit.stop();
    expect(invokeMock).not.toHaveBeenCalled();
    expect(service.callsTo('POST /sessions/s-1/heartbeat')).toHaveLength(1);
  });

  it.each([
    { name: 'no camera facility', camera: undefined, message: NO_CAMERA_FACILITY },
    {
      name: 'a refused camera',
      camera: async () => {
        throw new DOMException('Permission denied', 'NotAllowedError');
      },
      message: 'Permission denied',
    },
  ])('$name: the error panel shows the message, heartbeat and scan go on, later steps never start', async ({ camera, message }) => {
    stubCamera(camera);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started, state } = open();
    await started;
    expect(state.errorMessage).toBe(message);
    expect(visit.scope.held('listener')).toBe(0);
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    expect(service.callsTo('POST /sessions/s-1/heartbeat')).toHaveLength(1);
    expect(nativeCalls.filter((n) => n === 'scan_blocked_apps')).toHaveLength(2);
    expect(nativeCalls).not.toContain('capture_all_screens');
    visit.stop();
    expectNothingLeft(visit);
  });

  it('a failed engage is logged and the exam goes on; the disengage is still made', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    invokeMock.mockImplementation(async (name: string) => {
      nativeCalls.push(name);
      if (name === 'engage_lockdown') throw 'Failed to enable screenshot protection: no window';
      return [];
    });
    const { visit, started } = open();
    await started;
    expect(errors).toHaveBeenCalledWith('Lockdown engage failed:', 'Failed to enable screenshot protection: no window');
    expect(visit.scope.held('listener')).toBe(2);
    visit.stop();
    expect(nativeCalls.at(-1)).toBe('disengage_lockdown');
  });
});

describe('heartbeat', () => {
  it.each([
    { name: 'a full engage', shell: true, engage: ENGAGED as LockdownState | 'fails', expected: [true, true] },
    { name: 'X11, where the window cannot be hidden', shell: true, engage: ENGAGED_X11, expected: [true, false] },
    { name: 'a failed engage', shell: true, engage: 'fails' as const, expected: [false, false] },
    { name: 'a plain browser', shell: false, engage: ENGAGED, expected: [false, false] },
  ])('reports what the engage answered: $name', async ({ shell, engage, expected }) => {
    native.shell = shell;
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    answerNative({
      engage_lockdown: () => {
        if (engage === 'fails') throw 'no window';
        return engage;
      },
      scan_blocked_apps: () => [],
    });
    const { visit, started } = open();
    await started;
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS - 1);
    expect(service.callsTo('POST /sessions/s-1/heartbeat')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1 + 2 * HEARTBEAT_PERIOD_MS);
    visit.stop();
    const beats = service.callsTo('POST /sessions/s-1/heartbeat');
    expect(beats.map(bodyOf)).toEqual(
      Array(3).fill({
        lockdownState: { processMonitorActive: expected[0], screenshotBlocked: expected[1], keyboardIntercepted: false, webcamActive: true },
      }),
    );
    if (shell) expect(beats[0]!.headers.Authorization).toBe('Bearer tok-1');
  });
});

describe('step 8: the camera detection loop', () => {
  it('gets the live view, the camera of step 5 and the exam configuration; later steps wait for it', async () => {
    const load = deferred<void>();
    cameraLoops = fakeCameraLoops(() => load.promise);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started } = open({ exam: { ...exam, gazeThresholdSeconds: 0, enabledFlags: undefined } });
    await flush();
    const [loop] = cameraLoops.loops;
    expect(loop!.starts).toHaveLength(1);
    expect(loop!.starts[0]!.view).toBeInstanceOf(HTMLVideoElement);
    expect(loop!.starts[0]!.stream.getTracks()).toEqual([tracks[0]]);
    expect({ seconds: loop!.config.gazeThresholdSeconds, flags: loop!.config.enabledFlags }).toEqual({
      seconds: 5,
      flags: ['no_face', 'multiple_faces', 'gaze_away'],
    });
    // The focus watch (step 10) is not on yet.
    expect(visit.scope.held('listener')).toBe(0);
    load.resolve();
    await started;
    expect(visit.scope.held('listener')).toBe(2);
    visit.stop();
    expect(loop!.stops).toBe(1);
    expectNothingLeft(visit);
  });

  it('a failed start shows the error and abandons the later steps; the camera and the timers go on until leaving', async () => {
    cameraLoops = fakeCameraLoops(async () => {
      throw new Error('Could not load app://lumedrix/vision/models/object_detector/efficientdet_lite0/int8/1/efficientdet_lite0.tflite');
    });
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started, state } = open();
    await started;
    expect(state.errorMessage).toBe('Could not load app://lumedrix/vision/models/object_detector/efficientdet_lite0/int8/1/efficientdet_lite0.tflite');
    expect(visit.scope.held('listener')).toBe(0);
    expect(tracks.filter((t) => t.readyState === 'live')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    expect(service.callsTo('POST /sessions/s-1/heartbeat')).toHaveLength(1);
    visit.stop();
    expect(cameraLoops.loops[0]!.stops).toBe(1);
    expectNothingLeft(visit);
  });

  it('left while the models load: the loop is stopped and the camera closed at once, nothing later starts', async () => {
    const load = deferred<void>();
    cameraLoops = fakeCameraLoops(() => load.promise);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started, state } = open();
    await flush();
    visit.stop();
    expect(cameraLoops.loops[0]!.stops).toBe(1);
    expect(tracks.every((t) => t.readyState === 'ended')).toBe(true);
    load.resolve();
    await started;
    expect(state.errorMessage).toBeNull();
    expectNothingLeft(visit);
  });
});

describe('leaving the screen', () => {
  it('during the engage: the camera is never opened, and the lockdown is lifted again once the engage lands', async () => {
    const engage = deferred<LockdownState>();
    answerNative({ engage_lockdown: () => engage.promise });
    const { visit, started } = open();
    await flush();
    visit.stop();
    engage.resolve(ENGAGED);
    await started;
    expect(navigator.mediaDevices.getUserMedia).not.toHaveBeenCalled();
    expect(nativeCalls).toEqual(['engage_lockdown', 'disengage_lockdown', 'disengage_lockdown']);
    expectNothingLeft(visit);
  });

  it('during the camera request: the camera that answers late is closed at once', async () => {
    const camera = deferred<MediaStream>();
    stubCamera(() => camera.promise);
    answerNative({ engage_lockdown: () => ENGAGED });
    const { visit, started, state } = open();
    await flush();
    expect(navigator.mediaDevices.getUserMedia).toHaveBeenCalled();
    visit.stop();
    const late = fakeCameraStream();
    tracks.push(...late.tracks);
    camera.resolve(late.stream);
    await started;
    expect(state.errorMessage).toBeNull();
    expectNothingLeft(visit);
  });

  it('after a failed step: what had started is released', async () => {
    const broken = document.createElement('video');
    // A later step failing with the camera already open.
    Object.defineProperty(broken, 'srcObject', {
      set() {
        throw new Error('The view refused the stream');
      },
    });
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const state: ExamScreenState = { elapsed: 0, remaining: null, timeWarning: null, errorMessage: null };
    const visit = new ExamSession({ session, exam, view: () => broken, update: (p) => Object.assign(state, p), finish: vi.fn() });
    visit.startClock();
    await visit.start();
    expect(state.errorMessage).toBe('The view refused the stream');
    expect(tracks.filter((t) => t.readyState === 'live')).toHaveLength(1);
    visit.stop();
    expectNothingLeft(visit);
  });

  it('a heartbeat whose token read answers after the stop is not sent', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const { visit, started } = open();
    await started;
    const token = deferred<string>();
    native.shellRequest.mockReturnValueOnce(token.promise);
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    visit.stop();
    token.resolve('tok-1');
    await flush();
    expect(service.callsTo('POST /sessions/s-1/heartbeat')).toEqual([]);
  });

  it('by Submit: stop, then the status, then the entries go, then "/complete"', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const status = deferred<Response>();
    service = fakeService({ 'POST /sessions/s-1/status': () => status.promise, 'POST /sessions/s-1/heartbeat': () => json({}) });
    const { visit, started, finish } = open();
    await started;
    const ended = visit.end();
    await flush();
    // The status request is under way: its time-out is the only timer left.
    expectNothingLeft(visit, 1);
    expect(nativeCalls.at(-1)).toBe('disengage_lockdown');
    // The entries stay until the status request has finished.
    expect(localStorage.getItem('lumedrix_active_exam')).not.toBeNull();
    expect(finish).not.toHaveBeenCalled();
    status.resolve(json({ error: 'Session already closed' }, 409));
    await ended;
    expectNothingLeft(visit);
    expect(service.callsTo('POST /sessions/s-1/status').map(bodyOf)).toEqual([{ status: 'completed' }]);
    expect(localStorage.getItem('lumedrix_active_session')).toBeNull();
    expect(localStorage.getItem('lumedrix_active_exam')).toBeNull();
    expect(finish).toHaveBeenCalledTimes(1);
    // A second end, or leaving afterwards, sends nothing new and only repeats the disengage.
    await visit.end();
    visit.stop();
    expect(service.callsTo('POST /sessions/s-1/status')).toHaveLength(1);
    expect(nativeCalls.filter((n) => n === 'disengage_lockdown')).toHaveLength(2);
  });

  it('by the clock: a hard stop ends "terminated" with nothing left running', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const shortExam = { ...exam, durationMinutes: 0.05, timeLimitBehavior: 'hard_stop' };
    const { visit, started, finish } = open({ exam: shortExam });
    await started;
    await vi.advanceTimersByTimeAsync(3000);
    await flush();
    expect(service.callsTo('POST /sessions/s-1/status').map(bodyOf)).toEqual([{ status: 'terminated' }]);
    expect(finish).toHaveBeenCalledTimes(1);
    expectNothingLeft(visit);
  });
});

describe('DisposableScope', () => {
  it('releases in stop order, each once, and releases at once what comes after', () => {
    const scope = new DisposableScope();
    const released: string[] = [];
    // Registered in start order, released in stop order.
    scope.adopt(STOP_RANK.clock, () => released.push('clock'));
    scope.adopt(STOP_RANK.blockedAppScan, () => released.push('scan'));
    scope.adopt(STOP_RANK.heartbeat, () => released.push('heartbeat'));
    scope.adopt(STOP_RANK.camera, () => released.push('camera'));
    scope.adopt(STOP_RANK.camera, () => released.push('camera view'));
    scope.adopt(STOP_RANK.cameraThumbnails, () => released.push('thumbnails'));
    scope.adopt(STOP_RANK.screenCapture, () => released.push('screen capture'));
    scope.adopt(STOP_RANK.focusWatch, () => released.push('focus'));
    scope.adopt(STOP_RANK.identityRecheck, () => released.push('recheck'));
    scope.dispose();
    scope.dispose();
    expect(released).toEqual(['focus', 'recheck', 'scan', 'camera', 'camera view', 'heartbeat', 'thumbnails', 'screen capture', 'clock']);
    expect(scope.adopt(2, () => released.push('late'))).toBe(false);
    expect(scope.every(2, 1000, () => undefined)).toBe(false);
    expect(released.at(-1)).toBe('late');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a one-shot timer is held until it fires, and disposing first cancels it', async () => {
    const scope = new DisposableScope();
    const fired: string[] = [];
    scope.after(1, 1000, () => fired.push('first'));
    scope.after(1, 5000, () => fired.push('second'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(fired).toEqual(['first']);
    expect(scope.held('timer')).toBe(1);
    scope.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fired).toEqual(['first']);
    expect(vi.getTimerCount()).toBe(0);
    expect(scope.after(1, 10, () => fired.push('late'))).toBe(false);
  });

  it('a frame loop runs on every frame, survives a failing frame, and stops with the scope', async () => {
    const scope = new DisposableScope();
    let frames = 0;
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    scope.everyFrame(1, () => {
      frames++;
      if (frames === 2) throw new Error('bad frame');
    });
    await vi.advanceTimersByTimeAsync(16 * 5);
    const seen = frames;
    expect(seen).toBeGreaterThanOrEqual(4);
    scope.dispose();
    await vi.advanceTimersByTimeAsync(16 * 5);
    expect(frames).toBe(seen);
    expect(vi.getTimerCount()).toBe(0);
  });
});
