// Face presence: counts the faces the vision worker found in a frame; none gives "no_face", more than one
// "multiple_faces" with the weaker face's score. A single frame decides; the orchestrator's cooldown is the
// only restraint.
import type { FaceFound } from '../vision/types';
import type { DetectionFlag } from './detection';

export { MIN_FACE_SCORE as MIN_FACE_CONFIDENCE } from '../vision/blazeFace';

export interface FaceResult {
  // -1 when the detector does not run or the frame failed.
  faceCount: number;
  flags: DetectionFlag[];
}

export const NO_FACE_RESULT: FaceResult = { faceCount: -1, flags: [] };

export class FaceDetector {
  read(faces: readonly FaceFound[], timestamp: number): FaceResult {
    const faceCount = faces.length;
    if (faceCount === 0) return { faceCount, flags: [{ type: 'no_face', confidence: 1, timestamp }] };
    if (faceCount === 1) return { faceCount, flags: [] };
    const confidence = Math.min(...faces.map((face) => face.score));
    return { faceCount, flags: [{ type: 'multiple_faces', confidence, timestamp }] };
  }
}
