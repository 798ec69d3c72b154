// The identity check's state machine, apart from React so it can run against fakes.
//   new IdentityCheckFlow(deps, onChange)
//   cameraReady() / cameraFailed(text)      - the screen's camera start-up result (text: ./cameraErrors)
//   cameraLost(text)                         - the camera stopped (unplugged): only between checks
//   verify(video, userId)                    - "Verify and Continue"
//   retry()                                  - "Retry": back to ready; after a camera failure, the camera again
//   canGoBack()                              - whether "Back to My Exams" is offered (not once approved)
//   close()                                  - the screen closed: stops the poll and the activation delay
// onChange gets every new IdentityView. The flow owns exactly two timers: the 3 s proctor poll (only while
// pending_proctor) and the 1 s delay before activation; close() stops both. Every text it shows is one of
// IDENTITY_TEXTS, a camera text or the service's own refusal: exception texts go to the console.
import type { FaceMatchResult } from '../face/faceMatcher';
import type { IdentityRequest, Verification } from '../service/records';
import type { Result } from '../service/result';

// camera_failed: the camera did not start; only Retry (which starts it again) and the way back are offered,
// so that a check can never blame the student's face for a camera that is not there.
export type IdentityState =
  | 'loading'
  | 'ready'
  | 'checking'
  | 'failed'
  | 'camera_failed'
  | 'rejected'
  | 'pending_proctor'
  | 'matched';

export interface IdentityView {
  state: IdentityState;
  error: string;
  // pending_proctor: when the wait began (ms since the epoch).
  since?: number;
}

export const POLL_INTERVAL_MS = 3000;
export const ACTIVATION_DELAY_MS = 1000;

export const IDENTITY_TEXTS = {
  noSession: 'No active session. Please restart from My Exams.',
  autoRejected: 'Your face did not match the registered photo. Please ensure you are well-lit and try again.',
  proctorRejected: 'A proctor has rejected your verification. Please retry.',
  singleFace: 'Could not detect a single face in the webcam. Make sure only you are visible.',
  matchFailed: 'The face check could not run. Press Retry; if this keeps happening, ask your proctor for help.',
  unexpected: 'The verification could not be completed. Press Retry; if this keeps happening, ask your proctor for help.',
} as const;

export interface IdentityDeps {
  photoUrl(userId: string): string | null;
  probePhoto(userId: string): Promise<boolean>;
  matchFace(video: HTMLVideoElement, photoUrl: string): Promise<FaceMatchResult>;
  captureVideoSnapshot(video: HTMLVideoElement): string | null;
  activeSessionId(): string | null;
  submitVerification(request: IdentityRequest): Promise<Result<Verification>>;
  getVerification(verificationId: string): Promise<Verification | null>;
  activate(): Promise<Result<void>>;
  onActivated(): void;
  // Starts the camera again (Retry after a camera failure); the screen owns the stream.
  restartCamera?(): void;
  now?(): number;
}

export class IdentityCheckFlow {
  private view: IdentityView = { state: 'loading', error: '' };
  private verificationId: string | null = null;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private activationTimer: ReturnType<typeof setTimeout> | undefined;
  private closed = false;

  constructor(
    private readonly deps: IdentityDeps,
    private readonly onChange: (view: IdentityView) => void,
  ) {}

  current(): IdentityView {
    return this.view;
  }

  cameraReady(): void {
    if (this.view.state === 'loading') this.set({ state: 'ready' });
  }

  cameraFailed(text: string): void {
    if (this.closed) return;
    this.set({ state: 'camera_failed', error: text });
  }

  // A check under way finishes with what it has, and the proctor's wait is not given up for it.
  cameraLost(text: string): void {
    const { state } = this.view;
    if (!this.closed && (state === 'ready' || state === 'failed' || state === 'rejected')) this.set({ state: 'camera_failed', error: text });
  }

  retry(): void {
    if (this.view.state === 'camera_failed') {
      this.set({ state: 'loading', error: '' });
      this.deps.restartCamera?.();
    } else if (this.view.state === 'failed' || this.view.state === 'rejected') {
      this.set({ state: 'ready', error: '' });
    }
  }

  // Once approved, the activation is under way: leaving then would leave the service with an exam started
  // that nobody takes.
  canGoBack(): boolean {
    return this.view.state !== 'matched';
  }

  close(): void {
    this.closed = true;
    this.stopPolling();
    clearTimeout(this.activationTimer);
    this.activationTimer = undefined;
  }

  async verify(video: HTMLVideoElement | null, userId: string | null): Promise<void> {
    if (!video || !userId || this.closed) return;
    if (this.view.state !== 'ready' && this.view.state !== 'failed') return;
    this.set({ state: 'checking', error: '' });
    try {
      const photoUrl = this.deps.photoUrl(userId);
      const available = photoUrl !== null && (await this.deps.probePhoto(userId));
      if (this.closed) return;
      let distance: number | null = null;
      if (available) {
        const result = await this.deps.matchFace(video, photoUrl);
        if (this.closed) return;
        if ('error' in result) {
          // The one match error the student can act on; anything else (a model that did not load) is logged.
          return this.fail(result.error === IDENTITY_TEXTS.singleFace ? result.error : IDENTITY_TEXTS.matchFailed);
        }
        distance = result.distance;
      }
      const snapshot = this.deps.captureVideoSnapshot(video);
      const sessionId = this.deps.activeSessionId();
      if (sessionId === null) return this.fail(IDENTITY_TEXTS.noSession);
      // The verdict stays here: the service decides the outcome from the distance.
      const answer = await this.deps.submitVerification({ sessionId, aiScore: distance, webcamSnapshot: snapshot });
      if (this.closed) return;
      if (!answer.ok) {
        // A refusal and a service that cannot be reached have texts of their own; an unreadable answer does not.
        if (answer.cause === 'body') console.error('[Identity] Submission failed:', answer.error);
        return this.fail(answer.cause === 'body' ? IDENTITY_TEXTS.unexpected : answer.error);
      }
      this.verificationId = String(answer.value.id);
      const status = answer.value.status;
      if (status === 'auto_approved') this.approve();
      else if (status === 'auto_rejected') this.set({ state: 'rejected', error: IDENTITY_TEXTS.autoRejected });
      else this.waitForProctor();
    } catch (error) {
      console.error('[Identity] Verification failed:', error);
      if (!this.closed) this.fail(IDENTITY_TEXTS.unexpected);
    }
  }

  private waitForProctor(): void {
    this.set({ state: 'pending_proctor', since: (this.deps.now ?? Date.now)() });
    this.stopPolling();
    this.pollTimer = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
  }

  private async poll(): Promise<void> {
    const id = this.verificationId;
    if (this.view.state !== 'pending_proctor' || id === null) return this.stopPolling();
    const verification = await this.deps.getVerification(id);
    // An answer that arrives after the screen moved on (or closed) changes nothing.
    if (this.closed || this.view.state !== 'pending_proctor' || this.verificationId !== id || !verification) return;
    const status = verification.status;
    if (status === 'approved' || status === 'auto_approved') this.approve();
    else if (status === 'rejected' || status === 'auto_rejected') {
      this.set({ state: 'rejected', error: IDENTITY_TEXTS.proctorRejected });
    }
  }

  private stopPolling(): void {
    clearInterval(this.pollTimer);
    this.pollTimer = undefined;
  }

  private approve(): void {
    this.set({ state: 'matched', error: '' });
    clearTimeout(this.activationTimer);
    this.activationTimer = setTimeout(() => void this.activate(), ACTIVATION_DELAY_MS);
  }

  private async activate(): Promise<void> {
    this.activationTimer = undefined;
    let result: Result<void>;
    try {
      result = await this.deps.activate();
    } catch (error) {
      console.error('[Identity] Activation failed:', error);
      result = { ok: false, error: IDENTITY_TEXTS.unexpected, cause: 'transport' };
    }
    if (this.closed) return;
    if (result.ok) this.deps.onActivated();
    else this.fail(result.error);
  }

  private fail(error: string): void {
    this.set({ state: 'failed', error });
  }

  private set(change: Partial<IdentityView>): void {
    const next = { ...this.view, ...change };
    if (next.state !== 'pending_proctor') {
      this.stopPolling();
      delete next.since;
    }
    this.view = next;
    this.onChange(next);
  }
}
