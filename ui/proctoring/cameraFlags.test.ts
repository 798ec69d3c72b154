// The camera-flag report against a fake exam service, and the camera loop's configuration from the exam.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Exam } from '../service/records';
import { fakeService, json, text, unreachable, type Handler } from '../service/testSupport';
import { cameraFlagReport, cameraLoopConfig } from './cameraFlags';
import { memoryStorage } from './testSupport';

// The token comes from the credential store; an upload address is announced to the shell, which refuses
// what `refuseUpload` says.
const native = vi.hoisted(() => {
  const state = { inShell: true, refuseUpload: null as string | null, announced: [] as string[] };
  return {
    state,
    isNativeShell: () => state.inShell,
    invoke: vi.fn(),
    shellRequest: vi.fn(async (name: string, args: { url?: string }) => {
      if (name !== 'uploads.allow') return 'tok-1';
      if (state.refuseUpload) throw state.refuseUpload;
      state.announced.push(args.url!);
      return null;
    }),
  };
});
vi.mock('../native', async () => (await import('../native/testSupport')).mockNative(native));

const UPLOAD = 'http://127.0.0.1:8787/flags/f-1/clip?key=one-time';
const CLIP = new Blob(['webm bytes'], { type: 'video/webm' });
const FLAG = { type: 'multiple_faces' as const, confidence: 0.736, timestamp: 1234 };

beforeEach(() => {
  vi.stubGlobal('localStorage', memoryStorage());
  native.state.inShell = true;
  native.state.refuseUpload = null;
  native.state.announced = [];
});
afterEach(() => vi.unstubAllGlobals());

describe('camera-flag report', () => {
  it.each([
    { name: 'an answer with uploadUrl: the clip goes there', answer: () => json({ flag: {}, uploadUrl: UPLOAD }, 201), clip: CLIP, put: true },
    { name: 'an answer without uploadUrl: no clip', answer: () => json({ flag: {} }, 201), clip: CLIP, put: false },
    { name: 'an answer that is not JSON: no clip', answer: () => text('<html>busy</html>', 200), clip: CLIP, put: false },
    { name: 'an empty clip is never uploaded', answer: () => json({ uploadUrl: UPLOAD }, 201), clip: new Blob([], { type: 'video/webm' }), put: false },
    { name: 'a failing POST abandons the report', answer: unreachable, clip: CLIP, put: false },
  ] as { name: string; answer: Handler; clip: Blob; put: boolean }[])('$name', async ({ answer, clip, put }) => {
    const service = fakeService({ 'POST /flags': answer, 'PUT /flags/f-1/clip': () => json({ ok: true }) });
    await cameraFlagReport('s-1')(FLAG, clip);
    const [post] = service.callsTo('POST /flags');
    // Sent unrounded, with the bearer, and without the page-clock time.
    expect(JSON.parse(post!.body as string)).toEqual({ sessionId: 's-1', type: 'multiple_faces', confidence: 0.736 });
    expect(post!.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' });
    const puts = service.callsTo('PUT /flags/f-1/clip');
    expect(puts).toHaveLength(put ? 1 : 0);
    if (put) {
      expect(puts[0]!.url).toBe(UPLOAD);
      expect(puts[0]!.headers).toEqual({ 'Content-Type': 'video/webm' });
      expect(puts[0]!.body).toBe(clip);
    }
  });

  // The shell lets the page reach an address outside the exam service only once told of it.
  it.each([
    { name: 'in the shell: announced, then sent', inShell: true, refusal: null, announced: [UPLOAD], put: 1 },
    { name: 'in the shell, refused: not sent, and said why', inShell: true, refusal: 'Only https upload addresses are allowed', announced: [], put: 0 },
    { name: 'outside the shell: sent without announcing', inShell: false, refusal: null, announced: [], put: 1 },
  ])('$name', async ({ inShell, refusal, announced, put }) => {
    native.state.inShell = inShell;
    native.state.refuseUpload = refusal;
    const service = fakeService({
      'POST /flags': () => json({ uploadUrl: UPLOAD }, 201),
      'PUT /flags/f-1/clip': () => {
        // The announcement came first.
        expect(native.state.announced).toEqual(announced);
        return json({ ok: true });
      },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await cameraFlagReport('s-1')(FLAG, CLIP);
    expect(native.state.announced).toEqual(announced);
    expect(service.callsTo('PUT /flags/f-1/clip')).toHaveLength(put);
    if (refusal) expect(warn).toHaveBeenCalledWith(`[Orchestrator] Clip not uploaded: ${refusal}`);
    warn.mockRestore();
  });

  it('sends nothing once the exam has stopped', async () => {
    const service = fakeService({ 'POST /flags': () => json({ uploadUrl: UPLOAD }, 201) });
    const stop = new AbortController();
    stop.abort();
    await cameraFlagReport('s-1', stop.signal)(FLAG, CLIP);
    expect(service.calls).toEqual([]);
  });

  it('a failing upload is ignored', async () => {
    fakeService({ 'POST /flags': () => json({ uploadUrl: UPLOAD }, 201), 'PUT /flags/f-1/clip': unreachable });
    await expect(cameraFlagReport('s-1')(FLAG, CLIP)).resolves.toBeUndefined();
  });
});

describe('camera loop configuration', () => {
  it.each([
    { name: 'the exam threshold', exam: { gazeThresholdSeconds: 12 }, seconds: 12 },
    { name: 'a threshold of 0 gives 5', exam: { gazeThresholdSeconds: 0 }, seconds: 5 },
    { name: 'an absent threshold gives 5', exam: {}, seconds: 5 },
    { name: 'a negative threshold gives 5', exam: { gazeThresholdSeconds: -3 }, seconds: 5 },
    { name: 'a threshold that is not a number gives 5', exam: { gazeThresholdSeconds: '7' }, seconds: 5 },
  ])('$name', ({ exam, seconds }) => {
    expect(cameraLoopConfig(exam as unknown as Exam, vi.fn()).gazeThresholdSeconds).toBe(seconds);
  });

  it.each([
    { name: 'absent: the three defaults', enabledFlags: undefined, expected: ['no_face', 'multiple_faces', 'gaze_away'] },
    { name: 'an empty list stays empty', enabledFlags: [], expected: [] },
    { name: 'a list is taken as it is', enabledFlags: ['phone_detected', 'no_face'], expected: ['phone_detected', 'no_face'] },
  ])('enabledFlags $name', ({ enabledFlags, expected }) => {
    expect(cameraLoopConfig({ enabledFlags } as unknown as Exam, vi.fn()).enabledFlags).toEqual(expected);
  });
});
