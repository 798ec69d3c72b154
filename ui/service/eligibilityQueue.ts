// The exam list's eligibility answers, asked with a bounded number of requests in flight. A list of thousands
// of sessions must not open thousands of requests at once (the engine refuses them past its own limit, and
// the page stalls), and a reload every 15 s must not start them all again: answers are kept, and each is
// asked again in its turn, while the card goes on showing the last one.
//   new EligibilityQueue(ask, publish, { concurrency })
//   want(ids)        - the sessions of the list, in list order; answers of ids no longer listed are dropped,
//                      every listed id is (re)queued once, ids already waiting or in flight are not doubled
//   prioritize(ids)  - moves these ids to the front of the waiting line (the cards in view)
//   close()          - no new request starts, and nothing more is published
// publish(map) gets a new map of every answer so far: at once when the line runs dry, else at most every
// PUBLISH_MS, so that a stream of answers costs the screen a few renders, not one per answer.
import type { Eligibility } from './records';

export const ELIGIBILITY_CONCURRENCY = 4;
export const PUBLISH_MS = 250;

export type AskEligibility = (sessionId: string) => Promise<Eligibility | null>;

export class EligibilityQueue {
  readonly #ask: AskEligibility;
  readonly #publish: (answers: ReadonlyMap<string, Eligibility>) => void;
  readonly #concurrency: number;
  #answers = new Map<string, Eligibility>();
  #listed = new Set<string>();
  // Waiting ids in the order they will be asked; a Set keeps each once and its insertion order.
  #waiting = new Set<string>();
  #inFlight = new Set<string>();
  #dirty = false;
  #publishTimer: ReturnType<typeof setTimeout> | undefined;
  #closed = false;

  constructor(ask: AskEligibility, publish: (answers: ReadonlyMap<string, Eligibility>) => void, options: { concurrency?: number } = {}) {
    this.#ask = ask;
    this.#publish = publish;
    this.#concurrency = Math.max(1, options.concurrency ?? ELIGIBILITY_CONCURRENCY);
  }

  get inFlight(): number {
    return this.#inFlight.size;
  }

  want(ids: readonly string[]): void {
    if (this.#closed) return;
    this.#listed = new Set(ids);
    for (const id of [...this.#answers.keys()]) {
      if (!this.#listed.has(id)) {
        this.#answers.delete(id);
        this.#dirty = true;
      }
    }
    for (const id of [...this.#waiting]) if (!this.#listed.has(id)) this.#waiting.delete(id);
    for (const id of ids) if (!this.#inFlight.has(id)) this.#waiting.add(id);
    this.#pump();
    if (this.#dirty && this.#idle()) this.#flush();
  }

  prioritize(ids: readonly string[]): void {
    if (this.#closed) return;
    const first = new Set(ids.filter((id) => this.#waiting.has(id)));
    if (first.size === 0) return;
    this.#waiting = new Set([...first, ...[...this.#waiting].filter((id) => !first.has(id))]);
  }

  close(): void {
    this.#closed = true;
    this.#waiting.clear();
    clearTimeout(this.#publishTimer);
    this.#publishTimer = undefined;
  }

  #idle(): boolean {
    return this.#waiting.size === 0 && this.#inFlight.size === 0;
  }

  #pump(): void {
    while (!this.#closed && this.#inFlight.size < this.#concurrency && this.#waiting.size > 0) {
      const id = this.#waiting.values().next().value as string;
      this.#waiting.delete(id);
      this.#inFlight.add(id);
      void this.#run(id);
    }
  }

  async #run(id: string): Promise<void> {
    let answer: Eligibility | null;
    try {
      answer = await this.#ask(id);
    } catch {
      answer = null;
    }
    this.#inFlight.delete(id);
    if (this.#closed) return;
    // A failure takes the last answer away: the card waits ("Loading...") until a later turn brings one.
    if (answer && this.#listed.has(id)) {
      this.#answers.set(id, answer);
      this.#dirty = true;
    } else if (!answer && this.#answers.delete(id)) {
      this.#dirty = true;
    }
    this.#pump();
    if (this.#idle()) this.#flush();
    else this.#schedulePublish();
  }

  #schedulePublish(): void {
    if (!this.#dirty || this.#publishTimer !== undefined) return;
    this.#publishTimer = setTimeout(() => {
      this.#publishTimer = undefined;
      this.#flush();
    }, PUBLISH_MS);
  }

  #flush(): void {
    clearTimeout(this.#publishTimer);
    this.#publishTimer = undefined;
    if (!this.#dirty || this.#closed) return;
    this.#dirty = false;
    this.#publish(new Map(this.#answers));
  }
}
