// The background watchers: blocked-application scan, focus watch, screen capture with the monitor check,
// and the identity recheck.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { deferred, fakeService, json, unreachable } from '../service/testSupport';
import { BlockedAppScan, SCAN_PERIOD_MS } from './blockedAppScan';
import { CameraThumbnails, THUMBNAIL_PERIOD_MS } from './cameraThumbnails';
import { flagSender } from './flags';
import { FRAME_FOCUS_POLL_MS, handFocusToFrame, startFocusWatch } from './focusWatch';
import { DescriptorClient, type DescriptorWorkerLike } from '../face/descriptorClient';
import { matchFace as matchFaceToPhoto } from '../face/faceMatcher';
import { IdentityRecheck, RECHECK_PERIOD_MS, type FaceMatchResult } from './identityRecheck';
import { ScreenCapture, SCREEN_CAPTURE_PERIOD_MS } from './screenCapture';
import { DisposableScope } from './scope';
import { bodyOf, flush } from './testSupport';

const native = vi.hoisted(() => ({ isNativeShell: () => true, invoke: vi.fn(), shellRequest: vi.fn(async () => 'tok-1') }));
vi.mock('../native', async () => (await import('../native/testSupport')).mockNative(native));
// Answers of any shape, as a faulty native side could give.
const invokeMock = native.invoke as Mock<(name: string, args?: unknown) => Promise<unknown>>;

const T0 = Date.parse('2026-03-02T09:00:00.000Z');
let service: ReturnType<typeof fakeService>;
let scope: DisposableScope;

function flags() {
  return service.callsTo('POST /flags').map(bodyOf);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  invokeMock.mockReset();
  scope = new DisposableScope();
  service = fakeService({
    'POST /flags': () => json({ flag: {} }, 201),
    'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
    'PUT /thumbnails/s-1-screen-0': () => json({ ok: true }),
    'PUT /thumbnails/s-1-screen-1': () => json({ ok: true }),
  });
});
afterEach(() => {
  scope.dispose();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe('blocked-application scan', () => {
  it.each([
    { name: 'one running the whole time: one flag per 30 s', answers: Array(12).fill(['discord']), flagsAt: [5, 35] },
    { name: 'nothing found: no flag', answers: Array(4).fill([]), flagsAt: [] },
    { name: 'a failing scan is ignored and the next one counts', answers: ['error', ['discord'], 'error', ['discord']], flagsAt: [10] },
    { name: 'found again after the window: a second flag', answers: [['x'], [], [], [], [], [], [], ['x']], flagsAt: [5, 40] },
  ])('$name', async ({ answers, flagsAt }) => {
    const queue = [...answers];
    const sentAt: number[] = [];
    invokeMock.mockImplementation(async (name) => {
      expect(name).toBe('scan_blocked_apps');
      const next = queue.shift();
      if (next === 'error') throw 'scan failed';
      return next;
    });
    new BlockedAppScan(['discord'], (type, confidence) => {
      sentAt.push((Date.now() - T0) / 1000);
      return flagSender('s-1')(type, confidence);
    }).start(scope);
    await vi.advanceTimersByTimeAsync(answers.length * SCAN_PERIOD_MS);
    expect(sentAt).toEqual(flagsAt);
    expect(invokeMock).toHaveBeenCalledWith('scan_blocked_apps', { blockedApps: ['discord'] });
    // The names found stay here.
    for (const body of flags()) expect(body).toEqual({ sessionId: 's-1', type: 'unauthorized_app', confidence: 1 });
  });
});

describe('focus watch', () => {
  function hide(hidden: boolean) {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }
  const blur = () => window.dispatchEvent(new Event('blur'));

  it.each([
    { name: 'a hidden page gives confidence 1', steps: [{ at: 0, act: () => hide(true) }], sent: [1] },
    { name: 'a lost focus gives confidence 0.9', steps: [{ at: 0, act: blur }], sent: [0.9] },
    { name: 'both at once give one flag, the first one\'s', steps: [{ at: 0, act: blur }, { at: 0, act: () => hide(true) }], sent: [0.9] },
    { name: 'the throttle is shared for 30 s', steps: [{ at: 0, act: () => hide(true) }, { at: 29_999, act: blur }, { at: 30_000, act: blur }], sent: [1, 0.9] },
    { name: 'coming back does nothing', steps: [{ at: 0, act: () => hide(false) }, { at: 0, act: () => window.dispatchEvent(new Event('focus')) }], sent: [] },
  ])('$name', async ({ steps, sent }) => {
    startFocusWatch(scope, flagSender('s-1'));
    for (const step of steps) {
      vi.setSystemTime(T0 + step.at);
      step.act();
    }
    await flush();
    expect(flags()).toEqual(sent.map((confidence) => ({ sessionId: 's-1', type: 'tab_switch', confidence })));
  });

  // Where the focus went, as the page sees it at the blur: still inside the window (the exam frame) or out of
  // it, and whether the student's own click or key took it there.
  describe('into the exam frame', () => {
    let focused = true;
    let active = false;
    beforeEach(() => {
      focused = true;
      active = false;
      vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
      Object.defineProperty(navigator, 'userActivation', { configurable: true, get: () => ({ isActive: active }) });
    });
    afterEach(() => {
      vi.restoreAllMocks();
      delete (navigator as { userActivation?: unknown }).userActivation;
    });

    // ownClickBefore: a click on the client's own page that long before the blur (the activation it leaves
    // lasts 5 s, and the page cannot tell whose it is).
    it.each([
      { name: 'the student clicks into the frame: a lost focus', student: true, handed: false, ownClickBefore: null, leaveAfter: null, sent: [0.9] },
      { name: 'the page focuses itself: nothing', student: false, handed: false, ownClickBefore: null, leaveAfter: null, sent: [] },
      { name: 'the page focuses itself 2 s after a click on our own button: nothing', student: true, handed: false, ownClickBefore: 2000, leaveAfter: null, sent: [] },
      { name: 'the student clicks into the frame 6 s after a click on our own page: a lost focus', student: true, handed: false, ownClickBefore: 6000, leaveAfter: null, sent: [0.9] },
      { name: 'the client hands the focus back after its dialog: nothing', student: true, handed: true, ownClickBefore: null, leaveAfter: null, sent: [] },
      { name: 'the window loses the focus while it sits in the frame: a lost focus within a poll', student: false, handed: false, ownClickBefore: null, leaveAfter: 3000, sent: [0.9] },
    ])('$name', async ({ student, handed, ownClickBefore, leaveAfter, sent }) => {
      if (ownClickBefore !== null) {
        // Before the watch starts, as the click that opened the exam does.
        window.dispatchEvent(new Event('pointerdown'));
        vi.setSystemTime(Date.now() + ownClickBefore);
      }
      startFocusWatch(scope, flagSender('s-1'));
      active = student;
      if (handed) {
        const frame = document.createElement('iframe');
        frame.addEventListener('focus', blur);
        document.body.append(frame);
        handFocusToFrame(frame);
        frame.remove();
      } else {
        const frame = document.createElement('iframe');
        document.body.append(frame);
        frame.focus();
        blur();
      }
      await vi.advanceTimersByTimeAsync(2 * FRAME_FOCUS_POLL_MS);
      if (leaveAfter !== null) {
        focused = false;
        await vi.advanceTimersByTimeAsync(FRAME_FOCUS_POLL_MS);
      }
      await flush();
      expect(flags()).toEqual(sent.map((confidence) => ({ sessionId: 's-1', type: 'tab_switch', confidence })));
    });
  });

  it('removing the watch removes both listeners', async () => {
    startFocusWatch(scope, flagSender('s-1'));
    scope.dispose();
    blur();
    hide(true);
    await flush();
    expect(flags()).toEqual([]);
  });
});

describe('screen capture and the monitor check', () => {
  const A = btoa('\xff\xd8 monitor A \xff\xd9');
  const B = btoa('\xff\xd8 monitor B \xff\xd9');

  it.each([
    { name: 'one monitor: one heartbeat, no flag', captures: [[A], [A], [A]], heartbeats: [1], flags: 0, uploads: 3 },
    { name: 'two at the start: a heartbeat and a flag', captures: [[A, B], [A, B]], heartbeats: [2], flags: 1, uploads: 4 },
    { name: 'unplugging one: another heartbeat and flag', captures: [[A, B], [A]], heartbeats: [2, 1], flags: 2, uploads: 3 },
    { name: 'plugging one in later: a heartbeat and a flag', captures: [[A], [A, B]], heartbeats: [1, 2], flags: 1, uploads: 3 },
    { name: 'a failed capture changes nothing', captures: ['error', [A], 'error'], heartbeats: [1], flags: 0, uploads: 1 },
    { name: 'an answer that is not a list is skipped', captures: [{ images: [A] }], heartbeats: [], flags: 0, uploads: 0 },
    { name: 'an empty list is a change to 0, nothing uploaded', captures: [[A], []], heartbeats: [1, 0], flags: 1, uploads: 1 },
    { name: 'an empty first capture is no change', captures: [[]], heartbeats: [], flags: 0, uploads: 0 },
  ])('$name', async ({ captures, heartbeats, flags: flagCount, uploads }) => {
    const queue: unknown[] = [...captures];
    invokeMock.mockImplementation(async () => {
      const next = queue.shift();
      if (next === 'error') throw 'Capture failed: no display';
      return next;
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    new ScreenCapture('s-1', flagSender('s-1')).start(scope);
    await vi.advanceTimersByTimeAsync(captures.length * SCREEN_CAPTURE_PERIOD_MS);
    await flush();

    expect(service.callsTo('POST /sessions/s-1/heartbeat').map(bodyOf)).toEqual(
      heartbeats.map((n) => ({ lockdownState: { monitorCount: n } })),
    );
    expect(flags()).toEqual(Array(flagCount).fill({ sessionId: 's-1', type: 'multiple_monitors', confidence: 1 }));
    const puts = service.calls.filter((c) => c.method === 'PUT');
    expect(puts).toHaveLength(uploads);
    for (const put of puts) {
      expect(put.headers).toEqual({ 'Content-Type': 'image/jpeg' });
      const index = Number(put.path.at(-1));
      expect(put.body).toBeInstanceOf(Uint8Array);
      expect(put.body).toEqual(
        Uint8Array.from(atob(index === 0 ? A : B), (ch) => ch.charCodeAt(0)),
      );
    }
    expect(errors.mock.calls.every((args) => args[0] === '[ScreenCapture] Error:')).toBe(true);
    errors.mockRestore();
  });

  it('reports the change, heartbeat then flag, before that tick uploads', async () => {
    invokeMock.mockResolvedValue([A, B]);
    new ScreenCapture('s-1', flagSender('s-1')).start(scope);
    await vi.advanceTimersByTimeAsync(SCREEN_CAPTURE_PERIOD_MS);
    await flush();
    expect(service.calls.map((c) => `${c.method} ${c.path}`)).toEqual([
      'POST /sessions/s-1/heartbeat',
      'POST /flags',
      'PUT /thumbnails/s-1-screen-0',
      'PUT /thumbnails/s-1-screen-1',
    ]);
  });
});

describe('identity recheck', () => {
  const frameView = { readyState: 4, videoWidth: 640 } as HTMLVideoElement;

  it.each<{ name: string; result: FaceMatchResult | 'throws'; sent: number[] }>([
    { name: '0.65 raises nothing', result: { distance: 0.65, verdict: 'needs_review' }, sent: [] },
    { name: '0.66 raises 0.66', result: { distance: 0.66, verdict: 'auto_rejected' }, sent: [0.66] },
    { name: '1.3 is sent as 1', result: { distance: 1.3, verdict: 'auto_rejected' }, sent: [1] },
    { name: 'a missing distance raises nothing', result: { distance: null, verdict: 'needs_review' }, sent: [] },
    { name: 'an error result raises nothing', result: { error: 'Could not detect a single face in the webcam.' }, sent: [] },
    { name: 'a failing matcher raises nothing', result: 'throws', sent: [] },
  ])('$name', async ({ result, sent }) => {
    localStorage.setItem('lumedrix_user', JSON.stringify({ id: 'u-7', email: 'a@b.c', role: 'student' }));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const matchFace = vi.fn(async () => {
      if (result === 'throws') throw new Error('models unreachable');
      return result;
    });
    new IdentityRecheck(() => frameView, matchFace, flagSender('s-1')).start(scope);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS - 1);
    expect(matchFace).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(matchFace).toHaveBeenCalledWith(frameView, `${__LUMEDRIX_SERVICE_URL__}/auth/headshot/u-7`);
    expect(flags()).toEqual(sent.map((confidence) => ({ sessionId: 's-1', type: 'identity_mismatch', confidence })));
    vi.restoreAllMocks();
  });

  // The kit's own matcher: the recheck runs it in a face worker of its own, the frame and the photo handed
  // over as images, and keeps its rules on the page. Each round has a worker that ends with the round, and
  // none is left once the exam screen has stopped, even one a round was waiting for.
  const faceWorkers = (photo: number, hold = false) => {
    const workers: { sent: unknown[]; terminated: boolean; answer: () => void }[] = [];
    const makeWorker = (): DescriptorWorkerLike => {
      const record = { sent: [] as unknown[], terminated: false, answer: () => undefined as void };
      workers.push(record);
      const worker: DescriptorWorkerLike = {
        onmessage: null,
        onerror: null,
        postMessage: (message) => {
          record.sent.push(message);
          // The live frame's face is all zeros; the photo's is `photo` throughout.
          const value = (message.image as unknown as { source: unknown }).source === frameView ? 0 : photo;
          const answer = { kind: 'descriptor', id: message.id, ok: true, faces: 1, descriptor: new Float32Array(128).fill(value), backend: 'wasm', ms: 1 } as const;
          record.answer = () => worker.onmessage?.({ data: answer } as MessageEvent);
          if (!hold) queueMicrotask(record.answer);
        },
        terminate: () => (record.terminated = true),
      };
      return worker;
    };
    return { workers, makeWorker };
  };
  const withPhoto = () => {
    localStorage.setItem('lumedrix_user', JSON.stringify({ id: 'u-7' }));
    service.routes['GET /auth/headshot/u-7'] = () => new Response(new Uint8Array([0xff, 0xd8]), { headers: { 'Content-Type': 'image/jpeg' } });
    const closed: unknown[] = [];
    vi.stubGlobal('createImageBitmap', async (source: unknown) => ({ source, width: 1, height: 1, close: () => closed.push(source) }));
    return closed;
  };

  it.each([
    { name: 'another person raises the distance', photo: 0.08, sent: [expect.closeTo(0.905, 3)] },
    { name: 'the same person raises nothing', photo: 0, sent: [] },
  ])('through the face worker: $name', async ({ photo, sent }) => {
    withPhoto();
    const { workers, makeWorker } = faceWorkers(photo);
    new IdentityRecheck(() => frameView, matchFaceToPhoto, flagSender('s-1'), () => new DescriptorClient(makeWorker)).start(scope);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    await flush();
    // The round's verdict is in and its worker has ended before the next round.
    expect(flags()).toEqual(sent.map((confidence) => ({ sessionId: 's-1', type: 'identity_mismatch', confidence })));
    expect(workers.map((w) => w.terminated)).toEqual([true]);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    await flush();
    expect(workers.map((w) => w.terminated)).toEqual([true, true]);
    // The photo once (it is kept on the page), a frame each round.
    expect(workers.map((w) => w.sent.length)).toEqual([2, 1]);
    expect(flags()).toEqual([...sent, ...sent].map((confidence) => ({ sessionId: 's-1', type: 'identity_mismatch', confidence })));
    expect(service.callsTo('GET /auth/headshot/u-7')).toHaveLength(1);
  });

  it.each([
    { name: 'while the worker works: it ends', stopWhile: 'worker', made: [true] },
    { name: 'while the images are made: none starts', stopWhile: 'images', made: [] },
  ] as const)('stopping during a round $name, and nothing is raised', async ({ stopWhile, made }) => {
    const closed = withPhoto();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const images = deferred<void>();
    if (stopWhile === 'images') {
      vi.stubGlobal('createImageBitmap', async (source: unknown) => {
        await images.promise;
        return { source, width: 1, height: 1, close: () => closed.push(source) };
      });
    }
    const { workers, makeWorker } = faceWorkers(0.08, true);
    new IdentityRecheck(() => frameView, matchFaceToPhoto, flagSender('s-1'), () => new DescriptorClient(makeWorker)).start(scope);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    await flush();
    expect(workers).toHaveLength(stopWhile === 'worker' ? 1 : 0);
    scope.dispose();
    images.resolve();
    for (const worker of workers) worker.answer();
    await flush();
    await vi.advanceTimersByTimeAsync(2 * RECHECK_PERIOD_MS);
    await flush();
    expect(workers.map((w) => w.terminated)).toEqual(made);
    // Images made after the stop are closed, not handed to a worker.
    if (stopWhile === 'images') expect(closed).toContain(frameView);
    expect(flags()).toEqual([]);
    vi.restoreAllMocks();
  });

  it.each([
    { name: 'no decoded frame yet', view: { readyState: 1, videoWidth: 0 } as HTMLVideoElement, user: true },
    { name: 'its size and no frame', view: { readyState: 1, videoWidth: 640 } as HTMLVideoElement, user: true },
    { name: 'no user record', view: frameView, user: false },
  ])('skips the tick with $name', async ({ view, user }) => {
    if (user) localStorage.setItem('lumedrix_user', JSON.stringify({ id: 'u-7' }));
    const matchFace = vi.fn(async (): Promise<FaceMatchResult> => ({ distance: 0.9, verdict: 'auto_rejected' }));
    new IdentityRecheck(() => view, matchFace, flagSender('s-1')).start(scope);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    expect(matchFace).not.toHaveBeenCalled();
  });
});

describe('a tick that was waiting when the exam stopped', () => {
  const frameView = { readyState: 4, videoWidth: 640 } as HTMLVideoElement;
  const MONITOR = btoa('jpeg');

  // Each case starts one module, lets its first tick reach the await named, stops the visit, and only then
  // lets the await answer: whatever the answer, nothing may reach the service afterwards.
  it.each<{ name: string; period: number; start: (s: DisposableScope, answer: Promise<unknown>) => void }>([
    {
      name: 'a scan that finds a blocked application',
      period: SCAN_PERIOD_MS,
      start: (s, answer) => {
        invokeMock.mockReturnValue(answer.then(() => ['discord']));
        new BlockedAppScan(['discord'], flagSender('s-1', s.signal)).start(s);
      },
    },
    {
      name: 'a screen capture with two monitors',
      period: SCREEN_CAPTURE_PERIOD_MS,
      start: (s, answer) => {
        invokeMock.mockReturnValue(answer.then(() => [MONITOR, MONITOR]));
        new ScreenCapture('s-1', flagSender('s-1', s.signal)).start(s);
      },
    },
    {
      name: 'a monitor-count heartbeat before its flag and uploads',
      period: SCREEN_CAPTURE_PERIOD_MS,
      start: (s, answer) => {
        invokeMock.mockResolvedValue([MONITOR, MONITOR]);
        service.routes['POST /sessions/s-1/heartbeat'] = async () => (await answer, json({ ok: true }));
        new ScreenCapture('s-1', flagSender('s-1', s.signal)).start(s);
      },
    },
    {
      name: 'a camera thumbnail being encoded',
      period: THUMBNAIL_PERIOD_MS,
      start: (s, answer) => {
        vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({ drawImage: () => undefined } as never);
        vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((done) => {
          void answer.then(() => done(new Blob(['jpeg'], { type: 'image/jpeg' })));
        });
        new CameraThumbnails('s-1', () => frameView).start(s);
      },
    },
    {
      name: 'an identity recheck that finds another person',
      period: RECHECK_PERIOD_MS,
      start: (s, answer) => {
        localStorage.setItem('lumedrix_user', JSON.stringify({ id: 'u-7' }));
        const matchFace = async (): Promise<FaceMatchResult> => (await answer, { distance: 0.9, verdict: 'auto_rejected' });
        new IdentityRecheck(() => frameView, matchFace, flagSender('s-1', s.signal)).start(s);
      },
    },
    {
      name: 'a flag whose token read answers late',
      period: SCAN_PERIOD_MS,
      start: (s, answer) => {
        invokeMock.mockResolvedValue(['discord']);
        native.shellRequest.mockReturnValueOnce(answer.then(() => 'tok-1'));
        new BlockedAppScan(['discord'], flagSender('s-1', s.signal)).start(s);
      },
    },
  ])('$name: answered after the stop, sends nothing', async ({ period, start }) => {
    const answer = deferred<void>();
    start(scope, answer.promise);
    await vi.advanceTimersByTimeAsync(period);
    const before = service.calls.length;
    scope.dispose();
    answer.resolve();
    await flush();
    await vi.advanceTimersByTimeAsync(period);
    expect(service.calls.slice(before)).toEqual([]);
    vi.restoreAllMocks();
  });
});

describe('background requests', () => {
  it('a flag that cannot reach the service is dropped quietly', async () => {
    vi.stubGlobal('fetch', vi.fn(unreachable));
    invokeMock.mockResolvedValue(['discord']);
    new BlockedAppScan(['discord'], flagSender('s-1')).start(scope);
    await vi.advanceTimersByTimeAsync(SCAN_PERIOD_MS * 2);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
