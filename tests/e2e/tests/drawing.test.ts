// The window as the display shows it, both ways the shell can have it drawn: in software, which it picks where
// OpenGL is a software rasteriser (this display's llvmpipe, as on many virtual machines and remote sessions),
// and through OpenGL, as on a machine with a GPU (forced here with Qt's own QT_QUICK_BACKEND). The pixels are
// read back from the X server, so a window that stays black, or that shows a change late or never, fails.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { afterEach, describe, test } from 'vitest';
import { startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

const run = promisify(execFile);
const SOFTWARE_LINE = /lumedrix: OpenGL is a software rasteriser \(llvmpipe[^)]*\)\): the window is drawn in software/;

let display: Display | undefined;
let client: Client | undefined;

afterEach(async () => {
  await client?.stop();
  await display?.stop();
  client = undefined;
  display = undefined;
});

async function x(...args: string[]): Promise<string> {
  return (await run(args[0]!, args.slice(1), { env: { ...process.env, DISPLAY: display!.name }, timeout: 10_000 })).stdout.trim();
}

// "#RRGGBB" of one pixel of the screen, as the X server holds it.
async function pixel(at: { x: number; y: number }): Promise<string> {
  const text = await x('import', '-window', 'root', '-crop', `1x1+${at.x}+${at.y}`, '-depth', '8', 'txt:-');
  const hex = /#[0-9A-F]{6}/i.exec(text);
  assert.ok(hex, `no pixel in: ${text}`);
  return hex[0].toUpperCase();
}

const hexOf = (rgb: string) =>
  '#' +
  rgb
    .match(/\d+/g)!
    .slice(0, 3)
    .map((n) => Number(n).toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase();

describe('the window shows the page', () => {
  const ways: { way: string; env: Record<string, string>; softwareLine: boolean }[] = [
    { way: 'in software, chosen for the software rasteriser', env: {}, softwareLine: true },
    { way: 'through OpenGL, as with a GPU', env: { QT_QUICK_BACKEND: 'rhi' }, softwareLine: false },
  ];
  test.each(ways)('$way: the first screen, and a change to it', async ({ env, softwareLine }) => {
    display = await startDisplay({ width: 1400, height: 900 });
    // Whatever the developer's shell has set, the choice here is the shell's or the case's.
    const unsetEnv = ['QT_QUICK_BACKEND', 'QSG_RHI_BACKEND'].filter((name) => !(name in env));
    client = await startClient({ display: display.name, env, unsetEnv });
    const { page } = client;
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Sign in', { timeout: 15_000 });
    assert.equal(SOFTWARE_LINE.test(client.child.output()), softwareLine, client.child.output());

    const pid = String(client.child.process.pid);
    const windowId = await waitFor('the main window', async () => (await x('xdotool', 'search', '--onlyvisible', '--pid', pid).catch(() => '')).split('\n')[0] || undefined, 15_000);
    const geometry = Object.fromEntries(
      (await x('xdotool', 'getwindowgeometry', '--shell', windowId)).split('\n').map((line) => line.split('=') as [string, string]),
    );
    // The pointer off the page, so that no hover colour is drawn.
    await x('xdotool', 'mousemove', '0', '0');
    // A point inside the sign-in button, clear of its label and rounded corners.
    const button = await page.evaluate(() => {
      const b = [...document.querySelectorAll('button')].find((e) => e.textContent?.trim() === 'Sign in')!;
      const r = b.getBoundingClientRect();
      return { x: Math.round(r.left + 8), y: Math.round(r.top + r.height / 2), colour: getComputedStyle(b).backgroundColor };
    });
    const at = { x: Number(geometry.X) + button.x, y: Number(geometry.Y) + button.y };
    const drawn = hexOf(button.colour);
    await waitFor(`the button drawn ${drawn}`, async () => ((await pixel(at)) === drawn ? true : undefined), 10_000);

    // Software drawing redraws only what changed: the change must reach the screen all the same.
    await page.evaluate(() => {
      const b = [...document.querySelectorAll('button')].find((e) => e.textContent?.trim() === 'Sign in')!;
      b.style.backgroundColor = 'rgb(200, 30, 30)';
    });
    await waitFor('the button redrawn #C81E1E', async () => ((await pixel(at)) === '#C81E1E' ? true : undefined), 10_000);
  });
});
