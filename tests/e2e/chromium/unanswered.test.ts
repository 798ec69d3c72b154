// A service that takes the connection and never answers: the interface in Chromium runs against a loopback
// relay in front of dev-service, which forwards until the test makes it go silent. From then on it accepts
// every request and answers none. Requests the student waits for fail after their bound with a clear text;
// the exam's periodic senders give their requests up, so the page never holds more than a few; the screens
// stay usable.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, request, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fakeCameraFlags, makeCameraVideos } from '../harness/camera.js';
import { buildUi, launchChromium, serveUi, type LaunchedChromium, type Served } from '../harness/chromium.js';
import { clickButton, launchFromCard, setInput, waitForPath } from '../harness/page.js';
import { startService, type Service } from '../harness/service.js';

const TIMED_OUT = 'The exam service did not answer within 20 seconds. Check your connection and try again.';
const EXAM = 'Introduction to Psychology: Quiz 3';
// Periodic senders give up after three periods (thumbnails every 2 s, heartbeats every 10 s); with the
// browser's own queueing on top, a handful of requests at once is the most there can be.
const MOST_PENDING = 10;

interface Held {
  path: string;
  at: number;
}

// Forwards to the service until `silent`; then holds every request open and never answers.
class Relay {
  silent = false;
  readonly held: Held[] = [];
  #server: Server | undefined;
  url = '';

  constructor(private readonly target: string) {}

  async start(): Promise<void> {
    this.#server = createServer((req, res) => this.#handle(req, res));
    await new Promise<void>((resolve) => this.#server!.listen(0, '127.0.0.1', resolve));
    const address = this.#server.address();
    this.url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  }

  #handle(req: IncomingMessage, res: ServerResponse): void {
    if (this.silent) {
      // Chromium does not close a held CORS preflight when the request behind it is aborted; the browser's
      // connections to the host then stay taken until the service answers, and later requests wait in the
      // browser. Both kinds must still end at the client's bound.
      this.held.push({ path: `${req.method} ${req.url}`, at: Date.now() });
      req.resume();
      void res;
      return;
    }
    const upstream = request(`${this.target}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  }

  async stop(): Promise<void> {
    this.#server?.closeAllConnections();
    await new Promise<void>((resolve) => (this.#server ? this.#server.close(() => resolve()) : resolve()));
  }
}

let service: Service;
let relay: Relay;
let served: Served;
let chromium: LaunchedChromium;
let browser: Browser;
let work: string;
// What the page under test logged, shown when a step times out.
const pageLog: string[] = [];

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-unanswered-'));
  const videos = makeCameraVideos(work);
  service = await startService({ port: 0 });
  relay = new Relay(service.url);
  await relay.start();
  const dist = join(work, 'ui');
  await buildUi(relay.url, dist);
  served = await serveUi(dist);
  chromium = await launchChromium(['--disable-gpu', ...fakeCameraFlags(videos.graceHopper)]);
  browser = chromium.browser;
});
afterAll(async () => {
  await chromium?.close();
  await served?.stop();
  await relay?.stop();
  await service?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A page that counts its own requests still under way.
async function countingPage(): Promise<Page> {
  const page = await browser.newPage();
  pageLog.length = 0;
  page.on('console', (message) => pageLog.push(message.text()));
  page.on('pageerror', (error) => pageLog.push(`pageerror: ${String(error)}`));
  await page.evaluateOnNewDocument(() => {
    const w = window as unknown as { __pending: number };
    w.__pending = 0;
    const original = window.fetch.bind(window);
    window.fetch = (...args: Parameters<typeof fetch>) => {
      w.__pending++;
      return original(...args).finally(() => w.__pending--);
    };
  });
  return page;
}

async function fillSignIn(page: Page): Promise<void> {
  await page.goto(`${served.url}/login`);
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', service.student.email);
  await setInput(page, '#signin-password', service.student.password);
}

describe('a service that never answers', () => {
  it('sign-in fails after its bound with a clear text, and the form is usable again', { timeout: 60_000 }, async () => {
    const page = await countingPage();
    await fillSignIn(page);
    relay.silent = true;
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.querySelector('button[type=submit]')?.textContent === 'Signing in...');
    await page.waitForFunction((text) => document.querySelector('.error-box')?.textContent === text, { timeout: 30_000 }, TIMED_OUT);
    expect(await page.$eval('button[type=submit]', (b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual(['Sign in', false]);
    expect(await page.evaluate(() => (window as unknown as { __pending: number }).__pending)).toBe(0);
    // It did reach the silent service (its CORS preflight first).
    expect(relay.held.some((h) => h.path.endsWith(' /auth/login'))).toBe(true);
    relay.silent = false;
    await page.close();
  });

  it('mid-exam: pending requests stay bounded, and the exam can still be submitted', { timeout: 360_000 }, async () => {
    const page = await countingPage();
    await fillSignIn(page);
    await clickButton(page, 'Sign in');
    await waitForPath(page, '/exams');
    await launchFromCard(page, EXAM);
    await waitForPath(page, '/environment-check');
    await clickButton(page, 'Start Environment Check');
    await clickButton(page, 'Continue to Identity Verification');
    await clickButton(page, 'Verify and Continue', { timeout: 60_000 });
    await waitForPath(page, '/exam', 120_000).catch((error: unknown) => {
      throw new Error(`${String(error)}\npage log:\n${pageLog.join('\n')}`);
    });
    // Thumbnails are going out before the service falls silent. On a loaded two-core machine the camera
    // loop's start (its models are set up on the page's thread) can hold the view back for a while.
    await page
      .waitForFunction(() => (document.querySelector<HTMLVideoElement>('video.exam-camera-view')?.readyState ?? 0) >= 2, { timeout: 90_000 })
      .catch((error: unknown) => {
        throw new Error(`${String(error)}\npage log:\n${pageLog.join('\n')}`);
      });

    relay.silent = true;
    const silentFrom = Date.now();
    const pending: number[] = [];
    while (Date.now() - silentFrom < 75_000) {
      pending.push(await page.evaluate(() => (window as unknown as { __pending: number }).__pending));
      await new Promise((r) => setTimeout(r, 1000));
    }
    console.log(`pending requests, one sample a second over 75 s of silence: ${pending.join(' ')}`);
    // The senders kept sending into the silence, and what they sent was given up at its bound: the count
    // levels off instead of growing by one every couple of seconds.
    expect(relay.held.some((h) => h.at >= silentFrom)).toBe(true);
    expect(Math.max(...pending)).toBeGreaterThanOrEqual(3);
    expect(Math.max(...pending)).toBeLessThanOrEqual(MOST_PENDING);
    expect(Math.max(...pending.slice(-30))).toBeLessThanOrEqual(Math.max(...pending.slice(30, 45)) + 2);

    // The screen still answers, and Submit ends the exam once the status request has had its bound.
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit');
    await waitForPath(page, '/complete', 30_000);
    relay.silent = false;
    await page.close();
  });
});
