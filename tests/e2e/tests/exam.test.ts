// The whole road of an exam in the real binary, against dev-service's demo data: sign-in, launch, the
// environment check, identity, the exam under lockdown with its uploads and watchers, and Submit; then an
// exam with a hard time limit that ends by itself.
import assert from 'node:assert/strict';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import type { Page } from 'puppeteer-core';
import type { DemoData } from '../../../dev-service/src/demo.ts';
import type { MonitorStates, PeriodicLockdownState } from '../../../protocol/types.ts';
import { MONITOR_NAMES } from '../../../protocol/constants.ts';
import { fakeCameraFlags, jpegSize } from '../harness/camera.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, launchFromCard, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';
import { SERVICE_URL, startInProcessService, type InProcessService } from '../harness/service.js';
import { missingVisionModels } from '../harness/vision.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);
const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
const BLOCKER = 'lumedrix-demo-blocker';
const QUIZ_EXAM = 'Chemistry Lab Safety Check';
const SHORT_EXAM = 'Short hard-stop exam';

type Event =
  | { kind: 'heartbeat'; at: number; sessionId: string; lockdownState?: PeriodicLockdownState; monitorCount?: number; monitors?: MonitorStates }
  | { kind: 'flag'; at: number; sessionId: string; type: string; confidence: number }
  | { kind: 'media'; at: number; sessionId: string; media: string; index: number; bytes: number; contentType: string; data: Buffer };

let display: Display;
let keyring: Keyring;
let service: InProcessService;
let demo: DemoData;
let client: Client;
let work: string;
const events: Event[] = [];
const children: ChildProcess[] = [];
const consoleLines: string[] = [];

function heartbeats(sessionId: string) {
  return events.filter((e): e is Extract<Event, { kind: 'heartbeat' }> => e.kind === 'heartbeat' && e.sessionId === sessionId);
}
function flags(sessionId: string, type: string) {
  return events.filter((e): e is Extract<Event, { kind: 'flag' }> => e.kind === 'flag' && e.sessionId === sessionId && e.type === type);
}
function media(sessionId: string, kind: string) {
  return events.filter((e): e is Extract<Event, { kind: 'media' }> => e.kind === 'media' && e.sessionId === sessionId && e.media === kind);
}

// The service runs in this process so that the test sees what it records as it happens.
async function startService(): Promise<void> {
  service = await startInProcessService({ headshotPath: HEADSHOT });
  demo = service.demo;
  const store = service.store;
  const examId = store.createExam({ title: SHORT_EXAM, durationMinutes: 0.5, maxAttempts: 1, timeLimitBehavior: 'hard_stop' });
  demo.exams.push({ title: SHORT_EXAM, card: 'Ready', notes: '', sessionId: store.createSession({ examId, userId: demo.student.id }) });

  // Watch what the service records, without changing it.
  const recordHeartbeat = store.recordHeartbeat.bind(store);
  store.recordHeartbeat = (sessionId, now, state) => {
    events.push({ kind: 'heartbeat', at: Date.now(), sessionId, ...state });
    recordHeartbeat(sessionId, now, state);
  };
  const createFlag = store.createFlag.bind(store);
  store.createFlag = (input) => {
    events.push({ kind: 'flag', at: Date.now(), sessionId: input.sessionId, type: input.type, confidence: input.confidence });
    return createFlag(input);
  };
  const addMedia = store.addMedia.bind(store);
  store.addMedia = (input) => {
    events.push({
      kind: 'media',
      at: Date.now(),
      sessionId: input.sessionId,
      media: input.kind,
      index: input.index,
      bytes: input.data.length,
      contentType: input.contentType,
      data: input.data,
    });
    return addMedia(input);
  };
}

function sessionIdOf(title: string): string {
  const exam = demo.exams.find((e) => e.title === title);
  assert.ok(exam, `no demo exam "${title}"`);
  return exam.sessionId;
}

async function viewport(page: Page): Promise<[number, number]> {
  return page.evaluate(() => [window.innerWidth, window.innerHeight] as [number, number]);
}

// From the exam list through the environment check and identity to the exam screen.
async function launch(page: Page, title: string): Promise<void> {
  await launchFromCard(page, title);
  await waitForPath(page, '/environment-check');
  await clickButton(page, 'Start Environment Check');
  await clickButton(page, 'Continue to Identity Verification');
  await waitForPath(page, '/identity-check');
  await clickButton(page, 'Verify and Continue');
  // The fake camera shows Grace Hopper, the demo student's registered photo: the match approves itself.
  try {
    await waitForPath(page, '/exam', 120_000);
  } catch (error) {
    const text = await page.evaluate(() => document.body.innerText);
    throw new Error(`identity did not lead to the exam; the screen shows:\n${text}\n${consoleLines.join('\n')}`, { cause: error });
  }
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-exam-e2e-'));
  const camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', HEADSHOT, '-t', '3', '-r', '15', '-vf', 'scale=640:480,format=yuv420p', camera]);
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  await startService();
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(camera),
  });
  client.page.on('console', (message) => consoleLines.push(`[console.${message.type()}] ${message.text()}`));
});

afterAll(async () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  await client?.stop();
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe.skipIf(missingModels !== null)('the whole road', () => {
  test('sign in, launch, check, identity, exam with uploads and watchers, Submit', { timeout: 300_000 }, async () => {
    const { page } = client;
    const sessionId = sessionIdOf(QUIZ_EXAM);
    await signIn(page, demo.student);
    assert.deepEqual(await viewport(page), [1280, 720]);
    await launch(page, QUIZ_EXAM);

    // Frame mode under lockdown: the quiz page in its sandbox, the window maximized.
    const frame = await page.waitForSelector('iframe.exam-frame');
    assert.ok(frame);
    const attributes = await frame.evaluate((f) => ({
      sandbox: f.getAttribute('sandbox'),
      allow: f.getAttribute('allow'),
      src: f.getAttribute('src'),
    }));
    assert.deepEqual(attributes, {
      sandbox: 'allow-same-origin allow-scripts allow-forms allow-popups allow-modals',
      allow: null,
      src: `${SERVICE_URL}/demo-exam`,
    });
    await waitFor('the maximized window', async () => {
      const [width, height] = await viewport(page);
      return width > 1280 && height > 720 ? true : undefined;
    });
    console.log(`maximized view: ${(await viewport(page)).join('×')}`);

    // Heartbeats report what the engage answered: a monitor runs, X11 cannot hide the window.
    const beat = await waitFor('a periodic heartbeat', () => heartbeats(sessionId).find((h) => h.lockdownState), 20_000);
    assert.deepEqual(beat.lockdownState, { processMonitorActive: true, screenshotBlocked: false, keyboardIntercepted: false, webcamActive: true });
    // Every monitor says how it is, with the heartbeat. Whether the camera's detectors can run on this
    // machine's graphics is theirs to say; every other monitor runs.
    const told = await waitFor(
      'a heartbeat with every monitor',
      () => heartbeats(sessionId).find((h) => h.monitors && MONITOR_NAMES.every((name) => h.monitors![name])),
      120_000,
    );
    const detectors = ['faceDetection', 'gazeDetection', 'phoneDetection'];
    assert.deepEqual(
      Object.entries(told.monitors!).filter(([name, state]) => !detectors.includes(name) && state.state !== 'running'),
      [],
    );
    console.log(`monitors at the service: ${JSON.stringify(told.monitors)}`);
    await waitFor('a camera thumbnail', () => media(sessionId, 'thumbnail').length > 0 || undefined, 20_000);
    await waitFor('a screen image', () => media(sessionId, 'screen').length > 0 || undefined, 20_000);
    const thumb = media(sessionId, 'thumbnail')[0]!;
    assert.equal(thumb.contentType, 'image/jpeg');
    assert.deepEqual(jpegSize(thumb.data), { width: 320, height: 240 });
    const screenImage = media(sessionId, 'screen')[0]!;
    assert.ok(jpegSize(screenImage.data), 'the screen image is a JPEG');
    assert.deepEqual(heartbeats(sessionId).filter((h) => h.monitorCount !== undefined).map((h) => h.monitorCount), [1]);
    assert.deepEqual([...new Set(media(sessionId, 'screen').map((m) => m.index))], [0]);
    assert.equal(flags(sessionId, 'multiple_monitors').length, 0);

    // A blocked application started mid-exam: one flag within a scan period, then none for 30 s.
    const blocker = join(work, BLOCKER);
    copyFileSync('/bin/sleep', blocker);
    const startedAt = Date.now();
    children.push(spawn(blocker, ['600'], { stdio: 'ignore' }));
    const first = await waitFor('an unauthorized_app flag', () => flags(sessionId, 'unauthorized_app')[0], 10_000);
    // One scan period, plus the time the scan and the request take.
    assert.ok(first.at - startedAt <= 6000, `flag after ${first.at - startedAt} ms`);
    console.log(`unauthorized_app flag ${first.at - startedAt} ms after the blocked process started`);

    // A second monitor meanwhile: a heartbeat with 2 and one flag.
    execFileSync('xrandr', ['--setmonitor', 'Left', '800/400x1000/500+0+0', 'screen'], { env: { ...process.env, DISPLAY: display.name } });
    execFileSync('xrandr', ['--setmonitor', 'Right', '800/400x1000/500+800+0', 'none'], { env: { ...process.env, DISPLAY: display.name } });
    await waitFor('a heartbeat with 2 monitors', () => heartbeats(sessionId).some((h) => h.monitorCount === 2) || undefined, 15_000);
    await waitFor('the second screen image', () => media(sessionId, 'screen').some((m) => m.index === 1) || undefined, 15_000);
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(flags(sessionId, 'multiple_monitors').length, 1);
    assert.equal(service.store.sessionRow(sessionId)?.monitorCount, 2);

    const quietUntil = first.at + 29_000;
    await new Promise((r) => setTimeout(r, Math.max(0, quietUntil - Date.now())));
    assert.equal(flags(sessionId, 'unauthorized_app').length, 1);

    // The page's renderer dies mid-exam: the exam screen comes back by itself and the visit goes on.
    const cdp = await page.createCDPSession();
    await cdp.send('Page.crash').catch(() => undefined);
    await cdp.detach().catch(() => undefined);
    const crashedAt = Date.now();
    await page.waitForSelector('iframe.exam-frame', { timeout: 60_000 });
    assert.equal(new URL(page.url()).pathname, '/exam');
    await waitFor('a heartbeat after the crash', () => heartbeats(sessionId).find((h) => h.at > crashedAt && h.lockdownState), 30_000);

    // Submit: the status, "/complete", the window back to its size and the entries gone.
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit', { scope: '.exam-dialog' });
    await waitForPath(page, '/complete');
    assert.equal(service.store.sessionRow(sessionId)?.status, 'completed');
    await waitFor('the window back at 1280×720', async () => {
      const [width, height] = await viewport(page);
      return width === 1280 && height === 720 ? true : undefined;
    });
    const entries = await page.evaluate(() => [localStorage.getItem('lumedrix_active_session'), localStorage.getItem('lumedrix_active_exam')]);
    assert.deepEqual(entries, [null, null]);
    // Nothing keeps running after the exam.
    const countAfter = events.filter((e) => e.sessionId === sessionId).length;
    await new Promise((r) => setTimeout(r, 11_000));
    assert.equal(events.filter((e) => e.sessionId === sessionId).length, countAfter);
  });

  test('a hard time limit ends the exam by itself as "terminated"', { timeout: 180_000 }, async () => {
    const { page } = client;
    const sessionId = sessionIdOf(SHORT_EXAM);
    execFileSync('xrandr', ['--delmonitor', 'Left'], { env: { ...process.env, DISPLAY: display.name } });
    execFileSync('xrandr', ['--delmonitor', 'Right'], { env: { ...process.env, DISPLAY: display.name } });
    await clickButton(page, 'Back to My Exams');
    await waitForPath(page, '/exams');
    await launch(page, SHORT_EXAM);
    // No exam page: the no-frame screen counts down.
    await page.waitForFunction(() => document.body.textContent?.includes('Your exam is now active'));
    assert.equal(await page.$('iframe'), null);
    await waitForPath(page, '/complete', 60_000);
    assert.equal(service.store.sessionRow(sessionId)?.status, 'terminated');
    await waitFor('the window back at 1280×720', async () => {
      const [width, height] = await viewport(page);
      return width === 1280 && height === 720 ? true : undefined;
    });
  });
});
