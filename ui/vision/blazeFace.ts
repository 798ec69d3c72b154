// BlazeFace (short range) output decoding: the model scores 896 fixed anchors on a 128x128 input and
// regresses a box and six key points against each; this turns those into faces.
//   blazeFaceAnchors()                       - the anchor centres, in the model's output order
//   letterbox(width, height, size)           - where a frame sits inside the square input, aspect kept
//   decodeFaces(regressors, scores, ...)     - faces above the score bound, overlaps merged, in frame space
import type { Point } from './types';

export const FACE_INPUT_SIZE = 128;
export const MIN_FACE_SCORE = 0.5;
// Boxes overlapping more than this are one face.
export const FACE_OVERLAP = 0.3;
const VALUES_PER_ANCHOR = 16;
const KEYPOINTS = 6;

export interface Face {
  // The box and key points normalised to the frame's width and height (key point 0 is the right eye, 1 the
  // left eye, as the model names them).
  xMin: number;
  yMin: number;
  width: number;
  height: number;
  score: number;
  keypoints: Point[];
}

// Feature maps of strides 8 (two anchors a cell) and 16 (three layers of two, merged: six a cell); every
// anchor is of fixed unit size, so only its centre matters.
export function blazeFaceAnchors(inputSize = FACE_INPUT_SIZE): Point[] {
  const anchors: Point[] = [];
  for (const { stride, perCell } of [
    { stride: 8, perCell: 2 },
    { stride: 16, perCell: 6 },
  ]) {
    const cells = Math.ceil(inputSize / stride);
    for (let y = 0; y < cells; y++) {
      for (let x = 0; x < cells; x++) {
        for (let k = 0; k < perCell; k++) anchors.push({ x: (x + 0.5) / cells, y: (y + 0.5) / cells });
      }
    }
  }
  return anchors;
}

export interface Letterbox {
  // The frame's drawn size and offset inside the square input, in input pixels.
  width: number;
  height: number;
  left: number;
  top: number;
  size: number;
}

export function letterbox(frameWidth: number, frameHeight: number, size: number): Letterbox {
  const scale = Math.min(size / frameWidth, size / frameHeight);
  const width = frameWidth * scale;
  const height = frameHeight * scale;
  return { width, height, left: (size - width) / 2, top: (size - height) / 2, size };
}

function sigmoid(x: number): number {
  return 1 / (1 + Math.exp(-Math.max(-100, Math.min(100, x))));
}

function overlap(a: Face, b: Face): number {
  const x0 = Math.max(a.xMin, b.xMin);
  const y0 = Math.max(a.yMin, b.yMin);
  const x1 = Math.min(a.xMin + a.width, b.xMin + b.width);
  const y1 = Math.min(a.yMin + a.height, b.yMin + b.height);
  const shared = Math.max(0, x1 - x0) * Math.max(0, y1 - y0);
  const union = a.width * a.height + b.width * b.height - shared;
  return union > 0 ? shared / union : 0;
}

// The strongest box takes every box that overlaps it, and becomes their score-weighted mean.
function mergeOverlaps(faces: Face[]): Face[] {
  const left = [...faces].sort((a, b) => b.score - a.score);
  const merged: Face[] = [];
  while (left.length > 0) {
    const top = left[0]!;
    // The top box is in its own group even when it is empty (no area, no overlap).
    const group = left.filter((face) => face === top || overlap(top, face) > FACE_OVERLAP);
    const rest = left.filter((face) => face !== top && overlap(top, face) <= FACE_OVERLAP);
    const total = group.reduce((sum, face) => sum + face.score, 0) || 1;
    const mean = (pick: (face: Face) => number) => group.reduce((sum, face) => sum + pick(face) * face.score, 0) / total;
    merged.push({
      xMin: mean((f) => f.xMin),
      yMin: mean((f) => f.yMin),
      width: mean((f) => f.width),
      height: mean((f) => f.height),
      score: top.score,
      keypoints: top.keypoints.map((_, k) => ({ x: mean((f) => f.keypoints[k]!.x), y: mean((f) => f.keypoints[k]!.y) })),
    });
    left.splice(0, left.length, ...rest);
  }
  return merged;
}

// `regressors` holds 16 values per anchor (box centre offset, box size, six key points, in input pixels),
// `scores` one logit per anchor. The result is in the frame's space, the letterbox taken off.
export function decodeFaces(
  regressors: ArrayLike<number>,
  scores: ArrayLike<number>,
  anchors: readonly Point[],
  box: Letterbox,
  minScore = MIN_FACE_SCORE,
): Face[] {
  if (regressors.length < anchors.length * VALUES_PER_ANCHOR || scores.length < anchors.length) {
    throw new Error(`The face model answered ${scores.length} scores for ${anchors.length} anchors`);
  }
  const size = box.size;
  const toFrameX = (u: number) => (u * size - box.left) / box.width;
  const toFrameY = (v: number) => (v * size - box.top) / box.height;
  const found: Face[] = [];
  for (let i = 0; i < anchors.length; i++) {
    const score = sigmoid(scores[i]!);
    if (score < minScore) continue;
    const anchor = anchors[i]!;
    const o = i * VALUES_PER_ANCHOR;
    const cx = regressors[o]! / size + anchor.x;
    const cy = regressors[o + 1]! / size + anchor.y;
    const w = regressors[o + 2]! / size;
    const h = regressors[o + 3]! / size;
    const keypoints: Point[] = [];
    for (let k = 0; k < KEYPOINTS; k++) {
      keypoints.push({
        x: toFrameX(regressors[o + 4 + 2 * k]! / size + anchor.x),
        y: toFrameY(regressors[o + 5 + 2 * k]! / size + anchor.y),
      });
    }
    const xMin = toFrameX(cx - w / 2);
    const yMin = toFrameY(cy - h / 2);
    found.push({ xMin, yMin, width: toFrameX(cx + w / 2) - xMin, height: toFrameY(cy + h / 2) - yMin, score, keypoints });
  }
  return mergeOverlaps(found);
}
