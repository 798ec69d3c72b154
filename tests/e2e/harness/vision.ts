// The camera loop's object detector in end-to-end tests. Its model (efficientdet_lite0.tflite) cannot be had
// on these machines, so test builds let a test put a scripted task in its place (never in release or dev
// builds). The script answers a "cell phone" on frames at or after `phoneFromMs` of the page clock.
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'puppeteer-core';

export interface ObjectScript {
  // Page-clock time from which every sample shows a phone with this score; never when absent.
  phoneFromMs?: number;
  phoneScore?: number;
  // The task is handed over only when the test calls releaseObjectTask(): the models are "loading".
  hold?: boolean;
  // Creating the task fails with this message.
  fail?: string;
}

interface ObjectTaskCalls {
  created: number;
  detects: number;
  closes: number;
}

type ScriptWindow = {
  __lumedrixScriptedObjectTask: () => unknown;
  __objectTaskCalls: ObjectTaskCalls;
  __releaseObjectTask?: () => void;
};

export async function scriptObjectTask(page: Page, script: ObjectScript = {}): Promise<void> {
  const install = (s: ObjectScript) => {
    const w = window as unknown as ScriptWindow;
    const calls: ObjectTaskCalls = { created: 0, detects: 0, closes: 0 };
    w.__objectTaskCalls = calls;
    const make = () => {
      calls.created++;
      return {
        detectForVideo: (_view: unknown, ts: number) => {
          calls.detects++;
          const phone = s.phoneFromMs !== undefined && ts >= s.phoneFromMs;
          return { detections: phone ? [{ categories: [{ categoryName: 'cell phone', score: s.phoneScore ?? 0.9 }] }] : [] };
        },
        close: () => void calls.closes++,
      };
    };
    w.__lumedrixScriptedObjectTask = () => {
      if (s.fail) throw new Error(s.fail);
      if (!s.hold) return make();
      return new Promise((resolve) => (w.__releaseObjectTask = () => resolve(make())));
    };
  };
  await page.evaluateOnNewDocument(install, script);
  await page.evaluate(install, script);
}

export async function releaseObjectTask(page: Page): Promise<void> {
  await page.waitForFunction(() => typeof (window as unknown as ScriptWindow).__releaseObjectTask === 'function');
  await page.evaluate(() => (window as unknown as ScriptWindow).__releaseObjectTask!());
}

export function objectTaskCalls(page: Page): Promise<ObjectTaskCalls> {
  return page.evaluate(() => ({ ...(window as unknown as ScriptWindow).__objectTaskCalls }));
}

// The vision model folder for UI builds: LUMEDRIX_VISION_MODEL_DIR, else ../shared/models beside the
// repository when it exists; without one the models would load from the public model storage.
export function visionModelDir(repoRoot: string): string | undefined {
  const configured = process.env.LUMEDRIX_VISION_MODEL_DIR;
  if (configured) return configured;
  const beside = resolve(join(repoRoot, '../shared/models'));
  return existsSync(beside) ? beside : undefined;
}

// The camera loop cannot start without the face detector and landmarker; the exam screen then shows its start
// failure and never starts audio, the focus watch or the recheck. Tests of those need the models: where a
// checkout has none, they are skipped, and this says why (null when the models are there).
const CAMERA_LOOP_MODELS = ['blaze_face_short_range.tflite', 'face_landmarker.task'];

export function missingVisionModels(repoRoot: string): string | null {
  const dir = visionModelDir(repoRoot);
  const missing = CAMERA_LOOP_MODELS.filter((name) => !dir || !existsSync(join(dir, name)));
  if (missing.length === 0) return null;
  const reason = `skipped: the camera loop's models (${missing.join(', ')}) are not in ${dir ?? resolve(join(repoRoot, '../shared/models'))}`;
  console.warn(reason);
  return reason;
}

// What a page's camera loop does, seen from the page: the camera tracks it was handed, the display-frame
// callbacks it asks for, and the scripted object task's detect and close calls. Install before the page loads.
export async function watchCamera(page: Page): Promise<void> {
  await page.evaluateOnNewDocument(() => {
    const w = window as unknown as { __cameraWatch: { tracks: MediaStreamTrack[]; frames: number } };
    w.__cameraWatch = { tracks: [], frames: 0 };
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
}

export function cameraState(page: Page): Promise<CameraState> {
  return page.evaluate(() => {
    const watch = (window as unknown as { __cameraWatch: { tracks: MediaStreamTrack[]; frames: number } }).__cameraWatch;
    return { trackStates: watch.tracks.map((t) => t.readyState), frames: watch.frames };
  });
}
