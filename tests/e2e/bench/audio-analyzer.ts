// The audio analyser's cost per display frame in the real binary under Xvfb: the shipped AudioAnalyzer module
// (bundled here from ui/proctoring/audioAnalyzer.ts) on a steady 1 kHz tone from an OscillatorNode, beside an
// empty animation-frame callback in the same page and the same frames.
//
// - Time per frame: the engine's own FunctionCall trace events (microseconds), p50 and p99.
// - Allocations per frame: V8's sampling heap profiler at an 8-byte interval over a few thousand frames in
//   which no garbage collection ran, so every object allocated is still there to be counted; the samples
//   under the analyser's frame callback are its allocations. Beside them, the engine's whole heap figure
//   (Runtime.getHeapUsage) for the same frames, which also counts what Blink allocates for Web Audio itself;
//   a bare read loop (an AnalyserNode read into one preallocated array every frame) shows that floor.
//
//   npx tsx bench/audio-analyzer.ts [frames]     (LUMEDRIX_BINARY defaults to build/test/lumedrix)
import { build } from 'esbuild';
import { join } from 'node:path';
import type { CDPSession, Page } from 'puppeteer-core';
import { repoRoot, startClient } from '../harness/client.js';
import { startDisplay } from '../harness/processes.js';

const FRAMES = Number(process.argv[2] ?? 3000);
const FRAME_MS = 1000 / 60;

interface TraceEvent {
  name: string;
  ph: string;
  dur?: number;
  args?: { data?: { functionName?: string } };
}

interface ProfileNode {
  callFrame: { functionName: string };
  selfSize: number;
  children: ProfileNode[];
}

const bundle = await build({
  entryPoints: [join(repoRoot, 'ui/proctoring/audioAnalyzer.ts')],
  bundle: true,
  write: false,
  format: 'iife',
  globalName: 'LumedrixAudio',
  target: 'chrome102',
});

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? NaN;
}

// Bytes and objects sampled under any frame of a callback named `root`.
function sampledUnder(node: ProfileNode, root: string, inside = false): { bytes: number; samples: number } {
  const here = inside || node.callFrame.functionName === root;
  const total = { bytes: here ? node.selfSize : 0, samples: here && node.selfSize > 0 ? 1 : 0 };
  for (const child of node.children) {
    const sub = sampledUnder(child, root, here);
    total.bytes += sub.bytes;
    total.samples += sub.samples;
  }
  return total;
}

function allSampled(node: ProfileNode): number {
  return node.selfSize + node.children.reduce((sum, child) => sum + allSampled(child), 0);
}

const frameCount = (page: Page) => page.evaluate(() => (window as unknown as { __frames: number }).__frames);

// `count` frames with nothing evaluated in the page: heap figures and the allocation samples.
async function heapPhase(page: Page, cdp: CDPSession, count: number, root: string) {
  await cdp.send('HeapProfiler.collectGarbage');
  const startFrame = await frameCount(page);
  await cdp.send('HeapProfiler.startSampling', { samplingInterval: 8 });
  const before = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  await page.tracing.start({ categories: ['disabled-by-default-v8.gc', 'v8'] });
  await new Promise((r) => setTimeout(r, count * FRAME_MS));
  const trace = JSON.parse(new TextDecoder().decode((await page.tracing.stop())!)) as { traceEvents: TraceEvent[] };
  const after = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const { profile } = (await cdp.send('HeapProfiler.stopSampling')) as unknown as { profile: { head: ProfileNode } };
  const frames = (await frameCount(page)) - startFrame;
  // What is still held once collected: the phase's growth was garbage, or it was kept.
  await cdp.send('HeapProfiler.collectGarbage');
  const kept = (await cdp.send('Runtime.getHeapUsage')).usedSize - before;
  const gcs = trace.traceEvents.filter((e) => /^(MinorGC|MajorGC|V8\.GCScavenger|V8\.GCCompactor|V8\.GCFinalizeMC)$/.test(e.name)).length;
  return { frames, gcs, heap: after - before, kept, sampled: allSampled(profile.head), under: sampledUnder(profile.head, root) };
}

// `count` frames traced: the engine's time for each callback.
async function timePhase(page: Page, count: number, names: string[]) {
  await page.tracing.start({ categories: ['devtools.timeline'] });
  await new Promise((r) => setTimeout(r, count * FRAME_MS));
  const trace = JSON.parse(new TextDecoder().decode((await page.tracing.stop())!)) as { traceEvents: TraceEvent[] };
  return Object.fromEntries(
    names.map((name) => [
      name,
      trace.traceEvents.filter((e) => e.name === 'FunctionCall' && e.ph === 'X' && e.args?.data?.functionName === name).map((e) => e.dur! / 1000),
    ]),
  );
}

const display = await startDisplay();
const client = await startClient({ display: display.name });
try {
  const { page } = client;
  const cdp = await page.createCDPSession();
  await page.evaluate(bundle.outputFiles[0]!.text);
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number };
    w.__frames = 0;
    function emptyFrame() {
      w.__frames++;
      requestAnimationFrame(emptyFrame);
    }
    requestAnimationFrame(emptyFrame);
  });
  await new Promise((r) => setTimeout(r, 2000));
  const empty = await heapPhase(page, cdp, FRAMES, 'emptyFrame');

  // The floor: a bare read loop on a context of its own, then closed.
  await page.evaluate(() => {
    const w = window as unknown as { __bare?: () => void };
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 256;
    const oscillator = context.createOscillator();
    oscillator.connect(analyser);
    oscillator.start();
    const bins = new Uint8Array(analyser.frequencyBinCount);
    let id = 0;
    function bareRead() {
      analyser.getByteFrequencyData(bins);
      id = requestAnimationFrame(bareRead);
    }
    id = requestAnimationFrame(bareRead);
    w.__bare = () => {
      cancelAnimationFrame(id);
      void context.close();
    };
  });
  await new Promise((r) => setTimeout(r, 2000));
  const bare = await heapPhase(page, cdp, FRAMES, 'bareRead');
  await page.evaluate(() => (window as unknown as { __bare: () => void }).__bare());

  // The shipped analyser on a tone below the talk threshold (level about 14): every frame runs the whole
  // analysis, and no flag (whose log line allocates, once per 30 s at most) blurs the per-frame figures.
  const running = await page.evaluate(() => {
    // The bundle's global: the module's AudioAnalyzer, as far as this page uses it.
    type Analyzer = { start(stream: MediaStream): void; readonly running: boolean };
    const w = window as unknown as { LumedrixAudio: { AudioAnalyzer: new (onFlag: () => void) => Analyzer } };
    const context = new AudioContext();
    const destination = context.createMediaStreamDestination();
    const oscillator = context.createOscillator();
    oscillator.frequency.value = 1000;
    const gain = context.createGain();
    gain.gain.value = 0.5;
    oscillator.connect(gain).connect(destination);
    oscillator.start();
    const analyzer = new w.LumedrixAudio.AudioAnalyzer(() => undefined);
    analyzer.start(destination.stream);
    return analyzer.running;
  });
  if (!running) throw new Error('the analyser did not start');
  await new Promise((r) => setTimeout(r, 2000));
  // The analyser's frames run in its DisposableScope's frame loop, whose callback is `run`.
  const analyser = await heapPhase(page, cdp, FRAMES, 'run');
  const times = await timePhase(page, FRAMES, ['emptyFrame', 'run']);

  const ms = (v: number) => v.toFixed(3);
  console.log(`Real binary (Qt WebEngine) under Xvfb; ${FRAMES} frames per phase`);
  console.log('Time per frame (engine trace, ms):');
  for (const [label, name] of [['empty callback', 'emptyFrame'], ['analyser frame', 'run']] as const) {
    const values = times[name]!;
    console.log(`  ${label.padEnd(16)} p50 ${ms(percentile(values, 50))}  p99 ${ms(percentile(values, 99))}  (${values.length} frames)`);
  }
  console.log('Allocations (no GC ran in any phase unless noted):');
  for (const [label, p] of [['empty callback', empty], ['bare read loop', bare], ['AudioAnalyzer', analyser]] as const) {
    console.log(
      `  ${label.padEnd(16)} ${p.frames} frames, ${p.gcs} GC; in the callback: ${p.under.samples} objects, ${p.under.bytes} B ` +
        `(${(p.under.bytes / p.frames).toFixed(3)} B/frame); all JS samples ${p.sampled} B; engine heap ${p.heap >= 0 ? '+' : ''}${p.heap} B ` +
        `(${(p.heap / p.frames).toFixed(1)} B/frame), ${p.kept >= 0 ? '+' : ''}${p.kept} B once collected`,
    );
  }
} finally {
  await client.stop();
  await display.stop();
}
