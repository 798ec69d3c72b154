// Starts the real client binary (a test build) and connects to it over the DevTools protocol.
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from 'node:fs';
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
  dataHome: string;
  stop: (options?: { keepData?: boolean }) => Promise<void>;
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
  // Chromium's sandbox cannot run as root (CI); students never run as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  let binary = options.binary ?? clientBinary;
  if (options.binaryName) {
    binary = join(dataHome, options.binaryName);
    copyFileSync(options.binary ?? clientBinary, binary);
    chmodSync(binary, 0o755);
  }
  const child = start(binary, [], { env });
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
      dataHome,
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
