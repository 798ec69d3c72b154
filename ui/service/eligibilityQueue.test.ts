import { describe, expect, it } from 'vitest';
import { EligibilityQueue } from './eligibilityQueue';
import type { Eligibility } from './records';

const OPEN: Eligibility = { status: 'open', canLaunch: true, attemptsRemaining: 1, maxAttempts: 1 };

// An asker whose answers the test hands out one by one, in the order asked.
function asker() {
  const asked: string[] = [];
  const pending: ((answer: Eligibility | null) => void)[] = [];
  const ask = (id: string) => {
    asked.push(id);
    return new Promise<Eligibility | null>((resolve) => pending.push(resolve));
  };
  const answer = async (value: Eligibility | null = OPEN) => {
    pending.shift()!(value);
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { asked, ask, answer };
}

describe('eligibility queue', () => {
  it('asks the cards in view first, drops what is no longer listed, and a failure takes the answer away', async () => {
    const a = asker();
    const published: ReadonlyMap<string, Eligibility>[] = [];
    const queue = new EligibilityQueue(a.ask, (map) => published.push(map), { concurrency: 1 });
    queue.want(['a', 'b', 'c', 'd']);
    queue.prioritize(['d', 'zz']);
    for (let i = 0; i < 4; i++) await a.answer();
    expect(a.asked).toEqual(['a', 'd', 'b', 'c']);
    expect([...published.at(-1)!.keys()].sort()).toEqual(['a', 'b', 'c', 'd']);

    queue.want(['a', 'b']);
    await a.answer(null);
    await a.answer();
    expect([...published.at(-1)!.keys()]).toEqual(['b']);
  });

  it('after close, starts nothing and publishes nothing', async () => {
    const a = asker();
    const published: unknown[] = [];
    const queue = new EligibilityQueue(a.ask, (map) => published.push(map), { concurrency: 1 });
    queue.want(['a', 'b']);
    queue.close();
    await a.answer();
    expect(a.asked).toEqual(['a']);
    expect(published).toEqual([]);
  });
});
