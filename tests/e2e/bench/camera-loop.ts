// The camera loop's cost per frame, against the floor: in the real binary under Xvfb and in Debian's Chromium
// on the same Xvfb display, as a student's machine runs them: no --ignore-gpu-blocklist, so Chromium
// blocklists the software GL and there is no WebGL. A fake camera shows Grace Hopper (640x480, 30 frames a
// second). Over SECONDS (after a 3 s warm-up):
//   - bare face / gaze / objects / all: the vision worker analysing frames back to back with that detector
//     (or all three), nothing else: the worker's time per frame per detector;
//   - loop: the Orchestrator as in an exam (its frame budget, objects twice a second, its clip buffer);
// per detector the worker's ms per frame (p50 / p99), the page's grab-to-answer time, frames per second,
// the page's long tasks (over 50 ms) per minute, and the renderer processes' CPU share (100 % = one core;
// the worker runs in the renderer). Then the identity recheck's face-kit work (RECHECK_ROUNDS rounds: wall
// time and the page's long tasks), and the clip buffer alone for MEMORY_SECONDS.
//
//   npx tsx bench/camera-loop.ts [SECONDS=60] [MEMORY_SECONDS=0] [binary|chromium] [RECHECK_ROUNDS=5]
//   taskset -c 0,1 npx tsx bench/camera-loop.ts ...   (two cores)
//   (SECONDS 0: no detector rows; the last argument limits the run to one of the two)
//   (LUMEDRIX_BINARY / LUMEDRIX_UI_DIST default to the test build; the models must be embedded in it)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { fakeCameraFlags, GRACE_HOPPER_PHOTO } from '../harness/camera.js';
import { launchChromium, serveUi } from '../harness/chromium.js';
import { repoRoot, startClient } from '../harness/client.js';
import { startDisplay } from '../harness/processes.js';
import { childrenByParent } from './procStats.js';

const SECONDS = Number(process.argv[2] ?? 60);
const MEMORY_SECONDS = Number(process.argv[3] ?? 0);
// "binary" or "chromium" for one of the two; both by default.
const ONLY = process.argv[4];
const RECHECK_ROUNDS = Number(process.argv[5] ?? 5);
const distDir = process.env.LUMEDRIX_UI_DIST ?? join(repoRoot, 'build/test/ui-dist');
const TICKS_PER_SECOND = 100;

interface Quantiles {
  p50: number;
  p99: number;
}
interface Result {
  frames: number;
  fps: number;
  seconds: number;
  detectors: Partial<Record<'face' | 'gaze' | 'objects', Quantiles & { frames: number }>>;
  iteration: Quantiles;
  longTasks: number;
  longTaskMs: number;
  unavailable: string[];
}

// Every renderer process under `root`: one whose command line says so, or a child of a zygote (Qt's forked
// renderers keep the zygote's command line).
function renderers(root: number): number[] {
  const children = childrenByParent();
  const found: number[] = [];
  const cmdline = (pid: number) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      return '';
    }
  };
  const walk = (pid: number) => {
    const zygote = cmdline(pid).includes('--type=zygote');
    for (const child of children.get(pid) ?? []) {
      if (zygote || cmdline(child).includes('--type=renderer')) found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

function cpuTicks(pids: number[]): number {
  return pids.reduce((total, pid) => {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]!.split(' ');
      return total + Number(fields[11]) + Number(fields[12]);
    } catch {
      return total;
    }
  }, 0);
}

type BenchCall = (...args: unknown[]) => Promise<unknown>;

async function evaluateBench<T>(page: Page, kind: string, args: unknown[]): Promise<T> {
  return (await page.evaluate(
    async (k, a) => {
      const bench = await (window as unknown as { __lumedrixVisionBench: () => Promise<Record<string, BenchCall>> }).__lumedrixVisionBench();
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 640 }, height: { ideal: 480 } } });
      try {
        return await bench[k]!(stream, ...a);
      } finally {
        stream.getTracks().forEach((t) => t.stop());
      }
    },
    kind,
    args,
  )) as T;
}

async function run(page: Page, root: number, kind: 'bareLoop' | 'cameraLoop', only?: string): Promise<Result & { cpu: number }> {
  const pids = renderers(root);
  const before = cpuTicks(pids);
  const started = Date.now();
  const result = await evaluateBench<Result>(page, kind, kind === 'bareLoop' ? [SECONDS, only] : [SECONDS]);
  const cpu = ((cpuTicks(pids) - before) / TICKS_PER_SECOND / ((Date.now() - started) / 1000)) * 100;
  return { ...result, cpu };
}

// Started in the page and polled: a page call may not take longer than the DevTools time-out.
async function memory(page: Page): Promise<number[]> {
  await page.evaluate(async (s) => {
    const w = window as unknown as { __lumedrixVisionBench: () => Promise<Record<string, (...a: unknown[]) => Promise<unknown>>>; __held?: number[] };
    const bench = await w.__lumedrixVisionBench();
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 640 }, height: { ideal: 480 } } });
    void (bench.clipMemory!(stream, s, 10) as Promise<number[]>).then((held) => {
      stream.getTracks().forEach((t) => t.stop());
      w.__held = held;
    });
  }, MEMORY_SECONDS);
  const deadline = Date.now() + (MEMORY_SECONDS + 60) * 1000;
  for (;;) {
    const held = await page.evaluate(() => (window as unknown as { __held?: number[] }).__held ?? null);
    if (held) return held;
    if (Date.now() > deadline) throw new Error('the clip buffer run did not finish');
    await new Promise((resolve) => setTimeout(resolve, 5000));
  }
}

const ms = (x: number) => (Number.isFinite(x) ? x.toFixed(1) : '–');
const q = (x?: Quantiles) => (x ? `${ms(x.p50)} / ${ms(x.p99)}` : '–');
function rows(where: string, results: (Result & { cpu: number; kind: string })[]): string[] {
  return results.map(
    (r) =>
      `| ${where} | ${r.kind} | ${q(r.detectors.face)} | ${q(r.detectors.gaze)} | ${q(r.detectors.objects)} | ${q(r.iteration)} | ` +
      `${r.fps.toFixed(1)} | ${((r.longTasks / r.seconds) * 60).toFixed(1)} | ${Math.round(r.cpu)} % |` +
      (r.unavailable.length ? ` unavailable: ${r.unavailable.join('; ')}` : ''),
  );
}

async function measure(page: Page, root: number): Promise<(Result & { cpu: number; kind: string })[]> {
  const out: (Result & { cpu: number; kind: string })[] = [];
  for (const only of ['face', 'gaze', 'objects', undefined]) out.push({ ...(await run(page, root, 'bareLoop', only)), kind: `bare ${only ?? 'all'}` });
  out.push({ ...(await run(page, root, 'cameraLoop')), kind: 'loop' });
  return out;
}

interface Recheck {
  roundMs: Quantiles;
  longTasks: number;
  longestMs: number;
  longTaskMs: number;
  backend?: string;
}

// Two descriptors a round (the live frame and the photo, as matchFace runs them) and one (the photo's
// descriptor kept after the first round), on the page; then one in a face worker kept between rounds, and one
// in a worker started for the round and ended after it, as the recheck runs now.
async function recheck(page: Page, where: string): Promise<string[]> {
  const lines: string[] = [];
  for (const descriptors of [2, 1, 'worker', 'fresh worker'] as const) {
    const r = await evaluateBench<Recheck>(page, 'recheck', [RECHECK_ROUNDS, descriptors]);
    lines.push(`| ${where} | ${typeof descriptors === 'number' ? descriptors : `1, in ${descriptors === 'worker' ? 'the face worker, kept' : 'a face worker for the round'} (${r.backend})`} | ${q(r.roundMs)} | ${r.longTasks} | ${Math.round(r.longestMs)} | ${Math.round(r.longTaskMs / RECHECK_ROUNDS)} |`);
  }
  return lines;
}

const work = mkdtempSync(join(tmpdir(), 'lumedrix-bench-camera-'));
const video = join(work, 'grace.y4m');
execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', GRACE_HOPPER_PHOTO, '-t', '4', '-r', '30',
  '-vf', 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p', video]);
const camera = fakeCameraFlags(video);
const display = await startDisplay();
const ui = await serveUi(distDir);
const table: string[] = [];
const held: string[] = [];
const rechecks: string[] = [];
try {
  const client = ONLY === 'chromium' ? null : await startClient({ display: display.name, chromiumFlags: camera });
  if (client) try {
    if (SECONDS > 0) table.push(...rows('Lumedrix binary (Qt 6.4), Xvfb', await measure(client.page, client.child.process.pid!)));
    if (RECHECK_ROUNDS > 0) rechecks.push(...(await recheck(client.page, 'Lumedrix binary (Qt 6.4), Xvfb')));
    if (MEMORY_SECONDS > 0) held.push(`binary: ${Math.max(...(await memory(client.page)))} bytes`);
  } finally {
    await client.stop();
  }
  const chromium = ONLY === 'binary' ? null : await launchChromium(camera, { display: display.name });
  if (chromium) try {
    const page = await chromium.browser.newPage();
    await page.goto(`${ui.url}/login`);
    if (SECONDS > 0) table.push(...rows('Debian Chromium, Xvfb', await measure(page, chromium.browser.process()!.pid!)));
    if (RECHECK_ROUNDS > 0) rechecks.push(...(await recheck(page, 'Debian Chromium, Xvfb')));
    if (MEMORY_SECONDS > 0) held.push(`chromium: ${Math.max(...(await memory(page)))} bytes`);
  } finally {
    await chromium.close();
  }
  console.log(`${SECONDS} s per row after a 3 s warm-up; the worker's ms per frame per detector, and the page's grab-to-answer ms (p50 / p99)`);
  console.log('| Where | Run | face | gaze | objects | page, per frame | Frames/s | Long tasks/min | Renderer CPU |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const line of table) console.log(line);
  if (rechecks.length) {
    console.log(`\nIdentity recheck's face-kit work, ${RECHECK_ROUNDS} rounds (descriptors computed at once per round)`);
    console.log('| Where | Descriptors | Round ms (p50 / p99) | Long tasks | Longest ms | Long-task ms per round |');
    console.log('|---|---|---|---|---|---|');
    for (const line of rechecks) console.log(line);
  }
  if (held.length) console.log(`Clip buffer after ${MEMORY_SECONDS} s, largest sample: ${held.join(', ')}`);
} finally {
  await ui.stop();
  await display.stop();
  rmSync(work, { recursive: true, force: true });
}
