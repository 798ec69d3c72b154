// One visit of the exam screen, without the drawing: the clock, the start sequence, the stop routine and the
// ending. Everything it opens is registered in its DisposableScope as it is opened, so stop() closes the
// camera and every timer whichever step the start sequence had reached, and a step that finishes after
// stop() releases what it opened at once.
import { invoke, isNativeShell, type LockdownState } from '../native';
import { reportStatus, sendHeartbeat } from '../service/api';
import type { Exam, FinalSessionStatus, Session } from '../service/records';
import { messageOf } from '../service/result';
import { periodicTimeout } from '../service/timeouts';
import { blockedAppsOf, clearActiveSession } from '../service/storage';
import type { MonitorStates, PeriodicLockdownState } from '../../protocol/types';
import { BlockedAppScan } from './blockedAppScan';
import { cameraFlagReport, cameraLoopConfig, type CameraLoopConfig } from './cameraFlags';
import { CameraThumbnails } from './cameraThumbnails';
import { CLOCK_PERIOD_MS, clockInputs, clockOutcome, readClock } from './clock';
import { startAudio, type AudioModules } from './audioStep';
import { flagSender, type FlagSender } from './flags';
import { startFocusWatch } from './focusWatch';
import { IdentityRecheck, type MatchFace } from './identityRecheck';
import { ScreenCapture } from './screenCapture';
import { DisposableScope, STOP_RANK } from './scope';
import { examCameraFailure, NoCameraFacility } from '../portal/cameraErrors';

export const HEARTBEAT_PERIOD_MS = 10_000;
export const NO_CAMERA_FACILITY = 'Webcam API not available in this environment';

// Preferences, not requirements: the platform may hand out another size or camera.
export const CAMERA_CONSTRAINTS: MediaStreamConstraints = {
  audio: false,
  video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: 'user' },
};

export interface ExamScreenState {
  elapsed: number;
  remaining: number | null;
  timeWarning: string | null;
  errorMessage: string | null;
  // A proctor talks to the student over live audio: the banner shows. Absent until live audio reports.
  proctorSpeaking?: boolean;
  // Each monitor's state as it last reported it; the screen and the heartbeat read it.
  monitors?: MonitorStates;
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
// engage, a platform that cannot hide the window and a plain browser all report false.
export function periodicLockdownState(engaged: LockdownState | null): PeriodicLockdownState {
  return {
    processMonitorActive: engaged?.process_monitor_active === true,
    screenshotBlocked: engaged?.screenshot_blocked === true,
    keyboardIntercepted: false,
    webcamActive: true,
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

export class ExamSession {
  readonly scope = new DisposableScope();
  readonly #options: ExamSessionOptions;
  readonly #now: () => number;
  readonly #sendFlag: FlagSender;
  #ending = false;

  constructor(options: ExamSessionOptions) {
    this.#options = options;
    this.#now = options.now ?? Date.now;
    this.#sendFlag = flagSender(options.session.id, this.scope.signal);
  }

  get ending(): boolean {
    return this.#ending;
  }

  // The clock runs apart from the start sequence, and only for a session that has started.
  startClock(): void {
    const inputs = clockInputs(this.#options.session, this.#options.exam);
    if (!inputs) return;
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

  // The start sequence; it runs once per visit. One trap: a failing step abandons the later ones and its
  // message goes to the error panel, while whatever already started keeps running.
  async start(): Promise<void> {
    try {
      await this.#run();
    } catch (error) {
      if (!this.scope.disposed) this.#options.update({ errorMessage: messageOf(error) });
    }
  }

  async #run(): Promise<void> {
    const { session, exam, view } = this.#options;
    const scope = this.scope;
    const native = isNativeShell();
    const blockedApps = blockedAppsOf(exam);

    // 1. Lockdown.
    let engaged: LockdownState | null = null;
    if (native) {
      const answer = await invoke('engage_lockdown', { blockedApps });
      if (answer.ok) engaged = answer.value;
      else console.error('Lockdown engage failed:', answer.error);
      // Left while the engage ran: the stop routine's disengage may have reached the native side first.
      if (scope.disposed) {
        disengage();
        return;
      }
    }

    // 2. Blocked-application scan.
    if (native && blockedApps.length > 0) new BlockedAppScan(blockedApps, this.#sendFlag, this.#now).start(scope);

    // 3. Heartbeat, with the four values fixed for the whole visit.
    const lockdownState = periodicLockdownState(engaged);
    const heartbeatOptions = { timeoutMs: periodicTimeout(HEARTBEAT_PERIOD_MS), stopped: scope.signal };
    scope.every(STOP_RANK.heartbeat, HEARTBEAT_PERIOD_MS, () => sendHeartbeat(session.id, lockdownState, heartbeatOptions));

    // 4. and 5. The camera.
    const media = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
    // The engine's own failure ("Requested device not found") goes to the console; the panel says what to do.
    let stream: MediaStream;
    try {
      if (!media || typeof media.getUserMedia !== 'function') throw new NoCameraFacility();
      stream = await media.getUserMedia(CAMERA_CONSTRAINTS);
    } catch (error) {
      console.error('[Exam] Camera failed:', error instanceof NoCameraFacility ? NO_CAMERA_FACILITY : error);
      throw new Error(examCameraFailure(error).text, { cause: error });
    }
    if (!scope.stream(STOP_RANK.camera, stream)) return;

    // 6. Camera thumbnails.
    new CameraThumbnails(session.id, view).start(scope);

    // 7. Screen capture and the monitor check.
    if (native) new ScreenCapture(session.id, this.#sendFlag).start(scope);

    // 8. The camera detection loop: it puts the stream on the live view, loads the models, then runs. It
    // is in the scope before it starts, so leaving while the models load closes the camera at once.
    const liveView = view();
    if (!liveView) throw new Error('The live camera view is not on the page');
    const loop = await (this.#options.cameraLoop ?? loadCameraLoop)(cameraLoopConfig(exam, cameraFlagReport(session.id, scope.signal)));
    if (!scope.adopt(STOP_RANK.cameraLoop, () => loop.stop())) return;
    await loop.start(liveView, stream);
    if (scope.disposed) return;

    // 9. Audio, under its own trap.
    await startAudio({
      scope,
      sessionId: session.id,
      sendFlag: this.#sendFlag,
      onTalkStateChange: (proctorSpeaking) => this.#options.update({ proctorSpeaking }),
      modules: this.#options.audio,
    });

    // 10. Focus watch.
    startFocusWatch(scope, this.#sendFlag, this.#now);

    // 11. Identity recheck.
    if (this.#options.matchFace) new IdentityRecheck(view, this.#options.matchFace, this.#sendFlag).start(scope);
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

function disengage(): void {
  void invoke('disengage_lockdown');
}
