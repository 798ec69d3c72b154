// Whether the proctoring stays on time when the CPU is short, in the real binary as it ships (no
// --ignore-gpu-blocklist), with the app page's renderer at the normal priority or a lower one: the gaps between
// heartbeats the service receives, the longest pause of the exam screen's clock, how soon the camera loop
// analysed its first frame and how many it analysed a second (a "no_face" comes with the first empty frame
// analysed, so its delay is about one frame's gap), and where each "no_face" clip ends against the moment
// the camera's view emptied (its last frame carries the camera's own time; the clip stops a little before
// its flag, so this follows the flag's delay without being it). The camera shows Grace Hopper for 25 s,
// then nothing for 10 s, over and over.
//
//   npx tsx bench/proctoring-timeliness.ts [seconds=150]
//     LUMEDRIX_BENCH_CPUS=0,1   pins every process of the client (and the hog) to those cores (taskset).
//     LUMEDRIX_BENCH_NICE=N     every thread of the app page's renderer at nice N, again each second.
//     LUMEDRIX_BENCH_LOAD=busy  the exam page keeps its thread busy (90 ms of every 100 ms);
//                     hog       two processes spinning beside the client, in a session of their own (as other
//                               programs of the student's run), on the same cores;
//                     both, or none (the default).
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeCameraFlags, GRACE_HOPPER_PHOTO, makeTimedCameraVideo, secondsShown } from '../harness/camera.js';
import { CameraExams } from '../harness/cameraExam.js';
import { startClient } from '../harness/client.js';
import { startKeyring } from '../harness/keyring.js';
import { signIn } from '../harness/page.js';
import { startDisplay, waitFor } from '../harness/processes.js';
import { startInProcessService } from '../harness/service.js';
import { renderers } from '../harness/renderers.js';
import { holdNice, pinTree } from './procStats.js';

const SECONDS = Number(process.argv[2] ?? 150);
const CPUS = process.env.LUMEDRIX_BENCH_CPUS;
const NICE = process.env.LUMEDRIX_BENCH_NICE;
const LOAD = process.env.LUMEDRIX_BENCH_LOAD ?? 'none';
const QUIZ = 'Introduction to Psychology: Quiz 3';
const FACE_S = 25;
const EMPTY_S = 10;

const pin = (root: number): void => pinTree(root, CPUS);

const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i]!);
const show = (values: number[], digits = 1) => (values.length ? values.map((v) => v.toFixed(digits)).join(', ') : 'none');

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), 'lumedrix-bench-timeliness-'));
  const camera = makeTimedCameraVideo(join(work, 'face-then-empty.y4m'), [{ seconds: FACE_S, photo: GRACE_HOPPER_PHOTO }, { seconds: EMPTY_S }]);
  const service = await startInProcessService({ headshotPath: GRACE_HOPPER_PHOTO });
  const exams = new CameraExams(service.url, service.demo.student, service.demo.proctor, work);
  const display = await startDisplay({ windowManager: true });
  const keyring = await startKeyring();
  const hogs: ChildProcess[] = [];
  const client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: fakeCameraFlags(camera),
  });
  const root = client.child.process.pid!;
  let pinning: ReturnType<typeof setInterval> | undefined;
  let beats: ReturnType<typeof setInterval> | undefined;
  let releaseNice = () => {};
  try {
    const { page } = client;
    pin(root);
    pinning = setInterval(() => pin(root), 2000);
    await page.waitForSelector('#signin-email');
    // The app page's renderer: the one of the sign-in screen with the most threads (beside it the engine may
    // keep an idle spare).
    const threads = (pid: number) => {
      try {
        return readdirSync(`/proc/${pid}/task`).length;
      } catch {
        return 0;
      }
    };
    const appRenderer = renderers(root).sort((a, b) => threads(b) - threads(a))[0];
    if (appRenderer === undefined) throw new Error('the sign-in screen has no renderer');
    if (NICE && Number(NICE)) releaseNice = holdNice(appRenderer, Number(NICE));
    await signIn(page, service.demo.student);
    const visit = await exams.enter(page, QUIZ);
    if (LOAD === 'hog' || LOAD === 'both') {
      for (let i = 0; i < 2; i++) {
        const hog = spawn(CPUS ? 'taskset' : 'sh', [...(CPUS ? ['-c', CPUS, 'sh'] : []), '-c', 'while :; do :; done'], { stdio: 'ignore', detached: true });
        hogs.push(hog);
      }
    }
    const examFrame = await (await page.waitForSelector('iframe.exam-frame', { timeout: 60_000 }))!.contentFrame();
    if (!examFrame) throw new Error('the exam page has no frame');
    if (LOAD === 'busy' || LOAD === 'both') {
      await examFrame.evaluate(() => {
        setInterval(() => {
          const until = performance.now() + 90;
          while (performance.now() < until);
        }, 100);
      });
    }
    // The clock's text changes, noted in the page as they happen.
    await page.waitForSelector('.exam-clock', { timeout: 60_000 });
    await page.evaluate(() => {
      const w = window as unknown as { __clockChanges: number[] };
      w.__clockChanges = [];
      const clock = document.querySelector('.exam-clock')!;
      new MutationObserver(() => w.__clockChanges.push(performance.now())).observe(clock, { childList: true, characterData: true, subtree: true });
    });
    const heartbeats: number[] = [];
    let lastBeat: number | undefined;
    beats = setInterval(() => {
      const at = service.store.sessionRow(visit.sessionId)?.lastHeartbeatAt;
      if (at !== undefined && at !== lastBeat) {
        lastBeat = at;
        heartbeats.push(at);
      }
    }, 100);
    const started = Date.now();
    const loaded = await waitFor('the first analysed frame', () => visit.console.find((line) => /^\[Orchestrator\] frame=\d+/.test(line)), 180_000);
    const readyS = (Date.now() - started) / 1000;
    const firstFrame = { at: Date.now(), frame: Number(/frame=(\d+)/.exec(loaded)![1]) };
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const frameLines = visit.console.filter((line) => /^\[Orchestrator\] frame=\d+/.test(line));
    const lastFrame = Number(/frame=(\d+)/.exec(frameLines.at(-1)!)![1]);
    const framesPerSecond = (lastFrame - firstFrame.frame) / ((Date.now() - firstFrame.at) / 1000);
    clearInterval(beats);
    const clock = await page.evaluate(() => (window as unknown as { __clockChanges: number[] }).__clockChanges);
    // The clips of the window's flags are in within seconds of their flags.
    await new Promise((r) => setTimeout(r, 10_000));
    const flags = (await exams.detail(visit.sessionId)).flags.filter((f) => f.type === 'no_face' && f.clipUrl && Date.parse(f.createdAt) >= started);
    const lags: number[] = [];
    for (const flag of flags) {
      const shown = secondsShown(await exams.clipFile(flag));
      const last = shown.at(-1);
      if (last !== undefined) lags.push((last % (FACE_S + EMPTY_S)) - FACE_S);
    }
    const heartbeatGaps = gaps(heartbeats).map((ms) => ms / 1000);
    const clockGaps = gaps(clock).map((ms) => ms / 1000);
    console.log(`nice ${NICE ?? 0}, load ${LOAD}${CPUS ? `, taskset -c ${CPUS}` : ''}`);
    console.log(`first analysed frame ${readyS.toFixed(0)} s after entering; ${framesPerSecond.toFixed(1)} frames analysed a second`);
    console.log(`heartbeat gaps (s): ${show(heartbeatGaps)}`);
    console.log(`"no_face" clips end after the view emptied (s, to a fifth): ${show(lags)}`);
    console.log(`the clock's longest pause: ${Math.max(...clockGaps).toFixed(2)} s over ${clockGaps.length} changes`);
    console.log(
      `| ${NICE ?? 0} | ${LOAD} | ${framesPerSecond.toFixed(1)} | ${heartbeatGaps.length ? `${Math.min(...heartbeatGaps).toFixed(1)} – ${Math.max(...heartbeatGaps).toFixed(1)}` : 'none'} | ${show(lags)} | ${Math.max(...clockGaps).toFixed(2)} |`,
    );
  } finally {
    releaseNice();
    clearInterval(pinning);
    clearInterval(beats);
    for (const hog of hogs) if (hog.pid !== undefined) process.kill(-hog.pid, 'SIGKILL');
    await client.stop();
    await keyring.stop();
    await display.stop();
    await service.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
