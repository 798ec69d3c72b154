// The exam screen in a plain Chromium (no native shell) against the built UI and dev-service's demo data:
// no native step runs, the heartbeat says so, the camera thumbnails still arrive, focus moving into the
// exam frame is a tab switch, the frame cannot move the client's page, and Submit completes the session.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ProctorSessionDetail } from '../../../protocol/types.js';
import { launchBrowser, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { enterExam } from '../harness/exam.js';
import { clickButton, signIn } from '../harness/page.js';
import { repoRoot } from '../harness/client.js';
import { missingVisionModels, watchCamera } from '../harness/vision.js';
import { fakeCameraFlags, ffmpegErrors, firstFrame, GRACE_HOPPER_PHOTO, makeTimedCameraVideo, secondsShown } from '../harness/camera.js';
import { CameraExams } from '../harness/cameraExam.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
const QUIZ = 'Introduction to Psychology: Quiz 3';

let h: ChromiumHarness;
let browser: Browser;
let work: string;

beforeAll(async () => {
  h = await startChromium();
  work = mkdtempSync(join(tmpdir(), 'lumedrix-exam-e2e-'));
  const camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', HEADSHOT, '-t', '2', '-r', '10', '-vf', 'scale=640:480,format=yuv420p', camera]);
  browser = await launchBrowser([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-video-capture=${camera}`,
  ]);
});

afterAll(async () => {
  // stopChromium() closes the browser with the rest.
  await stopChromium();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Answers of several shapes, read field by field.
async function api(method: string, path: string, token?: string, body?: unknown): Promise<any> {
  const response = await fetch(`${h.serviceUrl}${path}`, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

async function until<T>(what: string, probe: () => Promise<T | undefined>, timeoutMs = 20_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

describe.skipIf(missingModels !== null)('exam screen outside the native shell', () => {
  it('runs without native steps, reports so, uploads thumbnails, watches focus and submits', async () => {
    const page = await (await browser.createBrowserContext()).newPage();
    await page.goto(`${h.appUrl}/login`);
    await signIn(page, h.student);

    // Identity is the identity screen's business; here the service approves and activates directly.
    const proctor = await api('POST', '/auth/login', undefined, h.proctor);
    const sessionId = await enterExam(page, h.serviceUrl, h.student, QUIZ);
    const detail = () => api('GET', `/proctor/api/sessions/${sessionId}`, proctor.token) as Promise<ProctorSessionDetail>;

    const frame = await page.waitForSelector('iframe.exam-frame');
    expect(await frame!.evaluate((f) => f.getAttribute('sandbox'))).toBe('allow-same-origin allow-scripts allow-forms allow-popups allow-modals');

    const beat = await until('a heartbeat', async () => (await detail()).lockdownState, 20_000);
    expect(beat).toEqual({ processMonitorActive: false, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: true });
    // Every monitor of a plain browser says how it is; the native ones are not part of this visit.
    const monitors = await until('the monitors with the camera loop and audio up', async () => {
      const states = (await detail()).monitors;
      return states?.faceDetection && states.liveAudio ? states : undefined;
    }, 120_000);
    expect(Object.keys(monitors).sort()).toEqual(
      ['audioFlags', 'audioRecording', 'camera', 'cameraThumbnails', 'faceDetection', 'focusWatch', 'gazeDetection', 'heartbeat', 'identityRecheck', 'liveAudio', 'phoneDetection'],
    );
    expect(Object.entries(monitors).filter(([, state]) => state.state !== 'running')).toEqual([]);
    // Nothing is off, so the student's line is empty.
    expect(await page.$eval('.exam-monitor-notice', (e) => [e.getAttribute('role'), e.textContent])).toEqual(['status', '']);
    await until('a camera thumbnail', async () => (await detail()).thumbnail, 10_000);
    const seen = await detail();
    expect(seen.screens).toEqual([]);
    expect(seen.monitorCount).toBeUndefined();

    // Focus moving into the exam frame is a lost focus.
    const exam = await (await frame!.contentFrame())!;
    await exam.waitForSelector('input[name=q1]');
    await exam.click('input[name=q1]');
    const tabSwitch = await until('a tab_switch flag', async () => (await detail()).flags.find((f) => f.type === 'tab_switch'), 10_000);
    expect(tabSwitch.confidence).toBe(0.9);

    // The frame cannot take the client's page anywhere.
    await exam.evaluate(() => {
      try {
        top!.location.href = 'http://127.0.0.1:9/elsewhere';
      } catch {
        // Refused by the sandbox, as it should be.
      }
    });
    await new Promise((r) => setTimeout(r, 500));
    expect(new URL(page.url()).pathname).toBe('/exam');

    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit');
    await page.waitForFunction(() => location.pathname === '/complete');
    expect((await detail()).session.status).toBe('completed');
    expect(await page.evaluate(() => [localStorage.getItem('lumedrix_active_session'), localStorage.getItem('lumedrix_active_exam')])).toEqual([null, null]);
  });
});

// The clip buffer's joins, judged by ffmpeg on what Chromium's own recorders made: a face for 14 s, then an
// empty view, so "no_face" comes with a clip of the seconds before it, across nine or ten joins.
describe.skipIf(missingModels !== null)('clips from real recorders', () => {
  // One session for both cameras: the second visit comes back to the exam the first one left.
  let exams: CameraExams | undefined;
  it.each([10, 30])('at %i frames/s decode without a message, from a key frame, over the seconds before the flag', { timeout: 240_000 }, async (fps) => {
    exams ??= new CameraExams(h.serviceUrl, h.student, h.proctor, work);
    const video = makeTimedCameraVideo(join(work, `clip-${fps}.y4m`), [{ seconds: 14, photo: GRACE_HOPPER_PHOTO }, { seconds: 20 }], { fps });
    const camera = await launchBrowser(fakeCameraFlags(video));
    try {
      const page = await (await camera.createBrowserContext()).newPage();
      await watchCamera(page);
      await page.goto(`${h.appUrl}/login`);
      await signIn(page, h.student);
      const v = await exams.enter(page, 'World History: Timed Essay');
      const flag = await exams.flagWithClip(v, 'no_face', 180_000);
      const clip = await exams.clipFile(flag);
      expect(ffmpegErrors(clip)).toBe('');
      expect(firstFrame(clip).key).toBe(true);
      const seconds = secondsShown(clip);
      expect(seconds.at(-1)! - seconds[0]!).toBeGreaterThanOrEqual(7);
      // One timeline, oldest first.
      expect(seconds.every((s, i) => i === 0 || s >= seconds[i - 1]!)).toBe(true);
    } finally {
      await camera.close();
    }
  });
});
