// The identity check's state machine, apart from React so it can run against fakes.
//   new IdentityCheckFlow(deps, onChange)
//   cameraReady() / cameraFailed(message)   - the screen's camera start-up result
//   verify(video, userId)                    - "Verify and Continue"
//   retry()                                  - "Retry": back to ready, camera untouched
//   close()                                  - the screen closed: stops the poll and the activation delay
// onChange gets every new IdentityView. The flow owns exactly two timers: the 3 s proctor poll (only while
// pending_proctor) and the 1 s delay before activation; close() stops both.
import type { FaceMatchResult } from '../face/faceMatcher';
import type { IdentityRequest, Verification } from '../service/records';
import { messageOf, type Result } from '../service/result';

export type IdentityState = 'loading' | 'ready' | 'checking' | 'failed' | 'rejected' | 'pending_proctor' | 'matched';

export interface IdentityView {
  state: IdentityState;
  error: string;
}

export const POLL_INTERVAL_MS = 3000;
export const ACTIVATION_DELAY_MS = 1000;

export const IDENTITY_TEXTS = {
  noSession: 'No active session. Please restart from My Exams.',
  autoRejected: 'Your face did not match the registered photo. Please ensure you are well-lit and try again.',
  proctorRejected: 'A proctor has rejected your verification. Please retry.',
  unexpected: 'Verification error: ',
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

  cameraFailed(message: string): void {
    this.set({ state: 'failed', error: message });
  }

  retry(): void {
    if (this.view.state === 'failed' || this.view.state === 'rejected') this.set({ state: 'ready', error: '' });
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
        if ('error' in result) return this.fail(result.error);
        distance = result.distance;
      }
      const snapshot = this.deps.captureVideoSnapshot(video);
      const sessionId = this.deps.activeSessionId();
      if (sessionId === null) return this.fail(IDENTITY_TEXTS.noSession);
      // The verdict stays here: the service decides the outcome from the distance.
      const answer = await this.deps.submitVerification({ sessionId, aiScore: distance, webcamSnapshot: snapshot });
      if (this.closed) return;
      if (!answer.ok) {
        return this.fail(answer.cause === 'status' ? answer.error : IDENTITY_TEXTS.unexpected + answer.error);
      }
      this.verificationId = String(answer.value.id);
      const status = answer.value.status;
      if (status === 'auto_approved') this.approve();
      else if (status === 'auto_rejected') this.set({ state: 'rejected', error: IDENTITY_TEXTS.autoRejected });
      else this.waitForProctor();
    } catch (error) {
      if (!this.closed) this.fail(IDENTITY_TEXTS.unexpected + messageOf(error));
    }
  }

  private waitForProctor(): void {
    this.set({ state: 'pending_proctor' });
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
      result = { ok: false, error: `Could not launch exam: ${messageOf(error)}`, cause: 'transport' };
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
    if (next.state !== 'pending_proctor') this.stopPolling();
    this.view = next;
    this.onChange(next);
  }
}
