// A build as a release is built, without the phone model (the deployment supplies it), in Debian's Chromium:
// the phone detector says it is unavailable and why, the student reads one quiet line above the exam page,
// the proctor console shows the reason for that session, and every other monitor keeps running: the face
// detector still sees the face, and the empty view still gives "no_face" with a clip ffmpeg decodes cleanly.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { MonitorStates } from '../../../protocol/types.js';
import { fakeCameraFlags, ffmpegErrors, GRACE_HOPPER_PHOTO, makeTimedCameraVideo } from '../harness/camera.js';
import { CameraExams, expectLoopGone, leave } from '../harness/cameraExam.js';
import { launchBrowser, openProctorSession, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { repoRoot } from '../harness/client.js';
import { signIn } from '../harness/page.js';
import { waitFor } from '../harness/processes.js';
import { missingVisionModels, watchCamera } from '../harness/vision.js';

// Null when the face models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const QUIZ = 'Introduction to Psychology: Quiz 3';
const NOTICE = "Phone detection is not available on this computer; the rest of the exam's monitoring is running.";

let h: ChromiumHarness;
let work: string;
let exams: CameraExams;

beforeAll(async () => {
  h = await startChromium({ phoneModel: false });
  work = mkdtempSync(join(tmpdir(), 'lumedrix-release-models-e2e-'));
  exams = new CameraExams(h.serviceUrl, h.student, h.proctor, work);
}, 240_000);

afterAll(async () => {
  await stopChromium();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe.skipIf(missingModels !== null)('a build without the phone model', () => {
  it('reports phone detection unavailable to the student, the service and the proctor, and keeps the face monitors running', { timeout: 240_000 }, async () => {
    const video = makeTimedCameraVideo(join(work, 'face-then-empty.y4m'), [{ seconds: 20, photo: GRACE_HOPPER_PHOTO }, { seconds: 25 }]);
    const browser = await launchBrowser(fakeCameraFlags(video));
    const page = await (await browser.createBrowserContext()).newPage();
    await watchCamera(page);
    await page.goto(`${h.appUrl}/login`);
    await signIn(page, h.student);
    const v = await exams.enter(page, QUIZ);

    // The service keeps what the heartbeat said: the phone detector off for want of its model, the rest up.
    const monitors = await waitFor<MonitorStates>(
      'the monitors with the camera loop and audio up',
      async () => {
        const states = (await exams.detail(v.sessionId)).monitors;
        return states?.faceDetection && states.phoneDetection && states.liveAudio ? states : undefined;
      },
      120_000,
    );
    expect(monitors.phoneDetection).toEqual({ state: 'unavailable', reason: 'model missing' });
    expect(Object.keys(monitors).sort()).toEqual(
      ['audioFlags', 'audioRecording', 'camera', 'cameraThumbnails', 'faceDetection', 'focusWatch', 'gazeDetection', 'heartbeat', 'identityRecheck', 'liveAudio', 'phoneDetection'],
    );
    expect(Object.entries(monitors).filter(([name, state]) => name !== 'phoneDetection' && state.state !== 'running')).toEqual([]);

    // The student's line, above the exam page and not over it.
    await page.waitForFunction((text) => document.querySelector('.exam-monitor-notice')?.textContent === text, { timeout: 30_000 }, NOTICE);
    expect(await page.$eval('.exam-monitor-notice', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')])).toEqual(['status', 'polite']);
    const layout = await page.evaluate(() => {
      const notice = document.querySelector('.exam-monitor-notice')!.getBoundingClientRect();
      const frame = document.querySelector('iframe.exam-frame')!.getBoundingClientRect();
      const hit = (x: number, y: number) => document.elementFromPoint(x, y)?.matches('iframe.exam-frame') ?? false;
      return {
        noticeHeight: notice.height,
        gap: frame.top - notice.bottom,
        frameHeight: frame.height,
        // The frame's top corners and centre are the frame's own, not the line's.
        frameOnTop: [hit(frame.left + 2, frame.top + 2), hit(frame.right - 2, frame.top + 2), hit(frame.left + frame.width / 2, frame.top + frame.height / 2)],
      };
    });
    expect(layout.noticeHeight).toBeGreaterThan(0);
    expect(layout.gap).toBeGreaterThanOrEqual(0);
    expect(layout.frameHeight).toBeGreaterThan(300);
    expect(layout.frameOnTop).toEqual([true, true, true]);

    // The proctor console says what is off, for this session.
    const proctor = await openProctorSession(h, v.sessionId);
    await proctor.waitForFunction(() => document.getElementById('d-monitoring')?.textContent === 'Phone detection unavailable: model missing', {
      timeout: 30_000,
    });

    // The face detector saw the face, and the empty view that follows still gives "no_face" with a clean clip.
    await waitFor('a frame with one face', () => v.console.find((line) => /^\[Orchestrator\] frame=\d+ faces=1 gazeOk=/.test(line)), 60_000);
    const noFace = await exams.flagWithClip(v, 'no_face', 90_000);
    expect(noFace.confidence).toBe(1);
    expect(ffmpegErrors(await exams.clipFile(noFace))).toBe('');

    await leave(page);
    await expectLoopGone(page);
  });
});
