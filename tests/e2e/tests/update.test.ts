// The forced signed update in the real binary: an updatable install made by the install step, dev-service
// offering a newer release signed by the release step (minisign, with the key this test build trusts).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { clientBinary, repoRoot, startClient, type Client } from '../harness/client.js';
import { clickButton } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { SERVICE_URL, startService, type Service } from '../harness/service.js';

const buildDir = dirname(clientBinary);
const secretKey = join(buildDir, 'update-test-key', 'minisign.key');
const NEW = '0.4.0';
const OFFER = `Lumedrix v${NEW} is available. You must update before you can continue.`;

let work: string;
let install: string;
let offerDir: string;
let artifact: string;
let genuine: Buffer;
let starts: string;
let display: Display;
let service: Service;
let client: Client;
let packaged: Client | undefined;

function run(command: string, args: string[], env: Record<string, string> = {}): string {
  return execFileSync(command, args, { encoding: 'utf8', env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
}

beforeAll(async () => {
  assert.ok(existsSync(secretKey), `no test signing key at ${secretKey}: configure the test preset with minisign installed`);
  work = mkdtempSync(join(tmpdir(), 'lumedrix-update-e2e-'));
  // The install step: the test build's own updatable-install archive, from cpack, unpacked as a user would.
  const packages = join(work, 'packages');
  run('cpack', ['-G', 'TGZ', '--config', join(buildDir, 'CPackConfig.cmake'), '-B', packages]);
  install = join(work, 'install');
  run(join(repoRoot, 'packaging/install-updatable.sh'), ['0.3.1', join(packages, 'lumedrix-0.3.1-linux-x86_64.tar.gz'), install], {
    XDG_DATA_HOME: join(work, 'desktop'),
  });

  // The newer release: a program that records where it was started from, packed and signed by the release step.
  const tree = join(work, 'release');
  mkdirSync(join(tree, 'bin'), { recursive: true });
  writeFileSync(join(tree, 'bin/lumedrix'), '#!/bin/sh\nreadlink -f "$0" >> "$LUMEDRIX_E2E_STARTS"\n');
  chmodSync(join(tree, 'bin/lumedrix'), 0o755);
  offerDir = join(work, 'offer');
  mkdirSync(offerDir);
  artifact = join(offerDir, `lumedrix-${NEW}-linux-x86_64.tar.gz`);
  run('tar', ['-czf', artifact, '-C', tree, '.']);
  run(join(repoRoot, 'packaging/sign-release.sh'), [secretKey, NEW, 'linux-x86_64', artifact, `${SERVICE_URL}/updates/files`]);
  genuine = readFileSync(artifact);

  starts = join(work, 'starts.txt');
  display = await startDisplay();
  service = await startService({ args: ['--offer-update', NEW, '--update-dir', offerDir] });
  client = await startClient({
    display: display.name,
    binary: join(install, 'current/bin/lumedrix'),
    env: { LUMEDRIX_E2E_STARTS: starts },
  });
});

afterAll(async () => {
  await packaged?.stop();
  await client?.stop();
  await service?.stop();
  await display?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const versions = () => readdirSync(join(install, 'versions')).sort();
const current = () => readlinkSync(join(install, 'current'));

describe('forced update from an updatable install', () => {
  test('the gate replaces the screens with the offer, without the version label', async () => {
    const { page } = client;
    await page.waitForFunction((text) => document.body.innerText.includes(text), { timeout: 30_000 }, OFFER);
    const shown = await page.evaluate(() => ({
      heading: document.querySelector('h1')?.textContent,
      buttons: [...document.querySelectorAll('button')].map((b) => b.textContent),
      label: document.querySelector('.version-label') !== null,
    }));
    assert.deepEqual(shown, { heading: 'Update Required', buttons: ['Update Now'], label: false });
  });

  test('a tampered artifact installs nothing, says why, and the old version keeps running', async () => {
    const tampered = Buffer.from(genuine);
    tampered[Math.floor(tampered.length / 2)]! ^= 0x01;
    writeFileSync(artifact, tampered);
    const { page } = client;
    await clickButton(page, 'Update Now');
    const reason = await page.waitForSelector('[role="alert"] .update-failure', { timeout: 60_000 });
    assert.match((await reason!.evaluate((e) => e.textContent)) ?? '', /does not match its signature/);
    // Not a dead end: the button is back, enabled, for another try (the next test takes it).
    await page.waitForFunction(
      () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Update Now' && !b.disabled),
      { timeout: 5000 },
    );
    assert.equal(client.child.process.exitCode, null);
    assert.deepEqual(versions(), ['0.3.1']);
    assert.equal(current(), 'versions/0.3.1');
    assert.equal(existsSync(starts), false);
  });

  test('the retry with the genuine artifact downloads, verifies, installs and relaunches into the new version\'s folder', async () => {
    writeFileSync(artifact, genuine);
    await clickButton(client.page, 'Update Now');
    await waitFor('the old client to end', () => client.child.process.exitCode !== null || undefined, 60_000);
    const started = await waitFor('the new version to start', () => (existsSync(starts) ? readFileSync(starts, 'utf8') : undefined));
    assert.equal(started.trim(), join(install, 'versions', NEW, 'bin/lumedrix'));
    assert.equal(current(), `versions/${NEW}`);
    // The previous version stays until the next update.
    assert.deepEqual(versions(), ['0.3.1', NEW]);
    assert.equal(client.child.process.exitCode, 0);
  });

  test('a copy outside an updatable install (as the .deb puts it) says it cannot update itself, and the button stays usable', async () => {
    packaged = await startClient({ display: display.name });
    const { page } = packaged;
    await page.waitForFunction((text) => document.body.innerText.includes(text), { timeout: 30_000 }, OFFER);
    await clickButton(page, 'Update Now');
    const reason = await page.waitForSelector('[role="alert"] .update-failure', { timeout: 30_000 });
    assert.match((await reason!.evaluate((e) => e.textContent)) ?? '', /installed by the system's package manager and cannot update itself/);
    await page.waitForFunction(
      () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Update Now' && !b.disabled),
      { timeout: 5000 },
    );
    assert.equal(packaged.child.process.exitCode, null);
  });
});
