// The camera loop in the real binary under Xvfb (software GL, --ignore-gpu-blocklist): the vision runtime
// and the face models are read over app://, a fake camera made here from Grace Hopper's photo shows her face
// and then nothing, and the local exam service receives "no_face" and "gaze_away", each with a clip that
// ffmpeg decodes cleanly and that shows the last seconds before the flag. Submitting ends the loop, the
// recording and the camera. Without the phone model the start fails with the real loading error; leaving
// while the models load closes the camera.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, test } from 'vitest';
import { fakeCameraFlags, ffmpegErrors, firstFrame, GRACE_HOPPER_PHOTO, makeTimedCameraVideo, secondsShown } from '../harness/camera.js';
import { CameraExams, expectLoopGone, leave, submit, type Visit } from '../harness/cameraExam.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { signIn } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { DEMO_PROCTOR, DEMO_STUDENT, SERVICE_PORT, startService, type Service } from '../harness/service.js';
import { cameraState, missingVisionModels, type ObjectScript, objectTaskCalls, releaseObjectTask, scriptObjectTask, watchCamera } from '../harness/vision.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const QUIZ = 'Introduction to Psychology: Quiz 3';
const CHEMISTRY = 'Chemistry Lab Safety Check';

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

// The binary with its camera showing `video`, signed in, on the exam screen of `title`. Without a script the
// object detector loads its real model, which these machines do not have.
async function visit(video: string, title: string, script?: ObjectScript): Promise<Visit> {
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: [...fakeCameraFlags(video), '--ignore-gpu-blocklist'],
  });
  const { page } = client;
  await watchCamera(page);
  if (script) await scriptObjectTask(page, script);
  await page.reload();
  await page.waitForFunction(() => document.readyState === 'complete');
  await signIn(page, DEMO_STUDENT);
  return exams.enter(page, title);
}

describe.skipIf(missingModels !== null)('the camera loop in the binary', () => {
  test('a face, then nothing: "no_face" and "gaze_away" reach the service with clean clips of the seconds before', { timeout: 300_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face-then-empty.y4m'), [{ seconds: 65, photo: GRACE_HOPPER_PHOTO }, { seconds: 40 }]);
    const v = await visit(video, QUIZ, {});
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

  test('without the phone model only the detectors are off, the student is told quietly, and leaving closes the camera', { timeout: 180_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face.y4m'), [{ seconds: 20, photo: GRACE_HOPPER_PHOTO }]);
    const v = await visit(video, CHEMISTRY);
    await v.page.waitForFunction(() => (document.querySelector('.exam-monitor-notice')?.textContent ?? '') !== '', { timeout: 120_000 });
    const text = await v.page.$eval('.exam-monitor-notice', (e) => e.textContent);
    assert.equal(text, "Face detection, gaze detection and phone detection are not available on this computer; the rest of the exam's monitoring is running.");
    assert.equal(await v.page.$('.exam-error-panel'), null);
    // The camera for the thumbnails, and the microphone: audio no longer waits on the camera loop.
    assert.deepEqual((await cameraState(v.page)).trackStates.filter((s) => s === 'live'), ['live', 'live']);
    await leave(v.page);
    const left = await cameraState(v.page);
    assert.deepEqual(left.trackStates.filter((s) => s !== 'ended'), []);
  });

  test('leaving while the models load closes the camera, and the detector that loads afterwards', { timeout: 180_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face.y4m'), [{ seconds: 20, photo: GRACE_HOPPER_PHOTO }]);
    const v = await visit(video, CHEMISTRY, { hold: true });
    await v.page.waitForFunction(() => typeof (window as unknown as { __releaseObjectTask?: unknown }).__releaseObjectTask === 'function', {
      timeout: 120_000,
    });
    await leave(v.page);
    await releaseObjectTask(v.page);
    await waitFor('the late object task to be closed', async () => ((await objectTaskCalls(v.page)).closes === 1 ? true : undefined), 30_000);
    await expectLoopGone(v.page);
  });
});
