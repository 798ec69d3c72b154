// The whole student journey with the keyboard only, in the real binary under a window manager, with real X
// input (xdotool's XTEST on the test's own display): sign in (a wrong password first), launch, the environment
// check with a real blocked process, identity, the exam and its submit dialog. After every screen change the
// new screen's heading has focus, and no Tab press lands on the page body. The binary runs as a student's
// machine runs it (no --ignore-gpu-blocklist); the camera is Chromium's fake capture device showing the demo
// student's registered photo. The client runs confined beside the blocked process, so that Force Close
// reaches nothing else on the machine.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, test } from 'vitest';
import { fakeCameraFlags, makeCameraVideos } from '../harness/camera.js';
import { startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { waitForPath } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { DEMO_STUDENT, startService, type Service } from '../harness/service.js';

const EXAM = 'Chemistry Lab Safety Check';
const BLOCKER = 'lumedrix-demo-blocker';
// The first identity check of a run loads and warms the face kit on the CPU: generous on a loaded machine.
const IDENTITY_TIMEOUT_MS = 180_000;

const run = promisify(execFile);
let display: Display;
let keyring: Keyring;
let service: Service;
let client: Client;
let dir: string;
const pageLog: string[] = [];

const x = async (...args: string[]) => (await run('xdotool', args, { env: { ...process.env, DISPLAY: display.name } })).stdout.trim();

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'lumedrix-keyboard-'));
  copyFileSync('/bin/sleep', join(dir, BLOCKER));
  const videos = makeCameraVideos(dir);
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  service = await startService({ dataDir: join(dir, 'data') });
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(videos.graceHopper),
    confined: { programs: [join(dir, BLOCKER)] },
  });
  client.page.on('console', (message) => pageLog.push(message.text()));
});

afterAll(async () => {
  await client?.stop();
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

interface Focused {
  tag: string;
  id: string;
  text: string;
  body: boolean;
  heading: boolean;
}

const focused = (): Promise<Focused> =>
  client.page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    return {
      tag: active?.tagName ?? '',
      id: active?.id ?? '',
      text: (active?.textContent ?? '').trim(),
      body: !active || active === document.body,
      heading: active?.tagName === 'H1',
    };
  });

// Gives the client's window the X input focus (the lockdown maximizes it, which may move focus).
async function activateWindow(): Promise<void> {
  const pid = String(client.child.process.pid);
  const windows = await waitFor('the client window', async () => {
    const found = (await x('search', '--onlyvisible', '--pid', pid).catch(() => '')).split('\n').filter(Boolean);
    if (found.length > 0) return found;
    // A confined client runs under a namespace helper: find its window by name instead.
    const named = (await x('search', '--onlyvisible', '--name', 'Lumedrix').catch(() => '')).split('\n').filter(Boolean);
    return named.length > 0 ? named : undefined;
  }, 15_000);
  await x('windowactivate', '--sync', windows[windows.length - 1]!);
}

// One real key press, then what holds focus once the page has handled it.
async function press(key: string): Promise<Focused> {
  const before = await client.page.evaluate(() => (window as unknown as { __keys?: number }).__keys ?? 0);
  await x('key', key);
  await waitFor(`the page to see ${key}`, async () => {
    const seen = await client.page.evaluate(() => (window as unknown as { __keys?: number }).__keys ?? 0);
    return seen > before ? true : undefined;
  }, 10_000);
  return focused();
}

// Counts the key presses that reach the page (set again on every document).
async function countKeys(): Promise<void> {
  const counter = () => {
    const w = window as unknown as { __keys?: number; __counting?: boolean };
    if (w.__counting) return;
    w.__counting = true;
    w.__keys = 0;
    addEventListener('keydown', () => (w.__keys = (w.__keys ?? 0) + 1), true);
  };
  await client.page.evaluateOnNewDocument(counter);
  await client.page.evaluate(counter);
}

// Tab until the focused control reads `text` (a button's label); no press may land on the body.
async function tabTo(text: string, options: { max?: number } = {}): Promise<void> {
  const max = options.max ?? 15;
  for (let presses = 0; presses < max; presses++) {
    const now = await press('Tab');
    assert.ok(!now.body, `a Tab press on the way to "${text}" landed on the body`);
    if (now.text === text) return;
  }
  assert.fail(`${max} Tab presses did not reach "${text}"`);
}

// A new screen: the path, then its heading holding focus.
async function arrive(path: string, heading: string, timeout = 30_000): Promise<void> {
  await waitForPath(client.page, path, timeout);
  await client.page.waitForFunction(
    (name) => document.activeElement?.tagName === 'H1' && document.activeElement.textContent?.trim() === name,
    { timeout },
    heading,
  );
  assert.equal(await client.page.title(), `${heading} - Lumedrix`);
}

async function typeText(text: string): Promise<void> {
  await x('type', '--delay', '30', text);
}

test('a student goes from sign-in to a submitted exam with the keyboard alone', { timeout: IDENTITY_TIMEOUT_MS * 3 }, async () => {
  const { page } = client;
  await countKeys();
  await activateWindow();
  await arrive('/login', 'Sign in');

  // A wrong password first: the error is read out and focus stays on the button that was pressed.
  assert.equal((await press('Tab')).id, 'signin-email');
  await typeText(DEMO_STUDENT.email);
  assert.equal((await press('Tab')).id, 'signin-password');
  await typeText('not-the-password');
  await tabTo('Sign in');
  await press('Return');
  await page.waitForFunction(() => document.querySelector('[role=alert]')?.textContent !== '', { timeout: 30_000 });
  const afterFailure = await focused();
  assert.equal(afterFailure.text, 'Sign in', `focus moved to ${JSON.stringify(afterFailure)} after the wrong password`);

  assert.equal((await press('shift+Tab')).id, 'signin-password');
  await press('ctrl+a');
  await typeText(DEMO_STUDENT.password);
  await press('Return');
  await arrive('/exams', 'My Exams');

  // Launch: the card's button, found by Tab alone.
  await page.waitForFunction(
    (title) => [...document.querySelectorAll('.exam-card')].some((c) => c.querySelector('h2')?.textContent === title && !c.querySelector('button')?.disabled),
    { timeout: 30_000 },
    EXAM,
  );
  for (let presses = 0; ; presses++) {
    assert.ok(presses < 20, 'Tab never reached the exam\'s "Launch"');
    const now = await press('Tab');
    assert.ok(!now.body, 'a Tab press on the exam list landed on the body');
    const onCard = await page.evaluate(
      (title) => document.activeElement?.closest('.exam-card')?.querySelector('h2')?.textContent === title,
      EXAM,
    );
    if (onCard && now.text === 'Launch') break;
  }
  await press('Return');
  await arrive('/environment-check', 'Environment Check');

  // The check finds the blocked process; its result takes focus once the start button is gone.
  await tabTo('Start Environment Check');
  await press('Return');
  await page.waitForSelector('xpath/.//*[normalize-space(.)="1 found"]', { timeout: 60_000 });
  assert.ok(!(await focused()).body, 'focus dropped to the body when the result replaced the start button');
  await tabTo('Force Close & Retry');
  await press('space');
  const status = await waitFor('the blocked process to end', async () => client.programExits().get(BLOCKER), 30_000);
  assert.equal(status, 128 + 9, 'ended by SIGKILL');
  await page.waitForSelector('xpath/.//*[normalize-space(.)="All checks passed"]', { timeout: 60_000 });
  assert.ok(!(await focused()).body, 'focus dropped to the body when Force Close & Retry went');
  await tabTo('Continue to Identity Verification');
  await press('Return');
  await arrive('/identity-check', 'Identity Verification');

  // Identity: the fake camera shows the registered photo; the service approves and the exam starts.
  await page.waitForFunction(
    () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Verify and Continue'),
    { timeout: 60_000 },
  );
  await tabTo('Verify and Continue');
  await press('Return');
  // Busy, the button keeps its focus; once decided, focus moves to the outcome, never to the body.
  const busy = await focused();
  assert.ok(!busy.body, 'focus dropped to the body while verifying');
  await page.waitForFunction(() => location.pathname === '/exam' || document.querySelector('.identity-error'), { timeout: IDENTITY_TIMEOUT_MS });
  const refused = await page.$eval('.identity-error', (e) => e.textContent).catch(() => null);
  assert.equal(refused, null, `identity was not approved: ${refused}\n${pageLog.join('\n')}`);
  await arrive('/exam', EXAM, 60_000);

  // The exam: the bar before the frame, then the dialog keeps Tab inside both ways.
  await activateWindow();
  assert.equal((await press('Tab')).text.startsWith('Monitoring'), true, 'the first Tab stop is not "Monitoring"');
  await press('Return');
  assert.equal(await page.$eval('.monitoring-button', (b) => b.getAttribute('aria-expanded')), 'true');
  assert.ok((await page.$eval('.monitoring-popup', (p) => p.textContent)) !== '');
  await press('Escape');
  assert.equal(await page.$eval('.monitoring-button', (b) => b.getAttribute('aria-expanded')), 'false');
  assert.equal((await press('Tab')).text, 'End Exam');
  await press('Return');
  await page.waitForSelector('[role=dialog]');
  assert.equal((await focused()).text, 'Cancel');
  assert.equal((await press('Tab')).text, 'Submit');
  assert.equal((await press('Tab')).text, 'Cancel', 'Tab from Submit left the dialog');
  assert.equal((await press('shift+Tab')).text, 'Submit', 'Shift+Tab from Cancel left the dialog');
  await press('Return');
  await arrive('/complete', 'Exam Submitted', 60_000);
  assert.equal((await press('Tab')).text, 'Back to My Exams');
});
