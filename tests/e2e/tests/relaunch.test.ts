// process.relaunch in the real binary: the new program starts only once the old one has let go of the
// single-instance lock and the web profile, so it runs instead of handing over to a program that is ending.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { appOrigin, shellRequest, startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

let display: Display;
let client: Client;

// The relaunched program is not our child: find it by the DevTools address only it was given (its web
// engine's helper processes carry the same environment; only the program itself runs our binary).
function relaunchedPids(port: number): number[] {
  const marker = `QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:${port}`;
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name) && Number(name) !== client.child.process.pid)
    .filter((pid) => {
      try {
        return (
          readlinkSync(`/proc/${pid}/exe`).endsWith('/lumedrix') &&
          readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)
        );
      } catch {
        return false;
      }
    })
    .map(Number);
}

beforeAll(async () => {
  display = await startDisplay();
  client = await startClient({ display: display.name });
});

afterAll(async () => {
  // Whatever the test did not end itself, ended before its data folder goes.
  if (client) {
    for (const pid of relaunchedPids(client.devtoolsPort)) process.kill(pid, 'SIGTERM');
    await waitFor('the relaunched program to end', () => relaunchedPids(client.devtoolsPort).length === 0 || undefined, 15_000).catch(
      () => undefined,
    );
  }
  await client?.stop();
  await display?.stop();
});

describe('process.relaunch', () => {
  test('ends this program and starts it again, which then shows its page', async () => {
    const port = client.devtoolsPort;
    // The answer may not make it out before the page goes: the program ends right after sending it.
    const answer = await shellRequest(client.page, 'process.relaunch').catch((error: Error) => error.message);
    assert.ok(answer === null || /Target closed|Session closed/.test(String(answer)), String(answer));
    await waitFor('the old program to end', () => client.child.process.exitCode !== null || undefined, 30_000);
    assert.equal(client.child.process.exitCode, 0);

    const browser = await waitFor('the relaunched program', async () => {
      const res = await fetch(`http://127.0.0.1:${port}/json/version`);
      return res.ok ? puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }) : undefined;
    });
    try {
      const page = await waitFor('its page', async () => (await browser.pages()).find((p) => p.url().startsWith(appOrigin)));
      await page.waitForFunction(() => document.readyState === 'complete' && document.title.endsWith('Lumedrix'));
      assert.equal(relaunchedPids(port).length, 1);
      // End it the way the page can.
      await page.evaluate(() => window.__lumedrixHost!.call('shell', 'process.exit', {})).catch(() => undefined);
    } finally {
      await browser.disconnect().catch(() => undefined);
    }
    await waitFor('the relaunched program to end', () => relaunchedPids(port).length === 0 || undefined, 30_000);
  });
});
