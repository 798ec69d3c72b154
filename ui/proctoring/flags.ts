// Flags sent by the exam screen's own modules: one POST each, without a clip, answer unread, failures ignored.
import { reportFlag } from '../service/api';
import type { FlagType, Id } from '../service/records';

// Resolves once the request has finished or failed; callers that need no order simply do not wait.
export type FlagSender = (type: FlagType, confidence: number) => Promise<void>;

// `stopped`: the visit's stop signal; a flag raised after it is not sent.
export function flagSender(sessionId: Id, stopped?: AbortSignal): FlagSender {
  return async (type, confidence) => {
    if (stopped?.aborted) return;
    await reportFlag({ sessionId, type, confidence }, { stopped });
  };
}

// A wall-clock throttle: at most one pass per window. The last pass starts at 0, so the first always passes.
export class WallClockThrottle {
  #last = 0;
  constructor(
    private readonly windowMs: number,
    private readonly now: () => number = Date.now,
  ) {}

  tryPass(): boolean {
    const now = this.now();
    if (now - this.#last < this.windowMs) return false;
    this.#last = now;
    return true;
  }
}
