// Bridge round trip page -> native -> page, against the engine's own floor (a web-channel method that
// echoes its argument), in one run of the real binary. Prints p50/p99 in milliseconds.
//
//   npx tsx bench/bridge-roundtrip.ts        (LUMEDRIX_BINARY defaults to build/test/lumedrix)
import { startClient } from '../harness/client.js';
import { startDisplay } from '../harness/processes.js';

const CALLS = 1000;

const display = await startDisplay();
const client = await startClient({ display: display.name });
try {
  const results = await client.page.evaluate(async (calls: number) => {
    const host = window.__lumedrixHost!;
    const bridge = () => host.call('command', 'get_lockdown_state', {});
    const floor = () => host.call('echo', 'echo', { value: 1 });
    const percentile = (xs: number[], p: number) => {
      const s = [...xs].sort((a, b) => a - b);
      return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]!;
    };
    const sequential = async (fn: () => Promise<unknown>) => {
      const times: number[] = [];
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        await fn();
        times.push(performance.now() - t);
      }
      return times;
    };
    const parallel = async (fn: () => Promise<unknown>) => {
      const start = performance.now();
      const times = await Promise.all(Array.from({ length: calls }, () => fn().then(() => performance.now() - start)));
      return times;
    };
    // Warm up both paths first.
    await sequential(bridge);
    await sequential(floor);
    const out: Record<string, { p50: number; p99: number }> = {};
    for (const [name, fn] of [['bridge', bridge], ['floor', floor]] as const) {
      const seq = await sequential(fn);
      const par = await parallel(fn);
      out[`${name} sequential`] = { p50: percentile(seq, 50), p99: percentile(seq, 99) };
      out[`${name} parallel`] = { p50: percentile(par, 50), p99: percentile(par, 99) };
    }
    return out;
  }, CALLS);
  console.log(`${CALLS} calls each, milliseconds`);
  for (const [name, { p50, p99 }] of Object.entries(results)) {
    console.log(`${name.padEnd(22)} p50 ${p50.toFixed(3).padStart(8)}  p99 ${p99.toFixed(3).padStart(8)}`);
  }
  for (const mode of ['sequential', 'parallel']) {
    const b = results[`bridge ${mode}`]!;
    const f = results[`floor ${mode}`]!;
    console.log(`${mode}: bridge/floor p50 ${(b.p50 / f.p50).toFixed(2)}x, p99 ${(b.p99 / f.p99).toFixed(2)}x`);
  }
} finally {
  await client.stop();
  await display.stop();
}
