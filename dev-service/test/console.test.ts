// The proctor console in Debian's Chromium, against a service on an ephemeral loopback port.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEMO_PROCTOR, DEMO_STUDENT, seedDemo, type DemoData } from '../src/demo.ts';
import { JPEG, call, signIn, startTestService, type TestService } from './helpers.ts';

const CHROMIUM = '/usr/bin/chromium';

describe('proctor console', () => {
  let t: TestService;
  let demo: DemoData;
  let browser: Browser;
  let page: Page;
  let profileDir: string;
  const pageErrors: string[] = [];

  beforeAll(async () => {
    t = await startTestService();
    t.clock.now = Date.now();
    demo = await seedDemo(t.store, { now: t.clock.now, baseUrl: t.url });
    profileDir = mkdtempSync(join(tmpdir(), 'lumedrix-console-'));
    const args = [
      '--headless',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      `--user-data-dir=${profileDir}`,
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args });
    page = await browser.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(`${t.url}/proctor`);
  });

  afterAll(async () => {
    await browser?.close();
    await t?.close();
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  });

  async function submitSignIn(email: string, password: string) {
    await page.$eval('#signin-email', (e) => ((e as HTMLInputElement).value = ''));
    await page.type('#signin-email', email);
    await page.type('#signin-password', password);
    await page.click('#signin-submit');
  }

  it('refuses a wrong password and a student account', async () => {
    await submitSignIn(DEMO_PROCTOR.email, 'wrong-password');
    await page.waitForFunction(() => !document.getElementById('signin-error')!.hidden);
    expect(await page.$eval('#signin-error', (e) => e.textContent)).toBe('Invalid email or password');

    await submitSignIn(DEMO_STUDENT.email, DEMO_STUDENT.password);
    await page.waitForFunction(() => document.getElementById('signin-error')!.textContent!.includes('not a proctor'));
    expect(await page.$eval('#app', (e) => (e as HTMLElement).hidden)).toBe(true);
  });

  it('signs a proctor in and lists the seeded sessions', async () => {
    await submitSignIn(DEMO_PROCTOR.email, DEMO_PROCTOR.password);
    await page.waitForSelector('#app:not([hidden])');
    await page.click('#only-live'); // the demo's sessions are not live: show them all
    const title = demo.exams[0]!.title;
    await page.waitForFunction((text) => document.getElementById('sessions')!.textContent!.includes(text), {}, title);
    await page.waitForFunction(() => document.getElementById('signal-state')!.textContent === 'Signalling: connected');
  });

  it('approves a pending identity check, and the student then reads "approved"', async () => {
    const student = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    const sessionId = demo.exams[0]!.sessionId;
    const submitted = await call(t.url, 'POST', '/identity', {
      token: student.token,
      json: { sessionId, aiScore: 0.55, webcamSnapshot: JPEG.toString('base64') },
    });
    expect(submitted.json.verification.status).toBe('pending');
    const id: string = submitted.json.verification.id;

    await page.click('#tab-reviews');
    const approve = `[data-verification-id="${id}"] button.approve`;
    await page.waitForSelector(approve, { visible: true, timeout: 10_000 });
    expect(await page.$eval('#review-count', (e) => e.textContent)).toBe('1');
    const images = await page.$$eval(`[data-verification-id="${id}"] img`, (imgs) => imgs.map((i) => i.getAttribute('alt')));
    expect(images).toEqual(['Registered photo', 'Webcam snapshot']);

    const pollBefore = await call(t.url, 'GET', `/identity/${id}`, { token: student.token });
    expect(pollBefore.json.verification.status).toBe('pending');
    await page.click(approve);
    await page.waitForSelector(`[data-verification-id="${id}"]`, { hidden: true, timeout: 10_000 });

    const poll = await call(t.url, 'GET', `/identity/${id}`, { token: student.token });
    expect(poll.json.verification.status).toBe('approved');
    expect(pageErrors).toEqual([]);
  });
});
