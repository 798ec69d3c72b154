// What a student does on a screen, for the real-binary tests.
import type { ElementHandle, Page } from 'puppeteer-core';

export async function pathOf(page: Page): Promise<string> {
  return page.evaluate(() => location.pathname);
}

export async function waitForPath(page: Page, path: string, timeout = 30_000): Promise<void> {
  await page.waitForFunction((p) => location.pathname === p, { timeout }, path);
}

// Types a whole value at once, the way a paste does, through the input's own value setter so React sees it.
export async function setInput(page: Page, selector: string, value: string): Promise<void> {
  await page.$eval(
    selector,
    (input, text) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
}

// Waits for an enabled (and not busy) button with exactly this text (inside `scope`), then clicks it.
export async function clickButton(page: Page, text: string, options: { scope?: string; timeout?: number } = {}): Promise<void> {
  const handle = await page.waitForFunction(
    (t, s) =>
      [...(document.querySelector(s)?.querySelectorAll('button') ?? [])].find(
        (b) => b.textContent?.trim() === t && !(b as HTMLButtonElement).disabled && b.getAttribute('aria-disabled') !== 'true',
      ),
    { timeout: options.timeout ?? 30_000 },
    text,
    options.scope ?? 'body',
  );
  // A click goes to where the button was measured: wait until it has stopped moving (content arriving
  // above it), for at most a second, so that the click is not taken by what slid into its place.
  const button = handle as unknown as ElementHandle<HTMLButtonElement>;
  let last = '';
  for (let tries = 0; tries < 20; tries++) {
    const box = JSON.stringify(await button.boundingBox());
    if (box === last) break;
    last = box;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await button.click();
}

export async function signIn(page: Page, account: { email: string; password: string }): Promise<void> {
  if ((await pathOf(page)) !== '/login') await page.evaluate(() => history.replaceState(null, '', '/login'));
  await page.waitForSelector('#signin-email');
  await setInput(page, '#signin-email', account.email);
  await setInput(page, '#signin-password', account.password);
  await clickButton(page, 'Sign in');
  await waitForPath(page, '/exams');
}

// Launches the exam of the card with this title once the card can launch it: the list shows before each
// card's eligibility has arrived, and until then its button is disabled.
export async function launchFromCard(page: Page, title: string, timeout = 60_000): Promise<void> {
  await page.waitForFunction(
    (t) => {
      const card = [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === t);
      const button = card?.querySelector('button');
      if (!button || button.disabled || button.textContent !== 'Launch') return false;
      button.click();
      return true;
    },
    { timeout },
    title,
  );
}
