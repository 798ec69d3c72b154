// The camera detection loop of an exam. On every displayed frame it asks the face detector and the gaze
// estimator, and on every fifteenth the object detector, for suspicious observations; it drops the types the
// exam did not enable, holds back a repeat of a type for 30 s, and hands each flag that passes to onFlag with
// a clip of the seconds before it.
//
// start() attaches the stream to the view and waits until it plays, then loads the three models, then
// starts the clip buffer and the loop. stop() may come at any point, also while start() is still waiting:
// the camera closes at once, and each detector still loading is closed as soon as it has loaded.
import { ClipBuffer, DEFAULT_CLIP_MS } from './clipBuffer';
import type { CameraLoopConfig } from './cameraFlags';
import type { DetectionFlag, FrameSource } from './detection';
import { FaceDetector, type FaceResult } from './faceDetector';
import { GazeEstimator, type GazeResult } from './gazeEstimator';
import { ObjectDetector } from './objectDetector';
import { DisposableScope } from './scope';

export const FLAG_COOLDOWN_MS = 30_000;
export const OBJECT_DETECTION_EVERY = 15;
export const LOG_EVERY = 60;
// A view that has not started playing by then will not.
export const PLAY_TIMEOUT_MS = 10_000;

export interface Detectors {
  face: Pick<FaceDetector, 'initialise' | 'close'> & { detect(view: FrameSource, ts: number): FaceResult };
  gaze: Pick<GazeEstimator, 'close'> & {
    initialise(gazeThresholdSeconds: number): Promise<void>;
    estimate(view: FrameSource, ts: number): GazeResult;
  };
  objects: Pick<ObjectDetector, 'initialise' | 'close'> & { detect(view: FrameSource, ts: number): DetectionFlag[] };
}

export type ClipSource = Pick<ClipBuffer, 'start' | 'stop' | 'captureClip'>;

// The display-frame callbacks and the page clock. loop() calls `frame` once per display refresh until the
// stop it answers is called.
export interface FrameClock {
  loop(frame: () => void): () => void;
  now(): number;
}

export interface OrchestratorDeps {
  detectors?: Detectors;
  buffer?: ClipSource;
  frames?: FrameClock;
  // Opens the camera when start() is given no stream.
  openCamera?: () => Promise<MediaStream>;
}

export const pageFrames: FrameClock = {
  loop(frame) {
    const frames = new DisposableScope();
    frames.everyFrame(0, frame);
    return () => frames.dispose();
  },
  now: () => performance.now(),
};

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
  // Ends the display-frame loop while it runs.
  #stopLoop: (() => void) | null = null;
  readonly lastFlagTimestamps = new Map<string, number>();
  readonly #detectors: Detectors;
  readonly #frames: FrameClock;
  readonly #openCamera: () => Promise<MediaStream>;
  readonly #enabled: ReadonlySet<string>;
  #frameCount = 0;
  #state: State = 'created';

  constructor(config: CameraLoopConfig, deps: OrchestratorDeps = {}) {
    this.config = config;
    this.#enabled = new Set(config.enabledFlags);
    this.buffer = deps.buffer ?? new ClipBuffer(DEFAULT_CLIP_MS);
    this.#detectors = deps.detectors ?? { face: new FaceDetector(), gaze: new GazeEstimator(), objects: new ObjectDetector() };
    this.#frames = deps.frames ?? pageFrames;
    this.#openCamera = deps.openCamera ?? (() => navigator.mediaDevices.getUserMedia(FALLBACK_CAMERA));
  }

  get state(): State {
    return this.#state;
  }

  // Completes once the loop runs; fails when any part of starting fails. Completes without running when
  // stop() came first.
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

    const { face, gaze, objects } = this.#detectors;
    try {
      await Promise.all([face.initialise(), gaze.initialise(this.config.gazeThresholdSeconds), objects.initialise()]);
    } catch (error) {
      // The loop will not run: release the models that did load. The camera stays with its owner.
      this.#closeDetectors();
      throw error;
    }
    if (this.#stopped()) return;
    this.buffer.start(camera);
    this.#state = 'running';
    this.#stopLoop = this.#frames.loop(this.#frame);
  }

  // Cancels the loop, ends the recording, closes the camera and the models. Safe to call again.
  stop(): void {
    const previous = this.#state;
    this.#state = 'stopped';
    this.#stopLoop?.();
    this.#stopLoop = null;
    if (previous === 'stopped') return;
    this.buffer.stop();
    if (this.stream) stopTracks(this.stream);
    if (this.video && this.video.srcObject === this.stream) this.video.srcObject = null;
    this.#closeDetectors();
  }

  #stopped(): boolean {
    return this.#state === 'stopped';
  }

  #closeDetectors(): void {
    const { face, gaze, objects } = this.#detectors;
    face.close();
    gaze.close();
    objects.close();
  }

  readonly #frame = (): void => {
    const view = this.video;
    if (!view || this.#state !== 'running') return;
    try {
      const ts = this.#frames.now();
      const face = this.#detectors.face.detect(view, ts);
      const gaze = this.#detectors.gaze.estimate(view, ts);
      this.#frameCount++;
      if (this.#frameCount % LOG_EVERY === 0) {
        console.log(`[Orchestrator] frame=${this.#frameCount} faces=${face.faceCount} gazeOk=${gaze.isLookingAtScreen}`);
      }
      const candidates = [...face.flags, ...gaze.flags];
      if (this.#frameCount % OBJECT_DETECTION_EVERY === 0) candidates.push(...this.#detectors.objects.detect(view, ts));
      for (const candidate of candidates) this.#consider(candidate, ts);
    } catch (error) {
      console.error('[Orchestrator] Detection loop error:', error);
    }
  };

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
    await Promise.race([Promise.resolve(view.play()), timeout]);
  } finally {
    bound.dispose();
  }
}
