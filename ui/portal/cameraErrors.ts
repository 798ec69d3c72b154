// What a camera failure means to the student, in one place: getUserMedia's errors (and no camera facility at
// all) become a text that says what happened and what to do. The engine's own message can name a device or
// read like a stack trace ("Requested device not found"), so it goes to the console only.
//   cameraFailure(error)       - { kind, text } for the identity check, whose Retry starts the camera again
//   examCameraFailure(error)   - the same for the exam screen, which has no Retry and goes on without it
//   CAMERA_TEXTS, EXAM_CAMERA_TEXTS - the texts, by kind

export type CameraFailureKind = 'missing' | 'refused' | 'busy' | 'unsuitable' | 'other';

export const CAMERA_TEXTS: Record<CameraFailureKind, string> = {
  missing: 'No camera was found. Connect a camera and press Retry.',
  refused: 'Lumedrix is not allowed to use the camera. Allow camera access for Lumedrix in your system settings and press Retry.',
  busy: 'The camera is in use by another program or could not start. Close the other program and press Retry.',
  unsuitable: 'Your camera cannot give the picture the identity check needs. Connect another camera and press Retry.',
  other: 'The camera could not be started. Check that it is connected and press Retry.',
};

// On the exam screen the exam page stays usable without the camera; the proctor is the one to turn to.
export const EXAM_CAMERA_TEXTS: Record<CameraFailureKind, string> = {
  missing: 'No camera was found. Connect a camera and tell your proctor; you can go on with your exam.',
  refused: 'Lumedrix is not allowed to use the camera. Tell your proctor; you can go on with your exam.',
  busy: 'The camera is in use by another program or could not start. Close the other program and tell your proctor; you can go on with your exam.',
  unsuitable: 'Your camera cannot give the picture the exam needs. Tell your proctor; you can go on with your exam.',
  other: 'The camera could not be started. Tell your proctor; you can go on with your exam.',
};

// getUserMedia's error names, and the older names some engines still use.
const KINDS: Record<string, CameraFailureKind> = {
  NotFoundError: 'missing',
  DevicesNotFoundError: 'missing',
  NotAllowedError: 'refused',
  PermissionDeniedError: 'refused',
  SecurityError: 'refused',
  NotReadableError: 'busy',
  TrackStartError: 'busy',
  AbortError: 'busy',
  OverconstrainedError: 'unsuitable',
  ConstraintNotSatisfiedError: 'unsuitable',
};

// Thrown by the screen when the platform has no camera facility at all.
export class NoCameraFacility extends Error {
  override readonly name = 'NotFoundError';
  constructor() {
    super('no camera facility');
  }
}

export function cameraFailureKind(error: unknown): CameraFailureKind {
  const name = typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : undefined;
  return (typeof name === 'string' && KINDS[name]) || 'other';
}

export function cameraFailure(error: unknown): { kind: CameraFailureKind; text: string } {
  const kind = cameraFailureKind(error);
  return { kind, text: CAMERA_TEXTS[kind] };
}

export function examCameraFailure(error: unknown): { kind: CameraFailureKind; text: string } {
  const kind = cameraFailureKind(error);
  return { kind, text: EXAM_CAMERA_TEXTS[kind] };
}
