// Gaze: where each iris sits between the corners and the lids of its eye. Looking away (or being out of
// view) without a break for the gaze threshold gives "gaze_away"; one frame of looking back clears it.
import { DEFAULT_GAZE_THRESHOLD_SECONDS } from './cameraFlags';
import type { DetectionFlag } from './detection';
import type { Point } from '../vision/types';

export const GAZE_AWAY_CONFIDENCE = 0.8;

// Strict bounds of the averaged iris ratios that count as looking at the screen.
export const HORIZONTAL_BOUNDS = [0.3, 0.7] as const;
export const VERTICAL_BOUNDS = [0.35, 0.65] as const;

// Indices into the landmarker's 478 points of one face.
export const EYE_POINTS = {
  right: { iris: 468, inner: 133, outer: 33, upper: 159, lower: 145 },
  left: { iris: 473, inner: 362, outer: 263, upper: 386, lower: 374 },
} as const;

export type { Point };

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

export const LOOKING_RESULT: GazeResult = { isLookingAtScreen: true, gazeAwayDuration: 0, flags: [] };

export class GazeEstimator {
  thresholdMs = DEFAULT_GAZE_THRESHOLD_SECONDS * 1000;
  awayStart: number | null = null;

  initialise(gazeThresholdSeconds = DEFAULT_GAZE_THRESHOLD_SECONDS): void {
    this.thresholdMs = gazeThresholdSeconds * 1000;
    this.awayStart = null;
  }

  // `face`: the first face's landmarks in this frame, or null when there is none.
  read(face: readonly Point[] | null, timestamp: number): GazeResult {
    const looking = face !== null && looksAtScreen(gazeRatios(face));
    if (looking) {
      this.awayStart = null;
      return LOOKING_RESULT;
    }
    this.awayStart ??= timestamp;
    const gazeAwayDuration = timestamp - this.awayStart;
    const flags: DetectionFlag[] =
      gazeAwayDuration >= this.thresholdMs ? [{ type: 'gaze_away', confidence: GAZE_AWAY_CONFIDENCE, timestamp }] : [];
    return { isLookingAtScreen: false, gazeAwayDuration, flags };
  }

  close(): void {
    this.awayStart = null;
  }
}
