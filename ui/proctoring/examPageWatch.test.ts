// The exam page's sign of life as the screen reads it: beats from the exam frame only, a verdict after the
// silence bound while the page is visible, none before a first beat, during a restart or while hidden.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXAM_PAGE_BEAT, EXAM_PAGE_LOOK_MS, EXAM_PAGE_SILENCE_MS, startExamPageWatch } from './examPageWatch';
import { DisposableScope } from './scope';

let scope: DisposableScope;
let frame: HTMLIFrameElement;
let other: HTMLIFrameElement;
let hidden = false;

beforeEach(() => {
  vi.useFakeTimers();
  scope = new DisposableScope();
  frame = document.createElement('iframe');
  other = document.createElement('iframe');
  document.body.append(frame, other);
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});
afterEach(() => {
  scope.dispose();
  frame.remove();
  other.remove();
  vi.useRealTimers();
});

const beat = (source: Window | null = frame.contentWindow, data: unknown = { lumedrix: EXAM_PAGE_BEAT }) =>
  window.dispatchEvent(new MessageEvent('message', { data, source }));

type Step = { at: number; act: 'beat' | 'foreign beat' | 'other message' | 'hide' | 'show' | 'disarm' };

describe('the exam page watch', () => {
  const S = EXAM_PAGE_SILENCE_MS;
  it.each<{ name: string; steps: Step[]; until: number; verdicts: number[] }>([
    { name: 'beats every second: no verdict', steps: Array.from({ length: 40 }, (_, i) => ({ at: i * 1000, act: 'beat' as const })), until: 40_000, verdicts: [] },
    { name: 'beats that stop: one verdict at the bound, then none until the next beat', steps: [{ at: 0, act: 'beat' }, { at: 2000, act: 'beat' }], until: 2000 + 3 * S, verdicts: [2000 + S] },
    { name: 'a page that never beat: no verdict', steps: [], until: 3 * S, verdicts: [] },
    { name: 'beats from another frame or our own page, or other messages, do not count', steps: [{ at: 0, act: 'beat' }, { at: 5000, act: 'foreign beat' }, { at: 6000, act: 'other message' }], until: 2 * S, verdicts: [S] },
    { name: 'hidden: no verdict, and the bound starts again when shown', steps: [{ at: 0, act: 'beat' }, { at: 1000, act: 'hide' }, { at: 60_000, act: 'show' }], until: 60_000 + 2 * S, verdicts: [60_000 + S] },
    { name: 'disarmed for a restart: silent until the reloaded page beats', steps: [{ at: 0, act: 'beat' }, { at: 1000, act: 'disarm' }, { at: 40_000, act: 'beat' }], until: 40_000 + 2 * S, verdicts: [40_000 + S] },
  ])('$name', async ({ steps, until, verdicts }) => {
    const T0 = Date.now();
    const seen: number[] = [];
    const watch = startExamPageWatch(scope, () => frame, () => seen.push(Date.now() - T0));
    let at = 0;
    for (const step of steps) {
      await vi.advanceTimersByTimeAsync(step.at - at);
      at = step.at;
      if (step.act === 'beat') beat();
      else if (step.act === 'foreign beat') {
        beat(other.contentWindow);
        beat(window);
      }
      else if (step.act === 'other message') beat(frame.contentWindow, { lumedrix: 'call' });
      else if (step.act === 'hide') hidden = true;
      else if (step.act === 'show') hidden = false;
      else watch.disarm();
    }
    await vi.advanceTimersByTimeAsync(until - at);
    // Looked at once a second: a verdict comes within one look of the bound.
    expect(seen.length).toBe(verdicts.length);
    seen.forEach((when, i) => expect(when - verdicts[i]!).toBeGreaterThanOrEqual(0));
    seen.forEach((when, i) => expect(when - verdicts[i]!).toBeLessThanOrEqual(EXAM_PAGE_LOOK_MS));
  });

  it('stops with its scope', async () => {
    const seen: number[] = [];
    startExamPageWatch(scope, () => frame, () => seen.push(1));
    beat();
    scope.dispose();
    await vi.advanceTimersByTimeAsync(3 * EXAM_PAGE_SILENCE_MS);
    expect(seen).toEqual([]);
    expect(scope.held('listener') + scope.held('timer')).toBe(0);
  });
});
