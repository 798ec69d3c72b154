// The identity check in Chromium with a fake camera, the real face models and dev-service: the student goes
// from sign-in through launch and the environment check to "/identity-check", and the service's verdict on
// the real distance decides what follows.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fakeCameraFlags, jpegSize, makeCameraVideos, type CameraVideos } from '../harness/camera.js';
import { launchBrowser, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { clickButton, launchFromCard, setInput, waitForPath } from '../harness/page.js';
import { addPhotolessStudent } from '../harness/students.js';

const FIRST_READY_EXAM = 'Introduction to Psychology: Quiz 3';
const PHOTOLESS = { email: 'ada@lumedrix.test', password: 'lumedrix-ada', exam: 'Analytical Engines: Quiz 1' };
const SINGLE_FACE_TEXT = 'Could not detect a single face in the webcam. Make sure only you are visible.';
const AUTO_REJECTED_TEXT = 'Your face did not match the registered photo. Please ensure you are well-lit and try again.';
// The first check of a run loads, starts and warms the face kit; on a two-core machine late in the suite that once
// took longer than 90 s.
const CHECK_TIMEOUT_MS = 150_000;

let h: ChromiumHarness;
let videos: CameraVideos;
let fixtureDir: string;
let proctorToken: string;

async function serviceCall(path: string, init: RequestInit & { token?: string } = {}): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (init.token) headers.Authorization = `Bearer ${init.token}`;
  return fetch(`${h.serviceUrl}${path}`, { ...init, headers });
}

interface VerificationRecord {
  id: string;
  status: string;
  aiScore: number | null;
}

async function verificationsOf(sessionId: string): Promise<VerificationRecord[]> {
  const response = await serviceCall(`/proctor/api/sessions/${sessionId}`, { token: proctorToken });
  const body = (await response.json()) as { verifications: VerificationRecord[] };
  return body.verifications;
}

beforeAll(async () => {
  fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-identity-'));
  videos = makeCameraVideos(fixtureDir);
  h = await startChromium();
  await addPhotolessStudent(h.dataDir, { ...PHOTOLESS, firstName: 'Ada', lastName: 'Lovelace' });
  const login = await serviceCall('/auth/login', { method: 'POST', body: JSON.stringify(h.proctor) });
  proctorToken = ((await login.json()) as { token: string }).token;
});
afterAll(async () => {
  await stopChromium();
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
});

async function buttons(page: Page): Promise<string[]> {
  return page.$$eval('button', (items) => items.map((b) => b.textContent ?? ''));
}

interface StudentPage {
  page: Page;
  sessionId: string;
  submissions: number;
  activations: number[];
  console: string[];
}

// Signs in with a camera showing `video`, launches `examTitle` from the list, passes the environment check
// (nothing to detect outside the shell) and stops on the identity screen once the camera plays. With
// `refuseCamera` the page is denied the camera, and the screen is left as the refusal leaves it.
async function openIdentityCheck(video: string, student: { email: string; password: string }, examTitle: string, options: { refuseCamera?: boolean } = {}) {
  const browser = await launchBrowser(fakeCameraFlags(video));
  const page = await browser.newPage();
  // The page sees what a student's refusal gives it.
  if (options.refuseCamera) {
    await page.evaluateOnNewDocument(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    });
  }
  const view: StudentPage = { page, sessionId: '', submissions: 0, activations: [], console: [] };
  page.on('console', (message) => view.console.push(message.text()));
  page.on('pageerror', (error) => view.console.push(`pageerror: ${String(error)}`));
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/identity') view.submissions++;
  });
  page.on('response', (response) => {
    if (response.request().method() === 'POST' && /\/sessions\/[^/]+\/activate$/.test(new URL(response.url()).pathname)) {
      view.activations.push(response.status());
    }
  });

  await page.goto(`${h.appUrl}/login`);
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', student.email);
  await setInput(page, '#signin-password', student.password);
  await page.click('button[type=submit]');
  await waitForPath(page, '/exams');
  await launchFromCard(page, examTitle);
  await waitForPath(page, '/environment-check');
  await clickButton(page, 'Start Environment Check');
  await clickButton(page, 'Continue to Identity Verification');
  await waitForPath(page, '/identity-check');
  if (options.refuseCamera) return view;
  // The success box shows for one second before the exam opens: keep its text when it appears, so a loaded
  // machine that looks late still sees it.
  await page.evaluate(() => {
    const keep = () => {
      const box = document.querySelector('.identity-success');
      if (box) document.documentElement.dataset.identitySuccess = box.textContent ?? '';
    };
    new MutationObserver(keep).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await clickButton(page, 'Verify and Continue');
  view.sessionId = await page.evaluate(() => (JSON.parse(localStorage.getItem('lumedrix_active_session')!) as { id: string }).id);
  return view;
}

// A time-out says what the screen showed instead.
async function textOf(page: Page, selector: string, timeout = CHECK_TIMEOUT_MS): Promise<string> {
  try {
    await page.waitForSelector(selector, { timeout });
  } catch (error) {
    const shown = await page.evaluate(() => document.body.innerText).catch(() => '(the page did not answer)');
    throw new Error(`${String(error)}\nthe screen shows:\n${shown}`, { cause: error });
  }
  return page.$eval(selector, (e) => e.textContent ?? '');
}

function explain(view: StudentPage): string {
  return view.console.join('\n');
}

describe('identity check with real faces', () => {
  it(
    'Grace Hopper in the webcam and in the photo: a small distance, auto-approved, activated, on to "/exam"',
    async () => {
      const view = await openIdentityCheck(videos.graceHopper, h.student, FIRST_READY_EXAM);
      const { page } = view;
      await page
        .waitForFunction(() => document.documentElement.dataset.identitySuccess !== undefined, { timeout: CHECK_TIMEOUT_MS })
        .catch((error: unknown) => {
          throw new Error(`${String(error)}\nthe page logged:\n${explain(view)}`);
        });
      expect(await page.evaluate(() => document.documentElement.dataset.identitySuccess), explain(view)).toBe('Identity verified. Starting exam...');
      expect(await buttons(page)).toEqual([]);

      const [verification] = await verificationsOf(view.sessionId);
      expect(verification?.status).toBe('auto_approved');
      expect(verification?.aiScore).toBeGreaterThanOrEqual(0);
      expect(verification?.aiScore, explain(view)).toBeLessThan(0.45);

      // The snapshot that went with it: the centred square of the 640x480 frame at 320x320.
      const snapshot = await serviceCall(`/proctor/api/verifications/${verification!.id}/snapshot`, { token: proctorToken });
      expect(snapshot.headers.get('Content-Type')).toBe('image/jpeg');
      expect(jpegSize(new Uint8Array(await snapshot.arrayBuffer()))).toEqual({ width: 320, height: 320 });

      await waitForPath(page, '/exam');
      expect(view.activations).toEqual([200]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lumedrix_active_session')!) as { status: string; startedAt?: string });
      expect(stored.status).toBe('active');
      expect(typeof stored.startedAt).toBe('string');
      expect(view.console.filter((line) => line.startsWith('[FaceMatcher] Loading models'))).toHaveLength(1);
    },
    CHECK_TIMEOUT_MS * 2,
  );

  it(
    'the astronaut against Grace Hopper: a large distance and the auto-rejected text',
    async () => {
      const view = await openIdentityCheck(videos.astronaut, h.student, FIRST_READY_EXAM);
      expect(await textOf(view.page, '.identity-error'), explain(view)).toBe(AUTO_REJECTED_TEXT);
      expect(await buttons(view.page)).toEqual(['Back to My Exams', 'Retry']);
      const latest = (await verificationsOf(view.sessionId)).find((v) => v.status === 'auto_rejected');
      expect(latest?.aiScore, explain(view)).toBeGreaterThan(0.65);
      expect(view.activations).toEqual([]);
    },
    CHECK_TIMEOUT_MS * 2,
  );

  it(
    'two faces side by side: the single-face text, and nothing is submitted',
    async () => {
      const view = await openIdentityCheck(videos.twoFaces, h.student, FIRST_READY_EXAM);
      expect(await textOf(view.page, '.identity-error'), explain(view)).toBe(SINGLE_FACE_TEXT);
      expect(await buttons(view.page)).toEqual(['Back to My Exams', 'Retry', 'Verify and Continue']);
      expect(view.submissions).toBe(0);
      expect(view.console).toContain('[FaceMatcher] Multiple faces detected');
    },
    CHECK_TIMEOUT_MS * 2,
  );

  it(
    'no registered photo: aiScore null, the proctor approves in the console, and the screen goes on',
    async () => {
      const view = await openIdentityCheck(videos.graceHopper, PHOTOLESS, PHOTOLESS.exam);
      const review = await textOf(view.page, '.identity-review');
      expect(review, explain(view)).toMatch(/^Waiting for proctor review/);
      expect(await view.page.$('img[alt="Your registered photo"]')).toBeNull();
      const [pending] = await verificationsOf(view.sessionId);
      expect(pending).toMatchObject({ status: 'pending', aiScore: null });
      // No photo, so no face was compared.
      expect(view.console.some((line) => line.startsWith('[FaceMatcher] No face') || line.startsWith('[FaceMatcher] Multiple'))).toBe(false);

      const consolePage = await h.browser.newPage();
      await consolePage.goto(`${h.serviceUrl}/proctor`);
      await consolePage.waitForSelector('#signin-email');
      await consolePage.type('#signin-email', h.proctor.email);
      await consolePage.type('#signin-password', h.proctor.password);
      await consolePage.click('#signin-submit');
      await consolePage.waitForSelector('#app:not([hidden])');
      await consolePage.click('#tab-reviews');
      const approve = `[data-verification-id="${pending!.id}"] button.approve`;
      await consolePage.waitForSelector(approve, { visible: true, timeout: 10_000 });
      await consolePage.click(approve);

      // The screen polls every 3 s, then activates 1 s after the approval.
      expect(await textOf(view.page, '.identity-success', 15_000)).toBe('Identity verified. Starting exam...');
      await waitForPath(view.page, '/exam');
      expect(view.activations).toEqual([200]);
      expect(view.submissions).toBe(1);
    },
    CHECK_TIMEOUT_MS * 2,
  );

  // A refused camera is said in plain words, and no check is offered: none could blame the student's face for a
  // camera that gives no picture.
  it(
    'a refused camera: what to do, Retry and the way back, and nothing submitted',
    async () => {
      const view = await openIdentityCheck(videos.graceHopper, h.student, FIRST_READY_EXAM, { refuseCamera: true });
      const { page } = view;
      expect(await textOf(page, '.identity-error', 15_000), explain(view)).toBe(
        'Lumedrix is not allowed to use the camera. Allow camera access for Lumedrix in your system settings and press Retry.',
      );
      expect(await buttons(page)).toEqual(['Back to My Exams', 'Retry']);
      expect(view.submissions).toBe(0);
    },
    CHECK_TIMEOUT_MS * 2,
  );
});
