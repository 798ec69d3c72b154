// The camera loop in the real binary under Xvfb, as a student's machine runs it: Chromium blocklists the
// software GL here, so there is no WebGL, and the detectors run in the vision worker on TFLite's WASM
// runtime. The runtime and the models are read over app://. A fake camera made here from Grace Hopper's photo
// shows her face and then nothing, and the local exam service receives "no_face" and "gaze_away", each with
// a clip that ffmpeg decodes cleanly and that shows the last seconds before the flag; a camera showing a
// phone (the demo phone model, from a package) gives "phone_detected". Submitting or leaving ends the loop,
// the worker, the recording and the camera.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, afterEach, beforeAll, describe, test } from 'vitest';
import { ASTRONAUT_PHOTO, fakeCameraFlags, ffmpegErrors, firstFrame, GRACE_HOPPER_PHOTO, makeTimedCameraVideo, secondsShown } from '../harness/camera.js';
import { CameraExams, expectLoopGone, leave, submit, type Visit } from '../harness/cameraExam.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { signIn } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { DEMO_PROCTOR, DEMO_STUDENT, SERVICE_PORT, startService, type Service } from '../harness/service.js';
import { missingVisionModels, phonePhoto, watchCamera } from '../harness/vision.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const QUIZ = 'Introduction to Psychology: Quiz 3';
const ESSAY = 'World History: Timed Essay';

let display: Display;
let keyring: Keyring;
let service: Service;
let work: string;
let exams: CameraExams;
let client: Client | undefined;

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-camera-'));
  // Clip addresses on another origin than the service (localhost, not 127.0.0.1), as a storage service's
  // would be: the shell lets the page reach them only once it has announced them.
  service = await startService({ dataDir: join(work, 'data'), args: ['--clip-url', `http://localhost:${SERVICE_PORT}`] });
  display = await startDisplay();
  keyring = await startKeyring();
  exams = new CameraExams(service.url, DEMO_STUDENT, DEMO_PROCTOR, work);
});

afterEach(async () => {
  await client?.stop();
  client = undefined;
});

afterAll(async () => {
  await keyring?.stop();
  await display?.stop();
  await service?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The binary with its camera showing `video`, signed in, on the exam screen of `title`; `prepare` runs on the
// signed-in page before the exam screen opens.
async function visit(video: string, title: string, prepare?: (page: Page) => Promise<void>): Promise<Visit> {
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(video),
  });
  const { page } = client;
  await watchCamera(page);
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await signIn(page, DEMO_STUDENT);
  await prepare?.(page);
  return exams.enter(page, title);
}

describe.skipIf(missingModels !== null)('the camera loop in the binary', () => {
  test('a face, then nothing: "no_face" and "gaze_away" reach the service with clean clips of the seconds before', { timeout: 300_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face-then-empty.y4m'), [{ seconds: 65, photo: GRACE_HOPPER_PHOTO }, { seconds: 40 }]);
    const v = await visit(video, QUIZ);
    // No WebGL here: the shipped configuration of a blocklisted GPU.
    assert.equal(await v.page.evaluate(() => document.createElement('canvas').getContext('webgl') === null), true);
    await waitFor('a frame with one face', () => v.console.find((line) => /^\[Orchestrator\] frame=\d+ faces=1 /.test(line)), 120_000);
    assert.deepEqual((await exams.detail(v.sessionId)).flags.filter((f) => f.type === 'no_face' || f.type === 'gaze_away'), []);

    const noFace = await exams.flagWithClip(v, 'no_face', 150_000);
    const gazeAway = await exams.flagWithClip(v, 'gaze_away', 60_000);
    assert.equal(noFace.confidence, 1);
    assert.equal(gazeAway.confidence, 0.8);
    assert.ok(Date.parse(gazeAway.createdAt) - Date.parse(noFace.createdAt) >= 4500, 'gaze_away came before its threshold ran out');
    for (const flag of [noFace, gazeAway]) {
      const clip = await exams.clipFile(flag);
      assert.equal(ffmpegErrors(clip), '');
      assert.equal(firstFrame(clip).key, true);
      // From the one encoder that runs on, not from a recorder a second (which writes "Chrome").
      assert.ok(readFileSync(clip).includes('Lumedrix'), 'the clip was not written by the clip encoder');
    }
    // Taken after more than 60 s of recording, the "no_face" clip covers the 8 to 11 s before the first
    // empty frame (second 65 of the camera file).
    const seconds = secondsShown(await exams.clipFile(noFace));
    // The camera file's own time, as the clip's first and last frames show it (to a fifth of a second).
    const covered = seconds.at(-1)! - seconds[0]! + 0.2;
    console.log(`no_face clip: ${seconds.length} frames, ${seconds[0]} s to ${seconds.at(-1)} s of the camera file (${covered.toFixed(1)} s)`);
    assert.ok(covered >= 8 && covered <= 11, `the clip covers ${covered} s`);
    assert.ok(seconds.at(-1)! >= 63 && seconds.at(-1)! <= 65.2, `the clip ends at second ${seconds.at(-1)}`);

    await submit(v.page);
    await expectLoopGone(v.page);
  });

  test('a phone large in the view gives "phone_detected" after its 3 s; leaving ends the loop and the worker', { timeout: 240_000 }, async () => {
    const photo = phonePhoto(repoRoot, work);
    assert.ok(photo, 'the phone photo comes from @vladmandic/face-api in ui/node_modules');
    const video = makeTimedCameraVideo(join(work, 'phone.y4m'), [{ seconds: 120, photo }]);
    // The essay enables "phone_detected".
    const v = await visit(video, ESSAY);
    await waitFor('the object detector to start', () => v.console.find((line) => line.startsWith('[ObjectDetector] Ready')), 120_000);
    const phone = await exams.flagWithClip(v, 'phone_detected', 120_000);
    assert.ok(phone.confidence >= 0.5 && phone.confidence <= 1, `confidence ${phone.confidence}`);
    assert.equal(ffmpegErrors(await exams.clipFile(phone)), '');
    await leave(v.page);
    await expectLoopGone(v.page);
  });

  test('someone other than the registered photo: the identity recheck raises "identity_mismatch"', { timeout: 240_000 }, async () => {
    // The demo student's registered photo is Grace Hopper; the camera shows the astronaut. The test build's
    // door brings the first round from 300 s to 15 s; the round itself is the shipped one (the face kit in a
    // worker of its own, on WASM).
    const video = makeTimedCameraVideo(join(work, 'astronaut.y4m'), [{ seconds: 120, photo: ASTRONAUT_PHOTO }]);
    const v = await visit(video, QUIZ, (page) =>
      page.evaluate(() => {
        (window as { __lumedrixRecheckPeriodMs?: number }).__lumedrixRecheckPeriodMs = 15_000;
      }),
    );
    const mismatch = await exams.flag(v, 'identity_mismatch', 120_000);
    // The confidence is the match's distance, above the identity check's rejection bound.
    assert.ok(mismatch.confidence > 0.65 && mismatch.confidence <= 1, `confidence ${mismatch.confidence}`);
    assert.equal((await exams.detail(v.sessionId)).monitors?.identityRecheck?.state, 'running');
    await leave(v.page);
    await expectLoopGone(v.page);
  });
});
