// Every screen of the student UI and of the proctor console, in Chromium against the built UI and dev-service's
// demo data, checked by axe-core at WCAG 2.1 A and AA: no violations. One row per screen and state; each row
// starts from a fresh browser context and reaches its screen the way a student (or proctor) would.
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Exam, Session } from '../../../protocol/types.js';
import { axeViolations, weakFocusRings } from '../harness/axe.js';
import { launchBrowser, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { openExamScreen, serviceApi } from '../harness/exam.js';
import { clickButton, setInput, waitForPath } from '../harness/page.js';
import { addPhotolessStudent } from '../harness/students.js';

// Without a registered photo the check submits no score, and the service leaves it to a proctor.
const PHOTOLESS = { email: 'ada@lumedrix.test', password: 'lumedrix-ada', firstName: 'Ada', lastName: 'Lovelace', exam: 'Analytical Engines: Quiz 1' };

// A folder to keep a screenshot of each screen in, for a look by eye.
const SCREENSHOTS = process.env.LUMEDRIX_E2E_SCREENSHOTS;
let h: ChromiumHarness;
let browser: Awaited<ReturnType<typeof launchBrowser>>;

beforeAll(async () => {
  h = await startChromium();
  await addPhotolessStudent(h.dataDir, PHOTOLESS);
  // A camera of Chromium's own test pattern, so that the identity screen reaches its ready state.
  browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});
afterAll(async () => {
  await stopChromium();
});

async function signIn(page: Page, student: { email: string; password: string } = h.student): Promise<void> {
  await page.goto(`${h.appUrl}/login`);
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', student.email);
  await setInput(page, '#signin-password', student.password);
  await clickButton(page, 'Sign in');
  await waitForPath(page, '/exams');
  await page.waitForSelector('.exam-card');
}

// A move inside the running page (a plain browser keeps the token in memory only).
async function inAppMove(page: Page, path: string): Promise<void> {
  await page.evaluate((to) => {
    history.pushState(null, '', to);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);
  await waitForPath(page, path);
}

async function launchReadyExam(page: Page, student = { ...h.student, exam: h.exams.find((e) => /^Ready/.test(e.card))!.title }): Promise<void> {
  await signIn(page, student);
  const launch = await page.waitForSelector(`::-p-xpath(//li[.//h2[text()="${student.exam}"]]//button[not(@disabled)])`);
  await launch!.click();
  await waitForPath(page, '/environment-check');
}

// The ready exam's session, activated once through the service for the exam-screen rows.
let activated: Promise<{ session: Session; exam: Exam; token: string }> | undefined;
function activeExam() {
  activated ??= (async () => {
    const login = await serviceApi<{ token: string; user: { id: string } }>(h.serviceUrl, 'POST', '/auth/login', undefined, h.student);
    const title = h.exams.find((e) => /^Ready/.test(e.card))!.title;
    const list = await serviceApi<{ sessions: Session[] }>(h.serviceUrl, 'GET', `/sessions/student/${login.user.id}/exams`, login.token);
    const listed = list.sessions.find((s) => s.exam.title === title)!;
    await serviceApi(h.serviceUrl, 'POST', '/identity', login.token, { sessionId: listed.id, aiScore: 0.2, webcamSnapshot: null });
    const answer = await serviceApi<{ session: Session; exam?: Exam }>(h.serviceUrl, 'POST', `/sessions/${listed.id}/activate`, login.token);
    return { session: answer.session, exam: answer.exam ?? listed.exam, token: login.token };
  })();
  return activated;
}

async function onExamScreen(page: Page, exam: Partial<Exam> = {}): Promise<void> {
  await signIn(page);
  const active = await activeExam();
  await openExamScreen(page, active.session, { ...active.exam, ...exam });
  await waitForPath(page, '/exam');
}

async function proctorSignIn(page: Page): Promise<void> {
  await page.goto(`${h.serviceUrl}/proctor`);
  await page.waitForSelector('#signin-email', { visible: true });
  await page.type('#signin-email', h.proctor.email);
  await page.type('#signin-password', h.proctor.password);
  await page.click('#signin-submit');
  await page.waitForSelector('#app:not([hidden])');
}

interface Screen {
  screen: string;
  reach: (page: Page) => Promise<void>;
  // Shown once the screen is in the state to check.
  ready: string;
}

const SCREENS: Screen[] = [
  { screen: 'sign-in', reach: (page) => page.goto(`${h.appUrl}/login`).then(() => undefined), ready: '#signin-email' },
  {
    screen: 'sign-in, wrong password',
    reach: async (page) => {
      await page.goto(`${h.appUrl}/login`);
      await page.waitForSelector('#signin-email');
      await setInput(page, '#signin-email', h.student.email);
      await setInput(page, '#signin-password', 'not-the-password');
      await clickButton(page, 'Sign in');
    },
    ready: '.error-box',
  },
  { screen: 'exam list', reach: signIn, ready: '.exam-card .badge:not(:empty)' },
  { screen: 'history', reach: async (page) => (await signIn(page), clickButton(page, 'History')), ready: '.history-table, .card-empty' },
  {
    screen: 'profile, saved',
    reach: async (page) => {
      await signIn(page);
      await clickButton(page, 'Profile');
      await clickButton(page, 'Save Changes');
    },
    ready: '::-p-text(Saved!)',
  },
  { screen: 'environment check, before the check', reach: launchReadyExam, ready: '::-p-text(Start Environment Check)' },
  {
    screen: 'environment check, passed',
    reach: async (page) => (await launchReadyExam(page), clickButton(page, 'Start Environment Check')),
    ready: '::-p-text(All checks passed)',
  },
  {
    screen: 'identity check, camera running',
    reach: async (page) => {
      await launchReadyExam(page);
      await clickButton(page, 'Start Environment Check');
      await clickButton(page, 'Continue to Identity Verification');
    },
    ready: '::-p-text(Verify and Continue)',
  },
  {
    screen: 'identity check, camera refused',
    reach: async (page) => {
      await page.evaluateOnNewDocument(() => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      });
      await launchReadyExam(page);
      await inAppMove(page, '/identity-check');
    },
    ready: '.identity-error',
  },
  {
    screen: 'identity check, waiting for proctor review',
    reach: async (page) => {
      await launchReadyExam(page, PHOTOLESS);
      await clickButton(page, 'Start Environment Check');
      await clickButton(page, 'Continue to Identity Verification');
      await clickButton(page, 'Verify and Continue');
    },
    ready: '.identity-review',
  },
  { screen: 'exam screen, frame mode', reach: (page) => onExamScreen(page), ready: '.exam-topbar .exam-end-button' },
  {
    screen: 'exam screen, Monitoring open',
    reach: async (page) => (await onExamScreen(page), clickButton(page, 'Monitoring')),
    ready: '.monitoring-popup:not([hidden])',
  },
  {
    screen: 'exam screen, submit dialog',
    reach: async (page) => (await onExamScreen(page), clickButton(page, 'End Exam')),
    ready: '[role=dialog]',
  },
  { screen: 'exam screen, no-frame mode', reach: (page) => onExamScreen(page, { examUrl: '' }), ready: '::-p-text(Submit Exam)' },
  { screen: 'exam submitted', reach: async (page) => (await signIn(page), inAppMove(page, '/complete')), ready: '::-p-text(Back to My Exams)' },
  { screen: 'launch, waiting', reach: (page) => page.goto(`${h.appUrl}/launch`).then(() => undefined), ready: '::-p-text(Waiting for exam launch...)' },
  { screen: 'launch, refused token', reach: (page) => page.goto(`${h.appUrl}/launch?token=not-a-token`).then(() => undefined), ready: '.launch-error' },
  { screen: 'proctor console, sign-in', reach: (page) => page.goto(`${h.serviceUrl}/proctor`).then(() => undefined), ready: '#signin-email' },
  {
    screen: 'proctor console, a session open',
    reach: async (page) => {
      await proctorSignIn(page);
      await page.click('#only-live');
      const row = await page.waitForSelector('#sessions li button');
      await row!.click();
    },
    ready: '#detail-body:not([hidden])',
  },
  {
    screen: 'proctor console, identity review',
    reach: async (page) => {
      const active = await activeExam();
      await serviceApi(h.serviceUrl, 'POST', '/identity', active.token, { sessionId: active.session.id, aiScore: 0.55, webcamSnapshot: null });
      await proctorSignIn(page);
      await page.click('#tab-reviews');
    },
    ready: '.review button.approve',
  },
];

describe('accessibility of every screen (axe-core at WCAG 2.1 A and AA, and the focus rings)', () => {
  it.each(SCREENS)('$screen: no violations', async ({ screen, reach, ready }) => {
    const context = await browser.createBrowserContext();
    try {
      const page = await context.newPage();
      await reach(page);
      await page.waitForSelector(ready, { visible: true, timeout: 60_000 });
      // Transitions end before colours are measured.
      await new Promise((resolve) => setTimeout(resolve, 300));
      if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `a11y-${screen.replace(/[^a-z]+/gi, '-')}.png`) });
      expect(await axeViolations(page)).toEqual([]);
      // Every control Tab reaches shows a ring of at least 3:1, and no press lands on the body.
      expect(await weakFocusRings(page)).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
