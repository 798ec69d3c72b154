// The identity check's approval path in the real binary under Xvfb: the shipped face models are read over
// app://, WebGL runs on the software GL (with --ignore-gpu-blocklist), a fake camera shows Grace Hopper, and
// dev-service (whose demo student's registered photo is Grace Hopper) approves and activates the session.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import type { Page } from 'puppeteer-core';
import { fakeCameraFlags, makeCameraVideos } from '../../../ui/e2e/identityFixtures.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { start, startDisplay, waitFor, type Child, type Display } from '../harness/processes.js';

// The test build's service URL is compiled in: http://127.0.0.1:8787, or the port of a build configured to run
// beside other tests (LUMEDRIX_E2E_SERVICE_PORT).
const SERVICE_PORT = Number(process.env.LUMEDRIX_E2E_SERVICE_PORT ?? 8787);
const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`;
const STUDENT = { email: 'student@lumedrix.test', password: 'lumedrix-student' };
const EXAM = 'Introduction to Psychology: Quiz 3';
const CHECK_TIMEOUT_MS = 120_000;

let display: Display;
let keyring: Keyring;
let service: Child;
let client: Client;
let fixtureDir: string;
const pageLog: string[] = [];

function portIsFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

async function startService(dataDir: string): Promise<Child> {
  if (!(await portIsFree(SERVICE_PORT))) {
    throw new Error(
      `Port ${SERVICE_PORT} is taken. The test build talks to ${SERVICE_URL} only; stop whatever listens there and run again.`,
    );
  }
  const devService = join(repoRoot, 'dev-service');
  const child = start(
    process.execPath,
    [join(devService, 'node_modules/tsx/dist/cli.mjs'), 'src/main.ts', '--port', String(SERVICE_PORT), '--data', dataDir, '--demo', '--quiet'],
    { cwd: devService },
  );
  await waitFor('dev-service', async () => {
    if (child.process.exitCode !== null) throw new Error(`dev-service exited: ${child.output()}`);
    return (await fetch(`${SERVICE_URL}/health`)).ok || undefined;
  });
  return child;
}

before(async () => {
  fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-identity-'));
  const videos = makeCameraVideos(fixtureDir);
  service = await startService(join(fixtureDir, 'data'));
  display = await startDisplay();
  keyring = await startKeyring();
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: [...fakeCameraFlags(videos.graceHopper), '--ignore-gpu-blocklist'],
  });
  client.page.on('console', (message) => pageLog.push(message.text()));
});

after(async () => {
  await client?.stop();
  await keyring?.stop();
  await display?.stop();
  await service?.stop();
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
});

async function waitForPath(page: Page, path: string, timeout = 30_000) {
  await page.waitForFunction((p) => location.pathname === p, { timeout }, path);
}

async function clickButton(page: Page, label: string, timeout = 30_000) {
  await page.waitForFunction(
    (text) => [...document.querySelectorAll('button')].some((b) => b.textContent === text && !b.disabled),
    { timeout },
    label,
  );
  await page.evaluate((text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text)!.click(), label);
}

async function setInput(page: Page, selector: string, value: string) {
  await page.$eval(
    selector,
    (input, text) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
}

test('Grace Hopper is approved against her registered photo, and the session is activated', { timeout: CHECK_TIMEOUT_MS * 2 }, async () => {
  const { page } = client;
  const activations: number[] = [];
  page.on('response', (response) => {
    if (response.request().method() === 'POST' && response.url().endsWith('/activate')) activations.push(response.status());
  });

  await waitForPath(page, '/login');
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', STUDENT.email);
  await setInput(page, '#signin-password', STUDENT.password);
  await page.click('button[type=submit]');
  await waitForPath(page, '/exams');
  await page.waitForFunction(
    (title) => [...document.querySelectorAll('.exam-card-title')].some((t) => t.textContent === title),
    { timeout: 30_000 },
    EXAM,
  );
  await page.evaluate((title) => {
    const card = [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === title)!;
    card.querySelector('button')!.click();
  }, EXAM);
  await waitForPath(page, '/environment-check');
  // The native environment check reports the machine it runs on (a CI virtual machine fails it), which is
  // not under test here: move on inside the page as its "Continue" would.
  await page.evaluate(() => {
    history.pushState(null, '', '/identity-check');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await waitForPath(page, '/identity-check');
  await clickButton(page, 'Verify and Continue');

  await page.waitForSelector('.identity-success, .identity-error', { timeout: CHECK_TIMEOUT_MS });
  const outcome = await page.$eval('.identity-message', (e) => e.textContent);
  assert.equal(outcome, 'Identity verified. Starting exam...', pageLog.join('\n'));
  await waitForPath(page, '/exam');
  assert.deepEqual(activations, [200]);

  // The models came from the binary over app://, on WebGL.
  assert.ok(pageLog.includes('[FaceMatcher] Models loaded'), pageLog.join('\n'));
  assert.ok(pageLog.includes('[FaceMatcher] Backend: webgl'), pageLog.join('\n'));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lumedrix_active_session')!) as { status: string });
  assert.equal(stored.status, 'active');
});
