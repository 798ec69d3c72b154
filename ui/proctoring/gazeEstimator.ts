// Gaze: where each iris sits between the corners and the lids of its eye. Looking away (or being out of
// view) without a break for the gaze threshold gives "gaze_away"; one frame of looking back clears it.
import { createVisionTask, mediaPipeSource, VISION_MODEL_PATHS, type Delegate } from './visionRuntime';
import { DEFAULT_GAZE_THRESHOLD_SECONDS } from './cameraFlags';
import { TaskSlot, type DetectionFlag, type FrameSource, type TaskSource } from './detection';

export const GAZE_AWAY_CONFIDENCE = 0.8;

// Strict bounds of the averaged iris ratios that count as looking at the screen.
export const HORIZONTAL_BOUNDS = [0.3, 0.7] as const;
export const VERTICAL_BOUNDS = [0.35, 0.65] as const;

// Indices into the landmarker's 478 points of one face.
export const EYE_POINTS = {
  right: { iris: 468, inner: 133, outer: 33, upper: 159, lower: 145 },
  left: { iris: 473, inner: 362, outer: 263, upper: 386, lower: 374 },
} as const;

export interface Point {
  x: number;
  y: number;
}

export interface LandmarkTask {
  detectForVideo(view: FrameSource, timestamp: number): { faceLandmarks: Point[][] };
  close(): void;
}

export interface GazeResult {
  isLookingAtScreen: boolean;
  gazeAwayDuration: number;
  flags: DetectionFlag[];
}

// The averaged horizontal (0 at the inner corners, 1 at the outer) and vertical (0 at the upper lids, 1 at
// the lower) iris positions. Corners or lids on one coordinate give an infinite or undefined ratio.
export function gazeRatios(landmarks: readonly Point[]): { h: number; v: number } {
  const point = (index: number): Point => {
    const found = landmarks[index];
    if (!found) throw new Error(`The face landmarks have no point ${index}`);
    return found;
  };
  const ratios = (eye: (typeof EYE_POINTS)['right' | 'left']) => {
    const iris = point(eye.iris);
    const inner = point(eye.inner);
    const upper = point(eye.upper);
    return {
      h: (iris.x - inner.x) / (point(eye.outer).x - inner.x),
      v: (iris.y - upper.y) / (point(eye.lower).y - upper.y),
    };
  };
  const right = ratios(EYE_POINTS.right);
  const left = ratios(EYE_POINTS.left);
  return { h: (right.h + left.h) / 2, v: (right.v + left.v) / 2 };
}

// NaN fails every comparison, so undefined geometry counts as looking away.
export function looksAtScreen({ h, v }: { h: number; v: number }): boolean {
  return HORIZONTAL_BOUNDS[0] < h && h < HORIZONTAL_BOUNDS[1] && VERTICAL_BOUNDS[0] < v && v < VERTICAL_BOUNDS[1];
}

export function mediaPipeLandmarkSource(): TaskSource<LandmarkTask> {
  return mediaPipeSource(VISION_MODEL_PATHS.landmarks, (vision, fileset, baseOptions) =>
    vision.FaceLandmarker.createFromOptions(fileset, {
      baseOptions,
      runningMode: 'VIDEO',
      numFaces: 1,
    }),
  );
}

export class GazeEstimator {
  readonly #slot = new TaskSlot<LandmarkTask>();
  thresholdMs = DEFAULT_GAZE_THRESHOLD_SECONDS * 1000;
  awayStart: number | null = null;

  constructor(
    private readonly source: TaskSource<LandmarkTask> = mediaPipeLandmarkSource(),
    private readonly delegate?: Delegate,
  ) {}

  async initialise(gazeThresholdSeconds = DEFAULT_GAZE_THRESHOLD_SECONDS): Promise<void> {
    const generation = this.#slot.begin();
    console.log('[GazeEstimator] Initializing...');
    this.thresholdMs = gazeThresholdSeconds * 1000;
    const make = await this.source.load();
    const { task } = await createVisionTask('GazeEstimator', make, { delegate: this.delegate, warnOnFallback: true });
    this.#slot.settle(generation, task);
  }

  // A failing task is not caught here: the orchestrator's trap loses the whole frame.
  estimate(view: FrameSource, timestamp: number): GazeResult {
    const task = this.#slot.task;
    if (!task) return { isLookingAtScreen: true, gazeAwayDuration: 0, flags: [] };
    const face = task.detectForVideo(view, timestamp).faceLandmarks[0];
    const looking = face !== undefined && looksAtScreen(gazeRatios(face));
    if (looking) {
      this.awayStart = null;
      return { isLookingAtScreen: true, gazeAwayDuration: 0, flags: [] };
    }
    this.awayStart ??= timestamp;
    const gazeAwayDuration = timestamp - this.awayStart;
    const flags: DetectionFlag[] =
      gazeAwayDuration >= this.thresholdMs ? [{ type: 'gaze_away', confidence: GAZE_AWAY_CONFIDENCE, timestamp }] : [];
    return { isLookingAtScreen: false, gazeAwayDuration, flags };
  }

  close(): void {
    this.#slot.close();
    this.awayStart = null;
  }
}
