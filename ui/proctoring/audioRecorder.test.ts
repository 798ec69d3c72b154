// Segments: one recorder each, uploaded once it stops, the next only after the upload; stop ends the current
// one early and still uploads it; failures are logged and recording goes on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../service/testSupport';
import { fail, ok, type Result } from '../service/result';
import { AudioRecorder, SEGMENT_BITS_PER_SECOND, SEGMENT_MIME_TYPE, type RecorderEnvironment } from './audioRecorder';
import { fakeMicrophone, flush } from './testSupport';

// Delivers, once stopped, one piece whose size is the recorded time at 64 kbit/s (or nothing, when told).
class FakeRecorder {
  state: RecordingState = 'inactive';
  ondataavailable: ((event: BlobEvent) => void) | null = null;
  onstop: (() => void) | null = null;
  startedAt = 0;
  stoppedAt = 0;
  constructor(
    readonly stream: MediaStream,
    readonly options: MediaRecorderOptions,
    private readonly empty: boolean,
  ) {}
  start() {
    this.state = 'recording';
    this.startedAt = Date.now();
  }
  stop() {
    if (this.state === 'inactive') throw new DOMException('not recording', 'InvalidStateError');
    this.state = 'inactive';
    this.stoppedAt = Date.now();
    const bytes = this.empty ? 0 : ((this.stoppedAt - this.startedAt) / 1000) * (SEGMENT_BITS_PER_SECOND / 8);
    // Like the real one: the data and the stop event come in a later task.
    void Promise.resolve().then(() => {
      this.ondataavailable?.({ data: new Blob([new Uint8Array(bytes)]) } as BlobEvent);
      this.onstop?.();
    });
  }
}

interface Upload {
  size: number;
  at: number;
  done: ReturnType<typeof deferred<Result<void>>>;
}

function setup(options: { emptySegments?: number[]; refuse?: boolean; noFacility?: boolean; badFormat?: boolean } = {}) {
  const mic = fakeMicrophone();
  // The microphones handed out; none may stay live once start has failed or stop has run.
  const opened: Array<ReturnType<typeof fakeMicrophone>> = [];
  const recorders: FakeRecorder[] = [];
  const uploads: Upload[] = [];
  const getUserMedia = vi.fn(async () => {
    if (options.refuse) throw new DOMException('Permission denied', 'NotAllowedError');
    opened.push(mic);
    return mic.stream;
  });
  const env: RecorderEnvironment = {
    mediaDevices: () => (options.noFacility ? undefined : ({ getUserMedia } as unknown as MediaDevices)),
    createRecorder: (stream, recorderOptions) => {
      if (options.badFormat) throw new DOMException('unsupported', 'NotSupportedError');
      const recorder = new FakeRecorder(stream, recorderOptions, options.emptySegments?.includes(recorders.length) ?? false);
      recorders.push(recorder);
      return recorder as unknown as MediaRecorder;
    },
    upload: (sessionId, segment) => {
      expect(sessionId).toBe('s-1');
      const done = deferred<Result<void>>();
      uploads.push({ size: segment.size, at: Date.now(), done });
      expect(segment.type).toBe('audio/webm');
      return done.promise;
    },
  };
  return { recorder: new AudioRecorder('s-1', env), mic, opened, recorders, uploads, getUserMedia };
}

let log: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('AudioRecorder start', () => {
  it('opens the microphone with the default settings and records one WebM/Opus 64 kbit/s segment', async () => {
    const { recorder, recorders, getUserMedia, mic } = setup();
    await recorder.start();
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true });
    expect(recorder.getStream()).toBe(mic.stream);
    expect(recorders).toHaveLength(1);
    expect(recorders[0]!.options).toEqual({ mimeType: SEGMENT_MIME_TYPE, audioBitsPerSecond: 64_000 });
    expect(recorders[0]!.state).toBe('recording');
    expect(log).toHaveBeenCalledWith('[AudioRecorder] Started recording in 30s segments');
  });

  it.each([
    { name: 'a refused microphone', refuse: true, rejects: 'Permission denied' },
    { name: 'a segment format that is not available', badFormat: true, rejects: 'unsupported' },
  ])('$name fails start and leaves no microphone open', async ({ rejects, ...options }) => {
    const { recorder, opened } = setup(options);
    await expect(recorder.start()).rejects.toThrow(rejects);
    expect(recorder.getStream()).toBeNull();
    expect(opened.map((m) => m.live())).toEqual(options.badFormat ? [0] : []);
  });

  it('without a media-device facility: the warning, no stream, no recorder', async () => {
    const { recorder, recorders } = setup({ noFacility: true });
    await recorder.start();
    expect(warn).toHaveBeenCalledWith('[AudioRecorder] mediaDevices not available');
    expect(recorder.getStream()).toBeNull();
    expect(recorders).toHaveLength(0);
  });

  it('stopped while the microphone was opening: the stream is closed at once and nothing records', async () => {
    const { recorder, mic, recorders } = setup();
    const started = recorder.start();
    recorder.stop();
    await started;
    expect(mic.live()).toBe(0);
    expect(recorder.getStream()).toBeNull();
    expect(recorders).toHaveLength(0);
  });
});

describe('AudioRecorder segments', () => {
  it('a 30 s segment is uploaded, and the next begins only once that upload has finished', async () => {
    const { recorder, recorders, uploads } = setup();
    await recorder.start();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(uploads.map((u) => u.size)).toEqual([240_000]);
    // The upload is still under way: no second recorder yet, however long it takes.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(recorders).toHaveLength(1);
    uploads[0]!.done.resolve(ok(undefined));
    await flush();
    expect(recorders).toHaveLength(2);
    expect(recorders[1]!.startedAt).toBe(1_035_000);
    expect(log).toHaveBeenCalledWith('[AudioRecorder] Uploaded segment: 240000 bytes');
  });

  it('stopping 12 s into a segment uploads one 12 s piece, closes the microphone and records nothing more', async () => {
    const { recorder, recorders, uploads, mic } = setup();
    await recorder.start();
    await vi.advanceTimersByTimeAsync(12_000);
    recorder.stop();
    expect(mic.live()).toBe(0);
    await flush();
    expect(uploads.map((u) => u.size)).toEqual([96_000]);
    uploads[0]!.done.resolve(ok(undefined));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(recorders).toHaveLength(1);
    expect(uploads).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
    expect(log).toHaveBeenCalledWith('[AudioRecorder] Stopped');
  });

  it('a segment with no data is not uploaded, and recording goes on', async () => {
    const { recorder, recorders, uploads } = setup({ emptySegments: [0] });
    await recorder.start();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(uploads).toHaveLength(0);
    expect(recorders).toHaveLength(2);
    expect(recorders[1]!.state).toBe('recording');
  });

  it('a failed upload is logged, the segment dropped, and recording goes on', async () => {
    const { recorder, recorders, uploads } = setup();
    await recorder.start();
    await vi.advanceTimersByTimeAsync(30_000);
    uploads[0]!.done.resolve(fail('Failed to fetch', 'transport'));
    await flush();
    expect(warn).toHaveBeenCalledWith('[AudioRecorder] Upload failed:', 'Failed to fetch');
    expect(recorders).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(uploads).toHaveLength(2);
  });

  it('segments never overlap: each recorder starts after the previous upload ended, one at a time', async () => {
    const { recorder, recorders, uploads } = setup();
    await recorder.start();
    const ended: number[] = [];
    // Every upload takes 1.5 s.
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(30_000);
      expect(recorders.filter((r) => r.state === 'recording')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1_500);
      ended.push(Date.now());
      uploads[i]!.done.resolve(ok(undefined));
      await flush();
      expect(recorders.filter((r) => r.state === 'recording')).toHaveLength(1);
    }
    expect(uploads).toHaveLength(4);
    for (let i = 1; i < recorders.length; i++) {
      expect(recorders[i]!.startedAt).toBeGreaterThanOrEqual(ended[i - 1]!);
      expect(recorders[i]!.startedAt).toBeGreaterThanOrEqual(recorders[i - 1]!.stoppedAt);
    }
    recorder.stop();
  });
});
