// The camera detection loop of an exam. The models run in a dedicated worker (ui/vision); the page hands it
// one frame at a time and keeps the rules: the face detector's, gaze estimator's and object detector's
// readings, the types the exam enabled, a 30 s cooldown per type, and a clip of the seconds before each
// flag that passes, handed to onFlag.
//
// start() attaches the stream to the view and waits until it plays, then starts the three detectors, each
// on its own: one that cannot start (a missing or damaged model, a runtime that will not run here) reports
// itself unavailable and takes only its own flag types with it. start() completes once the camera plays and
// every detector has either started or said why not. A detector that fails on MAX_FAILED_FRAMES frames in a
// row stops itself the same way. With no detector running there is nothing to flag: no loop and no clips.
//
// The rate is a budget, not the display refresh: a frame every FRAME_INTERVAL_MS (slower when the worker
// needs more, to keep it within a share of one core, but never slower than MAX_FRAME_INTERVAL_MS, so
// "no_face" still comes within a second), objects every OBJECT_INTERVAL_MS, never two frames in flight.
//
// stop() may come at any point, also while start() is still waiting: the camera closes at once, and the
// worker with the models is ended.
import { ClipBuffer, DEFAULT_CLIP_MS } from './clipBuffer';
import type { CameraLoopConfig, DetectorMonitor } from './cameraFlags';
import type { DetectionFlag, FrameSource } from './detection';
import { FaceDetector, NO_FACE_RESULT, type FaceResult } from './faceDetector';
import { grabFrame } from './frameGrab';
import { GazeEstimator, LOOKING_RESULT, type GazeResult } from './gazeEstimator';
import { ObjectDetector } from './objectDetector';
import { DisposableScope, STOP_RANK } from './scope';
import { detectorModels, visionRuntimeUrl } from './visionRuntime';
import { VisionClient, type After } from '../vision/visionClient';
import { DETECTOR_NAMES, UNAVAILABLE, type DetectorModels, type DetectorName, type FrameFindings, type UnavailableReason } from '../vision/types';

export const FLAG_COOLDOWN_MS = 30_000;
export const LOG_EVERY = 60;
// A view that has not started playing by then will not.
export const PLAY_TIMEOUT_MS = 10_000;
// Five frames a second: "no_face" within a fifth of a second, "gaze_away" as its threshold runs out.
export const FRAME_INTERVAL_MS = 200;
export const MAX_FRAME_INTERVAL_MS = 1000;
// The worker may use about a quarter of one core: the next frame waits four times the last one's work.
export const WORK_SHARE = 4;
// A phone must be seen for 3 s: two samples a second flag it within 3.5 s.
export const OBJECT_INTERVAL_MS = 500;
export const MAX_FAILED_FRAMES = 10;

export const MONITOR_OF: Record<DetectorName, DetectorMonitor> = {
  face: 'faceDetection',
  gaze: 'gazeDetection',
  objects: 'phoneDetection',
};

const TAG: Record<DetectorName, string> = { face: 'FaceDetector', gaze: 'GazeEstimator', objects: 'ObjectDetector' };

export type VisionEngine = Pick<VisionClient, 'start' | 'analyse' | 'close' | 'terminate'>;
export type ClipSource = Pick<ClipBuffer, 'start' | 'stop' | 'captureClip'>;
export type GrabFrame = (view: FrameSource) => Promise<ImageBitmap>;

export interface OrchestratorDeps {
  // Made with the loop's own timers when absent.
  vision?: (after: After) => VisionEngine;
  buffer?: ClipSource;
  now?: () => number;
  grab?: GrabFrame;
  models?: DetectorModels;
  runtime?: string;
  // Opens the camera when start() is given no stream.
  openCamera?: () => Promise<MediaStream>;
}

export const FALLBACK_CAMERA: MediaStreamConstraints = {
  audio: false,
  video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: 'user' },
};

type State = 'created' | 'starting' | 'running' | 'stopped';

export class Orchestrator {
  video: FrameSource | null = null;
  stream: MediaStream | null = null;
  readonly buffer: ClipSource;
  readonly config: CameraLoopConfig;
  readonly lastFlagTimestamps = new Map<string, number>();
  // The loop's timers and the worker's bounds; disposed by stop().
  readonly #scope = new DisposableScope();
  readonly #vision: VisionEngine;
  readonly #now: () => number;
  readonly #grab: GrabFrame;
  readonly #models: DetectorModels;
  readonly #runtime: string;
  readonly #openCamera: () => Promise<MediaStream>;
  readonly #enabled: ReadonlySet<string>;
  readonly #face = new FaceDetector();
  readonly #gaze = new GazeEstimator();
  readonly #objects = new ObjectDetector();
  readonly #running = new Set<DetectorName>();
  readonly #failures: Record<DetectorName, number> = { face: 0, gaze: 0, objects: 0 };
  #lastObjectsAt = -Infinity;
  #recording = false;
  #frameCount = 0;
  #state: State = 'created';

  constructor(config: CameraLoopConfig, deps: OrchestratorDeps = {}) {
    this.config = config;
    this.#enabled = new Set(config.enabledFlags);
    this.buffer = deps.buffer ?? new ClipBuffer(DEFAULT_CLIP_MS);
    // A cancelled bound's timer still fires, into nothing: it is held until then, so at most one per
    // frame of the last FRAME_TIMEOUT_MS.
    const after: After = (ms, callback) => {
      let live = true;
      this.#scope.after(STOP_RANK.cameraLoop, ms, () => {
        if (live) callback();
      });
      return () => {
        live = false;
      };
    };
    this.#vision = (deps.vision ?? ((bound) => new VisionClient(undefined, bound)))(after);
    this.#now = deps.now ?? (() => performance.now());
    this.#grab = deps.grab ?? ((view) => grabFrame(view));
    this.#models = deps.models ?? detectorModels();
    this.#runtime = deps.runtime ?? visionRuntimeUrl();
    this.#openCamera = deps.openCamera ?? (() => navigator.mediaDevices.getUserMedia(FALLBACK_CAMERA));
  }

  get state(): State {
    return this.#state;
  }

  // The detectors running now.
  get detectors(): ReadonlySet<DetectorName> {
    return this.#running;
  }

  // Completes once the camera plays and each detector has started or reported why not; fails only when the
  // camera cannot play. Completes without running when stop() came first.
  async start(view: FrameSource, stream?: MediaStream | null): Promise<void> {
    if (this.#state !== 'created') throw new Error('The camera loop has already been started');
    this.#state = 'starting';
    this.video = view;
    const camera = stream ?? (await this.#openCamera());
    this.stream = camera;
    if (this.#stopped()) {
      stopTracks(camera);
      return;
    }
    await playOn(view, camera);
    if (this.#stopped()) return;
    this.#gaze.initialise(this.config.gazeThresholdSeconds);
    await Promise.all(DETECTOR_NAMES.map((name) => this.#startDetector(name)));
    if (this.#stopped()) return;
    this.#state = 'running';
    if (this.#running.size === 0) {
      console.warn('[Orchestrator] No camera detector could start; the camera loop does not run');
      return;
    }
    this.buffer.start(camera);
    this.#recording = true;
    this.#next(0);
  }

  async #startDetector(name: DetectorName): Promise<void> {
    console.log(`[${TAG[name]}] Initializing...`);
    const result = await this.#vision.start(name, this.#runtime, this.#models);
    if (this.#stopped()) return;
    if (result.ok) {
      console.log(`[${TAG[name]}] Ready (CPU)`);
      this.#running.add(name);
      this.config.onMonitorState?.(MONITOR_OF[name], { state: 'running' });
    } else {
      console.warn(`[${TAG[name]}] Unavailable (${result.reason}):`, result.error);
      this.config.onMonitorState?.(MONITOR_OF[name], { state: 'unavailable', reason: result.reason });
    }
  }

  // Cancels the loop, ends the recording and the worker, closes the camera. Safe to call again.
  stop(): void {
    const previous = this.#state;
    this.#state = 'stopped';
    if (previous === 'stopped') return;
    this.#scope.dispose();
    this.#vision.terminate();
    this.#running.clear();
    this.buffer.stop();
    if (this.stream) stopTracks(this.stream);
    if (this.video && this.video.srcObject === this.stream) this.video.srcObject = null;
    this.#gaze.close();
    this.#objects.close();
  }

  #stopped(): boolean {
    return this.#state === 'stopped';
  }

  #next(delayMs: number): void {
    if (this.#stopped()) return;
    this.#scope.after(STOP_RANK.cameraLoop, delayMs, () => void this.#frame());
  }

  // One detector gives up: its flags stop, the others go on.
  #retire(name: DetectorName, reason: UnavailableReason): void {
    if (!this.#running.delete(name)) return;
    this.#vision.close(name);
    console.error(`[${TAG[name]}] Stopped: ${reason}`);
    this.config.onMonitorState?.(MONITOR_OF[name], { state: 'unavailable', reason });
    if (this.#running.size === 0 && this.#recording) {
      this.#recording = false;
      this.buffer.stop();
    }
  }

  readonly #frame = async (): Promise<void> => {
    const view = this.video;
    if (!view || this.#state !== 'running' || this.#running.size === 0) return;
    const ts = this.#now();
    const want = {
      face: this.#running.has('face'),
      gaze: this.#running.has('gaze'),
      objects: this.#running.has('objects') && ts - this.#lastObjectsAt >= OBJECT_INTERVAL_MS,
    };
    let workMs = 0;
    try {
      const frame = await this.#grab(view);
      if (this.#stopped()) {
        frame.close();
        return;
      }
      if (want.objects) this.#lastObjectsAt = ts;
      const answer = await this.#vision.analyse(frame, want);
      if (this.#stopped()) return;
      if (!answer.ok) {
        for (const name of DETECTOR_NAMES) if (want[name]) this.#retire(name, answer.reason === UNAVAILABLE.runtime ? UNAVAILABLE.repeated : answer.reason);
        return;
      }
      workMs = Object.values(answer.ms).reduce((sum, ms) => sum + (ms ?? 0), 0);
      this.#read(answer.findings, want, ts);
    } catch (error) {
      // A view without a current frame, most likely: this frame is lost, the loop goes on.
      console.error('[Orchestrator] Detection loop error:', error);
    } finally {
      const interval = Math.min(MAX_FRAME_INTERVAL_MS, Math.max(FRAME_INTERVAL_MS, workMs * WORK_SHARE));
      if (this.#running.size > 0) this.#next(Math.max(0, ts + interval - this.#now()));
    }
  };

  // An answer's findings through each detector's rule; a failure counts against that detector alone.
  #read(findings: FrameFindings, want: Record<DetectorName, boolean>, ts: number): void {
    const failed = (name: DetectorName, error: string) => {
      console.error(`[${TAG[name]}] Detection error:`, error);
      if (++this.#failures[name] >= MAX_FAILED_FRAMES) this.#retire(name, UNAVAILABLE.repeated);
    };
    let face: FaceResult = NO_FACE_RESULT;
    let gaze: GazeResult = LOOKING_RESULT;
    const candidates: DetectionFlag[] = [];
    if (want.face && findings.face) {
      if (findings.face.ok) {
        this.#failures.face = 0;
        face = this.#face.read(findings.face.value, ts);
      } else failed('face', findings.face.error);
    }
    if (want.gaze && findings.gaze) {
      if (findings.gaze.ok) {
        this.#failures.gaze = 0;
        gaze = this.#gaze.read(findings.gaze.value, ts);
      } else failed('gaze', findings.gaze.error);
    }
    candidates.push(...face.flags, ...gaze.flags);
    if (want.objects && findings.objects) {
      if (findings.objects.ok) {
        this.#failures.objects = 0;
        candidates.push(...this.#objects.read(findings.objects.value, ts));
      } else failed('objects', findings.objects.error);
    }
    this.#frameCount++;
    if (this.#frameCount % LOG_EVERY === 0) {
      console.log(`[Orchestrator] frame=${this.#frameCount} faces=${face.faceCount} gazeOk=${gaze.isLookingAtScreen}`);
    }
    for (const candidate of candidates) this.#consider(candidate, ts);
  }

  // A candidate that is not enabled or is on cooldown leaves no trace.
  #consider(flag: DetectionFlag, ts: number): void {
    if (!this.#enabled.has(flag.type)) return;
    const last = this.lastFlagTimestamps.get(flag.type);
    if (last !== undefined && ts - last < FLAG_COOLDOWN_MS) return;
    console.log(`[Orchestrator] FLAG: ${flag.type} (${Math.round(flag.confidence * 100)}%)`);
    this.lastFlagTimestamps.set(flag.type, ts);
    // The loop does not wait for the clip or the report.
    void this.buffer
      .captureClip()
      .then((clip) => this.config.onFlag(flag, clip))
      .catch((error: unknown) => console.error('[Orchestrator] Flag report failed:', error));
  }
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

// Attaches the stream, starts playback and waits until it plays, within PLAY_TIMEOUT_MS.
async function playOn(view: FrameSource, stream: MediaStream): Promise<void> {
  view.srcObject = stream;
  view.muted = true;
  const bound = new DisposableScope();
  const timeout = new Promise<never>((_, reject) => {
    bound.after(0, PLAY_TIMEOUT_MS, () => reject(new Error('The camera view did not start playing')));
  });
  try {
    // Some engines answer play() without a promise.
    await Promise.resolve(Promise.race([Promise.resolve(view.play()), timeout]));
  } finally {
    bound.dispose();
  }
}
