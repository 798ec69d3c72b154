// Camera thumbnails: every 2 s the live camera view's current frame, stretched onto 320 × 240 and encoded
// as JPEG at quality 0.6, replaces the one the service holds for this session. The frame comes from the
// camera's track (see frameGrab.ts), not drawn from the view.
import { uploadThumbnail } from '../service/api';
import type { Id } from '../service/records';
import { drawableFrame, type GrabDeps } from './frameGrab';
import { periodicTimeout } from '../service/timeouts';
import { STOP_RANK, type DisposableScope } from './scope';

export const THUMBNAIL_PERIOD_MS = 2000;
export const THUMBNAIL_WIDTH = 320;
export const THUMBNAIL_HEIGHT = 240;
export const THUMBNAIL_QUALITY = 0.6;

// A view with a frame for its current playback position (HAVE_CURRENT_DATA or better).
export function hasCurrentFrame(view: HTMLVideoElement | null): view is HTMLVideoElement {
  return view !== null && view.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA && view.videoWidth > 0;
}

function encode(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', THUMBNAIL_QUALITY));
}

export class CameraThumbnails {
  // The drawing surface; never part of the page.
  readonly #canvas = document.createElement('canvas');
  #scope: DisposableScope | null = null;

  constructor(
    private readonly sessionId: Id,
    private readonly view: () => HTMLVideoElement | null,
    private readonly grab: GrabDeps = {},
  ) {}

  async tick(): Promise<void> {
    const view = this.view();
    if (!hasCurrentFrame(view)) return;
    this.#canvas.width = THUMBNAIL_WIDTH;
    this.#canvas.height = THUMBNAIL_HEIGHT;
    const context = this.#canvas.getContext('2d');
    if (!context) return;
    const frame = await drawableFrame(view, this.grab);
    try {
      context.drawImage(frame.image, 0, 0, THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT);
    } finally {
      frame.close();
    }
    const jpeg = await encode(this.#canvas);
    if (!jpeg || this.#scope?.disposed) return;
    await uploadThumbnail(this.sessionId, jpeg, { timeoutMs: periodicTimeout(THUMBNAIL_PERIOD_MS), stopped: this.#scope?.signal });
  }

  start(scope: DisposableScope): void {
    this.#scope = scope;
    scope.every(STOP_RANK.cameraThumbnails, THUMBNAIL_PERIOD_MS, () => this.tick());
  }
}
