// The portal in the real binary: the token in the Secret Service across a restart, sign-out, and the
// environment check closing a real blocked process. The client runs confined to a process namespace of its
// own, beside the blocked process, so that Force Close reaches nothing else on the machine.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { DEMO_STUDENT, startService, type Service } from '../harness/service.js';

const tokenEntry = { server: 'com.lumedrix.desktop', user: 'lumedrix_token' };

let display: Display;
let keyring: Keyring;
let service: Service;
let dataHome: string;
let blockerDir: string;
let client: Client | undefined;

const launch = () =>
  startClient({
    display: display.name,
    dataHome,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    confined: { programs: [join(blockerDir, 'lumedrix-demo-blocker')] },
  });

beforeAll(async () => {
  blockerDir = mkdtempSync(join(tmpdir(), 'lumedrix-blocker-'));
  copyFileSync('/bin/sleep', join(blockerDir, 'lumedrix-demo-blocker'));
  display = await startDisplay();
  keyring = await startKeyring();
  service = await startService();
  dataHome = mkdtempSync(join(tmpdir(), 'lumedrix-portal-'));
});

afterAll(async () => {
  await client?.stop({ keepData: true });
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
  if (blockerDir) rmSync(blockerDir, { recursive: true, force: true });
});

describe('signed in across a restart', () => {
  test('sign-in stores the token in the Secret Service only', async () => {
    client = await launch();
    const { page } = client;
    await waitForPath(page, '/login');
    await signIn(page, DEMO_STUDENT);

    const token = await waitFor('the token in the keyring', () => keyring.lookup(tokenEntry).then((t) => t || undefined));
    assert.ok(token.length >= 16);
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!storage.includes(token), 'the token is in localStorage');
    assert.ok(storage.includes('lumedrix_user'));
    await client.stop({ keepData: true });
    client = undefined;
    const found = await new Promise<string>((resolve) => {
      const grep = spawn('grep', ['-rla', '--', token, dataHome]);
      let out = '';
      grep.stdout.on('data', (d: Buffer) => (out += d.toString()));
      grep.on('exit', () => resolve(out));
    });
    assert.equal(found, '', `the token was written to ${found}`);
  });

  test('a restart goes straight to the exam list', async () => {
    client = await launch();
    await waitForPath(client.page, '/exams');
    await client.page.waitForSelector('xpath/.//h2[normalize-space(.)="Chemistry Lab Safety Check"]', { timeout: 20000 });
  });
});

describe('environment check with a real blocked process', () => {
  test('shows "1 found", and Force Close & Retry ends it and passes', async () => {
    const { page } = client!;
    const card = await page.waitForSelector('xpath/.//li[.//h2[normalize-space(.)="Chemistry Lab Safety Check"]]', { timeout: 20000 });
    const launchButton = await card!.waitForSelector('xpath/.//button[not(@disabled)]');
    await launchButton!.click();
    await waitForPath(page, '/environment-check');
    await clickButton(page, 'Start Environment Check');
    await page.waitForSelector('xpath/.//*[normalize-space(.)="1 found"]', { timeout: 30000 });
    await clickButton(page, 'Force Close & Retry');
    const status = await waitFor('the blocked process to end', async () => client!.programExits().get('lumedrix-demo-blocker'), 15000);
    assert.equal(status, 128 + 9, 'ended by SIGKILL');
    await page.waitForSelector('xpath/.//button[normalize-space(.)="Continue to Identity Verification" and not(@disabled)]', { timeout: 30000 });
  });
});

describe('sign-out', () => {
  test('removes the token from the keyring', async () => {
    const { page } = client!;
    await page.evaluate(() => history.back());
    await waitForPath(page, '/exams');
    await clickButton(page, 'Sign Out');
    await waitForPath(page, '/login');
    await waitFor('the token to leave the keyring', async () => ((await keyring.lookup(tokenEntry)) === null ? true : undefined));
  });
});
