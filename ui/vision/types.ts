// What the vision worker and the page say to each other, and what the camera loop's detectors read.
//   Point, FaceFound, ObjectFound        - a frame's findings, normalised to its width and height
//   DetectorName, Want                   - the three detectors, and which of them a frame is for
//   ToWorker, FromWorker                 - the messages; every answer names the request it answers
//   UnavailableReason                    - why a detector does not run, in plain words

export interface Point {
  x: number;
  y: number;
}

export type DetectorName = 'face' | 'gaze' | 'objects';
export const DETECTOR_NAMES: readonly DetectorName[] = ['face', 'gaze', 'objects'];

export interface FaceFound {
  score: number;
  box: { xMin: number; yMin: number; width: number; height: number };
}

export interface ObjectFound {
  label: string;
  score: number;
}

export type Want = Record<DetectorName, boolean>;

// What the worker needs to start each detector: absolute addresses.
export interface DetectorModels {
  face: { model: string };
  gaze: { bundle: string };
  objects: { model: string; labels: string };
}

export const UNAVAILABLE = {
  missing: 'model missing',
  damaged: 'model damaged',
  runtime: 'could not start on this computer',
  repeated: 'stopped after repeated errors',
  unresponsive: 'stopped responding',
} as const;
export type UnavailableReason = (typeof UNAVAILABLE)[keyof typeof UNAVAILABLE];

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export interface FrameFindings {
  face?: Outcome<FaceFound[]>;
  // The first face's 478 landmarks, or null when there is no face.
  gaze?: Outcome<Point[] | null>;
  objects?: Outcome<ObjectFound[]>;
}

export type ToWorker =
  | { kind: 'start'; id: number; detector: DetectorName; runtime: string; models: DetectorModels }
  | { kind: 'frame'; id: number; frame: ImageBitmap; want: Want }
  | { kind: 'close'; id: number; detector: DetectorName };

export type FromWorker =
  | { kind: 'started'; id: number; detector: DetectorName; ok: true }
  | { kind: 'started'; id: number; detector: DetectorName; ok: false; reason: UnavailableReason; error: string }
  | { kind: 'frame'; id: number; findings: FrameFindings; ms: Partial<Record<DetectorName, number>> }
  | { kind: 'closed'; id: number; detector: DetectorName };
