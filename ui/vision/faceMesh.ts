// The face landmark model reads a square, upright crop around one face (256x256) and answers 478 points
// in the crop's pixels. This finds the crop from a detected face, draws it, and maps the points back.
//   faceRegion(face, width, height)          - the crop: centred on the box, 1.5 times its long side,
//                                              turned so that the eyes lie level
//   cropTransform(region, size)              - the 2D transform that draws the frame into the crop
//   projectLandmarks(raw, region, size, ...) - the model's points back in the frame, normalised
import type { Face } from './blazeFace';
import type { Point } from './types';

export const LANDMARK_INPUT_SIZE = 256;
export const LANDMARK_COUNT = 478;
const REGION_SCALE = 1.5;

// In frame pixels; `angle` in radians, the turn from the frame's axes to the crop's.
export interface Region {
  cx: number;
  cy: number;
  size: number;
  angle: number;
}

export function faceRegion(face: Face, width: number, height: number): Region {
  const right = face.keypoints[0];
  const left = face.keypoints[1];
  const angle = right && left ? Math.atan2((left.y - right.y) * height, (left.x - right.x) * width) : 0;
  return {
    cx: (face.xMin + face.width / 2) * width,
    cy: (face.yMin + face.height / 2) * height,
    size: Math.max(face.width * width, face.height * height) * REGION_SCALE,
    angle,
  };
}

// [a, b, c, d, e, f] as a 2D context's setTransform takes it: crop = k * R(-angle) * (frame - centre) + size / 2.
export function cropTransform(region: Region, size = LANDMARK_INPUT_SIZE): [number, number, number, number, number, number] {
  const k = size / region.size;
  const cos = Math.cos(region.angle);
  const sin = Math.sin(region.angle);
  const a = k * cos;
  const b = -k * sin;
  const c = k * sin;
  const d = k * cos;
  return [a, b, c, d, size / 2 - a * region.cx - c * region.cy, size / 2 - b * region.cx - d * region.cy];
}

// `raw` holds x, y, z per point in crop pixels.
export function projectLandmarks(raw: ArrayLike<number>, region: Region, width: number, height: number, size = LANDMARK_INPUT_SIZE): Point[] {
  if (raw.length < LANDMARK_COUNT * 3) throw new Error(`The landmark model answered ${raw.length} values`);
  const cos = Math.cos(region.angle);
  const sin = Math.sin(region.angle);
  const scale = region.size / size;
  const points: Point[] = [];
  for (let i = 0; i < LANDMARK_COUNT; i++) {
    const u = (raw[3 * i]! - size / 2) * scale;
    const v = (raw[3 * i + 1]! - size / 2) * scale;
    points.push({ x: (region.cx + cos * u - sin * v) / width, y: (region.cy + sin * u + cos * v) / height });
  }
  return points;
}
