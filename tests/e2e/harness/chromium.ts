// The UI in Debian's Chromium (no native shell), driven by puppeteer-core: the interface built by Vite against
// a dev-service on a free port, served by a tiny static server. startChromium() brings all of it up;
// stopChromium() ends every browser and process and removes every temporary directory, whatever state
// startChromium() reached.
import { execFile } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { promisify } from 'node:util';
import puppeteer, { type Browser } from 'puppeteer-core';
import { repoRoot } from './client.js';
import { startService, type Service } from './service.js';
import { demoModelDir, visionModelDir } from './vision.js';

const CHROMIUM = process.env.LUMEDRIX_CHROMIUM ?? '/usr/bin/chromium';
const UI_DIR = join(repoRoot, 'ui');

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
};

export interface Served {
  url: string;
  stop: () => Promise<void>;
}

// Serves a built interface; every path that is not a file is the single page.
export function serveUi(root: string): Promise<Served> {
  const base = normalize(root + sep);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(base) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      resolve({
        url: `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`,
        stop: () => new Promise<void>((done) => server.close(() => done())),
      });
    });
  });
}

// Builds the interface into `outDir` with this service URL compiled in, the way the native build does (npm
// gives Vite the UI's package version).
export async function buildUi(serviceUrl: string, outDir: string): Promise<void> {
  try {
    await promisify(execFile)('npm', ['run', '--silent', 'build', '--', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
      cwd: UI_DIR,
      env: {
        ...process.env,
        LUMEDRIX_SERVICE_URL: serviceUrl,
        LUMEDRIX_REVISION: 'e2e',
        // Like the test build: the vision models embedded, and the test doors open.
        LUMEDRIX_TEST_HOOKS: '1',
        LUMEDRIX_VISION_MODEL_DIR: visionModelDir(repoRoot) ?? '',
        // The demo phone model, as the test build's configure step took it out of its package.
        LUMEDRIX_DEMO_MODEL_DIR: demoModelDir(repoRoot) ?? '',
      },
      maxBuffer: 64 * 1024 * 1024,
      timeout: 150_000,
    });
  } catch (error) {
    const { stdout, stderr } = error as { stdout?: string; stderr?: string };
    throw new Error(`vite build failed:\n${stdout ?? ''}${stderr ?? ''}`, { cause: error });
  }
}

export interface LaunchedChromium {
  browser: Browser;
  close: () => Promise<void>;
}

// A Chromium with a profile of its own, headless unless given an X display.
export async function launchChromium(args: string[], options: { display?: string } = {}): Promise<LaunchedChromium> {
  const profile = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-chromium-'));
  const all = ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync', '--window-size=1280,720', ...args];
  // Chromium's sandbox cannot run as root (CI).
  if (process.getuid?.() === 0) all.push('--no-sandbox');
  try {
    const browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: options.display === undefined,
      userDataDir: profile,
      args: all,
      defaultViewport: { width: 1280, height: 720 },
      env: { ...process.env, ...(options.display ? { DISPLAY: options.display } : {}) },
    });
    return {
      browser,
      close: async () => {
        await browser.close().catch(() => undefined);
        rmSync(profile, { recursive: true, force: true });
      },
    };
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}

export interface ChromiumHarness {
  service: Service;
  serviceUrl: string;
  appUrl: string;
  dataDir: string;
  student: Service['student'];
  proctor: Service['proctor'];
  exams: Service['exams'];
  launch: Service['launch'];
  // A headless Chromium without a GPU; launchBrowser() gives others.
  browser: Browser;
}

let service: Service | undefined;
let served: Served | undefined;
const launched: LaunchedChromium[] = [];
const temporary: string[] = [];

// Another Chromium of the suite with extra switches (a fake camera, say), closed by stopChromium().
export async function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  const chromium = await launchChromium(['--disable-gpu', ...extraArgs]);
  launched.push(chromium);
  return chromium.browser;
}

// One service, one build and one browser for a test file.
export async function startChromium(): Promise<ChromiumHarness> {
  service = await startService({ port: 0 });
  const dist = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-ui-'));
  temporary.push(dist);
  await buildUi(service.url, dist);
  served = await serveUi(dist);
  const browser = await launchBrowser();
  return {
    service,
    serviceUrl: service.url,
    appUrl: served.url,
    dataDir: service.dataDir,
    student: service.student,
    proctor: service.proctor,
    exams: service.exams,
    launch: service.launch,
    browser,
  };
}

export async function stopChromium(): Promise<void> {
  for (const chromium of launched.splice(0)) await chromium.close();
  await served?.stop();
  served = undefined;
  await service?.stop();
  service = undefined;
  for (const dir of temporary.splice(0)) rmSync(dir, { recursive: true, force: true });
}
