// The identity recheck: every 300 s the live camera view is matched against the registered photo, and a
// distance above 0.65 (the bound above which a match is rejected) raises "identity_mismatch" with the
// distance as confidence, at most 1. An error result or a missing distance raises nothing.
import { headshotUrl } from '../service/api';
import { DescriptorClient } from '../face/descriptorClient';
import { AUTO_REJECT_ABOVE, hasFaceFrame, matchFace as matchFaceToPhoto, workerMatcher, type FaceMatchResult } from '../face/faceMatcher';
import { readUser } from '../service/storage';
import type { FlagSender } from './flags';
import { STOP_RANK, type DisposableScope } from './scope';

export const RECHECK_PERIOD_MS = 300_000;

// The identity check's own rejection bound.
export const MISMATCH_DISTANCE = AUTO_REJECT_ABOVE;

// Test builds only: an end-to-end test of the recheck in the real binary sets a shorter period before the exam
// screen opens, rather than waiting five minutes for the first round.
declare global {
  interface Window {
    __lumedrixRecheckPeriodMs?: number;
  }
}

function recheckPeriodMs(): number {
  if (!__LUMEDRIX_TEST_HOOKS__ || typeof window === 'undefined') return RECHECK_PERIOD_MS;
  const asked = window.__lumedrixRecheckPeriodMs;
  return typeof asked === 'number' && Number.isFinite(asked) && asked >= 1000 ? asked : RECHECK_PERIOD_MS;
}

export type { FaceMatchResult };
export type MatchFace = (video: HTMLVideoElement, photoUrl: string) => Promise<FaceMatchResult>;

export class IdentityRecheck {
  #scope: DisposableScope | null = null;
  readonly #descriptors: DescriptorClient | null;
  private readonly matchFace: MatchFace;

  // The kit's own matcher becomes one that runs the kit in a worker of this recheck's own (on the page's
  // thread each round held the page for half a second) and keeps the registered photo's descriptor for the
  // exam. Each round has a worker of its own, ended when the round ends: the kit and its WASM heap are
  // hundreds of megabytes that would otherwise sit idle for the 300 s between rounds, and loading them again
  // takes the worker a few seconds, none of them the page's. Once the exam's scope is stopped no worker starts.
  constructor(
    private readonly view: () => HTMLVideoElement | null,
    matchFace: MatchFace,
    private readonly sendFlag: FlagSender,
    descriptors: () => DescriptorClient = () => new DescriptorClient(),
  ) {
    if (matchFace === matchFaceToPhoto) {
      const client = descriptors();
      this.#descriptors = client;
      this.matchFace = workerMatcher((image) => {
        if (!this.#scope?.disposed) return client.descriptor(image);
        image.close();
        return Promise.resolve({ ok: false, error: 'the exam screen has stopped' });
      });
    } else {
      this.#descriptors = null;
      this.matchFace = matchFace;
    }
  }

  async tick(): Promise<void> {
    try {
      const view = this.view();
      // Read the view as the matcher does: without a frame it could only answer the single-face error.
      if (!view || !hasFaceFrame(view)) return;
      const user = readUser();
      if (!user) return;
      const photoUrl = headshotUrl(user.id);
      if (photoUrl === null) return;
      const result = await this.matchFace(view, photoUrl);
      // A match that ends after the stop routine raises nothing.
      if (this.#scope?.disposed) return;
      if ('error' in result) {
        console.warn('[IdentityRecheck] Skipped:', result.error);
        return;
      }
      const { distance } = result;
      if (typeof distance === 'number' && distance > MISMATCH_DISTANCE) {
        void this.sendFlag('identity_mismatch', Math.min(distance, 1));
      }
    } catch (error) {
      console.error('[IdentityRecheck] Error:', error);
    } finally {
      this.#descriptors?.terminate();
    }
  }

  start(scope: DisposableScope): void {
    this.#scope = scope;
    const descriptors = this.#descriptors;
    if (descriptors) scope.adopt(STOP_RANK.identityRecheck, () => descriptors.terminate());
    scope.every(STOP_RANK.identityRecheck, recheckPeriodMs(), () => this.tick());
  }
}
