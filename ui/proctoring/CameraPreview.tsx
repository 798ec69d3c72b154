// The student's own picture of the camera: a small canvas redrawn a few times a second from the live camera
// view. The view itself is not drawn on the page: a playing video in the window makes the whole window
// recomposite at the camera's frame rate, which on a software rasteriser costs more than everything else the
// exam does. The detectors, the thumbnails and the recheck read the view's full frames all the same. Each
// picture is a frame grabbed from the camera's track (see frameGrab.ts): drawing the view itself would leave
// every frame in the renderer's memory.
import { useEffect, useRef, type RefObject } from 'react';
import { drawableFrame, type GrabDeps } from './frameGrab';
import { DisposableScope } from './scope';

// Each redraw recomposites the whole window in software: two a second still shows the student the camera
// sees them, for half the compositor's work of four (the clock redraws once a second anyway).
export const PREVIEW_FRAMES_PER_SECOND = 2;

export interface CameraPreviewProps {
  view: RefObject<HTMLVideoElement | null>;
  className: string;
  // Display size in CSS pixels.
  width: number;
  height: number;
  grab?: GrabDeps;
}

export function CameraPreview({ view, className, width, height, grab }: CameraPreviewProps) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const scale = Math.max(1, Math.round(window.devicePixelRatio || 1));
    canvas.width = width * scale;
    canvas.height = height * scale;
    const scope = new DisposableScope();
    // One picture at a time: a tick while the last grab still waits is skipped.
    let drawing = false;
    scope.every(0, 1000 / PREVIEW_FRAMES_PER_SECOND, async () => {
      if (drawing) return;
      drawing = true;
      try {
        await draw(canvas, view.current, grab ?? {}, () => scope.disposed);
      } finally {
        drawing = false;
      }
    });
    return () => scope.dispose();
  }, [view, width, height, grab]);

  return <canvas ref={canvasRef} className={className} role="img" aria-label="Live camera" />;
}

// Cropped to fill, as the view was; a view without a frame leaves the last picture.
async function draw(canvas: HTMLCanvasElement, video: HTMLVideoElement | null, grab: GrabDeps, gone: () => boolean): Promise<void> {
  if (!video || video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || video.videoWidth === 0) return;
  const context = canvas.getContext('2d');
  if (!context) return;
  const frame = await drawableFrame(video, grab);
  try {
    if (gone()) return;
    const { width: vw, height: vh } = frame;
    const target = canvas.width / canvas.height;
    const sw = vw / vh > target ? vh * target : vw;
    const sh = vw / vh > target ? vh : vw / target;
    context.drawImage(frame.image, (vw - sw) / 2, (vh - sh) / 2, sw, sh, 0, 0, canvas.width, canvas.height);
  } finally {
    frame.close();
  }
}
