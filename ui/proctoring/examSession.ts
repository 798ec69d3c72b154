// One visit of the exam screen, without the drawing: the clock, the start sequence, the stop routine and the
// ending. Everything it opens is registered in its DisposableScope as it is opened, so stop() closes the
// camera and every timer whichever step the start sequence had reached, and a step that finishes after
// stop() releases what it opened at once.
import { invoke, isNativeShell, type LockdownState } from '../native';
import { reportStatus, sendHeartbeat } from '../service/api';
import type { Exam, FinalSessionStatus, Session } from '../service/records';
import { periodicTimeout } from '../service/timeouts';
import { blockedAppsOf, clearActiveSession } from '../service/storage';
import type { ExamPageReport, ExamPageRestartReason, MonitorName, MonitorStates, PeriodicLockdownState } from '../../protocol/types';
import { BlockedAppScan } from './blockedAppScan';
import { cameraFlagReport, cameraLoopConfig, type CameraLoopConfig, type DetectorMonitor } from './cameraFlags';
import { CameraThumbnails } from './cameraThumbnails';
import { CameraWatch } from './cameraWatch';
import { CLOCK_PERIOD_MS, clockInputs, clockOutcome, readClock } from './clock';
import { startAudio, type AudioModules } from './audioStep';
import { flagSender, type FlagSender } from './flags';
import { startFocusWatch } from './focusWatch';
import { IdentityRecheck, type MatchFace } from './identityRecheck';
import { CAMERA_DOWN, MonitorBoard, RUNNING, unavailable } from './monitorStates';
import { ScreenCapture } from './screenCapture';
import { DisposableScope, STOP_RANK } from './scope';
import { keepVisitRecord } from './visitRecord';
import { cameraFailureKind, NoCameraFacility, type CameraFailureKind } from '../portal/cameraErrors';

export const HEARTBEAT_PERIOD_MS = 10_000;

const CAMERA_FAILURE_REASONS: Record<CameraFailureKind, string> = {
  missing: 'no camera found',
  refused: 'camera access not allowed',
  busy: 'camera in use by another program',
  unsuitable: 'camera cannot give the picture needed',
  other: 'camera could not start',
};

// Preferences, not requirements: the platform may hand out another size or camera.
export const CAMERA_CONSTRAINTS: MediaStreamConstraints = {
  audio: false,
  video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: 'user' },
};

export interface ExamScreenState {
  elapsed: number;
  remaining: number | null;
  timeWarning: string | null;
  // A failure that keeps the exam from running at all; the monitors' own failures go to `monitors`.
  errorMessage: string | null;
  // A proctor talks to the student over live audio: the banner shows. Absent until live audio reports.
  proctorSpeaking?: boolean;
  // Each monitor's state as it last reported it; the screen and the heartbeat read it.
  monitors?: MonitorStates;
  // Whether a proctor has the student's microphone now; absent until live audio runs.
  proctorListening?: boolean;
}

// How the exam ended: the status sent, and whether the service recorded it.
export interface ExamEnding {
  status: FinalSessionStatus;
  recorded: boolean;
}

export interface ExamSessionOptions {
  session: Session;
  exam: Exam;
  // The one live camera view, once it is on the page.
  view: () => HTMLVideoElement | null;
  update: (patch: Partial<ExamScreenState>) => void;
  // Called once the exam has ended and the active entries are gone: move on to "/complete", which says how.
  finish: (ending: ExamEnding) => void;
  // The face matcher for the identity recheck; without one no recheck runs.
  matchFace?: MatchFace;
  // The audio modules of step 9; the page's own unless a test gives others.
  audio?: AudioModules;
  // Makes the camera detection loop; the real one is loaded only when the exam starts.
  cameraLoop?: (config: CameraLoopConfig) => Promise<CameraLoop>;
  now?: () => number;
}

// What the heartbeat reports: what engage_lockdown actually answered, not what was hoped for. A failed
// engage, a platform that cannot hide the window and a plain browser all report false. `webcamActive` is
// the camera's track as it is at each beat; the visit fills it in.
export function periodicLockdownState(engaged: LockdownState | null, webcamActive = false): PeriodicLockdownState {
  return {
    processMonitorActive: engaged?.process_monitor_active === true,
    screenshotBlocked: engaged?.screenshot_blocked === true,
    keyboardIntercepted: false,
    webcamActive,
  };
}

export interface CameraLoop {
  start(view: HTMLVideoElement, stream: MediaStream): Promise<void>;
  stop(): void;
}

// The orchestrator, the detectors and the vision runtime stay out of the portal's bundle.
async function loadCameraLoop(config: CameraLoopConfig): Promise<CameraLoop> {
  const { Orchestrator } = await import('./orchestrator');
  return new Orchestrator(config);
}

// How long the later steps wait for the camera loop to load its models before they start anyway; the loop
// goes on starting, and its detectors report when they are ready.
export const CAMERA_LOOP_WAIT_MS = 60_000;
const DETECTORS: readonly DetectorMonitor[] = ['faceDetection', 'gazeDetection', 'phoneDetection'];
export const HEARTBEAT_UNANSWERED = 'the exam service did not answer';

export class ExamSession {
  readonly scope = new DisposableScope();
  readonly monitors: MonitorBoard;
  readonly #options: ExamSessionOptions;
  readonly #now: () => number;
  readonly #sendFlag: FlagSender;
  readonly #camera: CameraWatch;
  // The exam page's restarts this visit, for the heartbeat; null before the first.
  #examPage: ExamPageReport | null = null;
  #ending = false;
  // The camera loop on the current camera stream; a reopened camera gets a new one.
  #loop: CameraLoop | null = null;
  #loopGeneration = 0;

  constructor(options: ExamSessionOptions) {
    this.#options = options;
    this.#now = options.now ?? Date.now;
    this.#sendFlag = flagSender(options.session.id, this.scope.signal);
    this.monitors = new MonitorBoard((monitors) => {
      if (!this.scope.disposed) this.#options.update({ monitors });
    });
    this.#camera = new CameraWatch({
      scope: this.scope,
      open: () => openCamera(),
      onOpen: (stream, reopened) => {
        if (reopened) this.#cameraBack(stream);
      },
      onLost: () => this.#cameraLost(),
      onState: (state) => this.monitors.set('camera', state),
    });
  }

  get ending(): boolean {
    return this.#ending;
  }

  // The clock runs apart from the start sequence, and only for a session that has started.
  startClock(): void {
    const inputs = clockInputs(this.#options.session, this.#options.exam);
    if (!inputs) return;
    // The visit's sign of life goes with the clock: an exam that has started can be resumed after a crash.
    keepVisitRecord(this.scope, String(this.#options.session.id), this.#now);
    this.scope.every(STOP_RANK.clock, CLOCK_PERIOD_MS, () => {
      const reading = readClock(inputs, this.#now());
      const outcome = clockOutcome(reading.remaining, inputs.behavior);
      this.#options.update({
        elapsed: reading.elapsed,
        remaining: reading.remaining,
        ...(outcome.warning ? { timeWarning: outcome.warning } : {}),
      });
      if (outcome.end) void this.end(outcome.end);
    });
  }

  // The start sequence; it runs once per visit. Every monitor starts and fails on its own: a failing step
  // is logged with its tag and reported as that monitor's state, and the next step starts all the same.
  // Nothing starts once the stop routine has run.
  async start(): Promise<void> {
    const { session, exam, view } = this.#options;
    const scope = this.scope;
    const native = isNativeShell();
    const blockedApps = blockedAppsOf(exam);
    // Runs one step under its own trap; false when the visit has been left meanwhile.
    const step = async (tag: string, monitors: readonly MonitorName[], run: () => unknown): Promise<boolean> => {
      if (scope.disposed) return false;
      try {
        await run();
      } catch (error) {
        if (scope.disposed) return false;
        console.error(`${tag} Failed to start:`, error);
        for (const monitor of monitors) this.monitors.set(monitor, unavailable(error));
      }
      return !scope.disposed;
    };

    // 1. Lockdown.
    let engaged: LockdownState | null = null;
    if (native) {
      const answer = await invoke('engage_lockdown', { blockedApps });
      // Left while the engage ran: the stop routine's disengage may have reached the native side first.
      if (scope.disposed) {
        disengage();
        return;
      }
      if (answer.ok) {
        engaged = answer.value;
        this.monitors.set('lockdown', RUNNING);
      } else {
        console.error('Lockdown engage failed:', answer.error);
        this.monitors.set('lockdown', unavailable(answer.error));
      }
    }

    // 2. Blocked-application scan.
    if (native && blockedApps.length > 0) {
      const scanning = await step('[BlockedAppScan]', ['blockedAppScan'], () => {
        new BlockedAppScan(blockedApps, this.#sendFlag, this.#now).start(scope);
        this.monitors.set('blockedAppScan', RUNNING);
      });
      if (!scanning) return;
    }

    // 3. Heartbeat: the lockdown as engaged, the camera as it is at each beat, and every monitor's state.
    const lockdownState = periodicLockdownState(engaged);
    const heartbeatOptions = { timeoutMs: periodicTimeout(HEARTBEAT_PERIOD_MS), stopped: scope.signal };
    const beat = async () => {
      const answered = await sendHeartbeat(
        session.id,
        { ...lockdownState, webcamActive: this.#camera.live },
        heartbeatOptions,
        this.monitors.snapshot(),
        this.#examPage ?? undefined,
      );
      if (scope.disposed) return;
      this.monitors.set('heartbeat', answered ? RUNNING : { state: 'unavailable', reason: HEARTBEAT_UNANSWERED });
    };
    if (
      !(await step('[Heartbeat]', ['heartbeat'], () => {
        if (scope.every(STOP_RANK.heartbeat, HEARTBEAT_PERIOD_MS, beat)) this.monitors.set('heartbeat', RUNNING);
      }))
    ) {
      return;
    }

    // 4. and 5. The camera, watched for its end.
    let stream: MediaStream | null = null;
    try {
      stream = await this.#camera.open();
    } catch (error) {
      if (scope.disposed) return;
      console.error('[Camera] Failed to start:', error);
      // The student and the proctor read this reason: the engine's own text stays in the console.
      this.monitors.set('camera', { state: 'unavailable', reason: CAMERA_FAILURE_REASONS[cameraFailureKind(error)] });
      const needCamera: MonitorName[] = ['cameraThumbnails', ...DETECTORS, ...(this.#options.matchFace ? ['identityRecheck' as const] : [])];
      for (const monitor of needCamera) this.monitors.set(monitor, { state: 'unavailable', reason: CAMERA_DOWN });
    }
    if (scope.disposed) return;

    // 6. The live camera view and the camera thumbnails; they read only a live camera.
    const liveView = () => (this.#camera.live ? view() : null);
    if (stream) {
      if (!(await step('[CameraThumbnails]', ['cameraThumbnails'], () => {
        showOn(view(), stream);
        new CameraThumbnails(session.id, liveView).start(scope);
        this.monitors.set('cameraThumbnails', RUNNING);
      }))) {
        return;
      }
    }

    // 7. Screen capture and the monitor check.
    if (native) {
      const capturing = await step('[ScreenCapture]', ['screenCapture'], () => {
        new ScreenCapture(session.id, this.#sendFlag, (state) => this.monitors.set('screenCapture', state)).start(scope);
        this.monitors.set('screenCapture', RUNNING);
      });
      if (!capturing) return;
    }

    // 8. The camera detection loop. The later steps wait for its models, within a bound.
    if (stream) {
      await waitAtMost(this.#startCameraLoop(stream), CAMERA_LOOP_WAIT_MS, scope.signal);
      if (scope.disposed) return;
    }

    // 9. Audio: recording, sound flags and live audio, each on its own.
    if (
      !(await step('[Audio]', ['audioRecording', 'audioFlags', 'liveAudio'], () =>
        startAudio({
          scope,
          sessionId: session.id,
          sendFlag: this.#sendFlag,
          onTalkStateChange: (proctorSpeaking) => this.#options.update({ proctorSpeaking }),
          onListeningChange: (proctorListening) => this.#options.update({ proctorListening }),
          modules: this.#options.audio,
          onMonitorState: (monitor, state) => this.monitors.set(monitor, state),
        }),
      ))
    ) {
      return;
    }

    // 10. Focus watch.
    if (
      !(await step('[FocusWatch]', ['focusWatch'], () => {
        startFocusWatch(scope, this.#sendFlag, this.#now);
        this.monitors.set('focusWatch', RUNNING);
      }))
    ) {
      return;
    }

    // 11. Identity recheck, on the live camera only.
    if (this.#options.matchFace && stream) {
      const matchFace = this.#options.matchFace;
      await step('[IdentityRecheck]', ['identityRecheck'], () => {
        new IdentityRecheck(liveView, matchFace, this.#sendFlag).start(scope);
        this.monitors.set('identityRecheck', RUNNING);
      });
    }
  }

  // Creates and starts a camera loop on the stream. Never fails: a loop that cannot start leaves its three
  // detectors unavailable, with the reason. A detector the loop reports on keeps what it reported.
  async #startCameraLoop(stream: MediaStream): Promise<void> {
    const { session, exam, view } = this.#options;
    const scope = this.scope;
    const generation = ++this.#loopGeneration;
    const current = () => generation === this.#loopGeneration && !scope.disposed;
    const reported = new Set<DetectorMonitor>();
    const config: CameraLoopConfig = {
      ...cameraLoopConfig(exam, cameraFlagReport(session.id, scope.signal)),
      onMonitorState: (monitor, state) => {
        if (!current()) return;
        reported.add(monitor);
        this.monitors.set(monitor, state);
      },
    };
    try {
      const liveView = view();
      if (!liveView) throw new Error('The live camera view is not on the page');
      const loop = await (this.#options.cameraLoop ?? loadCameraLoop)(config);
      if (!scope.adopt(STOP_RANK.cameraLoop, () => loop.stop())) return;
      if (!current()) {
        loop.stop();
        return;
      }
      this.#loop = loop;
      await loop.start(liveView, stream);
      if (!current()) return;
      for (const detector of DETECTORS) if (!reported.has(detector)) this.monitors.set(detector, RUNNING);
    } catch (error) {
      if (!current()) return;
      console.error('[Orchestrator] Failed to start:', error);
      for (const detector of DETECTORS) this.monitors.set(detector, unavailable(error));
    }
  }

  // The camera's track ended: nothing may read it, or a dead picture would raise "no_face" and "gaze_away".
  #cameraLost(): void {
    this.#loopGeneration++;
    this.#loop?.stop();
    this.#loop = null;
    for (const monitor of ['cameraThumbnails', ...DETECTORS] as const) {
      if (this.monitors.get(monitor)) this.monitors.set(monitor, { state: 'unavailable', reason: CAMERA_DOWN });
    }
  }

  // A reopened camera: back on the view, thumbnails on, and a new camera loop on the new stream.
  #cameraBack(stream: MediaStream): void {
    try {
      showOn(this.#options.view(), stream);
      if (this.monitors.get('cameraThumbnails')) this.monitors.set('cameraThumbnails', RUNNING);
    } catch (error) {
      console.error('[CameraThumbnails] Failed to start:', error);
      this.monitors.set('cameraThumbnails', unavailable(error));
    }
    void this.#startCameraLoop(stream);
  }

  // The exam screen restarted the exam page: counted, and sent with every heartbeat from the next on.
  examPageRestarted(reason: ExamPageRestartReason): void {
    if (this.scope.disposed) return;
    this.#examPage = { restarts: (this.#examPage?.restarts ?? 0) + 1, lastRestart: { at: new Date(this.#now()).toISOString(), reason } };
  }

  // The stop routine: releases everything held, in stop order, then lifts the lockdown. It may run more
  // than once; later runs only repeat the disengage.
  stop(): void {
    this.scope.dispose();
    if (isNativeShell()) disengage();
  }

  // Ends the exam once: stop, report the final status and wait for it, drop the active entries, move on.
  async end(status: FinalSessionStatus = 'completed'): Promise<void> {
    if (this.#ending) return;
    this.#ending = true;
    this.stop();
    const recorded = await reportStatus(this.#options.session.id, status);
    clearActiveSession();
    this.#options.finish({ status, recorded });
  }
}

// Waits for the work, but no longer than the bound, and not past the stop. The work itself goes on.
function waitAtMost(work: Promise<void>, boundMs: number, stopped: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const bound = new DisposableScope();
    const done = () => {
      bound.dispose();
      stopped.removeEventListener('abort', done);
      resolve();
    };
    bound.after(0, boundMs, done);
    stopped.addEventListener('abort', done);
    void work.then(done);
  });
}

// The platform's camera, or the failure that says there is none.
async function openCamera(): Promise<MediaStream> {
  const media = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') throw new NoCameraFacility();
  return media.getUserMedia(CAMERA_CONSTRAINTS);
}

// Puts the camera on the live view and starts playback; the thumbnails and the recheck read it from there.
function showOn(view: HTMLVideoElement | null, stream: MediaStream): void {
  if (!view) throw new Error('The live camera view is not on the page');
  if (view.srcObject !== stream) view.srcObject = stream;
  view.muted = true;
  const warn = (error: unknown) => console.warn('[Camera] The live view did not start playing:', error);
  try {
    // Some engines answer play() without a promise.
    Promise.resolve(view.play()).catch(warn);
  } catch (error) {
    warn(error);
  }
}

function disengage(): void {
  void invoke('disengage_lockdown');
}
