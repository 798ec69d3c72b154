// Every request to the exam service has a bound. A service that stops answering must not pile requests up
// in the page: a periodic sender gives its request up after a few of its own periods (the next tick sends a
// fresh one anyway), and a request the student waits for fails with a clear message.
//   withTimeout(timeoutMs, work): runs work(signal) and aborts the signal after timeoutMs; the timer is
//       cleared as soon as work settles. A time-out rejects with a RequestTimeoutError.
//   periodicTimeout(periodMs): the bound of a request sent every periodMs.
//   REQUEST_TIMEOUT_MS: the bounds of the requests that are not periodic.
// Qt 6.4's engine (Chromium 102) has neither AbortSignal.timeout nor AbortSignal.any, hence the controller
// owned here.

// A periodic request is abandoned after this many of its periods.
export const TIMEOUT_PERIODS = 3;

export const REQUEST_TIMEOUT_MS = {
  // Sign-in, launch, activation, identity submission, the final status: a student is waiting on the answer.
  waited: 20_000,
  // Everything else that is not periodic: flags, screens' background reads, single uploads.
  background: 30_000,
  // Media that may be large (clips, the profile photo).
  upload: 60_000,
} as const;

export function periodicTimeout(periodMs: number): number {
  return periodMs * TIMEOUT_PERIODS;
}

export class RequestTimeoutError extends Error {
  constructor(readonly timeoutMs: number) {
    super(`The exam service did not answer within ${Math.round(timeoutMs / 1000)} seconds. Check your connection and try again.`);
  }
}

// The time-out settles the call even when `work` ignores its signal (a token read that hangs, a body that
// never ends): the signal is aborted so that the engine drops the request, and the caller goes on at once.
export function withTimeout<T>(timeoutMs: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timeout = new RequestTimeoutError(timeoutMs);
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      controller.abort(timeout);
      reject(timeout);
    }, timeoutMs);
    let running: Promise<T>;
    try {
      running = work(controller.signal);
    } catch (error) {
      running = Promise.reject(error);
    }
    running
      .then(resolve, (error: unknown) => reject(controller.signal.aborted ? timeout : error))
      .finally(() => clearTimeout(timer));
  });
}
