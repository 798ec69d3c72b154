// The camera loop in Debian's Chromium with the real face models from ../shared/models, on fake cameras made
// here from Debian's face photos: a face gives no flag, an empty view gives "no_face" at once and "gaze_away"
// after the threshold, two faces give "multiple_faces"; the service gets each flag and then its clip, which
// ffmpeg decodes cleanly from its first frame and which shows the last seconds before the flag. Leaving the
// exam at each stage closes the camera and ends the loop.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fakeCameraFlags, ffmpegErrors, firstFrame, GRACE_HOPPER_PHOTO, makeTimedCameraVideo, secondsShown } from '../harness/camera.js';
import { CameraExams, expectLoopGone, leave, submit, type Visit } from '../harness/cameraExam.js';
import { launchBrowser, openProctorSession, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { signIn } from '../harness/page.js';
import { waitFor } from '../harness/processes.js';
import { repoRoot } from '../harness/client.js';
import { missingVisionModels, watchCamera } from '../harness/vision.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const QUIZ = 'Introduction to Psychology: Quiz 3';
const ESSAY = 'World History: Timed Essay';
const CHEMISTRY = 'Chemistry Lab Safety Check';

let h: ChromiumHarness;
let work: string;

beforeAll(async () => {
  h = await startChromium();
  work = mkdtempSync(join(tmpdir(), 'lumedrix-camera-e2e-'));
  exams = new CameraExams(h.serviceUrl, h.student, h.proctor, work);
});

afterAll(async () => {
  await stopChromium();
  if (work) rmSync(work, { recursive: true, force: true });
});

let exams: CameraExams;

// A browser whose camera shows `video`, signed in, on the exam screen of `title`.
async function visit(video: string, title: string): Promise<Visit> {
  const browser = await launchBrowser(fakeCameraFlags(video));
  const page = await (await browser.createBrowserContext()).newPage();
  await watchCamera(page);
  await page.goto(`${h.appUrl}/login`);
  await signIn(page, h.student);
  return exams.enter(page, title);
}

describe.skipIf(missingModels !== null)('the camera loop on real faces', () => {
  it('a face gives no flag; then an empty view gives "no_face" at once and "gaze_away" after 5 s, each with a clean clip', { timeout: 180_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face-then-empty.y4m'), [{ seconds: 25, photo: GRACE_HOPPER_PHOTO }, { seconds: 20 }]);
    const v = await visit(video, QUIZ);
    // The landmarker and face detector from the shared models really see one face.
    await waitFor('a frame with one face', () => v.console.find((line) => /^\[Orchestrator\] frame=\d+ faces=1 gazeOk=/.test(line)), 90_000);
    expect(v.console.filter((line) => line.startsWith('[Orchestrator] FLAG:'))).toEqual([]);
    expect((await exams.detail(v.sessionId)).flags.filter((f) => ['no_face', 'multiple_faces', 'gaze_away'].includes(f.type))).toEqual([]);

    const noFace = await exams.flagWithClip(v, 'no_face', 60_000);
    const gazeAway = await exams.flagWithClip(v, 'gaze_away', 30_000);
    expect(noFace.confidence).toBe(1);
    expect(gazeAway.confidence).toBe(0.8);
    // The gaze threshold (5 s for this exam) runs from the first frame without a face.
    expect(Date.parse(gazeAway.createdAt) - Date.parse(noFace.createdAt)).toBeGreaterThanOrEqual(4500);
    for (const flag of [noFace, gazeAway]) {
      const clip = await exams.clipFile(flag);
      expect(ffmpegErrors(clip)).toBe('');
      expect(firstFrame(clip).key).toBe(true);
      // The clip ends on the frames just before the flag: the face, then grey, for no_face.
      const seconds = secondsShown(clip);
      expect(seconds.at(-1)! - seconds[0]!).toBeGreaterThanOrEqual(flag === noFace ? 0 : 4);
    }
    // The proctor console shows the flags with their clips, and plays one in the page.
    const proctor = await openProctorSession(h, v.sessionId);
    await proctor.waitForSelector('#d-flags tr button');
    await proctor.click('#d-flags tr button');
    await proctor.waitForFunction(
      () => {
        const player = document.getElementById('clip-player') as HTMLVideoElement;
        return !player.hidden && player.error === null && player.videoWidth > 0 && player.currentTime > 0.5;
      },
      { timeout: 15_000 },
    );

    await leave(v.page);
    await expectLoopGone(v.page);
  });

  it('two faces give "multiple_faces" with the weaker face\'s score', { timeout: 150_000 }, async () => {
    const composite = join(work, 'two-faces.png');
    // The same face twice, once mirrored, close enough for the short-range face model.
    execFileSync('convert', [GRACE_HOPPER_PHOTO, '(', GRACE_HOPPER_PHOTO, '-flop', ')', '+append', '+repage', composite]);
    const video = makeTimedCameraVideo(join(work, 'two-faces.y4m'), [{ seconds: 30, photo: composite }], { width: 640, height: 480 });
    const v = await visit(video, ESSAY);
    const flag = await exams.flagWithClip(v, 'multiple_faces', 90_000);
    expect(flag.confidence).toBeGreaterThan(0.5);
    expect(flag.confidence).toBeLessThan(1);
    expect(ffmpegErrors(await exams.clipFile(flag))).toBe('');
    await leave(v.page);
  });

  it('after 60 s of recording, the clip covers the 8 to 11 s before the flag', { timeout: 240_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'long-face.y4m'), [{ seconds: 75, photo: GRACE_HOPPER_PHOTO }, { seconds: 30 }]);
    const v = await visit(video, QUIZ);
    const flag = await exams.flagWithClip(v, 'no_face', 200_000);
    const clip = await exams.clipFile(flag);
    expect(ffmpegErrors(clip)).toBe('');
    expect(firstFrame(clip).key).toBe(true);
    const seconds = secondsShown(clip);
    // The camera file's own time, as the clip's first and last frames show it (to a fifth of a second).
    const covered = seconds.at(-1)! - seconds[0]! + 0.2;
    console.log(`clip of ${seconds.length} frames shows ${seconds[0]} s to ${seconds.at(-1)} s of the camera file (${covered.toFixed(1)} s)`);
    expect(covered).toBeGreaterThanOrEqual(8);
    expect(covered).toBeLessThanOrEqual(11);
    // The flag came with the first grey frame, at second 75: the clip's last seconds are the ones before it.
    expect(seconds.at(-1)).toBeGreaterThanOrEqual(73);
    expect(seconds.at(-1)).toBeLessThanOrEqual(75.2);
    // Seconds never go back: one timeline, oldest first.
    expect(seconds.every((s, i) => i === 0 || s >= seconds[i - 1]!)).toBe(true);
    // Submitting ends the loop, the recording and the camera.
    await submit(v.page);
    await expectLoopGone(v.page);
  });
});

describe.skipIf(missingModels !== null)('leaving the exam closes the camera', () => {
  const video = () => makeTimedCameraVideo(join(work, 'leaving.y4m'), [{ seconds: 30, photo: GRACE_HOPPER_PHOTO }]);

  it('while the models load', { timeout: 120_000 }, async () => {
    const v = await visit(video(), CHEMISTRY);
    await leave(v.page);
    await expectLoopGone(v.page);
  });

  it('while running', { timeout: 120_000 }, async () => {
    const v = await visit(video(), CHEMISTRY);
    await waitFor('the object detector to start', () => v.console.find((line) => line.startsWith('[ObjectDetector] Ready')), 90_000);
    await leave(v.page);
    await expectLoopGone(v.page);
  });
});
