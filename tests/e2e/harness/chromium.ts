// The UI in Debian's Chromium (no native shell), driven by puppeteer-core: the interface built by Vite against
// a dev-service on a free port, served by a tiny static server. startChromium() brings all of it up;
// stopChromium() ends every browser and process and removes every temporary directory, whatever state
// startChromium() reached.
import { execFile } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { promisify } from 'node:util';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { repoRoot } from './client.js';
import { setInput } from './page.js';
import { startService, type Service } from './service.js';
import { CAMERA_LOOP_MODELS, demoModelDir, visionModelDir } from './vision.js';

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

// Serves a built interface as the shell's app:// scheme does: a path whose last part has no dot is the single
// page, any other is its file or not found (a model the build left out is missing, not an HTML page).
export function serveUi(root: string): Promise<Served> {
  const base = normalize(root + sep);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!path.slice(path.lastIndexOf('/') + 1).includes('.')) file = join(root, 'index.html');
    else if (path === '/favicon.ico') {
      // The browser's own request (the app has no icon, and the shell's view never asks): nothing, without
      // the console error a 404 would leave on every page.
      res.writeHead(204);
      res.end();
      return;
    } else if (!file.startsWith(base) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found');
      return;
    }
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

export interface UiBuildOptions {
  // False builds as a release is built, without the demonstration phone model (a deployment supplies its
  // own): the phone detector then has no model to load. Default true, like the test build.
  phoneModel?: boolean;
}

// Builds the interface into `outDir` with this service URL compiled in, the way the native build does (npm
// gives Vite the UI's package version).
export async function buildUi(serviceUrl: string, outDir: string, options: UiBuildOptions = {}): Promise<void> {
  const phoneModel = options.phoneModel ?? true;
  // Vite finds a model by its path or its file name in any folder it is given, so a build without the phone
  // model gets a folder holding the face models alone, whatever else the configured folder holds.
  const faceOnly = phoneModel ? undefined : faceModelFolder();
  try {
    await promisify(execFile)('npm', ['run', '--silent', 'build', '--', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
      cwd: UI_DIR,
      env: {
        ...process.env,
        LUMEDRIX_SERVICE_URL: serviceUrl,
        LUMEDRIX_REVISION: 'e2e',
        // Like the test build: the vision models embedded, and the test doors open.
        LUMEDRIX_TEST_HOOKS: '1',
        LUMEDRIX_VISION_MODEL_DIR: phoneModel ? (visionModelDir(repoRoot) ?? '') : faceOnly!,
        // The demo phone model, as the test build's configure step took it out of its package.
        LUMEDRIX_DEMO_MODEL_DIR: phoneModel ? (demoModelDir(repoRoot) ?? '') : '',
      },
      maxBuffer: 64 * 1024 * 1024,
      timeout: 150_000,
    });
  } catch (error) {
    const { stdout, stderr } = error as { stdout?: string; stderr?: string };
    throw new Error(`vite build failed:\n${stdout ?? ''}${stderr ?? ''}`, { cause: error });
  } finally {
    if (faceOnly) rmSync(faceOnly, { recursive: true, force: true });
  }
}

// A temporary folder with links to the face models of the configured folder (found as Vite finds them) and
// nothing else; the caller removes it.
function faceModelFolder(): string {
  const source = visionModelDir(repoRoot);
  const dir = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-face-models-'));
  for (const [name, path] of Object.entries(CAMERA_LOOP_MODELS)) {
    const file = source ? [join(source, path), join(source, name)].find((candidate) => existsSync(candidate)) : undefined;
    if (file) symlinkSync(file, join(dir, name));
  }
  return dir;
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

// The proctor console in a browser of its own, signed in, with the given session open.
export async function openProctorSession(h: Pick<ChromiumHarness, 'serviceUrl' | 'proctor'>, sessionId: string): Promise<Page> {
  const proctor = await (await launchBrowser()).newPage();
  await proctor.goto(`${h.serviceUrl}/proctor`);
  await setInput(proctor, '#signin-email', h.proctor.email);
  await setInput(proctor, '#signin-password', h.proctor.password);
  await proctor.click('#signin-submit');
  await proctor.waitForSelector(`li[data-session-id="${sessionId}"]`);
  await proctor.click(`li[data-session-id="${sessionId}"]`);
  return proctor;
}

// One service, one build and one browser for a test file.
export async function startChromium(options: UiBuildOptions = {}): Promise<ChromiumHarness> {
  service = await startService({ port: 0 });
  const dist = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-ui-'));
  temporary.push(dist);
  await buildUi(service.url, dist, options);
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
