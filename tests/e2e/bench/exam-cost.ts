// What an exam costs a student's machine, in the real binary as it ships (no --ignore-gpu-blocklist): the
// client's CPU in cores (every process of it, from /proc) on the idle sign-in screen and during an exam
// (camera loop, audio, thumbnails, screen images), its memory (PSS), and the exam page's input latency
// (keydown to the next frame) against the same page framed on "My Exams" with no monitoring.
//
//   npx tsx bench/exam-cost.ts [seconds=60] [warm-up-seconds=45] [keys=200]
//     LUMEDRIX_BENCH_CPUS=0,1   pins every process of the client to those cores (taskset), as a
//                               two-core laptop would have it. Mesa's software rasteriser (llvmpipe, the
//                               compositor's GL here) starts a thread for each core of the machine, whatever
//                               the pinning; it is given as many as it would have on that laptop
//                               (LP_NUM_THREADS), unless LUMEDRIX_BENCH_LLVMPIPE=machine.
//     LUMEDRIX_BENCH_RECHECK=0     ends the run before the first identity recheck (five minutes sooner).
//     LUMEDRIX_BENCH_NICE=N     every thread of the app page's renderer at nice N, again each second, from the
//                               sign-in screen on: does a lower priority for the proctoring help the exam page?
//     LUMEDRIX_BENCH_BARE_REPAINT=MS  while the bare page is typed in, the app page redraws a 56×42 canvas every
//                               MS ms (as the exam screen's camera view does), to tell the display's other
//                               frames apart from the CPU the proctoring takes.
//     LUMEDRIX_BINARY defaults to build/test/lumedrix.
//
// Latency: a keydown listener in the exam page notes the event's time stamp, and the next animation frame
// callback after it notes when that frame is made; the difference is what the student waits for the key to
// show. Keys go through DevTools' input (Input.dispatchKeyEvent), ten a second, into the page's own field.
//
// It also prints which monitors the heartbeat said were running, the app page's long tasks (over 50 ms, from a
// 'longtask' PerformanceObserver in the page) per minute during the exam, and PSS by process: the app page's
// renderer (its workers included), the other renderers (the exam page's), the GPU and utility processes, the zygotes and
// the browser. Then it waits for the first identity recheck (300 s into the exam) and notes its face worker's
// life (DevTools' worker targets), the page's long tasks while it ran and the memory after it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Frame, Page } from 'puppeteer-core';
import { fakeCameraFlags } from '../harness/camera.js';
import { startClient } from '../harness/client.js';
import { enterExam } from '../harness/exam.js';
import { startKeyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay } from '../harness/processes.js';
import { startInProcessService } from '../harness/service.js';
import type { WebWorker } from 'puppeteer-core';
import { engineProcesses, renderers } from '../harness/renderers.js';
import { cpuTicks, holdNice, largestMappings, mappingGrowth, pinTree, processTree, pssByMapping, threadTicks, TICKS_PER_SECOND } from './procStats.js';

const SECONDS = Number(process.argv[2] ?? 60);
const WARM_UP_S = Number(process.argv[3] ?? 45);
const KEYS = Number(process.argv[4] ?? 200);
const CPUS = process.env.LUMEDRIX_BENCH_CPUS;
// How many cores "0,1" or "0-3,8" names.
const coreCount = (cpus: string) =>
  cpus.split(',').reduce((n, part) => {
    const [from, to] = part.split('-').map(Number);
    return n + (to === undefined ? 1 : to! - from! + 1);
  }, 0);
const LLVMPIPE_THREADS = CPUS && process.env.LUMEDRIX_BENCH_LLVMPIPE !== 'machine' ? coreCount(CPUS) : undefined;
// LUMEDRIX_BENCH_RECHECK=0 ends the run before the first identity recheck.
const RECHECK = process.env.LUMEDRIX_BENCH_RECHECK !== '0';
const BARE_REPAINT_MS = Number(process.env.LUMEDRIX_BENCH_BARE_REPAINT ?? 0);
const NICE = process.env.LUMEDRIX_BENCH_NICE === undefined ? undefined : Number(process.env.LUMEDRIX_BENCH_NICE);
const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
const EXAM = 'Bench: exam cost';


function pssMb(pids: number[]): number {
  let kb = 0;
  for (const pid of pids) {
    try {
      kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {
      // Gone meanwhile.
    }
  }
  return kb / 1024;
}

// PSS by kind of process: the app page's renderer (named by `appRenderer`), other renderers (the exam page's, the
// engine's spare one), and the rest by their --type.
function pssSplit(root: number, appRenderer: number): Record<string, number> {
  const split: Record<string, number> = {};
  const others = new Set(renderers(root));
  for (const pid of processTree(root)) {
    let kind = 'browser';
    if (pid === appRenderer) kind = 'app renderer';
    else if (others.has(pid)) kind = 'other renderers';
    else {
      try {
        kind = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? (pid === root ? 'browser' : 'other');
      } catch {
        continue;
      }
    }
    split[kind] = (split[kind] ?? 0) + pssMb([pid]);
  }
  return split;
}

const showSplit = (split: Record<string, number>) =>
  Object.entries(split)
    .sort((a, b) => b[1] - a[1])
    .map(([kind, mb]) => `${kind} ${mb.toFixed(0)} MB`)
    .join(', ');

// Long tasks of the app page from now on; read with `longTasks(page)`.
async function watchLongTasks(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __longTasks: number[]; __longTaskObserver?: PerformanceObserver };
    w.__longTasks = [];
    w.__longTaskObserver?.disconnect();
    w.__longTaskObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) w.__longTasks.push(entry.duration);
    });
    w.__longTaskObserver.observe({ entryTypes: ['longtask'] });
  });
}

async function longTasks(page: Page): Promise<number[]> {
  return page.evaluate(() => (window as unknown as { __longTasks: number[] }).__longTasks.slice());
}

const showLongTasks = (tasks: number[], seconds: number) =>
  `${((tasks.length * 60) / seconds).toFixed(1)} a minute (${tasks.length} in ${seconds.toFixed(0)} s${tasks.length ? `, longest ${Math.max(...tasks).toFixed(0)} ms` : ''})`;

// How many of the threads of `pid` are at each nice, from /proc/<pid>/task/*/stat (field 19).
function niceOf(pid: number): string {
  const counts = new Map<number, number>();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const nice = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
      counts.set(nice, (counts.get(nice) ?? 0) + 1);
    } catch {
      // Ended meanwhile.
    }
  }
  return [...counts].map(([nice, n]) => `${n} at ${nice}`).join(', ');
}

// The threads that used the most CPU since `before`, in cores over `seconds`, each named "<kind of process>:<thread>".
function busiestThreads(root: number, appRenderer: number, before: Map<string, { ticks: number }>, seconds: number): string {
  const others = new Set(renderers(root));
  const kind = (pid: number) => {
    if (pid === appRenderer) return 'app renderer';
    if (others.has(pid)) return 'renderer';
    if (pid === root) return 'browser';
    try {
      return /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'other';
    } catch {
      return 'other';
    }
  };
  const used = new Map<string, number>();
  for (const [key, thread] of threadTicks(processTree(root))) {
    const name = `${kind(Number(key.split('/')[0]))}:${thread.name}`;
    used.set(name, (used.get(name) ?? 0) + thread.ticks - (before.get(key)?.ticks ?? 0));
  }
  return [...used]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 12)
    .map(([name, ticks]) => `${name} ${(ticks / TICKS_PER_SECOND / seconds).toFixed(2)}`)
    .join(', ');
}

const pin = (root: number): void => pinTree(root, CPUS);

// Cores used by the client's processes over `seconds`: processes that start meanwhile count from zero.
async function cores(root: number, seconds: number): Promise<number> {
  pin(root);
  const before = cpuTicks(processTree(root));
  const started = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = cpuTicks(processTree(root));
  const elapsed = (performance.now() - started) / 1000;
  let used = 0;
  for (const [pid, t] of after) used += t - (before.get(pid) ?? 0);
  return used / TICKS_PER_SECOND / elapsed;
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]!;
}

// Types KEYS keys into the page's first text field, ten a second, and gives keydown-to-frame times.
async function latency(page: Page, frame: Frame): Promise<{ p50: number; p95: number; max: number }> {
  await frame.evaluate(() => {
    const w = window as unknown as { __latency: number[] };
    w.__latency = [];
    document.addEventListener('keydown', (event) => {
      const at = event.timeStamp;
      requestAnimationFrame(() => w.__latency.push(performance.now() - at));
    });
  });
  await frame.focus('input[name=q1]');
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press(i % 10 === 9 ? 'Backspace' : 'a');
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const times = (await frame.evaluate(() => (window as unknown as { __latency: number[] }).__latency)).sort((a, b) => a - b);
  return { p50: percentile(times, 50), p95: percentile(times, 95), max: times.at(-1)! };
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), 'lumedrix-bench-cost-'));
  const camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', HEADSHOT, '-t', '3', '-r', '15', '-vf', 'scale=640:480,format=yuv420p', camera]);
  const service = await startInProcessService({ headshotPath: HEADSHOT });
  const examUrl = `${service.url}/demo-exam`;
  const examId = service.store.createExam({
    title: EXAM,
    durationMinutes: 120,
    maxAttempts: 1,
    examUrl,
    blockedApps: ['lumedrix-bench-never-running'],
    timeLimitBehavior: 'warn_and_submit',
  });
  service.store.createSession({ examId, userId: service.demo.student.id });
  const display = await startDisplay({ windowManager: true });
  const keyring = await startKeyring();
  const client = await startClient({
    display: display.name,
    env: {
      DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS!,
      ...(LLVMPIPE_THREADS === undefined ? {} : { LP_NUM_THREADS: String(LLVMPIPE_THREADS) }),
    },
    chromiumFlags: fakeCameraFlags(camera),
  });
  const root = client.child.process.pid!;
  const rows: string[] = [];
  let releaseNice = () => {};
  try {
    const { page } = client;
    // The idle sign-in screen first, as a student's machine sits before the exam.
    await page.waitForSelector('#signin-email');
    pin(root);
    await new Promise((r) => setTimeout(r, 10_000));
    if (LLVMPIPE_THREADS !== undefined) console.log(`llvmpipe threads: ${LLVMPIPE_THREADS} (LP_NUM_THREADS)`);
    const idleCores = await cores(root, SECONDS);
    const idlePss = pssMb(processTree(root));
    // The app page's renderer is the largest at sign-in; the engine may keep a spare one beside it, which a
    // later page (the exam page) can take.
    // A renderer forked from the zygote renames itself "--type=renderer"; with GLIBC_TUNABLES in the
    // environment it keeps the zygote's title, so then the largest engine process that is no GPU or utility
    // one (the zygotes themselves are smaller than the app page's renderer).
    const engine = engineProcesses(root).filter((pid) => {
      try {
        return !/--type=(gpu|utility)/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      } catch {
        return false;
      }
    });
    const named = renderers(root);
    const largest = (named.length > 0 ? named : engine).sort((a, b) => pssMb([b]) - pssMb([a]))[0];
    if (largest === undefined) throw new Error('the sign-in screen has no renderer');
    const appRenderer = largest;
    if (NICE) releaseNice = holdNice(appRenderer, NICE);
    console.log(`idle sign-in screen: ${idleCores.toFixed(2)} cores, PSS ${idlePss.toFixed(0)} MB (${showSplit(pssSplit(root, appRenderer))})`);
    const idleMappings = { browser: pssByMapping(root), app: pssByMapping(appRenderer) };

    await signIn(page, service.demo.student);
    await new Promise((r) => setTimeout(r, 5000));

    // The same exam page, framed on "My Exams": no camera, no audio, no timers of an exam.
    await page.evaluate((url) => {
      const frame = document.createElement('iframe');
      frame.id = 'bench-frame';
      frame.src = url;
      frame.setAttribute('sandbox', 'allow-same-origin allow-scripts allow-forms');
      frame.style.cssText = 'position:fixed;inset:44px 0 0 0;width:100%;height:calc(100vh - 44px);border:0;z-index:100;background:#fff';
      document.body.appendChild(frame);
    }, examUrl);
    const bare = await (await page.waitForSelector('#bench-frame'))!.contentFrame();
    await bare!.waitForSelector('input[name=q1]');
    if (BARE_REPAINT_MS > 0) {
      await page.evaluate((every) => {
        const canvas = document.createElement('canvas');
        canvas.id = 'bench-repaint';
        canvas.width = 56;
        canvas.height = 42;
        canvas.style.cssText = 'position:fixed;top:0;right:0;z-index:101';
        document.body.appendChild(canvas);
        const context = canvas.getContext('2d')!;
        let n = 0;
        (window as unknown as { __repaint: number }).__repaint = window.setInterval(() => {
          context.fillStyle = `hsl(${(n++ * 37) % 360} 60% 50%)`;
          context.fillRect(0, 0, 56, 42);
        }, every);
      }, BARE_REPAINT_MS);
    }
    const bareLatency = await latency(page, bare!);
    if (BARE_REPAINT_MS > 0) {
      await page.evaluate(() => {
        clearInterval((window as unknown as { __repaint: number }).__repaint);
        document.getElementById('bench-repaint')?.remove();
      });
      console.log(`the bare page typed in with the app page redrawing a canvas every ${BARE_REPAINT_MS} ms`);
    }
    await page.evaluate(() => document.getElementById('bench-frame')?.remove());

    // The app page's workers as DevTools sees them: the face worker is descriptorWorker-*.js.
    const workers = new Map<WebWorker, { url: string; created: number; closed?: number }>();
    page.on('workercreated', (worker: WebWorker) => workers.set(worker, { url: worker.url(), created: performance.now() }));
    page.on('workerdestroyed', (worker: WebWorker) => {
      const known = workers.get(worker);
      if (known) known.closed = performance.now();
    });
    const recheckLines: string[] = [];
    page.on('console', (message) => {
      if (/\[(IdentityRecheck|FaceMatcher)\]/.test(message.text())) recheckLines.push(message.text());
    });
    const sessionId = await enterExam(page, service.url, service.demo.student, EXAM);
    const examStarted = performance.now();
    await page.waitForSelector('iframe.exam-frame');
    pin(root);
    await new Promise((r) => setTimeout(r, WARM_UP_S * 1000));
    await watchLongTasks(page);
    const examCores = await cores(root, SECONDS);
    const examTasks = await longTasks(page);
    const examPss = pssMb(processTree(root));
    console.log(`exam: ${examCores.toFixed(2)} cores, PSS ${examPss.toFixed(0)} MB (${showSplit(pssSplit(root, appRenderer))})`);
    console.log(`what grew from the sign-in screen, browser process: ${mappingGrowth(idleMappings.browser, pssByMapping(root))}`);
    console.log(`what grew from the sign-in screen, app renderer: ${mappingGrowth(idleMappings.app, pssByMapping(appRenderer))}`);
    console.log(`the app renderer's largest mappings: ${largestMappings(appRenderer)}`);
    console.log(`the app page's long tasks during the exam: ${showLongTasks(examTasks, SECONDS)}`);
    console.log(`the heartbeat's monitors: ${JSON.stringify(service.store.sessionRow(sessionId)?.monitors ?? null)}`);
    console.log(`the app page's workers: ${JSON.stringify([...workers.values()].map((w) => w.url.replace(/^.*\//, '')))}`);
    const monitors = await page.evaluate(() => document.querySelector('.exam-monitor-notice')?.textContent ?? '');
    const examFrame = await (await page.waitForSelector('iframe.exam-frame'))!.contentFrame();
    const threadsBefore = threadTicks(processTree(root));
    const latencyFrom = performance.now();
    const examLatency = await latency(page, examFrame!);
    console.log(`the busiest threads while typing in the exam: ${busiestThreads(root, appRenderer, threadsBefore, (performance.now() - latencyFrom) / 1000)}`);
    console.log(`threads by nice: the app page's renderer ${niceOf(appRenderer)}; the other renderers (the exam page's, the spare): ${renderers(root).filter((pid) => pid !== appRenderer).map(niceOf).join('; ')}`);

    const ms = (l: { p50: number; p95: number; max: number }) => `${l.p50.toFixed(1)} / ${l.p95.toFixed(1)} / ${l.max.toFixed(0)}`;
    rows.push(
      `| cores${CPUS ? ` (taskset -c ${CPUS})` : ''} | idle sign-in screen | exam | exam − idle | PSS idle | PSS exam | exam / idle PSS | latency p50 / p95 / max, no monitoring (ms) | latency in the exam (ms) | exam / bare p50 |`,
      '|---|---|---|---|---|---|---|---|---|---|',
      `| ${CPUS ?? 'all'} | ${idleCores.toFixed(2)} | ${examCores.toFixed(2)} | ${(examCores - idleCores).toFixed(2)} | ${idlePss.toFixed(0)} MB | ${examPss.toFixed(0)} MB | ${(examPss / idlePss).toFixed(2)}× | ${ms(bareLatency)} | ${ms(examLatency)} | ${(examLatency.p50 / bareLatency.p50).toFixed(2)}× |`,
    );
    console.log(`the student's monitor line: ${JSON.stringify(monitors)}`);

    // The first identity recheck: its worker appears 300 s into the exam; the kit loads in it (up to 90 s on a
    // loaded machine) and matches the frame and the photo.
    if (RECHECK) {
      await watchLongTasks(page);
      const recheckFrom = performance.now();
      const face = async () => {
        for (const deadline = examStarted + 480_000; performance.now() < deadline; await new Promise((r) => setTimeout(r, 1000))) {
          const found = [...workers.values()].find((w) => /descriptorWorker/.test(w.url));
          if (found && (found.closed !== undefined || performance.now() - found.created > 120_000)) return found;
        }
        return undefined;
      };
      const recheck = await face();
      await new Promise((r) => setTimeout(r, 10_000));
      const recheckTasks = await longTasks(page);
      const afterPss = pssMb(processTree(root));
      if (!recheck) console.log('no face worker appeared within 480 s of the exam');
      else
        console.log(
          `the recheck's face worker (${recheck.url.replace(/^.*\//, '')}): started ${((recheck.created - examStarted) / 1000).toFixed(0)} s into the exam, ${
            recheck.closed === undefined ? `still running ${((performance.now() - recheck.created) / 1000).toFixed(0)} s later` : `ended after ${((recheck.closed - recheck.created) / 1000).toFixed(1)} s`
          }`,
        );
      // A match that reached a distance leaves this measure on the page; a skipped one says why on the console.
      const matches = await page.evaluate(() => performance.getEntriesByName('FaceMatcher: match').map((entry) => entry.duration));
      console.log(`the recheck's matches with a distance: ${matches.length ? matches.map((ms) => `${(ms / 1000).toFixed(1)} s`).join(', ') : 'none'}; its console lines: ${JSON.stringify(recheckLines)}`);
      console.log(`the app page's long tasks around the recheck: ${showLongTasks(recheckTasks, (performance.now() - recheckFrom) / 1000)}`);
      console.log(`after the recheck: PSS ${afterPss.toFixed(0)} MB, ${(afterPss / idlePss).toFixed(2)}× idle (${showSplit(pssSplit(root, appRenderer))})`);
      console.log(`the heartbeat's monitors: ${JSON.stringify(service.store.sessionRow(sessionId)?.monitors ?? null)}`);
    }
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit', { scope: '.exam-dialog' });
    await waitForPath(page, '/complete');
  } finally {
    releaseNice();
    await client.stop();
    await keyring.stop();
    await display.stop();
    await service.stop();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`load average at the end: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  console.log(rows.join('\n'));
}

await main();
