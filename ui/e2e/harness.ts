// End-to-end harness: dev-service with its demo data on a free loopback port, the UI built against it and
// served by a tiny static server, and Debian's Chromium driven by puppeteer-core. start() brings all of it
// up; stop() ends every process and removes every temporary directory, whatever state start() reached.
import { spawn, type ChildProcess } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';

const UI_DIR = resolve(fileURLToPath(new URL('..', import.meta.url)));
const DEV_SERVICE_DIR = resolve(UI_DIR, '../dev-service');
const CHROMIUM = process.env.LUMEDRIX_CHROMIUM ?? '/usr/bin/chromium';

export interface DemoExamLine {
  title: string;
  card: string;
}

export interface Harness {
  serviceUrl: string;
  appUrl: string;
  dataDir: string;
  student: { email: string; password: string };
  proctor: { email: string; password: string };
  exams: DemoExamLine[];
  // A launch token for the first ready exam, and that exam's title.
  launch: { token: string; title: string };
  browser: Browser;
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
};

let service: ChildProcess | undefined;
let server: Server | undefined;
let browser: Browser | undefined;
const browsers: Browser[] = [];
const temporary: string[] = [];

function tempDir(prefix: string): string {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temporary.push(dir);
  return dir;
}

function run(command: string, args: string[], options: { cwd: string; env?: NodeJS.ProcessEnv }): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(command, args, { cwd: options.cwd, env: { ...process.env, ...options.env } });
    let output = '';
    child.stdout.on('data', (chunk: Buffer) => (output += chunk.toString()));
    child.stderr.on('data', (chunk: Buffer) => (output += chunk.toString()));
    child.on('error', reject);
    child.on('exit', (code) =>
      code === 0 ? resolvePromise(output) : reject(new Error(`${command} ${args.join(' ')} exited ${code}:\n${output}`)),
    );
  });
}

// Waits for the service's start-up report (the block ends with the demo exam list) and reads it.
function startService(dataDir: string): Promise<{ url: string; report: string }> {
  const tsx = join(DEV_SERVICE_DIR, 'node_modules/tsx/dist/cli.mjs');
  const child = spawn(process.execPath, [tsx, 'src/main.ts', '--port', '0', '--data', dataDir, '--demo', '--quiet'], {
    cwd: DEV_SERVICE_DIR,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  service = child;
  return new Promise((resolvePromise, reject) => {
    let output = '';
    let settled = false;
    const timer = setTimeout(() => finish(new Error(`dev-service did not start:\n${output}`)), 30_000);
    function finish(error: Error | null) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      const url = /listening on (http:\/\/\S+)/.exec(output)?.[1];
      if (error || !url) reject(error ?? new Error(`dev-service report without URL:\n${output}`));
      else resolvePromise({ url, report: output });
    }
    child.stdout?.on('data', (chunk: Buffer) => {
      output += chunk.toString();
      // The report is written in one piece; the exam list is its last part.
      if (/ {2}exams:\n(?: {4}- .*\n)+$/.test(output)) finish(null);
    });
    child.stderr?.on('data', (chunk: Buffer) => (output += chunk.toString()));
    child.on('exit', (code) => finish(new Error(`dev-service exited ${code}:\n${output}`)));
  });
}

function credentials(report: string, role: 'student' | 'proctor') {
  const match = new RegExp(`${role}\\s+(\\S+@\\S+) / (\\S+)`).exec(report);
  if (!match?.[1] || !match[2]) throw new Error(`No ${role} credentials in the dev-service report:\n${report}`);
  return { email: match[1], password: match[2] };
}

function launchToken(report: string) {
  const match = /launch token for "(.+?)": (\S+)/.exec(report);
  if (!match?.[1] || !match[2]) throw new Error(`No launch token in the dev-service report:\n${report}`);
  return { title: match[1], token: match[2] };
}

function examLines(report: string): DemoExamLine[] {
  return [...report.matchAll(/^ {4}- (.+?) {2}\[(.+?)\]/gm)].map((m) => ({ title: m[1]!, card: m[2]! }));
}

// Serves the built interface; every path that is not a file is the single page.
function serve(root: string): Promise<string> {
  const base = normalize(root + sep);
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(base) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolvePromise) => {
    server!.listen(0, '127.0.0.1', () => {
      const address = server!.address();
      resolvePromise(`http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`);
    });
  });
}

// Another Chromium with extra switches (a fake camera, say), stopped by stop() with the rest.
export async function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--disable-sync',
    '--window-size=1280,720',
    ...extraArgs,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const launched = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: tempDir('lumedrix-e2e-chromium-'),
    args,
    defaultViewport: { width: 1280, height: 720 },
  });
  browsers.push(launched);
  return launched;
}

export async function start(): Promise<Harness> {
  const dataDir = tempDir('lumedrix-e2e-data-');
  const { url: serviceUrl, report } = await startService(dataDir);

  const dist = tempDir('lumedrix-e2e-ui-');
  await run(process.execPath, [join(UI_DIR, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', dist, '--emptyOutDir'], {
    cwd: UI_DIR,
    env: { LUMEDRIX_SERVICE_URL: serviceUrl, LUMEDRIX_REVISION: 'e2e' },
  });
  const appUrl = await serve(dist);

  browser = await launchBrowser();

  return {
    serviceUrl,
    appUrl,
    dataDir,
    student: credentials(report, 'student'),
    proctor: credentials(report, 'proctor'),
    exams: examLines(report),
    launch: launchToken(report),
    browser,
  };
}

export async function stop(): Promise<void> {
  for (const launched of browsers.splice(0)) await launched.close().catch(() => undefined);
  browser = undefined;
  await new Promise<void>((resolvePromise) => (server ? server.close(() => resolvePromise()) : resolvePromise()));
  server = undefined;
  if (service?.pid !== undefined && service.exitCode === null) {
    const exited = new Promise((resolvePromise) => service!.once('exit', resolvePromise));
    // The service runs in its own process group (tsx starts a child node); end the whole group.
    process.kill(-service.pid, 'SIGTERM');
    const timer = setTimeout(() => service?.pid && process.kill(-service.pid, 'SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  service = undefined;
  for (const dir of temporary.splice(0)) rmSync(dir, { recursive: true, force: true });
}

// Types a whole value at once, the way a paste does, through the input's own value setter so React sees it.
export async function setInput(page: Page, selector: string, value: string): Promise<void> {
  await page.$eval(
    selector,
    (input, text) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
}
