// The start sequence, the heartbeat's report, the stop routine and the one owner: whatever point the visit
// reached when it was left, no camera track stays live and no timer stays pending.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import type { LockdownState } from '../native';
import type { MonitorStates } from '../../protocol/types';
import type { Exam, Session } from '../service/records';
import { deferred, fakeService, json } from '../service/testSupport';
import { MONITOR_NAMES } from '../../protocol/constants';
import { CAMERA_CONSTRAINTS, CAMERA_LOOP_WAIT_MS, ExamSession, HEARTBEAT_PERIOD_MS, HEARTBEAT_UNANSWERED, type ExamScreenState } from './examSession';
import { DisposableScope, STOP_RANK } from './scope';
import type { AudioModules } from './audioStep';
import { CAMERA_GONE, CAMERA_STOPPED, REOPEN_DELAYS_MS } from './cameraWatch';
import type { MatchFace } from './identityRecheck';
import { CAMERA_DOWN } from './monitorStates';
import { bodyOf, fakeCameraLoops, fakeCameraStream, fakeMicrophone, flush, memoryStorage, stubCamera, type FakeCameraTrack } from './testSupport';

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
const SERVICE = {
  'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
  'POST /sessions/s-1/status': () => json({ session: {} }),
  'POST /flags': () => json({ flag: {} }, 201),
  'PUT /thumbnails/s-1-screen-0': () => json({ ok: true }),
  'PUT /thumbnails/s-1': () => json({ ok: true }),
};
let nativeCalls: string[];
let tracks: FakeCameraTrack[];
let cameraLoops: ReturnType<typeof fakeCameraLoops>;
let microphone: ReturnType<typeof fakeAudio>;

// Audio modules that record what started; `opening` decides how the microphone answers.
function fakeAudio(opening: () => Promise<void> = async () => undefined) {
  const started: string[] = [];
  const mic = fakeMicrophone();
  let stream: MediaStream | null = null;
  const modules: AudioModules = {
    recorder: () => ({
      async start() {
        await opening();
        stream = mic.stream;
        started.push('recorder');
      },
      getStream: () => stream,
      stop: () => mic.tracks.forEach((t) => t.stop()),
    }),
    analyzer: () => ({ start: () => void started.push('analyzer'), stop: () => undefined }),
    liveAudio: () => ({ start: () => void started.push('liveAudio'), stop: () => undefined }),
  };
  return { modules, started, mic };
}

interface Visit {
  visit: ExamSession;
  state: ExamScreenState;
  finish: ReturnType<typeof vi.fn>;
  started: Promise<void>;
}

function open(overrides: { exam?: Exam; matchFace?: MatchFace } = {}): Visit {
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
    audio: microphone.modules,
    matchFace: overrides.matchFace,
  });
  visit.startClock();
  return { visit, state, finish, started: visit.start() };
}

// Every step awaits its own work: let the start sequence run as far as it can.
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await flush();
}

type NativeAnswers = Partial<Record<string, (args: unknown) => unknown>>;

function answerNative(answers: NativeAnswers) {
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
  microphone = fakeAudio();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
  stubCamera(async () => {
    const camera = fakeCameraStream();
    tracks.push(...camera.tracks);
    return camera.stream;
  });
  service = fakeService(SERVICE);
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
    // clock, visit record, scan, heartbeat, thumbnails, screen capture, the focus watch's look at a focused
    // exam frame; recheck absent without a matcher.
    expect(visit.scope.held('timer')).toBe(7);
    // The focus watch's two, and the camera's "ended".
    expect(visit.scope.held('listener')).toBe(3);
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
    expect(visit.scope.held('listener')).toBe(3);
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
    expect(beats.map((beat) => (bodyOf(beat) as { lockdownState: unknown }).lockdownState)).toEqual(
      Array(3).fill({ processMonitorActive: expected[0], screenshotBlocked: expected[1], keyboardIntercepted: false, webcamActive: true }),
    );
    if (shell) expect(beats[0]!.headers.Authorization).toBe('Bearer tok-1');
  });

  it("carries the exam page's restarts from the beat after each, counted, with the latest reason and time", async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started } = open();
    await started;
    const T = Date.now();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    visit.examPageRestarted('memory');
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    visit.examPageRestarted('unresponsive');
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    visit.stop();
    visit.examPageRestarted('unresponsive');
    const reports = service.callsTo('POST /sessions/s-1/heartbeat').map((beat) => (bodyOf(beat) as { examPage?: unknown }).examPage);
    expect(reports).toEqual([
      undefined,
      { restarts: 1, lastRestart: { at: new Date(T + HEARTBEAT_PERIOD_MS).toISOString(), reason: 'memory' } },
      { restarts: 2, lastRestart: { at: new Date(T + 2 * HEARTBEAT_PERIOD_MS).toISOString(), reason: 'unresponsive' } },
    ]);
  });
});

describe('step 8: the camera detection loop', () => {
  it('gets the live view, the camera of step 5 and the exam configuration; later steps wait for it', async () => {
    const load = deferred<void>();
    cameraLoops = fakeCameraLoops(() => load.promise);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started } = open({ exam: { ...exam, gazeThresholdSeconds: 0, enabledFlags: undefined } });
    await settle();
    const [loop] = cameraLoops.loops;
    expect(loop!.starts).toHaveLength(1);
    expect(loop!.starts[0]!.view).toBeInstanceOf(HTMLVideoElement);
    expect(loop!.starts[0]!.stream.getTracks()).toEqual([tracks[0]]);
    expect({ seconds: loop!.config.gazeThresholdSeconds, flags: loop!.config.enabledFlags }).toEqual({
      seconds: 5,
      flags: ['no_face', 'multiple_faces', 'gaze_away'],
    });
    // Audio (step 9) and the focus watch (step 10) are not on yet; the camera's own listener is.
    expect(microphone.started).toEqual([]);
    expect(visit.scope.held('listener')).toBe(1);
    load.resolve();
    await started;
    expect(visit.scope.held('listener')).toBe(3);
    visit.stop();
    expect(loop!.stops).toBe(1);
    expectNothingLeft(visit);
  });

  it('left while the models load: the loop is stopped and the camera closed at once, nothing later starts', async () => {
    const load = deferred<void>();
    cameraLoops = fakeCameraLoops(() => load.promise);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started, state } = open();
    await settle();
    visit.stop();
    expect(cameraLoops.loops[0]!.stops).toBe(1);
    expect(tracks.every((t) => t.readyState === 'ended')).toBe(true);
    load.resolve();
    await started;
    expect(state.errorMessage).toBeNull();
    expect(microphone.started).toEqual([]);
    expectNothingLeft(visit);
  });

  it('models that never load hold the later steps only for a bound; the detectors report when they are ready', async () => {
    const load = deferred<void>();
    cameraLoops = fakeCameraLoops(() => load.promise);
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const { visit, started } = open();
    await vi.advanceTimersByTimeAsync(CAMERA_LOOP_WAIT_MS);
    await started;
    expect(microphone.started).toEqual(['recorder', 'analyzer', 'liveAudio']);
    expect(visit.monitors.get('faceDetection')).toBeUndefined();
    load.resolve();
    await flush();
    expect(visit.monitors.get('faceDetection')).toEqual({ state: 'running' });
    visit.stop();
    expectNothingLeft(visit);
  });
});

const un = (reason: string) => ({ state: 'unavailable', reason }) as const;
const ALL_RUNNING = Object.fromEntries(MONITOR_NAMES.map((name) => [name, { state: 'running' }])) as MonitorStates;
const DETECTORS_DOWN = (reason: string): MonitorStates => ({ faceDetection: un(reason), gazeDetection: un(reason), phoneDetection: un(reason) });

describe('every monitor starts and fails on its own', () => {
  // Each step failing in turn: exactly its monitors are unavailable, on the screen and in the heartbeat, and
  // every other monitor runs.
  const cases: { name: string; arrange: (answers: NativeAnswers) => void; failed: MonitorStates }[] = [
    {
      name: 'a lockdown that cannot be engaged',
      arrange: (answers) => {
        answers.engage_lockdown = () => {
          throw 'Failed to enable screenshot protection: no window';
        };
      },
      failed: { lockdown: un('Failed to enable screenshot protection: no window') },
    },
    {
      name: 'heartbeats that do not get through',
      arrange: () => {
        service = fakeService({ ...SERVICE, 'POST /sessions/s-1/heartbeat': () => json({ error: 'down' }, 503) });
      },
      failed: { heartbeat: un(HEARTBEAT_UNANSWERED) },
    },
    {
      name: 'no camera',
      arrange: () => {
        stubCamera(async () => {
          throw new DOMException('Requested device not found', 'NotFoundError');
        });
      },
      failed: {
        camera: un('no camera found'),
        cameraThumbnails: un(CAMERA_DOWN),
        ...DETECTORS_DOWN(CAMERA_DOWN),
        identityRecheck: un(CAMERA_DOWN),
      },
    },
    {
      name: 'a screen capture that fails',
      arrange: (answers) => {
        answers.capture_all_screens = () => {
          throw 'XGetImage failed';
        };
      },
      failed: { screenCapture: un('XGetImage failed') },
    },
    {
      name: 'a camera loop whose start rejects (the phone model missing)',
      arrange: () => {
        cameraLoops = fakeCameraLoops(async () => {
          throw new Error('Could not load app://lumedrix/vision/models/object_detector/efficientdet_lite0/int8/1/efficientdet_lite0.tflite');
        });
      },
      failed: DETECTORS_DOWN('Could not load efficientdet_lite0.tflite'),
    },
    {
      name: 'one detector reporting itself unavailable',
      arrange: () => {
        cameraLoops = fakeCameraLoops(async (config) => config.onMonitorState?.('phoneDetection', un('model missing')));
      },
      failed: { phoneDetection: un('model missing') },
    },
    {
      name: 'no microphone',
      arrange: () => {
        microphone = fakeAudio(async () => {
          throw new DOMException('Requested device not found', 'NotFoundError');
        });
      },
      failed: { audioRecording: un('no device found'), audioFlags: un('no device found'), liveAudio: un('no device found') },
    },
  ];

  it.each(cases)('$name', async ({ arrange, failed }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const answers: NativeAnswers = { engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [btoa('jpeg')] };
    arrange(answers);
    answerNative(answers);
    const matchFace = vi.fn<MatchFace>(async () => ({ error: 'no face' }));
    const { visit, started, state } = open({ matchFace });
    await started;
    await vi.advanceTimersByTimeAsync(2 * HEARTBEAT_PERIOD_MS);
    const expected = { ...ALL_RUNNING, ...failed };
    expect(visit.monitors.snapshot()).toEqual(expected);
    expect(state.monitors).toEqual(expected);
    expect(state.errorMessage).toBeNull();
    const periodic = service
      .callsTo('POST /sessions/s-1/heartbeat')
      .map((call) => bodyOf(call) as { lockdownState: Record<string, unknown>; monitors?: MonitorStates })
      .filter((body) => 'processMonitorActive' in body.lockdownState);
    expect(periodic).toHaveLength(2);
    expect(periodic[1]!.monitors).toEqual(expected);
    expect(periodic[1]!.lockdownState.webcamActive).toBe(failed.camera === undefined);
    // What runs, runs: the later steps started whatever failed before them.
    expect(visit.scope.held('listener')).toBeGreaterThanOrEqual(2);
    expect(nativeCalls.filter((name) => name === 'scan_blocked_apps').length).toBeGreaterThanOrEqual(4);
    if (!failed.audioRecording) expect(microphone.started).toEqual(['recorder', 'analyzer', 'liveAudio']);
    if (!failed.camera) expect(cameraLoops.loops[0]!.starts).toHaveLength(1);
    visit.stop();
    expectNothingLeft(visit);
  });
});

describe('a camera that dies', () => {
  function beats(): { webcamActive: unknown; camera: unknown }[] {
    return service
      .callsTo('POST /sessions/s-1/heartbeat')
      .map((call) => bodyOf(call) as { lockdownState: { webcamActive?: unknown }; monitors?: MonitorStates })
      .filter((body) => 'webcamActive' in body.lockdownState)
      .map((body) => ({ webcamActive: body.lockdownState.webcamActive, camera: body.monitors?.camera }));
  }

  it('is reported at once, nothing reads it, and it is reopened with a new camera loop on the new stream', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const { visit, started, state } = open();
    await started;
    const reopened = deferred<MediaStream>();
    stubCamera(() => reopened.promise);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    tracks[0]!.end();
    // The loop on the dead track stops at once: a frozen or black picture must not raise "no_face".
    expect(cameraLoops.loops[0]!.stops).toBe(1);
    expect(state.monitors).toMatchObject({ camera: un(CAMERA_STOPPED), cameraThumbnails: un(CAMERA_DOWN), ...DETECTORS_DOWN(CAMERA_DOWN) });
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    expect(navigator.mediaDevices.getUserMedia).toHaveBeenCalledTimes(1);
    expect(beats()).toEqual([{ webcamActive: false, camera: un(CAMERA_STOPPED) }]);

    const fresh = fakeCameraStream();
    tracks.push(...fresh.tracks);
    reopened.resolve(fresh.stream);
    await flush();
    expect(cameraLoops.loops).toHaveLength(2);
    expect(cameraLoops.loops[1]!.starts[0]!.stream).toBe(fresh.stream);
    expect(state.monitors).toMatchObject({ camera: { state: 'running' }, cameraThumbnails: { state: 'running' }, faceDetection: { state: 'running' } });
    await vi.advanceTimersByTimeAsync(HEARTBEAT_PERIOD_MS);
    expect(beats().at(-1)).toEqual({ webcamActive: true, camera: { state: 'running' } });
    visit.stop();
    expect(cameraLoops.loops[1]!.stops).toBe(1);
    expectNothingLeft(visit);
  });

  it('that cannot be reopened is tried a bounded number of times, then stays reported', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const { visit, started, state } = open();
    await started;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const retry = stubCamera(async () => {
      throw new DOMException('Could not start video source', 'NotReadableError');
    });
    tracks[0]!.end();
    await vi.advanceTimersByTimeAsync(REOPEN_DELAYS_MS.reduce((total, delay) => total + delay, 0) + 60_000);
    expect(retry).toHaveBeenCalledTimes(REOPEN_DELAYS_MS.length);
    expect(state.monitors?.camera).toEqual(un(CAMERA_GONE));
    expect(beats().at(-1)!.webcamActive).toBe(false);
    visit.stop();
    expectNothingLeft(visit);
  });

  it('left while a reopening is pending: the late camera is closed at once', async () => {
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [], capture_all_screens: () => [] });
    const { visit, started } = open();
    await started;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const reopened = deferred<MediaStream>();
    stubCamera(() => reopened.promise);
    tracks[0]!.end();
    await vi.advanceTimersByTimeAsync(REOPEN_DELAYS_MS[0]);
    visit.stop();
    const late = fakeCameraStream();
    tracks.push(...late.tracks);
    reopened.resolve(late.stream);
    await flush();
    expect(cameraLoops.loops).toHaveLength(1);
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
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const broken = document.createElement('video');
    // A later step failing with the camera already open.
    Object.defineProperty(broken, 'srcObject', {
      get: () => null,
      set() {
        throw new Error('The view refused the stream');
      },
    });
    answerNative({ engage_lockdown: () => ENGAGED, scan_blocked_apps: () => [] });
    const state: ExamScreenState = { elapsed: 0, remaining: null, timeWarning: null, errorMessage: null };
    const visit = new ExamSession({ session, exam, view: () => broken, update: (p) => Object.assign(state, p), finish: vi.fn(), audio: microphone.modules });
    visit.startClock();
    await visit.start();
    expect(state.monitors?.cameraThumbnails).toEqual(un('The view refused the stream'));
    expect(state.monitors?.focusWatch).toEqual({ state: 'running' });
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
