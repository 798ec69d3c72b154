// What the clip buffer's recorders cost against one continuous recorder of the same camera, in Debian's
// Chromium with a fake 640×480 camera: the whole browser's CPU (every process, from /proc) with the camera
// alone, with one MediaRecorder (VP9, 500 kbit/s, a blob a second), and with the shipped ClipBuffer (a
// recorder a segment, bundled from ui/proctoring/clipBuffer.ts). Each case in a browser of its own.
//
//   npx tsx bench/clip-recorders.ts [seconds=30] [fps=15]
//     LUMEDRIX_BENCH_CPUS=0,1 pins the browser to those cores.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';
import { build } from 'esbuild';
import { fakeCameraFlags, GRACE_HOPPER_PHOTO } from '../harness/camera.js';
import { launchChromium } from '../harness/chromium.js';
import { repoRoot } from '../harness/client.js';
import { cpuTicks, processTree, TICKS_PER_SECOND } from './procStats.js';

const SECONDS = Number(process.argv[2] ?? 30);
const FPS = Number(process.argv[3] ?? 15);
const CPUS = process.env.LUMEDRIX_BENCH_CPUS;


const bundle = await build({
  entryPoints: [join(repoRoot, 'ui/proctoring/clipBuffer.ts')],
  bundle: true,
  write: false,
  format: 'iife',
  globalName: 'LumedrixClips',
  target: 'chrome102',
});
const server = createServer((_, response) => response.end('<!doctype html><title>clips</title><video muted autoplay playsinline></video>'));
await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;

const work = mkdtempSync(join(tmpdir(), 'lumedrix-bench-clips-'));
const camera = join(work, 'camera.y4m');
execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', GRACE_HOPPER_PHOTO, '-t', '4', '-r', String(FPS), '-vf', 'scale=640:480,noise=alls=20:allf=t,format=yuv420p', camera]);

type Mode = 'camera alone' | 'one continuous recorder' | 'clip buffer';
const results = new Map<Mode, number>();
try {
  for (const mode of ['camera alone', 'one continuous recorder', 'clip buffer'] as Mode[]) {
    const chromium = await launchChromium(['--disable-gpu', ...fakeCameraFlags(camera)]);
    try {
      const page = await chromium.browser.newPage();
      await page.goto(origin);
      await page.addScriptTag({ content: bundle.outputFiles[0]!.text });
      await page.evaluate(async (which) => {
        const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
        const view = document.querySelector('video')!;
        view.srcObject = stream;
        await view.play();
        const w = window as unknown as { LumedrixClips: { ClipBuffer: new () => { start(s: MediaStream): void } }; held: unknown };
        if (which === 'one continuous recorder') {
          const recorder = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp9', videoBitsPerSecond: 500_000 });
          const parts: Blob[] = [];
          recorder.ondataavailable = (event) => {
            parts.push(event.data);
            if (parts.length > 10) parts.shift();
          };
          recorder.start(1000);
          w.held = recorder;
        } else if (which === 'clip buffer') {
          const buffer = new w.LumedrixClips.ClipBuffer();
          buffer.start(stream);
          w.held = buffer;
        }
      }, mode);
      const root = chromium.browser.process()!.pid!;
      if (CPUS) for (const pid of processTree(root)) execFileSync('taskset', ['-a', '-p', '-c', CPUS, String(pid)], { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 5000));
      const before = cpuTicks(processTree(root));
      const started = performance.now();
      await new Promise((r) => setTimeout(r, SECONDS * 1000));
      const after = cpuTicks(processTree(root));
      let used = 0;
      for (const [pid, t] of after) used += t - (before.get(pid) ?? 0);
      const cores = used / TICKS_PER_SECOND / ((performance.now() - started) / 1000);
      results.set(mode, cores);
      console.log(`${mode}: ${cores.toFixed(3)} cores`);
    } finally {
      await chromium.close();
    }
  }
} finally {
  server.close();
  rmSync(work, { recursive: true, force: true });
}
const base = results.get('camera alone')!;
const one = results.get('one continuous recorder')! - base;
const clips = results.get('clip buffer')! - base;
console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
console.log(`| ${FPS} frames/s${CPUS ? `, taskset -c ${CPUS}` : ''} | ${base.toFixed(3)} | ${(base + one).toFixed(3)} (+${one.toFixed(3)}) | ${(base + clips).toFixed(3)} (+${clips.toFixed(3)}) | ${(clips / one).toFixed(2)}× |`);
