// Face matcher timings per TensorFlow.js backend, read from the matcher's User Timing measures while the
// identity screen checks the astronaut (fake camera) against the demo student's photo of Grace Hopper:
// rejected, "Retry", verify again.
// Targets: the real binary under Xvfb (drawing through OpenGL and --ignore-gpu-blocklist, so WebGL runs on
// Mesa's software GL), Debian's Chromium on the same Xvfb display with the same switch, and headless Chromium
// without a GPU (WebGL on SwiftShader). Backends: the one the matcher picks from the engine's report ("auto"), and each of webgl,
// wasm and cpu forced through the test builds' backend door.
// For each run: model load, warm-up (both from the moment the identity screen opens), the time from
// "Verify and Continue" to the verdict of the first check (pressed once the models are ready, and in the
// "auto" run also pressed at once, as the camera starts), steady matchFace median and p90, and the peak
// resident memory of the renderer (and of the GPU process) over the run.
//
//   npx tsx bench/face-matcher.ts [matches] [--targets binary,chromium-xvfb,chromium-headless]
//                                 [--backends auto,webgl,wasm,cpu]
//   (LUMEDRIX_BINARY defaults to build/test/lumedrix, its UI files LUMEDRIX_UI_DIST to build/test/ui-dist;
//    needs port 8787, or LUMEDRIX_E2E_SERVICE_PORT for a build made with another, free)
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import type { Page } from 'puppeteer-core';
import { fakeCameraFlags, makeCameraVideos } from '../harness/camera.js';
import { launchChromium, serveUi } from '../harness/chromium.js';
import { repoRoot, startClient } from '../harness/client.js';
import { startKeyring } from '../harness/keyring.js';
import { clickButton, signIn } from '../harness/page.js';
import { startDisplay } from '../harness/processes.js';
import { DEMO_STUDENT as STUDENT, startService, type Service } from '../harness/service.js';

const TARGETS = ['binary', 'chromium-xvfb', 'chromium-headless'] as const;
const BACKENDS = ['auto', 'webgl', 'wasm', 'cpu'] as const;
type Target = (typeof TARGETS)[number];
type Backend = (typeof BACKENDS)[number];

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { targets: { type: 'string', default: TARGETS.join(',') }, backends: { type: 'string', default: BACKENDS.join(',') } },
});
const MATCHES = Number(positionals[0] ?? 10);
const targets = values.targets.split(',') as Target[];
const backends = values.backends.split(',') as Backend[];
for (const t of targets) if (!TARGETS.includes(t)) throw new Error(`Unknown target ${t}`);
for (const b of backends) if (!BACKENDS.includes(b)) throw new Error(`Unknown backend ${b}`);

const EXAM = 'Introduction to Psychology: Quiz 3';
const REJECTED = 'Your face did not match the registered photo. Please ensure you are well-lit and try again.';
const STEP_TIMEOUT_MS = 300_000;
const distDir = process.env.LUMEDRIX_UI_DIST ?? join(repoRoot, 'build/test/ui-dist');

type Press = 'when ready' | 'at once';

interface Figures {
  backend: string;
  renderer: string;
  modelLoad: number;
  warmUp: number;
  firstVerdict: number;
  steady: number[];
  rendererPeakMb: number;
  gpuPeakMb: number;
}

// Peak resident set (VmHWM) of the renderer and GPU processes under `root`, in MiB.
function peaks(root: number): { renderer: number; gpu: number } {
  const parents = new Map<number, number>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const under = (pid: number): boolean => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  const result = { renderer: 0, gpu: 0 };
  for (const pid of parents.keys()) {
    if (!under(pid)) continue;
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const kind = cmdline.includes('--type=renderer') ? 'renderer' : cmdline.includes('--type=gpu-process') ? 'gpu' : null;
      if (!kind) continue;
      const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (hwm) result[kind] = Math.max(result[kind], Number(hwm[1]) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return result;
}

async function measures(page: Page, name: string): Promise<number[]> {
  return page.evaluate(
    (n) => performance.getEntriesByName(`FaceMatcher: ${n}`, 'measure').map((m) => m.duration),
    name,
  );
}

async function verdictOnce(page: Page, log: string[]): Promise<number> {
  const started = performance.now();
  await clickButton(page, 'Verify and Continue', { timeout: STEP_TIMEOUT_MS });
  await page.waitForSelector('.identity-error', { timeout: STEP_TIMEOUT_MS });
  const took = performance.now() - started;
  const text = await page.$eval('.identity-error', (e) => e.textContent);
  if (text !== REJECTED) throw new Error(`Unexpected outcome: ${text}\n${log.join('\n')}`);
  await clickButton(page, 'Retry', { timeout: STEP_TIMEOUT_MS });
  return took;
}

async function measureIdentityScreen(page: Page, log: string[], backend: Backend, press: Press, root: number): Promise<Figures> {
  if (backend !== 'auto') await page.evaluate((b) => (window.__lumedrixFaceBackends = [b]), backend);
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
  if (press === 'when ready') {
    await page.waitForFunction(() => performance.getEntriesByName('FaceMatcher: warm-up', 'measure').length > 0, {
      timeout: STEP_TIMEOUT_MS,
    });
  }
  const firstVerdict = await verdictOnce(page, log);
  for (let i = 0; i < MATCHES; i++) await verdictOnce(page, log);
  const matches = await measures(page, 'match');
  const memory = peaks(root);
  const after = (prefix: string) => log.find((line) => line.startsWith(prefix))?.slice(prefix.length) ?? '?';
  return {
    backend: after('[FaceMatcher] Backend: '),
    renderer: after('[FaceMatcher] Renderer: '),
    modelLoad: (await measures(page, 'model load'))[0] ?? NaN,
    warmUp: (await measures(page, 'warm-up'))[0] ?? NaN,
    firstVerdict,
    // The first match ran while (or after) the models warmed up; the rest are the steady state.
    steady: matches.slice(1),
    rendererPeakMb: memory.renderer,
    gpuPeakMb: memory.gpu,
  };
}

function collect(page: Page): string[] {
  const log: string[] = [];
  page.on('console', (m) => log.push(m.text()));
  return log;
}

async function inChromium(appUrl: string, args: string[], display: string | null, backend: Backend, press: Press): Promise<Figures> {
  const chromium = await launchChromium(args, display === null ? {} : { display });
  try {
    const page = await chromium.browser.newPage();
    // One renderer: the app's.
    for (const other of await chromium.browser.pages()) if (other !== page) await other.close();
    const log = collect(page);
    await page.goto(`${appUrl}/login`);
    return await measureIdentityScreen(page, log, backend, press, chromium.browser.process()!.pid!);
  } finally {
    await chromium.close();
  }
}

const ms = (x: number) => (Number.isFinite(x) ? `${Math.round(x).toLocaleString('en-US').replace(/,/g, ' ')}` : '–');

function row(target: string, asked: Backend, press: Press, f: Figures): string {
  const sorted = [...f.steady].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] ?? NaN;
  const p90 = sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.9) - 1)] ?? NaN;
  const backend = asked === 'auto' ? `auto → ${f.backend}` : f.backend;
  return `| ${target} | ${backend} | ${ms(f.modelLoad)} | ${ms(f.warmUp)} | ${ms(f.firstVerdict)}${press === 'at once' ? ' (pressed at once)' : ''} | ${ms(median)} / ${ms(p90)} | ${Math.round(f.rendererPeakMb)} / ${f.gpuPeakMb > 0 ? Math.round(f.gpuPeakMb) : "in the browser process"} |`;
}

async function run(target: Target, backend: Backend, press: Press): Promise<Figures> {
  if (target === 'binary') {
    const client = await startClient({
      display: display.name,
      // The OpenGL way of drawing: on this display's software GL the shell would otherwise draw in software,
      // with the engine's GPU (and so WebGL) off.
      env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS!, QT_QUICK_BACKEND: 'rhi' },
      chromiumFlags: [...camera, '--ignore-gpu-blocklist'],
    });
    try {
      return await measureIdentityScreen(client.page, collect(client.page), backend, press, client.child.process.pid!);
    } finally {
      await client.stop();
    }
  }
  if (target === 'chromium-xvfb') return inChromium(ui.url, [...camera, '--ignore-gpu-blocklist'], display.name, backend, press);
  return inChromium(ui.url, [...camera, '--disable-gpu'], null, backend, press);
}

const fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-bench-face-'));
const videos = makeCameraVideos(fixtureDir);
const camera = fakeCameraFlags(videos.astronaut);
let service: Service | undefined;
const display = await startDisplay();
const keyring = await startKeyring();
const ui = await serveUi(distDir);
const rows: string[] = [];
const renderers = new Map<string, string>();
try {
  service = await startService({ dataDir: join(fixtureDir, 'data') });
  const runs: [Backend, Press][] = backends.flatMap((b): [Backend, Press][] => (b === 'auto' ? [['auto', 'when ready'], ['auto', 'at once']] : [[b, 'when ready']]));
  for (const target of targets) {
    for (const [backend, press] of runs) {
      let figures: Figures;
      try {
        figures = await run(target, backend, press);
      } catch (error) {
        // One run that fails (a page blocked past DevTools' patience, say) does not cost the others.
        const line = `| ${target} | ${backend} | failed: ${String(error).split('\n')[0]} | | | | |`;
        console.log(line);
        rows.push(line);
        continue;
      }
      renderers.set(target, figures.renderer);
      const line = row(target, backend, press, figures);
      console.log(line);
      rows.push(line);
    }
  }
  console.log(`\n${MATCHES} steady matches after the first, each the live and the reference descriptor together; milliseconds, memory in MiB`);
  for (const [target, renderer] of renderers) console.log(`${target}: WebGL renderer "${renderer}"`);
  console.log('| Where | Backend | Model load | Warm-up | Verify → verdict, first check | Steady matchFace, median / p90 | Peak RSS, renderer / GPU process |');
  console.log('|---|---|---|---|---|---|---|');
  for (const line of rows) console.log(line);
} finally {
  await ui.stop();
  await service?.stop();
  await keyring.stop();
  await display.stop();
  rmSync(fixtureDir, { recursive: true, force: true });
}

declare global {
  interface Window {
    __lumedrixFaceBackends?: string[];
  }
}
