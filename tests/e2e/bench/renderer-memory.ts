// What one piece of the camera work does to the app renderer's memory, in the real binary under Xvfb with
// the fake camera (640x480, 15 frames/s), on the sign-in screen (no exam, no service): the renderer's PSS,
// its 4 MiB shared-memory blocks (the engine's discardable memory) and its anonymous memory from
// /proc/<pid>/smaps, the page's JS heap and event listeners, and the vision worker's JS heap, every 15 s.
//   MODE: camera    the camera playing in a <video>, nothing else
//         grab      createImageBitmap(<video>) five times a second, each closed
//         track     ImageCapture.grabFrame() five times a second, each closed
//         draw      a 160x120 canvas drawn from the <video> four times a second (the preview as it was)
//         drawtrack the same canvas drawn from grabFrame()'s bitmap
//         clip      the clip buffer alone
//         recorder  one MediaRecorder as the clip buffer's (VP9, 500 kbit/s), running on, a blob a second
//         rotate    a new such recorder every second, the previous stopped at once (no overlap)
//         pause     a new such recorder every second, the previous paused at once and stopped 150 ms later
//         loop      the camera loop as in an exam (visionBench's cameraLoop: the three detectors and the clip buffer)
//   npx tsx bench/renderer-memory.ts MODE [SECONDS=150]
//   LUMEDRIX_BENCH_GC=1: the page's and the workers' garbage collected before each sample after 40 s
// Run several modes at once, each in a client of its own.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { CDPSession } from 'puppeteer-core';
import { fakeCameraFlags, GRACE_HOPPER_PHOTO } from '../harness/camera.js';
import { startClient } from '../harness/client.js';
import { startDisplay } from '../harness/processes.js';
import { processTree } from './procStats.js';

const MODE = process.argv[2] ?? 'camera';
const SECONDS = Number(process.argv[3] ?? 150);
const GC = process.env.LUMEDRIX_BENCH_GC === '1';
const MODES = ['camera', 'grab', 'track', 'draw', 'drawtrack', 'clip', 'recorder', 'rotate', 'pause', 'loop'];
if (!MODES.includes(MODE)) throw new Error(`MODE is one of ${MODES.join(', ')}`);

// MB of PSS: all, in discardable blocks (4 MiB + one page each), anonymous.
function memory(pid: number): { pss: number; blocks: number; blockPss: number; anon: number } {
  let pss = 0;
  let blocks = 0;
  let blockPss = 0;
  let anon = 0;
  let name = '';
  let size = 0;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = head[1] ?? '';
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB/.exec(line);
    if (field?.[1] === 'Size') size = Number(field[2]);
    if (field?.[1] !== 'Pss') continue;
    const kb = Number(field[2]);
    pss += kb;
    if (name.includes('/dev/shm/') && (size === 4096 || size === 4100)) {
      blocks++;
      blockPss += kb;
    }
    if (name === '') anon += kb;
  }
  return { pss: pss / 1024, blocks, blockPss: blockPss / 1024, anon: anon / 1024 };
}

function isRenderer(pid: number): boolean {
  try {
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    // Qt's renderers are forked from the zygote and keep its command line.
    return cmdline.includes('QtWebEngineProcess') && !/--type=(gpu|utility)/.test(cmdline);
  } catch {
    return false;
  }
}

const work = mkdtempSync(join(tmpdir(), 'lumedrix-bench-memory-'));
const video = join(work, 'grace.y4m');
execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', GRACE_HOPPER_PHOTO, '-t', '4', '-r', '15',
  '-vf', 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p', video]);
const display = await startDisplay();
const client = await startClient({ display: display.name, chromiumFlags: fakeCameraFlags(video) });
try {
  const { page } = client;
  await new Promise((resolve) => setTimeout(resolve, 5000));
  // The app page's renderer: the largest on the sign-in screen.
  const renderer = processTree(client.child.process.pid!).filter(isRenderer).sort((a, b) => memory(b).pss - memory(a).pss)[0];
  if (renderer === undefined) throw new Error('no renderer');
  const cdp = await page.createCDPSession();
  await page.evaluate(async (mode, seconds) => {
    type Bench = Record<string, (...args: unknown[]) => Promise<unknown>>;
    const w = window as unknown as { __lumedrixVisionBench: () => Promise<Bench> };
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 640 }, height: { ideal: 480 } } });
    const view = document.createElement('video');
    view.muted = true;
    view.srcObject = stream;
    await view.play();
    const bench = await w.__lumedrixVisionBench();
    const track = stream.getVideoTracks()[0]!;
    const Capture = (window as unknown as { ImageCapture: new (t: MediaStreamTrack) => { grabFrame(): Promise<ImageBitmap> } }).ImageCapture;
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 120;
    document.body.appendChild(canvas);
    const context = canvas.getContext('2d')!;
    if (mode === 'grab') setInterval(async () => (await createImageBitmap(view)).close(), 200);
    if (mode === 'track') {
      const capture = new Capture(track);
      setInterval(async () => (await capture.grabFrame()).close(), 200);
    }
    if (mode === 'draw') setInterval(() => context.drawImage(view, 0, 0, 640, 480, 0, 0, 160, 120), 250);
    if (mode === 'drawtrack') {
      const capture = new Capture(track);
      setInterval(async () => {
        const frame = await capture.grabFrame();
        context.drawImage(frame, 0, 0, 640, 480, 0, 0, 160, 120);
        frame.close();
      }, 250);
    }
    if (mode === 'clip') void bench.clipMemory!(stream, seconds + 60, 10);
    const options = { mimeType: 'video/webm;codecs=vp9', videoBitsPerSecond: 500_000 };
    const kept: Blob[] = [];
    const keep = (event: BlobEvent) => {
      kept.push(event.data);
      if (kept.length > 10) kept.shift();
    };
    if (mode === 'recorder') {
      const recorder = new MediaRecorder(stream, options);
      recorder.ondataavailable = keep;
      recorder.start(1000);
    }
    if (mode === 'rotate') {
      let recorder: MediaRecorder | null = null;
      setInterval(() => {
        recorder?.stop();
        recorder = new MediaRecorder(stream, options);
        recorder.ondataavailable = keep;
        recorder.start();
      }, 1000);
    }
    if (mode === 'pause') {
      let recorder: MediaRecorder | null = null;
      setInterval(() => {
        const previous = recorder;
        previous?.pause();
        setTimeout(() => previous?.stop(), 150);
        recorder = new MediaRecorder(stream, options);
        recorder.ondataavailable = keep;
        recorder.start();
      }, 1000);
    }
    if (mode === 'loop') void bench.cameraLoop!(stream, seconds + 60);
  }, MODE, SECONDS);
  const started = Date.now();
  for (;;) {
    const t = (Date.now() - started) / 1000;
    const sessions: CDPSession[] = [cdp, ...page.workers().map((worker) => worker.client)];
    if (GC && t > 40) for (const session of sessions) await session.send('HeapProfiler.collectGarbage');
    const m = memory(renderer);
    const page_ = await page.evaluate(() => (performance as unknown as { memory: { usedJSHeapSize: number } }).memory.usedJSHeapSize / 1048576);
    const dom = await cdp.send('Memory.getDOMCounters');
    const workers: string[] = [];
    for (const worker of page.workers()) {
      const usage = await worker.client.send('Runtime.getHeapUsage').catch(() => null);
      if (usage) workers.push(`${(usage.usedSize / 1048576).toFixed(1)} MB`);
    }
    console.log(
      `${MODE} ${t.toFixed(0)} s: PSS ${m.pss.toFixed(0)} MB, ${m.blocks} blocks (${m.blockPss.toFixed(0)} MB), anonymous ${m.anon.toFixed(0)} MB, ` +
        `JS heap ${page_.toFixed(1)} MB, ${dom.jsEventListeners} listeners, workers' JS heap ${workers.join(' / ') || '–'}`,
    );
    if (t >= SECONDS) break;
    await new Promise((resolve) => setTimeout(resolve, 15_000));
  }
} finally {
  await client.stop();
  await display.stop();
  rmSync(work, { recursive: true, force: true });
}
