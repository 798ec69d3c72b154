// The identity check's approval path in the real binary under Xvfb: the shipped face models are read over
// app://, Chromium blocklists this machine's software GL, so there is no WebGL,
// so the face kit runs on its WASM backend, whose binary comes over app:// too; a fake camera shows Grace
// Hopper, and dev-service (whose demo student's registered photo is Grace Hopper) approves and activates the
// session.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, test } from 'vitest';
import { fakeCameraFlags, makeCameraVideos } from '../harness/camera.js';
import { startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, type Display } from '../harness/processes.js';
import { DEMO_STUDENT as STUDENT, startService, type Service } from '../harness/service.js';

const EXAM = 'Introduction to Psychology: Quiz 3';
const CHECK_TIMEOUT_MS = 120_000;

let display: Display;
let keyring: Keyring;
let service: Service;
let client: Client;
let fixtureDir: string;
const pageLog: string[] = [];

beforeAll(async () => {
  fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-identity-'));
  const videos = makeCameraVideos(fixtureDir);
  service = await startService({ dataDir: join(fixtureDir, 'data') });
  display = await startDisplay();
  keyring = await startKeyring();
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(videos.graceHopper),
  });
  client.page.on('console', (message) => pageLog.push(message.text()));
});

afterAll(async () => {
  await client?.stop();
  await keyring?.stop();
  await display?.stop();
  await service?.stop();
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
});

test('Grace Hopper is approved against her registered photo, and the session is activated', { timeout: CHECK_TIMEOUT_MS * 2 }, async () => {
  const { page } = client;
  const activations: number[] = [];
  page.on('response', (response) => {
    if (response.request().method() === 'POST' && response.url().endsWith('/activate')) activations.push(response.status());
  });

  await waitForPath(page, '/login');
  await signIn(page, STUDENT);
  await page.waitForFunction(
    // Its Launch button is disabled until the card's eligibility has loaded; a click before then does nothing.
    (title) =>
      [...document.querySelectorAll('.exam-card')].some(
        (c) => c.querySelector('.exam-card-title')?.textContent === title && c.querySelector('button')?.disabled === false,
      ),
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

  // The models came from the binary over app://, on WASM, since the engine's WebGL is no GPU.
  assert.ok(pageLog.includes('[FaceMatcher] Models loaded'), pageLog.join('\n'));
  assert.match(pageLog.find((line) => line.startsWith('[FaceMatcher] Renderer: ')) ?? '', /llvmpipe|softpipe|no WebGL/, pageLog.join('\n'));
  assert.ok(pageLog.includes('[FaceMatcher] Backend: wasm'), pageLog.join('\n'));
  assert.ok(!pageLog.some((line) => line.startsWith('[FaceMatcher] Backend wasm unavailable')), pageLog.join('\n'));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lumedrix_active_session')!) as { status: string });
  assert.equal(stored.status, 'active');
});
