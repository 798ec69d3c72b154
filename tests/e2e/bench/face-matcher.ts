// Face matcher timings, read from its User Timing measures while the identity screen checks the astronaut
// (fake camera) against the demo student's photo of Grace Hopper: rejected, "Retry", verify again.
// Targets: the real binary under Xvfb (--ignore-gpu-blocklist for WebGL on the software GL), Debian's Chromium
// on the same Xvfb display with the same switch, and headless Chromium without a GPU (WebGL on SwiftShader;
// --disable-webgl leaves OffscreenCanvas WebGL on, so the CPU fallback cannot be forced from outside).
// Prints model load, the first descriptor and match (warm-up), and the steady time per matchFace.
//
//   npx tsx bench/face-matcher.ts [matches]   (LUMEDRIX_BINARY defaults to build/test/lumedrix, its UI files
//                                              LUMEDRIX_UI_DIST to build/test/ui-dist; needs port 8787, or
//                                              LUMEDRIX_E2E_SERVICE_PORT for a build made with another, free)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { fakeCameraFlags, makeCameraVideos } from '../harness/camera.js';
import { launchChromium, serveUi } from '../harness/chromium.js';
import { repoRoot, startClient } from '../harness/client.js';
import { clickButton, signIn } from '../harness/page.js';
import { startKeyring } from '../harness/keyring.js';
import { startDisplay } from '../harness/processes.js';
import { DEMO_STUDENT as STUDENT, startService, type Service } from '../harness/service.js';

const MATCHES = Number(process.argv[2] ?? 10);
const EXAM = 'Introduction to Psychology: Quiz 3';
const REJECTED = 'Your face did not match the registered photo. Please ensure you are well-lit and try again.';
const distDir = process.env.LUMEDRIX_UI_DIST ?? join(repoRoot, 'build/test/ui-dist');

interface Figures {
  backend: string;
  modelLoad: number;
  firstDescriptor: number;
  firstMatch: number;
  steady: number[];
}

async function measureIdentityScreen(page: Page, log: string[]): Promise<Figures> {
  await signIn(page, STUDENT);
  await page.waitForFunction((title) => [...document.querySelectorAll('.exam-card-title')].some((t) => t.textContent === title), { timeout: 30_000 }, EXAM);
  await page.evaluate((title) => {
    [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === title)!.querySelector('button')!.click();
  }, EXAM);
  await page.waitForFunction(() => location.pathname === '/environment-check');
  // Straight on, as "Continue" would: the native environment check of this machine is not being measured.
  await page.evaluate(() => {
    history.pushState(null, '', '/identity-check');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  for (let i = 0; i <= MATCHES; i++) {
    await clickButton(page, 'Verify and Continue', { timeout: 120_000 });
    await page.waitForSelector('.identity-error', { timeout: 120_000 });
    const text = await page.$eval('.identity-error', (e) => e.textContent);
    if (text !== REJECTED) throw new Error(`Unexpected outcome: ${text}\n${log.join('\n')}`);
    await clickButton(page, 'Retry', { timeout: 120_000 });
  }
  const measures = await page.evaluate(() =>
    performance.getEntriesByType('measure').filter((m) => m.name.startsWith('FaceMatcher: ')).map((m) => [m.name, m.duration] as const),
  );
  const of = (name: string) => measures.filter(([n]) => n === `FaceMatcher: ${name}`).map(([, d]) => d);
  const matches = of('match');
  return {
    backend: log.find((line) => line.startsWith('[FaceMatcher] Backend:'))?.slice('[FaceMatcher] Backend: '.length) ?? '?',
    modelLoad: of('model load')[0]!,
    firstDescriptor: of('descriptor')[0]!,
    firstMatch: matches[0]!,
    steady: matches.slice(1),
  };
}

async function inChromium(appUrl: string, args: string[], display: string | null): Promise<Figures> {
  const chromium = await launchChromium(args, display === null ? {} : { display });
  try {
    const page = await chromium.browser.newPage();
    const log: string[] = [];
    page.on('console', (m) => log.push(m.text()));
    await page.goto(`${appUrl}/login`);
    return await measureIdentityScreen(page, log);
  } finally {
    await chromium.close();
  }
}

function row(name: string, f: Figures): string {
  const sorted = [...f.steady].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] ?? NaN;
  const p90 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))] ?? NaN;
  const ms = (x: number) => `${Math.round(x)} ms`;
  return `| ${name} | ${f.backend} | ${ms(f.modelLoad)} | ${ms(f.firstDescriptor)} | ${ms(f.firstMatch)} | ${ms(median)} (p90 ${ms(p90)}) |`;
}

const fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-bench-face-'));
const videos = makeCameraVideos(fixtureDir);
const camera = fakeCameraFlags(videos.astronaut);
let service: Service | undefined;
const display = await startDisplay();
const keyring = await startKeyring();
const ui = await serveUi(distDir);
try {
  service = await startService({ dataDir: join(fixtureDir, 'data') });

  const rows: string[] = [];
  const client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: [...camera, '--ignore-gpu-blocklist'],
  });
  try {
    const log: string[] = [];
    client.page.on('console', (m) => log.push(m.text()));
    rows.push(row('Lumedrix binary (Qt 6.4 WebEngine), Xvfb', await measureIdentityScreen(client.page, log)));
  } finally {
    await client.stop();
  }
  rows.push(row('Debian Chromium, Xvfb', await inChromium(ui.url, [...camera, '--ignore-gpu-blocklist'], display.name)));
  rows.push(row('Debian Chromium, headless, --disable-gpu', await inChromium(ui.url, [...camera, '--disable-gpu'], null)));

  console.log(`${MATCHES} steady matches after the first, each the live and the reference descriptor together`);
  console.log('| Where | Backend | Model load | First descriptor | First match (warm-up) | Steady matchFace, median |');
  console.log('|---|---|---|---|---|---|');
  for (const line of rows) console.log(line);
} finally {
  await ui.stop();
  await service?.stop();
  await keyring.stop();
  await display.stop();
  rmSync(fixtureDir, { recursive: true, force: true });
}
