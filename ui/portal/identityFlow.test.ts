import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FaceMatchResult } from '../face/faceMatcher';
import {
  ACTIVATION_DELAY_MS,
  IDENTITY_TEXTS,
  IdentityCheckFlow,
  POLL_INTERVAL_MS,
  type IdentityDeps,
  type IdentityState,
  type IdentityView,
} from './identityFlow';
import type { IdentityRequest, Verification } from '../service/records';
import { fail, ok, type Result } from '../service/result';
import { deferred } from '../service/testSupport';

const SUBMIT_REFUSED = 'Could not submit verification. Please try again.';
const UNREACHABLE = 'Could not reach the exam service. Check your connection and try again.';
const PHOTO = 'http://service/auth/headshot/u-1';

// A fake matcher, service and activation; each answer can be changed per test.
function setup(overrides: Partial<IdentityDeps> = {}) {
  const submitted: IdentityRequest[] = [];
  const polled: string[] = [];
  const views: IdentityView[] = [];
  const answers = {
    probe: true,
    match: { distance: 0.3, verdict: 'auto_approved' } as FaceMatchResult,
    snapshot: 'SNAP' as string | null,
    sessionId: 's-1' as string | null,
    submit: [] as Result<Verification>[],
    poll: [] as (Verification | null)[],
    activate: ok(undefined) as Result<void>,
  };
  const deps: IdentityDeps = {
    photoUrl: (id) => `http://service/auth/headshot/${id}`,
    probePhoto: vi.fn(async () => answers.probe),
    matchFace: vi.fn(async () => answers.match),
    captureVideoSnapshot: vi.fn(() => answers.snapshot),
    activeSessionId: () => answers.sessionId,
    submitVerification: vi.fn(async (request: IdentityRequest) => {
      submitted.push(request);
      return answers.submit.shift() ?? ok({ id: `v-${submitted.length}`, status: 'pending' });
    }),
    getVerification: vi.fn(async (id: string) => {
      polled.push(id);
      return answers.poll.length > 1 ? answers.poll.shift()! : (answers.poll[0] ?? { id, status: 'pending' });
    }),
    activate: vi.fn(async () => answers.activate),
    onActivated: vi.fn(),
    ...overrides,
  };
  const flow = new IdentityCheckFlow(deps, (view) => views.push(view));
  const video = document.createElement('video');
  return {
    flow,
    deps,
    answers,
    submitted,
    polled,
    views,
    video,
    state: (): IdentityState => flow.current().state,
    error: () => flow.current().error,
    async ready() {
      flow.cameraReady();
    },
    async verify() {
      await flow.verify(video, 'u-1');
    },
  };
}

async function elapse(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('one verification from ready to its outcome', () => {
  // [case, probe, match, session, submit answer, state, error, aiScore sent]
  it.each<[string, boolean, FaceMatchResult, string | null, Result<Verification> | null, IdentityState, string, number | null | 'not sent']>([
    ['automatic approval', true, { distance: 0.3, verdict: 'auto_approved' }, 's-1', ok({ id: 'v-1', status: 'auto_approved' }), 'matched', '', 0.3],
    ['automatic rejection', true, { distance: 0.8, verdict: 'auto_rejected' }, 's-1', ok({ id: 'v-1', status: 'auto_rejected' }), 'rejected', 'Your face did not match the registered photo. Please ensure you are well-lit and try again.', 0.8],
    ['left to a proctor', true, { distance: 0.5, verdict: 'needs_review' }, 's-1', ok({ id: 'v-1', status: 'pending' }), 'pending_proctor', '', 0.5],
    ['the service decides, not the verdict', true, { distance: 0.3, verdict: 'auto_approved' }, 's-1', ok({ id: 'v-1', status: 'pending' }), 'pending_proctor', '', 0.3],
    ['an unusable photo', true, { distance: null, verdict: 'needs_review' }, 's-1', ok({ id: 'v-1', status: 'pending' }), 'pending_proctor', '', null],
    ['a match error', true, { error: 'Could not detect a single face in the webcam. Make sure only you are visible.' }, 's-1', null, 'failed', 'Could not detect a single face in the webcam. Make sure only you are visible.', 'not sent'],
    // The kit's own text names an address: the student reads what to do instead.
    ['a failed model load', true, { error: 'Could not load app://lumedrix/models/face-api/x (status 404)' }, 's-1', null, 'failed', IDENTITY_TEXTS.matchFailed, 'not sent'],
    ['no active session', true, { distance: 0.3, verdict: 'auto_approved' }, null, null, 'failed', 'No active session. Please restart from My Exams.', 'not sent'],
    ['a refused submission', true, { distance: 0.3, verdict: 'auto_approved' }, 's-1', fail(SUBMIT_REFUSED, 'status'), 'failed', SUBMIT_REFUSED, 0.3],
    ['no answer to the submission', true, { distance: 0.3, verdict: 'auto_approved' }, 's-1', fail(UNREACHABLE, 'transport'), 'failed', UNREACHABLE, 0.3],
    ['an unreadable answer', true, { distance: 0.3, verdict: 'auto_approved' }, 's-1', fail('Unexpected token <', 'body'), 'failed', IDENTITY_TEXTS.unexpected, 0.3],
  ])('%s', async (_case, probe, match, sessionId, submit, state, error, aiScore) => {
    const t = setup();
    Object.assign(t.answers, { probe, match, sessionId });
    if (submit) t.answers.submit.push(submit);
    await t.ready();
    await t.verify();

    expect([t.state(), t.error()]).toEqual([state, error]);
    expect(t.views.map((v) => v.state).slice(0, 2)).toEqual(['ready', 'checking']);
    expect(t.deps.matchFace).toHaveBeenCalledWith(t.video, PHOTO);
    if (aiScore === 'not sent') expect(t.submitted).toEqual([]);
    else expect(t.submitted).toEqual([{ sessionId: 's-1', aiScore, webcamSnapshot: 'SNAP' }]);
  });

  it('a registered photo that the probe does not find submits null without any face detection', async () => {
    const t = setup();
    t.answers.probe = false;
    t.answers.snapshot = null;
    t.answers.submit.push(ok({ id: 'v-1', status: 'pending' }));
    await t.ready();
    await t.verify();
    expect(t.deps.probePhoto).toHaveBeenCalledWith('u-1');
    expect(t.deps.matchFace).not.toHaveBeenCalled();
    expect(t.submitted).toEqual([{ sessionId: 's-1', aiScore: null, webcamSnapshot: null }]);
    expect(t.state()).toBe('pending_proctor');
  });

  it('anything that throws on the way is a verification error, without the exception text', async () => {
    const t = setup({ probePhoto: async () => Promise.reject(new Error('probe exploded')) });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.ready();
    await t.verify();
    expect([t.state(), t.error()]).toEqual(['failed', IDENTITY_TEXTS.unexpected]);
    expect(String(logged.mock.calls[0]?.[1])).toContain('probe exploded');
    logged.mockRestore();
  });

  it('does nothing without a video, a user, or while a check runs', async () => {
    const t = setup();
    const match = deferred<FaceMatchResult>();
    vi.mocked(t.deps.matchFace).mockReturnValueOnce(match.promise);
    await t.ready();
    await t.flow.verify(null, 'u-1');
    await t.flow.verify(t.video, null);
    expect(t.state()).toBe('ready');
    const first = t.verify();
    await t.verify();
    match.resolve({ distance: 0.3, verdict: 'auto_approved' });
    await first;
    expect(t.deps.matchFace).toHaveBeenCalledTimes(1);
  });
});

describe('approval and activation', () => {
  it('activates 1000 ms after an automatic approval, then moves on', async () => {
    const t = setup();
    t.answers.submit.push(ok({ id: 'v-1', status: 'auto_approved' }));
    await t.ready();
    await t.verify();
    await elapse(ACTIVATION_DELAY_MS - 1);
    expect(t.deps.activate).not.toHaveBeenCalled();
    await elapse(1);
    expect(t.deps.activate).toHaveBeenCalledTimes(1);
    expect(t.deps.onActivated).toHaveBeenCalledTimes(1);
  });

  it('a failed activation shows its text and offers the check again', async () => {
    const t = setup();
    t.answers.submit.push(ok({ id: 'v-1', status: 'auto_approved' }), ok({ id: 'v-2', status: 'auto_approved' }));
    t.answers.activate = fail('Identity verification is required before starting this exam', 'status');
    await t.ready();
    await t.verify();
    await elapse(ACTIVATION_DELAY_MS);
    expect([t.state(), t.error()]).toEqual(['failed', 'Identity verification is required before starting this exam']);
    expect(t.deps.onActivated).not.toHaveBeenCalled();

    t.answers.activate = ok(undefined);
    await t.verify();
    await elapse(ACTIVATION_DELAY_MS);
    expect(t.submitted).toHaveLength(2);
    expect(t.deps.onActivated).toHaveBeenCalledTimes(1);
  });
});

describe('waiting for the proctor', () => {
  // [case, poll answers in order, polls until decided, final state, error]
  it.each<[string, (Verification | null)[], number, IdentityState, string]>([
    ['approval', [{ id: 'v-1', status: 'pending' }, { id: 'v-1', status: 'approved' }], 2, 'matched', ''],
    ['rejection', [{ id: 'v-1', status: 'pending' }, { id: 'v-1', status: 'rejected' }], 2, 'rejected', 'A proctor has rejected your verification. Please retry.'],
    ['automatic approval seen by the poll', [{ id: 'v-1', status: 'auto_approved' }], 1, 'matched', ''],
    ['automatic rejection seen by the poll', [{ id: 'v-1', status: 'auto_rejected' }], 1, 'rejected', 'A proctor has rejected your verification. Please retry.'],
    ['failed polls in between', [null, null, { id: 'v-1', status: 'approved' }], 3, 'matched', ''],
  ])('%s', async (_case, answers, polls, state, error) => {
    const t = setup();
    t.answers.poll.push(...answers);
    await t.ready();
    await t.verify();
    expect(t.state()).toBe('pending_proctor');
    await elapse(POLL_INTERVAL_MS - 1);
    expect(t.polled).toEqual([]);
    await elapse(1 + POLL_INTERVAL_MS * (polls - 1));
    expect(t.polled).toEqual(Array(polls).fill('v-1'));
    expect([t.state(), t.error()]).toEqual([state, error]);

    // The poll stops once the state leaves pending_proctor.
    await elapse(POLL_INTERVAL_MS * 5);
    expect(t.polled).toHaveLength(polls);
    expect(t.deps.activate).toHaveBeenCalledTimes(state === 'matched' ? 1 : 0);
  });

  it('an undecided status keeps the screen waiting, polling every 3 s without end', async () => {
    const t = setup();
    t.answers.poll.push({ id: 'v-1', status: 'in_review' });
    await t.ready();
    await t.verify();
    await elapse(POLL_INTERVAL_MS * 40);
    expect(t.polled).toHaveLength(40);
    expect(t.state()).toBe('pending_proctor');
  });

  it('an answer that arrives after the screen closed changes nothing', async () => {
    const t = setup();
    const late = deferred<Verification | null>();
    vi.mocked(t.deps.getVerification).mockReturnValueOnce(late.promise);
    await t.ready();
    await t.verify();
    await elapse(POLL_INTERVAL_MS);
    t.flow.close();
    late.resolve({ id: 'v-1', status: 'approved' });
    await elapse(POLL_INTERVAL_MS * 3);
    expect(t.deps.getVerification).toHaveBeenCalledTimes(1);
    expect(t.state()).toBe('pending_proctor');
    expect(t.deps.activate).not.toHaveBeenCalled();
  });
});

describe('retry and closing', () => {
  it('Retry after a rejection returns to ready; the next check submits a new verification and polls that one', async () => {
    const t = setup();
    t.answers.submit.push(ok({ id: 'v-1', status: 'auto_rejected' }), ok({ id: 'v-2', status: 'pending' }));
    await t.ready();
    await t.verify();
    expect(t.state()).toBe('rejected');
    await t.verify();
    expect(t.submitted).toHaveLength(1);

    t.flow.retry();
    expect([t.state(), t.error()]).toEqual(['ready', '']);
    await t.verify();
    expect(t.submitted).toHaveLength(2);
    await elapse(POLL_INTERVAL_MS);
    expect(t.polled).toEqual(['v-2']);
  });

  it('Retry after a check failure clears the error and keeps the camera', async () => {
    const t = setup({ restartCamera: vi.fn() });
    t.answers.match = { error: IDENTITY_TEXTS.singleFace };
    await t.ready();
    await t.verify();
    t.flow.retry();
    expect([t.state(), t.error()]).toEqual(['ready', '']);
    expect(t.deps.restartCamera).not.toHaveBeenCalled();
  });

  it('without a camera nothing is checked, and Retry starts the camera again', async () => {
    const t = setup({ restartCamera: vi.fn() });
    t.flow.cameraFailed('No camera was found. Connect a camera and press Retry.');
    expect([t.state(), t.error()]).toEqual(['camera_failed', 'No camera was found. Connect a camera and press Retry.']);
    // Verify is not offered; a stray one neither blames a face nor reaches the service.
    await t.verify();
    expect(t.deps.matchFace).not.toHaveBeenCalled();
    expect(t.submitted).toEqual([]);
    t.flow.retry();
    expect([t.state(), t.error()]).toEqual(['loading', '']);
    expect(t.deps.restartCamera).toHaveBeenCalledTimes(1);
    t.flow.cameraReady();
    expect(t.state()).toBe('ready');
  });

  it('the way back is offered in every state but the approved one', async () => {
    const t = setup();
    const offered = () => t.flow.canGoBack();
    expect(offered()).toBe(true);
    await t.ready();
    t.answers.submit.push(ok({ id: 'v-1', status: 'pending' }));
    await t.verify();
    expect([t.state(), offered()]).toEqual(['pending_proctor', true]);
    t.answers.poll.push({ id: 'v-1', status: 'approved' });
    await elapse(POLL_INTERVAL_MS);
    expect([t.state(), offered()]).toEqual(['matched', false]);
    t.flow.close();
  });

  it('the wait for the proctor says since when, and forgets it once decided', async () => {
    const t = setup({ now: () => 1_700_000_000_000 });
    t.answers.submit.push(ok({ id: 'v-1', status: 'pending' }));
    await t.ready();
    await t.verify();
    expect(t.flow.current()).toEqual({ state: 'pending_proctor', error: '', since: 1_700_000_000_000 });
    t.answers.poll.push({ id: 'v-1', status: 'rejected' });
    await elapse(POLL_INTERVAL_MS);
    expect(t.flow.current().since).toBeUndefined();
  });

  it.each<[string, string]>([
    ['while waiting for the proctor', 'pending'],
    ['during the activation delay', 'auto_approved'],
  ])('closing %s stops the timers', async (_case, status) => {
    const t = setup();
    t.answers.submit.push(ok({ id: 'v-1', status }));
    await t.ready();
    await t.verify();
    t.flow.close();
    expect(vi.getTimerCount()).toBe(0);
    await elapse(POLL_INTERVAL_MS * 3);
    expect(t.polled).toEqual([]);
    expect(t.deps.activate).not.toHaveBeenCalled();
  });
});
