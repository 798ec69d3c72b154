// Hostile service data in Chromium: 5,000 sessions and an exam title of 100 kB without a space. The list
// shows, asks eligibility with a few requests in flight (also across its 15 s reloads), Launch works; the
// long title wraps or is cut on every screen that shows it, the proctor console's included. The times are
// printed for bench/README.md, never asserted.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildUi, launchChromium, serveUi, type LaunchedChromium, type Served } from '../harness/chromium.js';
import { setInput, waitForPath } from '../harness/page.js';
import { startInProcessService, type InProcessService } from '../harness/service.js';

const SESSIONS = 5000;
const LONG_TITLE = 'W'.repeat(100_000);
// The exam list's pool (ui/service/eligibilityQueue.ts).
const POOL = 4;
const RELOAD_MS = 15_000;

let service: InProcessService;
let served: Served;
let chromium: LaunchedChromium;
let dist: string;
let listLoads = 0;
let bulkExam = '';
const consoleErrors: string[] = [];

beforeAll(async () => {
  service = await startInProcessService({ port: 0 });
  const { store, demo } = service;
  store.db.transaction(() => {
    const bulk = (bulkExam = store.createExam({ title: 'Bulk practice', durationMinutes: 30, maxAttempts: 1, timeLimitBehavior: 'warn_and_submit' }));
    for (let i = 0; i < SESSIONS; i++) store.createSession({ examId: bulk, userId: demo.student.id });
    const long = store.createExam({ title: LONG_TITLE, durationMinutes: 30, maxAttempts: 1, timeLimitBehavior: 'warn_and_submit' });
    store.createSession({ examId: long, userId: demo.student.id });
    store.createSession({ examId: long, userId: demo.student.id, status: 'completed', startedAt: Date.now() - 3_600_000, completedAt: Date.now() - 1_800_000 });
  })();
  // The list's loads, as the service sees them.
  service.service.server.prependListener('request', (req) => {
    // GET only: each cross-origin load is preceded by its preflight.
    if (req.method === 'GET' && /^\/sessions\/student\/[^/]+\/exams$/.test(req.url ?? '')) listLoads += 1;
  });
  dist = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-hostile-ui-'));
  await buildUi(service.url, dist);
  served = await serveUi(dist);
  chromium = await launchChromium(['--disable-gpu']);
});

afterAll(async () => {
  await chromium?.close();
  await served?.stop();
  await service?.stop();
  if (dist) rmSync(dist, { recursive: true, force: true });
});

async function openPage(): Promise<Page> {
  const page = await (await chromium.browser.createBrowserContext()).newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('requestfailed', (request) => consoleErrors.push(`${request.url()} ${request.failure()?.errorText ?? ''}`));
  // Eligibility requests open at once, counted in the page around its fetch, from the call until its answer
  // arrives (a reader of a clone of the body would run after the list's own read, and count late).
  await page.evaluateOnNewDocument(() => {
    const counts = { now: 0, most: 0, total: 0 };
    (window as unknown as { __eligibility: typeof counts }).__eligibility = counts;
    const original = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = input instanceof Request ? input.url : String(input);
      const answer = original(input, init);
      if (!/\/sessions\/[^/]+\/eligibility$/.test(new URL(url, location.href).pathname)) return answer;
      counts.total += 1;
      counts.now += 1;
      counts.most = Math.max(counts.most, counts.now);
      const done = () => {
        counts.now -= 1;
      };
      answer.then(done, done);
      return answer;
    };
  });
  return page;
}

async function signIn(page: Page, account: { email: string; password: string }, origin: string, submit: string): Promise<void> {
  await page.goto(origin);
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', account.email);
  await setInput(page, '#signin-password', account.password);
  await page.click(submit);
}

async function inAppMove(page: Page, path: string): Promise<void> {
  await page.evaluate((to) => {
    history.pushState(null, '', to);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

// The page never scrolls sideways, and `selector`'s boxes stay inside the window.
async function expectInsideWindow(page: Page, selector: string): Promise<void> {
  const view = await page.evaluate((s) => {
    const boxes = [...document.querySelectorAll(s)].map((node) => node.getBoundingClientRect());
    return { width: innerWidth, scrollWidth: document.documentElement.scrollWidth, count: boxes.length, right: Math.max(...boxes.map((b) => b.right)) };
  }, selector);
  expect(view.count, selector).toBeGreaterThan(0);
  expect(view.scrollWidth, `the page scrolls sideways on ${selector}`).toBeLessThanOrEqual(view.width);
  expect(view.right, selector).toBeLessThanOrEqual(view.width);
}

describe('hostile service data', () => {
  it('5,000 sessions: the list shows, eligibility stays within the pool across reloads, Launch works', { timeout: 240_000 }, async () => {
    const page = await openPage();
    await signIn(page, service.demo.student, `${served.url}/login`, 'button[type=submit]');
    const asked = Date.now();
    await page.waitForSelector('.exam-card', { timeout: 120_000 });
    const shown = Date.now();
    const firstLaunch = () =>
      page.waitForFunction(
        () => {
          const button = [...document.querySelectorAll('.exam-card')]
            .find((card) => card.querySelector('.exam-card-title')?.textContent === 'Bulk practice')
            ?.querySelector('button');
          return button && !button.disabled && button.textContent === 'Launch' ? button : undefined;
        },
        { timeout: 60_000 },
      );
    await firstLaunch();
    const launchable = Date.now();
    expect(await page.$$eval('.exam-card', (cards) => cards.length)).toBe(SESSIONS + 2 + service.demo.exams.length);

    // Two reloads later: still within the pool, and the first card kept its answer all along.
    const loads = listLoads;
    const watch = setInterval(() => void page.evaluate(() => document.querySelector('.exam-card .badge')?.textContent).then((badge) => {
      if (badge === 'Loading...') consoleErrors.push('the first card went back to "Loading..." on a reload');
    }).catch(() => undefined), 500);
    const deadline = Date.now() + 3 * RELOAD_MS + 30_000;
    try {
      while (listLoads < loads + 2) {
        if (Date.now() > deadline) throw new Error(`the list was not reloaded twice (${listLoads - loads} loads)`);
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    } finally {
      clearInterval(watch);
    }
    const eligibility = await page.evaluate(() => (window as unknown as { __eligibility: { most: number; total: number } }).__eligibility);
    expect(eligibility.most).toBeLessThanOrEqual(POOL);
    expect(consoleErrors.filter((line) => /ERR_INSUFFICIENT_RESOURCES|went back/.test(line))).toEqual([]);

    const button = await firstLaunch();
    // By keyboard: cards far down the list are laid out only as they come near, so a pointer aimed at one can
    // land on its neighbour while the page settles.
    await (button as unknown as { focus: () => Promise<void> }).focus();
    const clicked = Date.now();
    await page.keyboard.press('Enter');
    await waitForPath(page, '/environment-check');
    const checking = Date.now();
    console.log(
      `${SESSIONS + 2} sessions: list shown ${shown - asked} ms after sign-in, first Launch enabled ${launchable - shown} ms after the list showed, ` +
        `the environment check ${checking - clicked} ms after Launch; ${eligibility.total} eligibility requests, at most ${eligibility.most} at once`,
    );
    await page.browserContext().close();
  });

  it('a 100 kB title without spaces wraps or is cut on the list, history, exam bar and proctor console', { timeout: 420_000 }, async () => {
    // The title is what is under test here: the bulk sessions go (those nothing refers to), so that every
    // screen does not first lay out 5,000 cards and rows around it.
    service.store.db
      .prepare(
        `DELETE FROM sessions WHERE exam_id = ? AND id NOT IN
           (SELECT session_id FROM session_events UNION SELECT session_id FROM verifications
            UNION SELECT session_id FROM flags UNION SELECT session_id FROM media)`,
      )
      .run(bulkExam);
    const page = await openPage();
    await signIn(page, service.demo.student, `${served.url}/login`, 'button[type=submit]');
    await page.waitForSelector('.exam-card', { timeout: 120_000 });
    await expectInsideWindow(page, '.exam-card');
    await expectInsideWindow(page, '.exam-card button');

    await inAppMove(page, '/history');
    await page.waitForSelector('.history-table', { timeout: 60_000 });
    await expectInsideWindow(page, '.history-table td');

    // The exam bar of an exam with that title, in frame mode.
    const [session] = service.store.sessionRows(service.demo.student.id).filter((row) => row.status === 'assigned' && service.store.exam(row.examId)?.exam.title === LONG_TITLE);
    const record = service.store.session(session!);
    await page.evaluate(
      (s, e, examUrl) => {
        localStorage.setItem('lumedrix_active_session', JSON.stringify({ ...s, status: 'active', startedAt: new Date().toISOString() }));
        localStorage.setItem('lumedrix_active_exam', JSON.stringify({ ...e, examUrl }));
      },
      record,
      record.exam,
      `${service.url}/demo-exam`,
    );
    await inAppMove(page, '/exam');
    await page.waitForSelector('.exam-topbar');
    await expectInsideWindow(page, '.exam-topbar button');
    await expectInsideWindow(page, '.exam-topbar-title');
    expect(await page.$eval('.exam-topbar-title', (node) => getComputedStyle(node).textOverflow)).toBe('ellipsis');
    await page.browserContext().close();

    const consolePage = await openPage();
    await signIn(consolePage, service.demo.proctor, `${service.url}/proctor`, '#signin-submit');
    await consolePage.waitForSelector('#only-live', { visible: true, timeout: 60_000 });
    await consolePage.click('#only-live');
    await consolePage.waitForSelector(`li[data-session-id="${session!.id}"]`, { timeout: 60_000 });
    await consolePage.click(`li[data-session-id="${session!.id}"]`);
    await consolePage.waitForFunction(() => (document.getElementById('d-exam')?.textContent?.length ?? 0) > 100_000, { timeout: 60_000 });
    await expectInsideWindow(consolePage, '.session');
    await expectInsideWindow(consolePage, '#d-exam');
    await expectInsideWindow(consolePage, '#listen');
    await consolePage.browserContext().close();
  });
});
