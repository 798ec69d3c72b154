// The clip buffer's one-encoder path with a fake encoder and track reader: a key frame asked for every second
// and a segment at each, frames dropped rather than queued, a new encoder for a new frame size, every camera
// frame closed, everything let go on stop and on failure, and the recorders taking over when the encoder fails.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipBuffer, CLIP_MIME_TYPE, SEGMENT_MS } from './clipBuffer';
import { ClipEncoder, MAX_ENCODE_QUEUE, type ClipEncoderFacilities, type EncodedSegment, type VideoEncoderLike } from './clipEncoder';
import { joinSegments, parseSegment, writeSegment } from './webm';

interface FakeFrame {
  timestamp: number;
  displayWidth: number;
  displayHeight: number;
  closed: boolean;
  close(): void;
}
const frame = (timestampMs: number, width = 640, height = 480): FakeFrame => ({
  timestamp: timestampMs * 1000,
  displayWidth: width,
  displayHeight: height,
  closed: false,
  close() {
    this.closed = true;
  },
});

class FakeEncoder implements VideoEncoderLike {
  state = 'unconfigured';
  encodeQueueSize = 0;
  config: VideoEncoderConfig | null = null;
  keys: number[] = [];
  constructor(readonly init: VideoEncoderInit) {}
  configure(config: VideoEncoderConfig) {
    this.config = config;
    this.state = 'configured';
  }
  encode(f: VideoFrame, options?: VideoEncoderEncodeOptions) {
    const key = options?.keyFrame === true;
    if (key) this.keys.push(f.timestamp / 1000);
    // The frame's time in its one payload byte (tenths of a second), as the encoder gives it out.
    const payload = Math.round(f.timestamp / 100_000) % 256;
    const chunk = {
      type: key ? 'key' : 'delta',
      timestamp: f.timestamp,
      byteLength: 1,
      copyTo: (into: Uint8Array) => void (into[0] = payload),
    } as unknown as EncodedVideoChunk;
    this.init.output(chunk, {} as EncodedVideoChunkMetadata);
  }
  close() {
    this.state = 'closed';
  }
}

// A camera track (cloned by the encoder) whose frames are pushed by the test.
function camera(frameRate = 15) {
  const clone = { stopped: false, stop: vi.fn(() => void (clone.stopped = true)), getSettings: () => ({ frameRate }) };
  const track = { clone: () => clone };
  const stream = { getVideoTracks: () => [track] } as unknown as MediaStream;
  const waiting: FakeFrame[] = [];
  const pending: ((result: ReadableStreamReadResult<VideoFrame>) => void)[] = [];
  let ended = false;
  const reader = {
    cancelled: false,
    read: () =>
      new Promise<ReadableStreamReadResult<VideoFrame>>((resolve) => {
        const next = waiting.shift();
        if (next) resolve({ done: false, value: next as unknown as VideoFrame });
        else if (ended) resolve({ done: true, value: undefined });
        else pending.push(resolve);
      }),
    cancel: vi.fn(async () => {
      reader.cancelled = true;
      ended = true;
      for (const resolve of pending.splice(0)) resolve({ done: true, value: undefined });
    }),
  };
  const push = (f: FakeFrame | null) => {
    if (f === null) {
      ended = true;
      for (const resolve of pending.splice(0)) resolve({ done: true, value: undefined });
      return;
    }
    const resolve = pending.shift();
    if (resolve) resolve({ done: false, value: f as unknown as VideoFrame });
    else waiting.push(f);
  };
  const encoders: FakeEncoder[] = [];
  const facilities: ClipEncoderFacilities = {
    createEncoder: (init) => {
      const encoder = new FakeEncoder(init);
      encoders.push(encoder);
      return encoder;
    },
    readFrames: () => reader as unknown as ReadableStreamDefaultReader<VideoFrame>,
  };
  // Frames every `step` ms from `from` to before `to`, each handed over and read.
  const play = async (from: number, to: number, step = 1000 / 15, size?: [number, number]) => {
    const made: FakeFrame[] = [];
    for (let t = from; t < to; t += step) {
      const f = frame(Math.round(t), ...(size ?? []));
      made.push(f);
      push(f);
      await Promise.resolve();
      await Promise.resolve();
    }
    return made;
  };
  return { stream, clone, reader, facilities, encoders, play, end: () => push(null) };
}

function encoderWith(cam: ReturnType<typeof camera>) {
  const segments: EncodedSegment[] = [];
  const failures: unknown[] = [];
  const encoder = new ClipEncoder(cam.facilities, {
    bitsPerSecond: 500_000,
    segmentMs: SEGMENT_MS,
    onSegment: (segment) => segments.push(segment),
    onFailure: (error) => failures.push(error),
  });
  encoder.start(cam.stream);
  return { encoder, segments, failures };
}

// A segment's frames as "payload@time" (+ "k" for a key frame).
const framesOf = (bytes: Uint8Array) =>
  parseSegment(bytes)!.frames.map((f) => `${f.bytes.at(-1)}@${f.time}${(f.bytes[f.bytes.length - 2]! & 0x80) !== 0 ? 'k' : ''}`);

describe('writeSegment', () => {
  it('writes a recording that the join reads back: frames, times, key flags, the size in the track', () => {
    const data = (n: number) => Uint8Array.of(n);
    const one = writeSegment(
      [
        { data: data(1), time: 0, key: true },
        { data: data(2), time: 66.6, key: false },
        // Two frames on one millisecond are moved apart.
        { data: data(3), time: 66.9, key: false },
      ],
      { width: 640, height: 480 },
    );
    expect(framesOf(one)).toEqual(['1@0k', '2@67', '3@68']);
    expect(new TextDecoder().decode(parseSegment(one)!.header)).toContain('V_VP9');
    // Two segments of a 15 frames/s camera, the second begun 200 ms after the first: one timeline.
    const a = writeSegment([0, 66.7, 133.3].map((time, i) => ({ data: data(10 + i), time, key: i === 0 })), { width: 640, height: 480 });
    const b = writeSegment([0, 66.7].map((time, i) => ({ data: data(20 + i), time, key: i === 0 })), { width: 640, height: 480 });
    const joined = joinSegments([
      { bytes: a, startedAt: 5000 },
      { bytes: b, startedAt: 5200 },
    ]);
    expect(framesOf(joined!)).toEqual(['10@0k', '11@67', '12@133', '20@200k', '21@267']);
  });
});

describe('ClipEncoder', () => {
  it('asks for a key frame every second and gives a segment at each, on the camera clock', async () => {
    const cam = camera();
    const { encoder, segments, failures } = encoderWith(cam);
    const frames = await cam.play(0, 3100);
    expect(cam.encoders).toHaveLength(1);
    expect(cam.encoders[0]!.config).toMatchObject({ codec: 'vp09.00.10.08', width: 640, height: 480, bitrate: 500_000, framerate: 15 });
    expect(cam.encoders[0]!.keys).toEqual([0, 1000, 2000, 3000]);
    expect(segments.map((s) => s.startedAt)).toEqual([0, 1000, 2000]);
    const first = framesOf(segments[0]!.bytes);
    expect(first).toHaveLength(15);
    expect(first[0]).toBe('0@0k');
    expect(first.slice(1).every((f) => !f.endsWith('k'))).toBe(true);
    expect(frames.every((f) => f.closed)).toBe(true);
    encoder.stop();
    expect(failures).toEqual([]);
  });

  it.each([
    { name: 'a frame early', step: 200, jitter: -1, keys: [0, 999, 1999, 2999] },
    { name: 'a frame late', step: 200, jitter: 1, keys: [0, 1001, 2001, 3001] },
    { name: 'frames further apart than the rate says', step: 300, jitter: 0, keys: [0, 900, 1800, 2700, 3600] },
  ])('keeps segments to a second of camera with $name (5 frames/s)', async ({ step, jitter, keys }) => {
    const cam = camera(5);
    const { encoder } = encoderWith(cam);
    for (let t = 0; t < 3800; t += step) {
      const at = t === 0 ? 0 : t + jitter;
      await cam.play(at, at + 1);
    }
    expect(cam.encoders[0]!.keys).toEqual(keys);
    encoder.stop();
  });

  it('drops frames while the encoder is behind, closing them all', async () => {
    const cam = camera();
    const { encoder } = encoderWith(cam);
    await cam.play(0, 100);
    const fake = cam.encoders[0]!;
    const encode = vi.spyOn(fake, 'encode');
    fake.encodeQueueSize = MAX_ENCODE_QUEUE;
    const dropped = await cam.play(100, 600);
    expect(encode).not.toHaveBeenCalled();
    expect(dropped.every((f) => f.closed)).toBe(true);
    fake.encodeQueueSize = 0;
    await cam.play(600, 700);
    expect(encode).toHaveBeenCalled();
    encoder.stop();
  });

  it('takes a new encoder when the frame size changes, keeping the segment so far', async () => {
    const cam = camera();
    const { encoder, segments } = encoderWith(cam);
    await cam.play(0, 500);
    await cam.play(500, 900, 1000 / 15, [320, 240]);
    expect(cam.encoders.map((e) => [e.config!.width, e.config!.height, e.state])).toEqual([
      [640, 480, 'closed'],
      [320, 240, 'configured'],
    ]);
    expect(segments).toHaveLength(1);
    expect(cam.encoders[1]!.keys[0]).toBe(500);
    encoder.stop();
  });

  it.each([
    { name: 'stop', end: (cam: ReturnType<typeof camera>, encoder: ClipEncoder) => encoder.stop(), failed: false },
    {
      name: 'an encoder error',
      end: (cam: ReturnType<typeof camera>) => cam.encoders[0]!.init.error(new DOMException('encode failed', 'EncodingError')),
      failed: true,
    },
    { name: 'the camera ending', end: (cam: ReturnType<typeof camera>) => cam.end(), failed: true },
  ])('lets go of the track clone, the reader and the encoder on $name, and gives nothing after', async ({ end, failed }) => {
    const cam = camera();
    const { encoder, segments, failures } = encoderWith(cam);
    await cam.play(0, 1500);
    end(cam, encoder);
    await Promise.resolve();
    await Promise.resolve();
    expect(cam.clone.stopped).toBe(true);
    expect(cam.reader.cancel).toHaveBeenCalled();
    expect(cam.encoders[0]!.state).toBe('closed');
    expect(failures).toHaveLength(failed ? 1 : 0);
    const before = segments.length;
    cam.encoders[0]!.init.output({ type: 'key', timestamp: 9_000_000, byteLength: 1, copyTo: () => {} } as unknown as EncodedVideoChunk, {});
    encoder.stop();
    expect(segments).toHaveLength(before);
    expect(failures).toHaveLength(failed ? 1 : 0);
  });
});

describe('ClipBuffer on the encoder', () => {
  let recorders: number;
  beforeEach(() => {
    recorders = 0;
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  class Recorder {
    state = 'inactive';
    ondataavailable: ((event: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    onerror: (() => void) | null = null;
    start() {
      recorders++;
      this.state = 'recording';
    }
    stop() {
      this.state = 'inactive';
    }
  }
  const clipBuffer = (cam: ReturnType<typeof camera>, supported = true) =>
    new ClipBuffer(10_000, {
      encoder: cam.facilities,
      createRecorder: () => new Recorder() as unknown as MediaRecorder,
      isTypeSupported: (type) => supported && type === CLIP_MIME_TYPE,
    });

  it('keeps ten one-second segments from the encoder, and joins them into a clip that starts on a key frame', async () => {
    const cam = camera();
    const clips = clipBuffer(cam);
    clips.start(cam.stream);
    await cam.play(0, 14_100);
    expect(recorders).toBe(0);
    expect(clips.chunks.map((c) => c.startedAt)).toEqual([4000, 5000, 6000, 7000, 8000, 9000, 10_000, 11_000, 12_000, 13_000]);
    const clip = framesOf(new Uint8Array(await (await clips.captureClip()).arrayBuffer()));
    expect(clip).toHaveLength(150);
    expect(clip[0]).toBe('40@0k');
    clips.stop();
    expect(cam.clone.stopped).toBe(true);
  });

  it('keeps at most ten seconds of camera when a stalled camera made a segment longer', async () => {
    const cam = camera(5);
    const clips = clipBuffer(cam);
    clips.start(cam.stream);
    await cam.play(0, 5000, 200);
    // Four seconds without a frame: the segment from 4 s runs to 9 s.
    await cam.play(9000, 15_100, 200);
    const kept = clips.chunks;
    expect(kept.at(-1)!.endedAt! - kept[0]!.startedAt).toBeLessThanOrEqual(10_000);
    expect(kept.map((c) => c.startedAt)).toEqual([9000, 10_000, 11_000, 12_000, 13_000, 14_000]);
    clips.stop();
  });

  it('hands over to recorders when the encoder fails, dropping the segments on the other clock', async () => {
    const cam = camera();
    const clips = clipBuffer(cam);
    clips.start(cam.stream);
    await cam.play(0, 2100);
    expect(clips.chunks).toHaveLength(2);
    cam.encoders[0]!.init.error(new DOMException('encode failed', 'EncodingError'));
    expect(recorders).toBe(1);
    expect(clips.chunks).toHaveLength(0);
    clips.stop();
  });

  it('records with recorders when the camera track cannot be read', () => {
    const cam = camera();
    cam.facilities.readFrames = () => {
      throw new TypeError('not a video track');
    };
    const clips = clipBuffer(cam);
    clips.start(cam.stream);
    expect(recorders).toBe(1);
    expect(cam.clone.stopped).toBe(true);
    clips.stop();
  });
});
