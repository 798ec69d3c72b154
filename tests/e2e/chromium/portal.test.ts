// The student portal in Chromium against the built UI and dev-service's demo data.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { repoRoot } from '../harness/client.js';
import { pathOf, setInput, waitForPath } from '../harness/page.js';

let h: ChromiumHarness;
const pageErrors: string[] = [];
const SCREENSHOTS = process.env.LUMEDRIX_E2E_SCREENSHOTS;

beforeAll(async () => {
  h = await startChromium();
});
afterAll(async () => {
  await stopChromium();
});

async function openPage(): Promise<Page> {
  const context = await h.browser.createBrowserContext();
  const page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  return page;
}

async function shot(page: Page, name: string) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

async function submitSignIn(page: Page, email: string, password: string) {
  await page.goto(`${h.appUrl}/login`);
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', email);
  await setInput(page, '#signin-password', password);
  await page.click('button[type=submit]');
}

async function signInAsStudent(page: Page) {
  await submitSignIn(page, h.student.email, h.student.password);
  await waitForPath(page, '/exams');
  await page.waitForSelector('.exam-card');
}

// A move inside the running page (a reload would forget the in-memory token of a plain browser).
async function inAppMove(page: Page, path: string) {
  await page.evaluate((to) => {
    history.pushState(null, '', to);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

async function localStorageOf(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

async function serviceLogin(): Promise<{ token: string; user: { id: string } }> {
  const response = await fetch(`${h.serviceUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(h.student),
  });
  return (await response.json()) as { token: string; user: { id: string } };
}

interface CardView {
  title: string;
  meta: string;
  badge: string;
  note: string | null;
  button: string;
  disabled: boolean;
}

async function cards(page: Page): Promise<CardView[]> {
  return page.$$eval('.exam-card', (items) =>
    items.map((item) => {
      const button = item.querySelector('button') as HTMLButtonElement;
      return {
        title: item.querySelector('.exam-card-title')?.textContent ?? '',
        meta: item.querySelector('.exam-card-meta')?.textContent ?? '',
        badge: item.querySelector('.badge')?.textContent ?? '',
        note: item.querySelector('.exam-card-note')?.textContent ?? null,
        button: button.textContent ?? '',
        disabled: button.disabled,
      };
    }),
  );
}

// What each demo card state must look like on screen.
const CARD_STATES: { label: RegExp; badge: string; note: RegExp | null; button: string; enabled: boolean }[] = [
  { label: /^Ready/, badge: 'Ready', note: null, button: 'Launch', enabled: true },
  { label: /^Upcoming/, badge: 'Upcoming', note: /^Opens in (\d+h \d+m|\d+m \d+s|\d+s)$/, button: 'Opens soon', enabled: false },
  {
    label: /^Launch closed/,
    badge: 'Launch closed',
    note: /^The launch window has passed\. Contact your proctor\.$/,
    button: 'Closed',
    enabled: false,
  },
  { label: /^Ended/, badge: 'Ended', note: null, button: 'Ended', enabled: false },
  { label: /^No attempts left/, badge: 'No attempts left', note: /^Used all \d+ attempts$/, button: 'No attempts', enabled: false },
  { label: /^Completed/, badge: 'Completed', note: null, button: 'Completed', enabled: false },
  { label: /^Terminated/, badge: 'Terminated', note: /^This exam was ended by its time limit or by your proctor\./, button: 'Terminated', enabled: false },
];

describe('student portal in Chromium', () => {
  it('signs the demo student in; the token stays out of localStorage', async () => {
    const page = await openPage();
    let token = '';
    page.on('response', (response) => {
      if (response.url().endsWith('/auth/login') && response.request().method() === 'POST') {
        void response.json().then((body: { token?: string }) => (token = body.token ?? ''));
      }
    });
    await page.goto(`${h.appUrl}/`);
    await waitForPath(page, '/login');
    expect(await page.$eval('.version-label', (el) => el.textContent)).toMatch(/^v0\.3\.1\+e2e$/);
    await shot(page, 'signin');
    await signInAsStudent(page);
    await shot(page, 'exams');
    const stored = await localStorageOf(page);
    expect(Object.keys(stored).sort()).toEqual(['lumedrix_user']);
    expect(JSON.parse(stored.lumedrix_user!).email).toBe(h.student.email);
    expect(token.length).toBeGreaterThan(0);
    expect(Object.values(stored).join('\n')).not.toContain(token);
    // The page itself never scrolls.
    expect(await page.evaluate(() => document.scrollingElement!.scrollHeight <= innerHeight)).toBe(true);
    await page.browserContext().close();
  });

  it('shows every seeded card with its badge, note and button', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    await page.waitForFunction(
      () => [...document.querySelectorAll('.badge')].every((b) => b.textContent !== 'Loading...'),
    );
    const shown = await cards(page);
    expect(shown.map((c) => c.title)).toEqual(h.exams.map((e) => e.title));
    for (const exam of h.exams) {
      const state = CARD_STATES.find((s) => s.label.test(exam.card));
      expect(state, `a known card state for "${exam.card}"`).toBeDefined();
      const card = shown.find((c) => c.title === exam.title)!;
      expect(card.badge, exam.title).toBe(state!.badge);
      expect(card.button, exam.title).toBe(state!.button);
      expect(card.disabled, exam.title).toBe(!state!.enabled);
      if (state!.note) expect(card.note, exam.title).toMatch(state!.note);
      else expect(card.note, exam.title).toBeNull();
      expect(card.meta).toMatch(/^\d+ min( · \d+\/\d+ attempts remaining)?$/);
    }
    await page.browserContext().close();
  });

  it('ticks the opening countdown every second', async () => {
    // Move the page's clock to 90 s before the upcoming exam opens, so the countdown shows seconds.
    const { token, user } = await serviceLogin();
    const auth = { headers: { Authorization: `Bearer ${token}` } };
    const list = (await (await fetch(`${h.serviceUrl}/sessions/student/${user.id}/exams`, auth)).json()) as {
      sessions: { id: string; exam: { title: string } }[];
    };
    const upcoming = h.exams.find((e) => /^Upcoming/.test(e.card))!;
    const session = list.sessions.find((s) => s.exam.title === upcoming.title)!;
    const eligibility = (await (await fetch(`${h.serviceUrl}/sessions/${session.id}/eligibility`, auth)).json()) as {
      earliestLaunch: string;
    };
    const offset = Date.parse(eligibility.earliestLaunch) - Date.now() - 90_000;

    const page = await openPage();
    await page.evaluateOnNewDocument((shift: number) => {
      const realNow = Date.now.bind(Date);
      Date.now = () => realNow() + shift;
    }, offset);
    await signInAsStudent(page);
    const noteOf = async () => (await cards(page)).find((c) => c.title === upcoming.title)?.note ?? '';
    await page.waitForFunction(() => document.querySelector('.exam-card-note-upcoming'));
    const seconds = (note: string) => {
      const m = /^Opens in (\d+)m (\d+)s$/.exec(note);
      expect(m, note).not.toBeNull();
      return Number(m![1]) * 60 + Number(m![2]);
    };
    const first = seconds(await noteOf());
    await new Promise((r) => setTimeout(r, 2500));
    const second = seconds(await noteOf());
    expect(first - second).toBeGreaterThanOrEqual(2);
    expect(first - second).toBeLessThanOrEqual(3);
    await page.browserContext().close();
  });

  it('launches an open exam; outside the shell the environment check passes at once', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    const ready = h.exams.find((e) => /^Ready/.test(e.card))!;
    const launch = await page.waitForSelector(`::-p-xpath(//li[.//h2[text()="${ready.title}"]]//button[not(@disabled)])`);
    await launch!.click();
    await waitForPath(page, '/environment-check');
    const stored = await localStorageOf(page);
    expect(JSON.parse(stored.lumedrix_active_session!).exam.title).toBe(ready.title);
    expect(JSON.parse(stored.lumedrix_active_exam!).title).toBe(ready.title);
    await shot(page, 'environment-start');
    await page.locator('::-p-text(Start Environment Check)').click();
    await page.waitForSelector('::-p-text(All checks passed)');
    expect(await page.$$eval('.env-row-status', (rows) => rows.map((r) => r.textContent))).toEqual([
      'Not detected',
      'Not detected',
      'None running',
    ]);
    expect(await page.$('::-p-text(Continue to Identity Verification)')).not.toBeNull();
    await shot(page, 'environment-passed');
    await page.browserContext().close();
  });

  it("shows the service's text for a refused sign-in", async () => {
    const page = await openPage();
    for (const [email, password] of [
      [h.student.email, 'not-the-password'],
      [`${'a'.repeat(330)}@example.edu`, 'whatever'],
    ]) {
      const answer = page.waitForResponse((r) => r.url().endsWith('/auth/login') && r.request().method() === 'POST');
      await submitSignIn(page, email!, password!);
      const body = (await (await answer).json()) as { error: string };
      const alert = await page.waitForSelector('.error-box');
      expect(await alert!.evaluate((el) => el.textContent)).toBe(body.error);
      expect(await pathOf(page)).toBe('/login');
    }
    await shot(page, 'signin-error');
    expect(await localStorageOf(page)).toEqual({});
    await page.browserContext().close();
  });

  it('refuses the proctor with the students-only text and stores nothing', async () => {
    const page = await openPage();
    await submitSignIn(page, h.proctor.email, h.proctor.password);
    const alert = await page.waitForSelector('.error-box');
    expect(await alert!.evaluate((el) => el.textContent)).toMatch(
      /^This app is for students only\. Proctors and admins: open the proctor console at http:\/\/127\.0\.0\.1:\d+\/proctor in a web browser\.$/,
    );
    expect(await localStorageOf(page)).toEqual({});
    // Not signed in in memory either: a guarded route sends the proctor back.
    await inAppMove(page, '/exams');
    await waitForPath(page, '/login');
    await page.browserContext().close();
  });

  it('lists the completed and terminated sessions in the history with their pills', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    await page.locator('::-p-text(History)').click();
    await waitForPath(page, '/history');
    await page.waitForSelector('.history-table');
    await shot(page, 'history');
    const rows = await page.$$eval('.history-table tbody tr', (trs) =>
      trs.map((tr) => {
        const cells = [...tr.querySelectorAll('td')];
        return { title: cells[0]?.textContent, pill: cells[3]?.querySelector('.pill')?.className, status: cells[3]?.textContent, flags: cells[4]?.textContent };
      }),
    );
    const finished = h.exams.filter((e) => /^(Completed|Terminated)/.test(e.card)).map((e) => e.title);
    expect(rows.map((r) => r.title)).toEqual(finished);
    expect(rows.map((r) => [r.status, r.pill])).toEqual(
      expect.arrayContaining([
        ['completed', 'pill pill-good'],
        ['terminated', 'pill pill-bad'],
      ]),
    );
    expect(rows.find((r) => r.status === 'terminated')?.flags).toBe('3');
    await page.browserContext().close();
  });

  it('saves the profile and refreshes the avatar after a photo upload', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    await page.locator('::-p-text(Profile)').click();
    await waitForPath(page, '/profile');
    const city = await page.waitForSelector('#profile-city');
    await city!.click({ count: 3 });
    await city!.type('Norfolk');
    await page.locator('::-p-text(Save Changes)').click();
    await page.waitForSelector('::-p-text(Saved!)');
    await shot(page, 'profile-saved');
    const { token } = await serviceLogin();
    const me = (await (await fetch(`${h.serviceUrl}/auth/me`, { headers: { Authorization: `Bearer ${token}` } })).json()) as {
      user: { city: string };
    };
    expect(me.user.city).toBe('Norfolk');

    const avatar = () =>
      page.$eval('.avatar img', (img) => ({
        src: (img as HTMLImageElement).src,
        loaded: (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0,
      }));
    await page.waitForFunction(() => (document.querySelector('.avatar img') as HTMLImageElement | null)?.complete);
    expect((await avatar()).src).toMatch(/\/auth\/headshot\/[^/?]+\?v=0$/);
    const dir = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-photo-'));
    try {
      const photo = join(dir, 'photo.png');
      execFileSync('convert', ['-size', '96x96', 'gradient:#2563eb-#f1f5f9', photo]);
      const input = await page.$('input[type=file]');
      await input!.uploadFile(photo);
      await page.waitForFunction(() => {
        const img = document.querySelector('.avatar img') as HTMLImageElement | null;
        return img?.src.endsWith('?v=1') && img.complete && img.naturalWidth > 0;
      });
      expect((await avatar()).loaded).toBe(true);
      await shot(page, 'profile-photo');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    await page.browserContext().close();
  });

  it('opens a launch token: waits without one, goes on to the check with one', async () => {
    const page = await openPage();
    const requests: string[] = [];
    page.on('request', (request) => requests.push(`${request.method()} ${new URL(request.url()).pathname}`));
    await page.goto(`${h.appUrl}/launch`);
    await page.waitForSelector('::-p-text(Waiting for exam launch...)');
    expect(await page.$eval('h1', (el) => el.textContent)).toBe('Corvelle');
    expect(requests.filter((r) => r.includes('/sessions/'))).toEqual([]);
    await shot(page, 'launch-waiting');

    await signInAsStudent(page);
    await inAppMove(page, `/launch?token=${encodeURIComponent(h.launch.token)}`);
    await waitForPath(page, '/environment-check');
    const stored = await localStorageOf(page);
    expect(JSON.parse(stored.lumedrix_active_session!).exam.title).toBe(h.launch.title);
    expect(JSON.parse(stored.lumedrix_active_exam!).title).toBe(h.launch.title);

    await inAppMove(page, '/launch?token=not-a-token');
    await page.waitForSelector('::-p-text(Authentication failed)');
    await page.browserContext().close();
  });

  // Opened without an ending, the screen cannot know what the service recorded, and claims nothing.
  it('ends on "Exam Ended" with a way back to the list', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    await inAppMove(page, '/complete');
    await page.waitForSelector('::-p-text(Exam Ended)');
    await shot(page, 'complete');
    await page.locator('::-p-text(Back to My Exams)').click();
    await waitForPath(page, '/exams');
    await page.browserContext().close();
  });

  // Last: it revokes every token at the service.
  it('signs out to the sign-in screen, saying why, when the service answers the exam list with 401', async () => {
    const page = await openPage();
    await signInAsStudent(page);
    const require = createRequire(join(repoRoot, 'dev-service/package.json'));
    const Database = require('better-sqlite3') as new (file: string) => {
      prepare(sql: string): { run(): unknown };
      close(): void;
    };
    const db = new Database(join(h.dataDir, 'lumedrix-dev.sqlite'));
    try {
      db.prepare('DELETE FROM tokens').run();
    } finally {
      db.close();
    }
    const answer = page.waitForResponse((r) => /\/sessions\/student\/[^/]+\/exams$/.test(r.url()) && r.status() === 401);
    // Locators: the list's reload can replace the link between finding it and clicking it.
    await page.locator('::-p-text(History)').click();
    await waitForPath(page, '/history');
    await page.locator('::-p-text(My Exams)').click();
    await answer;
    await waitForPath(page, '/login');
    await page.waitForSelector('#signin-email');
    // With a word why.
    await page.waitForSelector('::-p-text(Your session has expired. Please sign in again.)');
    expect(await localStorageOf(page)).toEqual({});
    await page.browserContext().close();
  });

  it('raised no page errors', () => {
    expect(pageErrors).toEqual([]);
  });
});
