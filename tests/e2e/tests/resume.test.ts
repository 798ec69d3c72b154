// A client killed mid-exam (SIGKILL: a crash, the memory killer, a power cut) and started again, in the real
// binary as a student's machine runs it: it starts, offers to resume on My Exams, and after the checks the
// same session goes on with its clock from the original start and its attempt count unchanged; the service
// records the interruption with its gap.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, test } from 'vitest';
import type { DemoData } from '../../../dev-service/src/demo.ts';
import { fakeCameraFlags } from '../harness/camera.js';
import { startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { startInProcessService, type InProcessService } from '../harness/service.js';

const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
// 30 minutes, three attempts of which one is used, an exam page in the frame.
const QUIZ = 'Introduction to Psychology: Quiz 3';

let display: Display;
let keyring: Keyring;
let service: InProcessService;
let demo: DemoData;
let client: Client | undefined;
let work: string;
let dataHome: string;
let camera: string;

function grepTree(dir: string, needle: string): boolean {
  try {
    execFileSync('grep', ['-rlqa', '--', needle, dir]);
    return true;
  } catch {
    return false;
  }
}

async function start(): Promise<Client> {
  client = await startClient({
    display: display.name,
    dataHome,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(camera),
  });
  return client;
}

// From the environment check through identity to the exam screen; the fake camera shows the registered face.
async function checksToExam(page: Page): Promise<void> {
  await waitForPath(page, '/environment-check');
  await clickButton(page, 'Start Environment Check');
  await clickButton(page, 'Continue to Identity Verification', { timeout: 60_000 });
  await waitForPath(page, '/identity-check');
  await clickButton(page, 'Verify and Continue', { timeout: 60_000 });
  try {
    await waitForPath(page, '/exam', 150_000);
  } catch (error) {
    throw new Error(`identity did not lead to the exam; the screen shows:\n${await page.evaluate(() => document.body.innerText)}`, { cause: error });
  }
}

// The top bar's clock, in seconds (remaining while the exam is bounded).
async function clockSeconds(page: Page): Promise<number> {
  const text = await page.$eval('[role=timer]', (node) => node.textContent ?? '');
  const parts = text.split(':').map(Number);
  assert.ok(parts.length >= 2 && parts.every(Number.isInteger), `clock text ${text}`);
  return parts.reduce((total, part) => total * 60 + part, 0);
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-resume-e2e-'));
  dataHome = join(work, 'data');
  camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', HEADSHOT, '-t', '3', '-r', '15', '-vf', 'scale=640:480,format=yuv420p', camera]);
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  service = await startInProcessService({ headshotPath: HEADSHOT });
  demo = service.demo;
});

afterAll(async () => {
  await client?.stop();
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('an exam interrupted by a killed client', () => {
  test('starts again, offers to resume, and the resumed exam keeps its clock and its attempt count', { timeout: 600_000 }, async () => {
    const sessionId = demo.exams.find((e) => e.title === QUIZ)!.sessionId;
    let page = (await start()).page;
    await signIn(page, demo.student);
    await page.waitForFunction((t) => [...document.querySelectorAll('.exam-card-title')].some((h) => h.textContent === t), {}, QUIZ);
    const launch = await page.waitForFunction(
      (t) => {
        const card = [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === t);
        const button = card?.querySelector('button');
        return button && !button.disabled ? button : undefined;
      },
      { timeout: 30_000 },
      QUIZ,
    );
    await (launch as unknown as { click: () => Promise<void> }).click();
    await checksToExam(page);

    const started = service.store.sessionRow(sessionId)!;
    assert.equal(started.status, 'active');
    assert.equal(started.attemptsUsed, 2);
    assert.ok(started.startedAt);
    // Running: a heartbeat at the service, and the exam's sign of life written through to the profile on disk
    // (the web view writes storage a few seconds late).
    await waitFor('a heartbeat', () => service.store.sessionRow(sessionId)?.lastHeartbeatAt, 60_000);
    // Far enough into the exam that a clock started over would show it plainly.
    await waitFor('30 s into the exam', () => Date.now() - started.startedAt! >= 30_000 || undefined, 60_000);
    await waitFor('the exam visit on disk', () => grepTree(dataHome, 'lumedrix_exam_visit') || undefined, 60_000);

    // The kill, and the service's view: still active, silent.
    client!.child.process.kill('SIGKILL');
    await waitFor('the killed client to end', () => client!.child.process.signalCode ?? undefined, 30_000);
    const killedAt = Date.now();
    await client!.stop({ keepData: true });
    client = undefined;
    assert.equal(service.store.sessionRow(sessionId)?.status, 'active');

    // Started again: signed in from the keyring, on My Exams, with the offer.
    page = (await start()).page;
    await waitForPath(page, '/exams', 60_000);
    const dialog = await page.waitForSelector('[role=dialog]', { timeout: 60_000 });
    const offer = await dialog!.evaluate((node) => node.textContent ?? '');
    assert.match(offer, /Resume your exam\?/);
    assert.ok(offer.includes(`“${QUIZ}” was still running when Lumedrix closed`), offer);
    assert.match(offer, /No attempt is used/);
    assert.match(offer, /submitted as it stands/);
    await clickButton(page, 'Resume Exam', { scope: '[role=dialog]' });
    await checksToExam(page);

    // The same session, the same start, the same attempts; the gap recorded.
    const resumed = service.store.sessionRow(sessionId)!;
    assert.equal(resumed.status, 'active');
    assert.equal(resumed.startedAt, started.startedAt);
    assert.equal(resumed.attemptsUsed, 2);
    const [event] = service.store.sessionEvents(sessionId);
    assert.equal(event?.type, 'client_restarted');
    const sinceKill = (Date.parse(event!.at) - killedAt) / 1000;
    assert.ok(event!.gapSeconds !== undefined && event!.gapSeconds >= Math.floor(sinceKill), `gap ${event!.gapSeconds} s, ${sinceKill} s since the kill`);
    console.log(`resumed ${sinceKill.toFixed(1)} s after the kill; the client reported a gap of ${event!.gapSeconds} s`);

    // The clock counts from the original start: what is left of the 30 minutes, not 30 minutes again.
    const deadline = started.startedAt! + 30 * 60_000;
    await page.waitForSelector('[role=timer]');
    // Before its first tick the clock shows the elapsed 00:00.
    await page.waitForFunction(() => /\d/.test(document.querySelector('[role=timer]')?.textContent?.replace('00:00', '') ?? ''));
    const before = Date.now();
    const shown = await clockSeconds(page);
    const after = Date.now();
    assert.ok(shown <= Math.ceil((deadline - before) / 1000) + 1, `the clock shows ${shown} s, ${Math.round((deadline - before) / 1000)} s are left`);
    assert.ok(shown >= Math.floor((deadline - after) / 1000) - 10, `the clock shows ${shown} s, ${Math.round((deadline - after) / 1000)} s are left`);
    console.log(`after the resume the clock shows ${shown} s left of 1800 s (${Math.round((before - started.startedAt!) / 1000)} s since the start)`);

    // And it ends as any exam does.
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit', { scope: '.exam-dialog' });
    await waitForPath(page, '/complete');
    assert.equal(service.store.sessionRow(sessionId)?.status, 'completed');
  });
});
