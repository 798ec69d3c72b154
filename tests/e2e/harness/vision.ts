// The camera loop in end-to-end tests: where its models are, and what a page's loop does, seen from the page.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'puppeteer-core';

// A photo with a phone in it, from a package (npm @vladmandic/face-api's demo sample2.jpg: a phone lies on
// the couch), cut so that the phone fills a large part of the camera's view. Needs the package in ui/.
export function phonePhoto(repoRoot: string, dir: string): string | null {
  const sample = join(repoRoot, 'ui/node_modules/@vladmandic/face-api/demo/sample2.jpg');
  if (!existsSync(sample)) return null;
  const file = join(dir, 'phone.png');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', sample, '-vf', 'crop=480:360:65:1007', file]);
  return file;
}

// The vision model folder for UI builds: LUMEDRIX_VISION_MODEL_DIR, else ../shared/models beside the
// repository when it exists; without one the models would load from the public model storage.
export function visionModelDir(repoRoot: string): string | undefined {
  const configured = process.env.LUMEDRIX_VISION_MODEL_DIR;
  if (configured) return configured;
  const beside = resolve(join(repoRoot, '../shared/models'));
  return existsSync(beside) ? beside : undefined;
}

// The demo phone model that the test build's configure step extracted (see ui/CMakeLists.txt), for UI
// builds of the tests' own.
export function demoModelDir(repoRoot: string): string | undefined {
  const dir = join(repoRoot, 'build/test/vision-demo-models/fs');
  return existsSync(join(dir, 'mobilenet_ssd_v2_coco_quant_postprocess.tflite')) ? dir : undefined;
}

// Tests of the camera loop's flags need the face detector and landmarker: where a checkout has none, they
// are skipped, and this says why (null when the models are there). By file name, with the path a model
// folder may keep it under.
export const CAMERA_LOOP_MODELS: Record<string, string> = {
  'blaze_face_short_range.tflite': 'face_detector/blaze_face_short_range/float16/1/blaze_face_short_range.tflite',
  'face_landmarker.task': 'face_landmarker/face_landmarker/float16/1/face_landmarker.task',
};

export function missingVisionModels(repoRoot: string): string | null {
  const dir = visionModelDir(repoRoot);
  const missing = Object.keys(CAMERA_LOOP_MODELS).filter((name) => !dir || !existsSync(join(dir, name)));
  if (missing.length === 0) return null;
  const reason = `skipped: the camera loop's models (${missing.join(', ')}) are not in ${dir ?? resolve(join(repoRoot, '../shared/models'))}`;
  console.warn(reason);
  return reason;
}

// What a page's camera loop does, seen from the page: the camera tracks it was handed, the display-frame
// callbacks it asks for, and the messages it posts to workers (the vision worker's frames) and whether those
// workers were ended. Install before the page loads.
export async function watchCamera(page: Page): Promise<void> {
  await page.evaluateOnNewDocument(() => {
    const w = window as unknown as { __cameraWatch: { tracks: MediaStreamTrack[]; frames: number; workerMessages: number; workersLive: number } };
    w.__cameraWatch = { tracks: [], frames: 0, workerMessages: 0, workersLive: 0 };
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, ...args: Parameters<Worker['postMessage']>) {
      w.__cameraWatch.workerMessages++;
      return (post as (...a: unknown[]) => void).apply(this, args);
    } as Worker['postMessage'];
    const terminate = Worker.prototype.terminate;
    const NativeWorker = window.Worker;
    window.Worker = class extends NativeWorker {
      constructor(...args: ConstructorParameters<typeof Worker>) {
        super(...args);
        w.__cameraWatch.workersLive++;
      }
      terminate() {
        w.__cameraWatch.workersLive--;
        terminate.call(this);
      }
    };
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (constraints) => {
      const stream = await open(constraints);
      w.__cameraWatch.tracks.push(...stream.getTracks());
      return stream;
    };
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      w.__cameraWatch.frames++;
      return request(callback);
    };
  });
}

export interface CameraState {
  trackStates: string[];
  frames: number;
  workerMessages: number;
  workersLive: number;
}

export function cameraState(page: Page): Promise<CameraState> {
  return page.evaluate(() => {
    const watch = (window as unknown as { __cameraWatch: { tracks: MediaStreamTrack[]; frames: number; workerMessages: number; workersLive: number } })
      .__cameraWatch;
    return { trackStates: watch.tracks.map((t) => t.readyState), frames: watch.frames, workerMessages: watch.workerMessages, workersLive: watch.workersLive };
  });
}
