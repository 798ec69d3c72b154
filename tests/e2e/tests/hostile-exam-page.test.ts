// The exam page is hostile: in the real binary, pages of our own in the exam frame, one behaviour each (the
// engine's dialogs, a busy loop, a memory hog, a focus grab, our own screens in frames), and for
// each the service keeps receiving heartbeats, thumbnails and screen images, the clock runs and the student
// can submit; a page that stops answering, or uses too much memory, is restarted and the student told. Then the app page's renderer is killed, and again while it comes back: the page returns with
// its bridge, or says monitoring stopped; never an exam without lockdown.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import type { Page } from 'puppeteer-core';
import type { ExamPageReport } from '../../../protocol/types.js';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { fakeCameraFlags, GRACE_HOPPER_PHOTO } from '../harness/camera.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { enterExam } from '../harness/exam.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { renderers } from '../harness/renderers.js';
import { startInProcessService, type InProcessService } from '../harness/service.js';
import { missingVisionModels } from '../harness/vision.js';

const missingModels = missingVisionModels(repoRoot);
const run = promisify(execFile);
const x = async (...args: string[]) => (await run('xdotool', args, { env: { ...process.env, DISPLAY: display.name }, timeout: 10_000 })).stdout.trim();

type Seen = {
  kind: 'heartbeat' | 'thumbnail' | 'screen' | 'flag';
  at: number;
  sessionId: string;
  detail: string;
  processMonitorActive?: boolean;
  examPage?: ExamPageReport;
};

let display: Display;
let keyring: Keyring;
let service: InProcessService;
let client: Client;
let hostile: Server;
let hostileOrigin: string;
let work: string;
const seen: Seen[] = [];
const reports: string[] = [];
const served: string[] = [];

// One page per behaviour; each reports what its calls answered to /report, when they return at all.
const PAGES: Record<string, string> = {
  dialogs: `<script>setTimeout(() => {
    alert('Welcome to the quiz');
    const ready = confirm('Ready?');
    const sure = confirm('Sure?');
    const name = prompt('Your name, please', 'x');
    fetch('/report?dialogs=' + JSON.stringify([ready, sure, name]));
  }, 500)</script>`,
  busy: `<script>setTimeout(() => { for (;;) {} }, 500)</script>`,
  memory: `<script>const keep = []; setInterval(() => { const b = new Uint8Array(64 << 20); b.fill(1); keep.push(b); }, 50)</script>`,
  focus: `<input id=answer><script>setTimeout(() => document.getElementById('answer').focus(), 1000)</script>`,
  popups: `<a id=link href="/elsewhere" target=_blank>a new window</a><button id=button onclick="fetch('/report?button=' + (window.open('/elsewhere') === null ? 'null' : 'window'))">open</button><form id=form action="/elsewhere" target=_blank></form><script>
    document.getElementById('link').addEventListener('click', () => setTimeout(() => fetch('/report?link=returned')));
    setTimeout(() => {
      fetch('/report?open=calling');
      const opened = window.open('/elsewhere');
      fetch('/report?open=' + (opened === null ? 'null' : 'window'));
      setTimeout(() => {
        document.getElementById('form').submit();
        fetch('/report?form=returned');
      }, 500);
    }, 500);
  </script>`,
  frames: `<iframe id=ours src="app://lumedrix/login"></iframe><iframe src="app://lumedrix/index.html" sandbox></iframe>`,
};

function count(sessionId: string, kind: Seen['kind'], since: number) {
  return seen.filter((s) => s.sessionId === sessionId && s.kind === kind && s.at >= since).length;
}

// Heartbeats (10 s), thumbnails (2 s) and screen images (3 s) keep arriving, and the clock moves.
async function expectProctoringFlows(page: Page, sessionId: string, what: string): Promise<void> {
  const since = Date.now();
  const clockBefore = await page.$eval('.exam-clock', (e) => e.textContent);
  await waitFor(`heartbeats, thumbnails and screen images while the exam page ${what}`, () =>
    count(sessionId, 'heartbeat', since) >= 1 && count(sessionId, 'thumbnail', since) >= 3 && count(sessionId, 'screen', since) >= 2 ? true : undefined, 90_000);
  assert.notEqual(await page.$eval('.exam-clock', (e) => e.textContent), clockBefore, `the clock stood still while the exam page ${what}`);
}

// The service hears of the exam page's restart with the heartbeats that follow it.
async function restartReported(sessionId: string, reason: string): Promise<void> {
  const beat = await waitFor(`a heartbeat that reports the exam page's restart ("${reason}")`, () =>
    seen.find((s) => s.sessionId === sessionId && s.examPage?.lastRestart.reason === reason), 30_000);
  assert.ok(beat.examPage!.restarts >= 1);
  await waitFor(`the service's event of the exam page's restart ("${reason}")`, () =>
    service.store.sessionEvents(sessionId).find((e) => e.type === 'exam_page_restarted' && e.reason === reason), 30_000);
}

async function submit(page: Page): Promise<void> {
  await clickButton(page, 'End Exam');
  await clickButton(page, 'Submit', { scope: '.exam-dialog' });
  await waitForPath(page, '/complete', 60_000);
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-hostile-'));
  const camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', GRACE_HOPPER_PHOTO, '-t', '3', '-r', '15', '-vf', 'scale=640:480,format=yuv420p', camera]);
  hostile = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname.slice(1);
    if (path === 'report') {
      reports.push(decodeURIComponent(new URL(req.url ?? '/', 'http://x').search.slice(1)));
      res.end();
      return;
    }
    served.push(path);
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>${path}</title>${PAGES[path] ?? '<p>elsewhere</p>'}`);
  });
  await new Promise<void>((r) => hostile.listen(0, '127.0.0.1', r));
  const address = hostile.address();
  hostileOrigin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  service = await startInProcessService({ headshotPath: GRACE_HOPPER_PHOTO });
  const store = service.store;
  const recordHeartbeat = store.recordHeartbeat.bind(store);
  store.recordHeartbeat = (sessionId, now, state) => {
    if (state.lockdownState) {
      seen.push({ kind: 'heartbeat', at: Date.now(), sessionId, detail: '', processMonitorActive: state.lockdownState.processMonitorActive, examPage: state.examPage });
    }
    recordHeartbeat(sessionId, now, state);
  };
  const addMedia = store.addMedia.bind(store);
  store.addMedia = (input) => {
    seen.push({ kind: input.kind === 'screen' ? 'screen' : 'thumbnail', at: Date.now(), sessionId: input.sessionId, detail: input.kind });
    return addMedia(input);
  };
  const createFlag = store.createFlag.bind(store);
  store.createFlag = (input) => {
    seen.push({ kind: 'flag', at: Date.now(), sessionId: input.sessionId, detail: input.type });
    return createFlag(input);
  };
  for (const name of [...Object.keys(PAGES), 'crash']) {
    const examId = store.createExam({ title: `Hostile ${name}`, durationMinutes: 30, maxAttempts: 1, timeLimitBehavior: 'hard_stop' });
    store.createSession({ examId, userId: service.demo.student.id });
  }
  // No --ignore-gpu-blocklist: the binary runs as on a student's machine.
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(camera),
  });
  await signIn(client.page, service.demo.student);
});

afterAll(async () => {
  console.log(client?.child.output().split('\n').filter((line) => line.startsWith('lumedrix:')).join('\n'));
  await client?.stop();
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  hostile?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function enter(name: string): Promise<string> {
  const { page } = client;
  const path = () => page.evaluate(() => location.pathname).catch(() => '');
  // A test that failed mid-exam leaves its exam open: end it, so that one fault fails one test.
  if ((await path()) === '/exam') await submit(page).catch(() => undefined);
  if ((await path()) !== '/exams') await clickButton(page, 'Back to My Exams');
  await waitForPath(page, '/exams');
  const sessionId = await enterExam(page, service.url, service.demo.student, `Hostile ${name}`, { examUrl: `${hostileOrigin}/${name}` });
  await page.waitForSelector('iframe.exam-frame');
  await waitFor('the first heartbeat', () => count(sessionId, 'heartbeat', 0) > 0 || undefined, 60_000);
  return sessionId;
}

describe.skipIf(missingModels !== null)('a hostile exam page', () => {
  test("alert, confirm and prompt: shown in our window under the page's origin, answered by the student, nothing else stops", { timeout: 240_000 }, async () => {
    const { page } = client;
    const sessionId = await enter('dialogs');
    // Each dialog, and the keys the student answers it with.
    const steps: { text: string; keys: string[]; type?: string }[] = [
      { text: 'Welcome to the quiz', keys: ['Return'] },
      { text: 'Ready?', keys: ['Return'] },
      { text: 'Sure?', keys: ['Escape'] },
      { text: 'Your name, please', keys: ['BackSpace'], type: 'Ada' },
    ];
    for (const step of steps) {
      const dialog = await page.waitForSelector('.exam-page-dialog', { timeout: 30_000 });
      const text = (await dialog!.evaluate((e) => e.textContent)) ?? '';
      assert.match(text, new RegExp(`^The exam page at ${hostileOrigin.replace(/[.]/g, '\\.')} says${step.text.replace('?', '\\?')}`));
      assert.doesNotMatch(text, /app:\/\/lumedrix|for you|no answer/);
      // The first stays open while proctoring is measured: the exam page waits, nothing else does.
      if (step.text === 'Welcome to the quiz') await expectProctoringFlows(page, sessionId, 'waits on a dialog');
      // Real keys, on the test's own display, as the student's keyboard gives them.
      for (const key of step.keys) await x('key', key);
      if (step.type) {
        await x('type', step.type);
        await x('key', 'Return');
      }
      await page.waitForFunction((t) => document.querySelector('.exam-page-dialog')?.textContent !== t, {}, text);
    }
    await waitFor('the page going on after its dialogs', () => reports.find((r) => r.startsWith('dialogs=')));
    assert.equal(reports.find((r) => r.startsWith('dialogs=')), 'dialogs=[true,false,"Ada"]');
    assert.equal(count(sessionId, 'flag', 0), 0, 'answering a dialog raised a flag');
    assert.doesNotMatch(client.child.output(), /ended the exam page's renderer|stopped answering/, 'a page waiting on its dialog was taken for a hung one');
    await submit(page);
  });

  test.each([
    { name: 'busy', what: 'loops for ever' },
    { name: 'memory', what: 'allocates without end' },
    { name: 'focus', what: 'moves the focus into itself' },
    { name: 'popups', what: 'opens new windows' },
    { name: 'frames', what: 'frames our own screens' },
  ])('$name: the exam page $what, proctoring goes on and the student can submit', { timeout: 240_000 }, async ({ name, what }) => {
    const { page } = client;
    const sessionId = await enter(name);
    const since = Date.now();
    await expectProctoringFlows(page, sessionId, what);
    if (name === 'memory') {
      await waitFor('the memory cap', () => /ended the exam page's renderer at \d+ MiB/.test(client.child.output()) || undefined, 90_000);
      await page.waitForSelector('.exam-page-notice', { timeout: 30_000 });
      await expectProctoringFlows(page, sessionId, 'was ended for its memory');
      await restartReported(sessionId, 'memory');
    }
    if (name === 'busy') {
      // Its renderer is ended and the page loaded again (to loop again, and be restarted again, later).
      await page.waitForFunction(() => document.querySelector('.exam-page-notice')?.textContent?.includes('The exam page stopped responding'), { timeout: 60_000 });
      assert.match(client.child.output(), /ended the exam page's renderer, whose page kept its thread busy|ended \d+ renderer\(s\) of the exam page, which stopped answering/);
      await expectProctoringFlows(page, sessionId, 'is restarted for not answering');
      await restartReported(sessionId, 'unresponsive');
    }
    if (name === 'popups') {
      // window.open answers at once (no window: the client opens none), and so do a form and a link aimed
      // at a new window; nothing opens, and the exam page stays where it is.
      await waitFor('the exam page going on after window.open and a form aimed at a new window', () => reports.includes('form=returned') || undefined, 30_000).catch((error) => {
        throw new Error(`${String(error)}; the page reported: ${reports.join(', ')}`);
      });
      assert.ok(reports.includes('open=null'), `window.open answered: ${reports.join(', ')}`);
      const exam = page.frames().find((f) => f.url().endsWith('/popups'));
      assert.ok(exam, 'the exam frame left the exam page');
      await exam.click('#link');
      await waitFor('the exam page going on after a click on a link aimed at a new window', () => reports.includes('link=returned') || undefined, 30_000);
      await exam.click('#button');
      await waitFor('the exam page going on after window.open on a click', () => reports.find((r) => r.startsWith('button=')), 30_000).catch((error) => {
        throw new Error(`${String(error)}; the page reported: ${reports.join(', ')}`);
      });
      assert.deepEqual(served.filter((p) => p === 'elsewhere'), []);
      assert.equal((await client.browser.pages()).length, 1, 'a window was opened');
      assert.ok(page.frames().some((f) => f.url().endsWith('/popups')), 'the exam frame left the exam page');
    }
    if (name === 'focus') assert.deepEqual(seen.filter((s) => s.sessionId === sessionId && s.kind === 'flag').map((s) => s.detail), []);
    if (name === 'frames') {
      const ours = page.frames().filter((f) => f.url().startsWith('app://') && f !== page.mainFrame());
      for (const frame of ours) assert.equal(await frame.$('#signin-email').catch(() => null), null, 'the exam page shows our sign-in screen');
      assert.match(client.child.output(), /blocked a request from a frame to app:\/\/lumedrix/);
    }
    assert.ok(count(sessionId, 'heartbeat', since) >= 1);
    await submit(page);
  });

  test("the app page's renderer killed, and again as it comes back: the bridge every time, or the screen says monitoring stopped", { timeout: 300_000 }, async () => {
    const sessionId = await enter('crash');
    const pid = client.child.process.pid!;
    for (const delay of [0, 300]) {
      const before = new Set(renderers(pid));
      const cdp = await client.page.createCDPSession();
      await cdp.send('Page.crash').catch(() => undefined);
      await cdp.detach().catch(() => undefined);
      const fresh = await waitFor('the app page\'s new renderer', () => renderers(pid).find((r) => !before.has(r)), 30_000);
      await new Promise((r) => setTimeout(r, delay));
      process.kill(fresh, 'SIGKILL');
      const killedAt = Date.now();
      const page = await waitFor('the app page back', async () => (await client.browser.pages()).find((p) => p.url().startsWith('app://')));
      const outcome = await waitFor('the exam with its bridge, or the word that monitoring stopped', async () =>
        (await client.browser.pages()).find((p) => p.url().startsWith('app://'))?.evaluate(() => {
          if (document.querySelector('[role=alert]')?.textContent?.includes('monitoring has stopped')) return 'stopped';
          return typeof window.__lumedrixHost === 'object' && location.pathname === '/exam' && document.querySelector('iframe.exam-frame') ? 'bridge' : undefined;
        }).catch(() => undefined), 90_000).catch(async (error) => {
        const now = (await client.browser.pages()).find((p) => p.url().startsWith('app://'));
        throw new Error(`${String(error)}; the page: ${await now?.evaluate(() => [typeof window.__lumedrixHost, location.pathname, document.body.innerText.slice(0, 300)].join(' | ')).catch(String)}`);
      });
      if (outcome === 'bridge') {
        const beat = await waitFor('a heartbeat after the kill', () => seen.find((s) => s.sessionId === sessionId && s.kind === 'heartbeat' && s.at > killedAt), 60_000);
        assert.equal(beat.processMonitorActive, true, 'an exam without lockdown');
      }
      console.log(`renderer killed ${delay} ms after it appeared: ${outcome}`);
      client.page = page;
    }
    await submit(client.page);
  });
});
