// Starts the real client binary (a test build) and connects to it over the DevTools protocol.
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { freePort, GiveUp, start, waitFor, type Child } from './processes.js';

export const repoRoot = resolve(import.meta.dirname, '../../..');
export const clientBinary = process.env.LUMEDRIX_BINARY ?? join(repoRoot, 'build/test/lumedrix');
export const appOrigin = 'app://lumedrix';

export interface Client {
  child: Child;
  browser: Browser;
  page: Page;
  // QTWEBENGINE_REMOTE_DEBUGGING's port: a relaunched program listens on it again.
  devtoolsPort: number;
  dataHome: string;
  stop: (options?: { keepData?: boolean }) => Promise<void>;
  // With `confined`: how each program started beside the client has ended so far, by file name (the shell's
  // exit status: 137 is SIGKILL).
  programExits: () => Map<string, number>;
}

export interface ClientOptions {
  display: string;
  dataHome?: string;
  env?: Record<string, string>;
  unsetEnv?: readonly string[];
  // Runs a copy of the binary under this file name, so a test can find the client among processes.
  binaryName?: string;
  chromiumFlags?: string[];
  // Another build of the client than LUMEDRIX_BINARY's (benchmarks compare two side by side).
  binary?: string;
  // Runs the client in a process namespace of its own, beside these programs (each started with the argument
  // 600), so that its scans and kills see nothing else on the machine: the kill command also ends every
  // remote-access tool it finds, and a test must never reach a developer's own.
  confined?: { programs: string[] };
}

// The namespace's first process: starts the programs, writes down how each ends, and runs the client until it
// ends, which ends the namespace and everything left in it.
const CONFINED_INIT = `status=$1; shift
for program in $PROGRAMS; do
  ( "$program" 600 </dev/null >/dev/null 2>&1 & pid=$!; wait "$pid"; echo "\${program##*/} $?" >>"$status" ) &
done
"$@"`;

function confinedCommand(binary: string, programs: string[], statusFile: string) {
  // A user namespace lets an unprivileged developer make the process namespace; root needs none.
  const user = process.getuid?.() === 0 ? [] : ['--user', '--map-root-user'];
  return {
    command: 'unshare',
    args: [...user, '--pid', '--fork', '--mount-proc', 'sh', '-c', CONFINED_INIT, 'lumedrix-confined', statusFile, binary],
    env: { PROGRAMS: programs.join(' ') },
  };
}

function readExits(statusFile: string): Map<string, number> {
  const exits = new Map<string, number>();
  if (!existsSync(statusFile)) return exits;
  for (const line of readFileSync(statusFile, 'utf8').split('\n')) {
    const match = /^(\S+) (\d+)$/.exec(line);
    if (match) exits.set(match[1]!, Number(match[2]));
  }
  return exits;
}

export async function startClient(options: ClientOptions): Promise<Client> {
  const port = await freePort();
  const dataHome = options.dataHome ?? mkdtempSync(join(tmpdir(), 'lumedrix-e2e-'));
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    DISPLAY: options.display,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(dataHome, 'cache'),
    XDG_CONFIG_HOME: join(dataHome, 'config'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: ['--disable-background-networking', ...(options.chromiumFlags ?? [])].join(' '),
    ...options.env,
  };
  for (const name of options.unsetEnv ?? []) delete env[name];
  // Chromium's sandbox cannot run as root (CI, or the root of a confined client's user namespace); students
  // never run as root.
  if (process.getuid?.() === 0 || options.confined) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  let binary = options.binary ?? clientBinary;
  if (options.binaryName) {
    binary = join(dataHome, options.binaryName);
    copyFileSync(options.binary ?? clientBinary, binary);
    chmodSync(binary, 0o755);
  }
  // One file per start: a data folder can outlive several clients.
  const statusFile = join(dataHome, `program-exits-${port}`);
  let child: Child;
  if (options.confined) {
    if (options.confined.programs.some((program) => /\s/.test(program))) throw new Error('program paths without spaces only');
    const confined = confinedCommand(binary, options.confined.programs, statusFile);
    // A group, so that stopping reaches the client itself (the namespace's first process ignores SIGTERM).
    child = start(confined.command, confined.args, { env: { ...env, ...confined.env }, group: true });
  } else {
    child = start(binary, [], { env });
  }
  try {
    await waitFor('the DevTools endpoint', async () => {
      if (child.process.exitCode !== null) throw new GiveUp(`client exited: ${child.output()}`);
      const res = await fetch(`http://127.0.0.1:${port}/json/version`);
      return res.ok ? true : undefined;
    });
    const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const page = await waitFor('the app page', async () => {
      const pages = await browser.pages();
      return pages.find((p) => p.url().startsWith(appOrigin));
    });
    // tsx keeps function names with a helper the page does not have; give the page a no-op one.
    const nameShim = 'globalThis.__name = globalThis.__name || ((f) => f);';
    await page.evaluateOnNewDocument(nameShim);
    await page.evaluate(nameShim);
    await page.waitForFunction(() => document.readyState === 'complete');
    return {
      child,
      browser,
      page,
      devtoolsPort: port,
      dataHome,
      programExits: () => readExits(statusFile),
      stop: async (stopOptions) => {
        await browser.disconnect().catch(() => undefined);
        await child.stop();
        if (!stopOptions?.keepData && !options.dataHome) rmSync(dataHome, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await child.stop();
    throw error;
  }
}

// Calls a native command from the app page, as the page would.
export async function invoke(page: Page, name: string, args: unknown = {}): Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }> {
  return page.evaluate(
    async (n, a) => {
      try {
        return { ok: true as const, value: await window.__lumedrix!.invoke(n, a) };
      } catch (error) {
        return { ok: false as const, error };
      }
    },
    name,
    args,
  );
}

export async function shellRequest(page: Page, name: string, args: unknown = {}): Promise<unknown> {
  return page.evaluate((n, a) => window.__lumedrixHost!.call('shell', n, a), name, args);
}

declare global {
  interface Window {
    __lumedrix?: { invoke: (name: string, args?: unknown) => Promise<unknown> };
    __lumedrixHost?: { call: (kind: string, name: string, args: unknown) => Promise<unknown>; testHooks: boolean };
  }
}
