// The test runs' stall reporter (tests/support), fed the events vitest sends it, under fake timers: which file
// it names, in which phase, and when it ends the run.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StallReporter } from '../../tests/support/vitestStallReporter.mts';

const ROOT = '/repo/pkg';
const file = (name: string) => ({ moduleId: `${ROOT}/test/${name}` });
const LIMITS = { importMs: 60_000, hookMs: 10_000, testMs: 20_000, graceMs: 5000 };

let lines: string[];
let ended: number;

function reporter() {
  const r = new StallReporter({ ...LIMITS, endRun: () => void ended++ });
  r.onInit({ config: { root: ROOT } });
  return r;
}

beforeEach(() => {
  vi.useFakeTimers();
  lines = [];
  ended = 0;
  vi.spyOn(process.stderr, 'write').mockImplementation((text) => {
    lines.push(String(text).trim());
    return true;
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('stall reporter', () => {
  it.each([
    {
      name: 'a worker handed a file that never imports it',
      events: (r: StallReporter) => r.onTestModuleQueued(file('a.test.ts')),
      quietMs: LIMITS.importMs,
      stalled: ['STALLED: test/a.test.ts: handed to a worker, not imported yet'],
    },
    {
      name: 'a file no worker reports starting, once the others are done',
      events: (r: StallReporter) => {
        r.onTestModuleQueued(file('a.test.ts'));
        r.onTestModuleEnd(file('a.test.ts'));
      },
      quietMs: LIMITS.importMs,
      stalled: ['STALLED: test/b.test.ts: no worker reported starting it'],
    },
    {
      name: 'a test past its own timeout',
      events: (r: StallReporter) => {
        r.onTestModuleQueued(file('a.test.ts'));
        r.onTestModuleCollected(file('a.test.ts'));
        r.onTestCaseReady({ fullName: 'slow one', module: file('a.test.ts'), options: { timeout: 100_000 } });
      },
      quietMs: 100_000,
      stalled: ['STALLED: test/a.test.ts: running "slow one"'],
    },
    {
      name: 'a hook that never returns',
      events: (r: StallReporter) => {
        r.onTestModuleQueued(file('a.test.ts'));
        r.onHookStart({ name: 'beforeAll', entity: file('a.test.ts') });
      },
      quietMs: LIMITS.hookMs,
      stalled: ['STALLED: test/a.test.ts: in beforeAll'],
    },
  ])('$name: named once its bound and the grace have passed, and the run ends', async ({ events, quietMs, stalled }) => {
    const r = reporter();
    r.onTestRunStart([file('a.test.ts'), file('b.test.ts')]);
    events(r);
    await vi.advanceTimersByTimeAsync(quietMs);
    expect(ended).toBe(0);
    await vi.advanceTimersByTimeAsync(LIMITS.graceMs + 5000);
    expect(ended).toBe(1);
    expect(lines.map((l) => l.replace(/, (no progress|nothing happened|for) .*$/, '').replace(/; nothing happened.*$/, ''))).toEqual(stalled);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a run that keeps making progress, slow tests and a queue included, is left alone', async () => {
    const r = reporter();
    r.onTestRunStart([file('a.test.ts'), file('b.test.ts')]);
    r.onTestModuleQueued(file('a.test.ts'));
    r.onTestModuleCollected(file('a.test.ts'));
    for (let i = 0; i < 5; i++) {
      const test = { fullName: `test ${i}`, module: file('a.test.ts'), options: { timeout: 90_000 } };
      r.onTestCaseReady(test);
      await vi.advanceTimersByTimeAsync(80_000);
      r.onTestCaseResult(test);
    }
    r.onTestModuleEnd(file('a.test.ts'));
    await vi.advanceTimersByTimeAsync(30_000);
    r.onTestModuleQueued(file('b.test.ts'));
    r.onTestModuleEnd(file('b.test.ts'));
    r.onTestRunEnd();
    await vi.advanceTimersByTimeAsync(10 * LIMITS.importMs);
    expect(ended).toBe(0);
    expect(lines).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
