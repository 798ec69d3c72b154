// ./scripts/demo.sh as a new user runs it: no display, no session bus, the client's data in a folder of its
// own; the client's DevTools port (dev builds keep the engine's flags) is how a test or benchmark looks at it.
//   startDemo()          - runs the script until the client's page is there
//   untilSignIn(demo)    - waits for the sign-in screen's heading
//   interrupt(demo)      - Ctrl-C, as a terminal sends it, and waits for the script to end
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { appOrigin, repoRoot } from './client.js';
import { freePort, GiveUp, start, waitFor, type Child } from './processes.js';

// The dev build's compiled-in exam service.
export const DEMO_SERVICE_PORT = 8787;
// The first run builds the client; later runs only check it.
export const DEMO_START_MS = 540_000;

export interface Demo {
  script: Child;
  display: number;
  // The exam service's process group (npm, tsx, node), which the script must end.
  serviceGroup: number;
  devtoolsPort: number;
  browser: Browser | undefined;
  page: Page;
  // Milliseconds from the start of the command.
  since: () => number;
  // Stops whatever is left (the script's group) and removes the data folder.
  dispose: () => Promise<void>;
}

export function listening(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => (socket.destroy(), resolve(true)));
    socket.once('error', () => resolve(false));
  });
}

// Whether any process of the group is left.
export function groupAlive(group: number): boolean {
  try {
    process.kill(-group, 0);
    return true;
  } catch {
    return false;
  }
}

export function have(command: string): boolean {
  return ['/usr/bin', '/bin', '/usr/local/bin'].some((dir) => existsSync(join(dir, command)));
}

// Why the demo cannot run here, or null.
export async function demoUnavailable(): Promise<string | null> {
  for (const command of ['Xvfb', 'ffmpeg', 'dbus-run-session', 'cmake']) if (!have(command)) return `${command} is not installed`;
  if (await listening(DEMO_SERVICE_PORT)) return `port ${DEMO_SERVICE_PORT} is in use`;
  const stale = NODE_PROJECTS.find((dir) => !installMatchesLock(dir));
  if (stale) return `${stale}/node_modules were not installed by scripts/install-deps.sh from its lock file: the demo would install them again under the running tests`;
  return null;
}

const NODE_PROJECTS = ['ui', 'dev-service', 'tests/e2e'];

// The stamp scripts/install-deps.sh leaves after an install: the hash of the lock file and the Node version.
// Where it matches, the demo's own install-deps run leaves node_modules alone.
function installMatchesLock(dir: string): boolean {
  const root = join(repoRoot, dir);
  try {
    const stamp = readFileSync(join(root, 'node_modules/.lumedrix-lock-hash'), 'utf8').trim();
    const hash = createHash('sha256').update(readFileSync(join(root, 'package-lock.json'))).update(execFileSync('node', ['--version'])).digest('hex');
    return stamp === hash;
  } catch {
    return false;
  }
}

// The display Xvfb -displayfd picks first, taken, so that a demo that did not ask Xvfb for a free one would
// land on it.
export async function takeFirstFreeDisplay(): Promise<{ number: number; stop: () => void }> {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  xvfb.stdio[3]!.on('data', (d: Buffer) => (text += d.toString()));
  const number = await waitFor('the taken display', () => (/^\d+\n/.test(text) ? Number(text.trim()) : undefined), 15_000);
  return { number, stop: () => void xvfb.kill() };
}

export async function startDemo(): Promise<Demo> {
  const began = performance.now();
  const devtoolsPort = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'lumedrix-demo-'));
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    LUMEDRIX_DEMO_DATA: join(home, 'service'),
  };
  // As on a fresh machine: no display, no session bus.
  for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'LUMEDRIX_DEMO_SESSION']) delete env[name];
  const script = start('bash', [join(repoRoot, 'scripts/demo.sh')], { env, cwd: repoRoot, group: true });
  let browser: Browser | undefined;
  const dispose = async () => {
    await browser?.disconnect().catch(() => undefined);
    await script.stop();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const display = await waitFor(
      'the demo to choose its display',
      () => {
        const { exitCode, signalCode } = script.process;
        if (exitCode !== null || signalCode !== null) throw new GiveUp(`demo.sh ended (${exitCode ?? signalCode})`);
        const match = /the client runs under Xvfb on :(\d+)/.exec(script.output());
        return match ? Number(match[1]) : undefined;
      },
      DEMO_START_MS,
    );
    const serviceGroup = Number(/Local exam service on port \d+ \(process group (\d+)\)/.exec(script.output())?.[1]);
    await waitFor('the DevTools endpoint', async () => (await fetch(`http://127.0.0.1:${devtoolsPort}/json/version`)).ok || undefined, 60_000);
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${devtoolsPort}`, defaultViewport: null });
    const connected = browser;
    const page = await waitFor('the app page', async () => (await connected.pages()).find((p) => p.url().startsWith(appOrigin)), 60_000);
    const demo: Demo = { script, display, serviceGroup, devtoolsPort, browser, page, since: () => performance.now() - began, dispose };
    return demo;
  } catch (error) {
    await dispose();
    throw new Error(`${String(error)}\n${script.output()}`, { cause: error });
  }
}

export async function untilSignIn(demo: Demo, timeout = 60_000): Promise<void> {
  await demo.page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Sign in', { timeout });
}

// What a terminal sends on Ctrl-C: SIGINT to the foreground group. The exam service is in a group of its own,
// which the script itself must end.
export async function interrupt(demo: Demo): Promise<void> {
  await demo.browser?.disconnect().catch(() => undefined);
  demo.browser = undefined;
  process.kill(-demo.script.process.pid!, 'SIGINT');
  const { process: child } = demo.script;
  await waitFor('demo.sh to end', () => child.exitCode !== null || child.signalCode !== null || undefined, 60_000);
}
