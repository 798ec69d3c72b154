// FaceMatcher: on-device face comparison with the face-api kit (SSD MobileNet v1 detector at confidence 0.5,
// the full 68-point landmark model, the 128-value recognition model). Used by the identity screen and by the
// exam screen's periodic recheck.
//
//   matchFace(video, photoUrl): Promise<FaceMatchResult>
//   referenceKeepingMatcher(): the same, reading each reference photo once for the matcher's life
//   workerMatcher(descriptorOf): the same with the kit in the face worker (./descriptorClient)
//       { error } when the webcam does not show exactly one face or matching failed (model load included);
//       else { distance, verdict }, distance null (verdict "needs_review") when the photo cannot be used.
//   computeDescriptor(image): Promise<Float32Array | null>      - the one face's descriptor; null for 0 or 2+,
//       and at once for a camera view without a current frame (hasFaceFrame); a view is read as the frame
//       it shows when the call begins
//   computeDescriptorFromUrl(url): Promise<Float32Array | null> - same for an image address; null on any failure,
//       and after 20 s without the whole image
//   fetchReferenceImage(url): Promise<Blob>                      - the image at an address, rejected unless it is one
//   descriptorDistance(a, b): number                             - Euclidean distance (throws on unequal lengths)
//   classifyMatch(distance): MatchVerdict                        - < 0.45 approved, > 0.65 rejected, else review
//   captureVideoSnapshot(video): string | null                   - Base64 JPEG (no data-URL prefix) of the
//       frame's centred square scaled to 320 x 320 at quality 0.7; null before the first frame
//   loadFaceModels(), warmUpFaceModels(signal), faceModelProgress(), subscribeFaceModels(listener),
//   faceModelStatus(), faceModelsWarm()                           - the shared model loader (./models)
//
// Every async operation except loadFaceModels and fetchReferenceImage resolves; failures are values. Console
// lines carry "[FaceMatcher]".
import { AUTO_APPROVE_BELOW, AUTO_REJECT_ABOVE } from '../../protocol/constants';
import { messageOf } from '../service/result';
import { REQUEST_TIMEOUT_MS, withTimeout } from '../service/timeouts';
import { loadFaceModels, markFaceModelsWarm } from './models';
import { measure } from './timing';

export {
  faceKitMemory,
  faceModelBackend,
  faceModelProgress,
  faceModelStatus,
  faceModelsWarm,
  loadFaceModels,
  subscribeFaceModels,
  warmUpFaceModels,
  type FaceModelProgress,
  type FaceModelStatus,
} from './models';

export type MatchVerdict = 'auto_approved' | 'needs_review' | 'auto_rejected';
export type FaceMatchResult = { error: string } | { distance: number | null; verdict: MatchVerdict };
export type FaceImage = HTMLVideoElement | HTMLImageElement | HTMLCanvasElement;

// Descriptor distances: below the first the faces are taken as the same person, above the second as different
// people; in between (both bounds included) a proctor decides.
export { AUTO_APPROVE_BELOW, AUTO_REJECT_ABOVE };
export const MIN_DETECTION_CONFIDENCE = 0.5;

export const SNAPSHOT_SIZE = 320;
export const SNAPSHOT_QUALITY = 0.7;
// HTMLMediaElement.HAVE_CURRENT_DATA: a frame can be drawn.
const HAVE_CURRENT_DATA = 2;
const JPEG_PREFIX = 'data:image/jpeg;base64,';

export const SINGLE_FACE_ERROR = 'Could not detect a single face in the webcam. Make sure only you are visible.';
const MATCH_FAILED = 'Face matching failed';

// Whether the camera view has a frame to read a face from now.
export function hasFaceFrame(video: HTMLVideoElement): boolean {
  return video.readyState >= HAVE_CURRENT_DATA && video.videoWidth > 0;
}

// The view's current frame on a canvas of its own, or null without one. The kit is never given the <video>
// itself: below HAVE_FUTURE_DATA it waits for a "load" event that a <video> never fires, and a camera stream
// on a busy machine drops there for a moment now and then, which would leave the match waiting for ever.
// A canvas it reads at once; the frame is also the one the student was in when the check began.
function frameOf(video: HTMLVideoElement): HTMLCanvasElement | null {
  if (!hasFaceFrame(video)) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  if (!context) return null;
  context.drawImage(video, 0, 0, canvas.width, canvas.height);
  return canvas;
}

function isVideo(image: FaceImage): image is HTMLVideoElement {
  return typeof (image as HTMLVideoElement).readyState === 'number' && 'videoWidth' in image;
}

export async function computeDescriptor(image: FaceImage): Promise<Float32Array | null> {
  const frame = isVideo(image) ? frameOf(image) : image;
  if (!frame) {
    console.warn('[FaceMatcher] The camera view has no current frame');
    return null;
  }
  let faces;
  try {
    const faceapi = await loadFaceModels();
    const started = performance.now();
    faces = await faceapi
      .detectAllFaces(frame, new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_DETECTION_CONFIDENCE }))
      .withFaceLandmarks()
      .withFaceDescriptors();
    measure('descriptor', started);
  } finally {
    // A frame of our own gives its pixels back now rather than at the next collection.
    if (frame !== image) frame.width = 0;
  }
  markFaceModelsWarm();
  if (faces.length === 0) {
    console.warn('[FaceMatcher] No face detected');
    return null;
  }
  if (faces.length > 1) {
    console.warn('[FaceMatcher] Multiple faces detected');
    return null;
  }
  return faces[0]!.descriptor;
}

async function decodeImage(blob: Blob): Promise<{ image: HTMLImageElement; release: () => void }> {
  const url = URL.createObjectURL(blob);
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch (error) {
    URL.revokeObjectURL(url);
    throw new Error(`The image could not be decoded (${messageOf(error)})`, { cause: error });
  }
  return { image, release: () => URL.revokeObjectURL(url) };
}

// The image at `url` (a plain GET: no headers, no cookies), refused unless it is an image. The student waits
// on it, so it has the waited requests' bound, reading the body included.
export function fetchReferenceImage(url: string): Promise<Blob> {
  return withTimeout(REQUEST_TIMEOUT_MS.waited, async (signal) => {
    const response = await fetch(url, { credentials: 'omit', signal });
    const type = response.headers.get('Content-Type') ?? '';
    const refusal = response.status >= 400 ? `The server answered ${response.status}` : type.startsWith('image/') ? null : `Not an image (${type || 'no content type'})`;
    if (refusal !== null) {
      // An unread body stays in the engine for the life of the page.
      void response.body?.cancel().catch(() => undefined);
      throw new Error(refusal);
    }
    return response.blob();
  });
}

export async function computeDescriptorFromUrl(url: string): Promise<Float32Array | null> {
  let release = () => {};
  try {
    const decoded = await decodeImage(await fetchReferenceImage(url));
    release = decoded.release;
    return await computeDescriptor(decoded.image);
  } catch (error) {
    console.warn('[FaceMatcher] Could not fetch reference image:', messageOf(error));
    return null;
  } finally {
    release();
  }
}

export function descriptorDistance(a: ArrayLike<number>, b: ArrayLike<number>): number {
  if (a.length !== b.length) throw new Error(`Descriptors differ in length (${a.length} and ${b.length})`);
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i]! - b[i]!;
    sum += d * d;
  }
  return Math.sqrt(sum);
}

export function classifyMatch(distance: number): MatchVerdict {
  if (distance < AUTO_APPROVE_BELOW) return 'auto_approved';
  if (distance > AUTO_REJECT_ABOVE) return 'auto_rejected';
  // The bounds themselves, and anything that is not a number, go to a proctor.
  return 'needs_review';
}

export function matchFace(video: HTMLVideoElement, photoUrl: string): Promise<FaceMatchResult> {
  return matchAgainst(video, photoUrl, computeDescriptorFromUrl);
}

// A matcher that reads each reference photo once and keeps its descriptor for its own life: the exam's
// recheck, whose registered photo cannot change while the exam runs, then costs the page one descriptor a
// round instead of two (the kit runs on the page's thread). A photo that gave no descriptor is read again.
export function referenceKeepingMatcher(): (video: HTMLVideoElement, photoUrl: string) => Promise<FaceMatchResult> {
  const kept = new Map<string, Float32Array>();
  const reference = async (url: string) => {
    const known = kept.get(url);
    if (known) return known;
    const descriptor = await computeDescriptorFromUrl(url);
    if (descriptor) {
      kept.clear();
      kept.set(url, descriptor);
    }
    return descriptor;
  };
  return (video, photoUrl) => matchAgainst(video, photoUrl, reference);
}

// What the face worker gives (./descriptorClient): one image's descriptor, null for no face or several.
export type DescriptorOf = (image: ImageBitmap) => Promise<{ ok: true; descriptor: Float32Array | null } | { ok: false; error: string }>;

// The same matcher with the face kit in the face worker: the page only grabs the frame and decodes the photo
// into ImageBitmaps (createImageBitmap, off the page's thread), hands them over and compares. The photo's
// descriptor is kept as referenceKeepingMatcher keeps it.
export function workerMatcher(
  descriptorOf: DescriptorOf,
  grab: (video: HTMLVideoElement) => Promise<ImageBitmap> = (video) => createImageBitmap(video),
  decode: (blob: Blob) => Promise<ImageBitmap> = (blob) => createImageBitmap(blob),
): (video: HTMLVideoElement, photoUrl: string) => Promise<FaceMatchResult> {
  const kept = new Map<string, Float32Array>();
  const reference = async (url: string) => {
    const known = kept.get(url);
    if (known) return known;
    let image: ImageBitmap;
    try {
      image = await decode(await fetchReferenceImage(url));
    } catch (error) {
      console.warn('[FaceMatcher] Could not fetch reference image:', messageOf(error));
      return null;
    }
    const result = await descriptorOf(image);
    if (!result.ok) {
      console.warn('[FaceMatcher] Could not read the reference image:', result.error);
      return null;
    }
    if (result.descriptor) {
      kept.clear();
      kept.set(url, result.descriptor);
    }
    return result.descriptor;
  };
  return async (video, photoUrl) => {
    let failure: string | null = null;
    const live = async (view: HTMLVideoElement) => {
      const result = await descriptorOf(await grab(view));
      if (!result.ok) {
        failure = result.error;
        return null;
      }
      return result.descriptor;
    };
    const result = await matchAgainst(video, photoUrl, reference, live);
    // The kit that did not run is said so, not taken for a missing face.
    return failure !== null && 'error' in result ? { error: failure } : result;
  };
}

async function matchAgainst(
  video: HTMLVideoElement,
  photoUrl: string,
  reference: (url: string) => Promise<Float32Array | null>,
  liveDescriptor: (video: HTMLVideoElement) => Promise<Float32Array | null> = computeDescriptor,
): Promise<FaceMatchResult> {
  // No frame, no face: answer now rather than wait on the kit.
  if (!hasFaceFrame(video)) return { error: SINGLE_FACE_ERROR };
  const started = performance.now();
  try {
    const [live, referenceDescriptor] = await Promise.all([liveDescriptor(video), reference(photoUrl)]);
    if (!live) return { error: SINGLE_FACE_ERROR };
    if (!referenceDescriptor) return { distance: null, verdict: 'needs_review' };
    const distance = descriptorDistance(live, referenceDescriptor);
    measure('match', started);
    return { distance, verdict: classifyMatch(distance) };
  } catch (error) {
    console.error('[FaceMatcher] Match failed:', error);
    return { error: error instanceof Error && error.message ? error.message : MATCH_FAILED };
  }
}

// The largest centred square of a frame.
export function centredSquare(width: number, height: number): { left: number; top: number; side: number } {
  const side = Math.min(width, height);
  return { left: (width - side) / 2, top: (height - side) / 2, side };
}

export function captureVideoSnapshot(video: HTMLVideoElement): string | null {
  if (video.readyState < HAVE_CURRENT_DATA) return null;
  const width = video.videoWidth;
  const height = video.videoHeight;
  if (!width || !height) return null;
  const { left, top, side } = centredSquare(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = SNAPSHOT_SIZE;
  canvas.height = SNAPSHOT_SIZE;
  const context = canvas.getContext('2d');
  if (!context) return null;
  context.drawImage(video, left, top, side, side, 0, 0, SNAPSHOT_SIZE, SNAPSHOT_SIZE);
  const url = canvas.toDataURL('image/jpeg', SNAPSHOT_QUALITY);
  // A canvas that cannot encode JPEG falls back to PNG; the service takes JPEG only.
  return url.startsWith(JPEG_PREFIX) ? url.slice(JPEG_PREFIX.length) : null;
}
