// The clip buffer with a fake recorder (segments, hand-over, bound, stop), and the WebM join on small
// hand-made recordings: one timeline, overlaps and cut-off tails dropped, a clip that starts on a key frame.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipBuffer, CLIP_BITS_PER_SECOND, CLIP_MIME_TYPE, HANDOVER_MS, handoverMs, SEGMENT_MS } from './clipBuffer';
import { joinSegments, parseSegment } from './webm';

// --- A tiny EBML writer for fixtures -------------------------------------------------------------------

function sizeBytes(size: number): number[] {
  if (size < 0x7f) return [0x80 | size];
  return [0x40 | (size >> 8), size & 0xff];
}
function element(id: number[], data: number[], unknownSize = false): number[] {
  return [...id, ...(unknownSize ? [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff] : sizeBytes(data.length)), ...data];
}
// A SimpleBlock on track 1 at `time` within its cluster; the payload byte tells frames apart.
function block(time: number, key: boolean, payload: number): number[] {
  return element([0xa3], [0x81, (time >> 8) & 0xff, time & 0xff, key ? 0x80 : 0x00, payload, payload]);
}
// `count` frames `step` ms apart (rounded to whole ms as recorders write them), the first a key frame; the
// payload bytes count up from `first`.
function cadence(step: number, count: number, first: number): number[][] {
  return Array.from({ length: count }, (_, i) => block(Math.round(i * step), i === 0, first + i));
}
function cluster(time: number, blocks: number[][]): number[] {
  return [...element([0x1f, 0x43, 0xb6, 0x75], [], true), ...element([0xe7], [(time >> 8) & 0xff, time & 0xff]), ...blocks.flat()];
}
// One recording: EBML header, Segment of unknown (or known) size, Info, Tracks naming `codec`, clusters.
function recording(clusters: number[][], options: { codec?: string; knownSize?: boolean } = {}): Uint8Array {
  const codec = [...new TextEncoder().encode(options.codec ?? 'V_VP9')];
  const body = [
    ...element([0x15, 0x49, 0xa9, 0x66], element([0x2a, 0xd7, 0xb1], [0x0f, 0x42, 0x40])),
    ...element([0x16, 0x54, 0xae, 0x6b], element([0xae], element([0x86], codec))),
    ...clusters.flat(),
  ];
  const segment = options.knownSize ? element([0x18, 0x53, 0x80, 0x67], body) : [...element([0x18, 0x53, 0x80, 0x67], [], true), ...body];
  return Uint8Array.from([...element([0x1a, 0x45, 0xdf, 0xa3], element([0x42, 0x82], [...new TextEncoder().encode('webm')])), ...segment]);
}

// What a joined file holds: its codec name and every frame as "payload@time" (+ "k" for a key frame).
function frames(bytes: Uint8Array): { codec: string; frames: string[] } {
  const parsed = parseSegment(bytes);
  if (!parsed) throw new Error('not a readable recording');
  const codec = new TextDecoder().decode(parsed.header).match(/V_[A-Z0-9]+/)?.[0] ?? '';
  return {
    codec,
    frames: parsed.frames.map((frame) => {
      const key = (frame.bytes[5]! & 0x80) !== 0;
      return `${frame.bytes[6]}@${frame.time}${key ? 'k' : ''}`;
    }),
  };
}

describe('joinSegments', () => {
  it.each([
    {
      name: 'segments on one timeline, shifted by when each began',
      parts: [
        { bytes: recording([cluster(0, [block(0, true, 1), block(500, false, 2)])]), startedAt: 10_000 },
        { bytes: recording([cluster(0, [block(0, true, 3), block(500, false, 4)])]), startedAt: 11_000 },
      ],
      expected: ['1@0k', '2@500', '3@1000k', '4@1500'],
    },
    {
      name: 'the overlap at a hand-over: the old tail gives way to the next key frame, on the same cadence',
      parts: [
        { bytes: recording([cluster(0, cadence(100, 13, 1))]), startedAt: 0 },
        { bytes: recording([cluster(0, cadence(100, 2, 20))]), startedAt: 1000 },
      ],
      expected: ['1@0k', '2@100', '3@200', '4@300', '5@400', '6@500', '7@600', '8@700', '9@800', '10@900', '20@1000k', '21@1100'],
    },
    {
      name: 'a late frame and the one hurrying after it keep the cadence',
      parts: [{ bytes: recording([cluster(0, [block(0, true, 1), block(33, false, 2), block(89, false, 3), block(100, false, 4), block(133, false, 5)])]), startedAt: 0 }],
      expected: ['1@0k', '2@33', '3@100', '4@133', '5@167'],
    },
    {
      name: 'a lost segment stays a gap of whole frames',
      parts: [
        { bytes: recording([cluster(0, cadence(100, 3, 1))]), startedAt: 0 },
        { bytes: recording([cluster(0, cadence(100, 2, 20))]), startedAt: 2030 },
      ],
      expected: ['1@0k', '2@100', '3@200', '20@2000k', '21@2100'],
    },
    {
      name: 'clusters within a segment keep their own times',
      parts: [{ bytes: recording([cluster(0, [block(0, true, 1), block(40, false, 2)]), cluster(80, [block(0, true, 3), block(40, false, 4)])]), startedAt: 0 }],
      expected: ['1@0k', '2@40', '3@80k', '4@120'],
    },
    {
      name: 'frames before the first key frame are left out',
      parts: [{ bytes: recording([cluster(0, [block(0, false, 1), block(40, true, 2), block(80, false, 3)])]), startedAt: 0 }],
      expected: ['2@0k', '3@40'],
    },
    {
      name: 'a frame cut off at the end of its segment is dropped',
      parts: [
        { bytes: recording([cluster(0, [block(0, true, 1), block(40, false, 2)])]).slice(0, -3), startedAt: 0 },
        { bytes: recording([cluster(0, [block(0, true, 3)])]), startedAt: 1000 },
      ],
      expected: ['1@0k', '3@1000k'],
    },
    {
      name: 'a part that is not a recording is skipped',
      parts: [
        { bytes: new TextEncoder().encode('not webm at all'), startedAt: 0 },
        { bytes: recording([cluster(0, [block(0, true, 5)])]), startedAt: 1000 },
      ],
      expected: ['5@0k'],
    },
  ])('$name', ({ parts, expected }) => {
    const joined = joinSegments(parts);
    expect(joined).not.toBeNull();
    expect(frames(joined!).frames).toEqual(expected);
  });

  // The page clock knows when each recorder started, not when its first frame came: off by up to a frame
  // either way. Whatever it says, the joined clip holds each camera frame once, one frame interval apart,
  // so a player on the camera's frame rate never sees two frames on one tick.
  it.each([
    ...[-90, -45, 0, 45, 90].map((skew) => ({ fps: 10, skew })),
    ...[-30, -15, 0, 15, 30].map((skew) => ({ fps: 30, skew })),
  ])('$fps frames/s, recorder start $skew ms off: one frame interval at every join', ({ fps, skew }) => {
    const step = 1000 / fps;
    // Four one-second segments, each recording a quarter second into the next.
    const parts = [0, 1, 2, 3].map((n) => ({ bytes: recording([cluster(0, cadence(step, Math.round(1.25 * fps), 10 + 50 * n))]), startedAt: 1000 * n + (n % 2 ? skew : 0) }));
    const joined = frames(joinSegments(parts)!).frames;
    const times = joined.map((frame) => Number(/@(\d+)/.exec(frame)![1]));
    const steps = times.slice(1).map((time, i) => time - times[i]!);
    expect(Math.min(...steps)).toBeGreaterThanOrEqual(Math.floor(step));
    expect(Math.max(...steps)).toBeLessThanOrEqual(Math.ceil(step) + (Math.abs(skew) > step / 2 ? Math.ceil(step) : 0));
    expect(joined[0]).toMatch(/k$/);
    // Every segment's key frame is in, and the clip still reaches back to the first second.
    expect(joined.filter((frame) => frame.endsWith('k'))).toHaveLength(4);
    expect(times.at(-1)! - times[0]!).toBeGreaterThan(3900);
  });

  it('keeps the newest segment header, with the Segment size left open', () => {
    const joined = joinSegments([
      { bytes: recording([cluster(0, [block(0, true, 1)])], { codec: 'V_VP8', knownSize: true }), startedAt: 0 },
      { bytes: recording([cluster(0, [block(0, true, 2)])], { codec: 'V_VP9', knownSize: true }), startedAt: 1000 },
    ])!;
    expect(frames(joined)).toEqual({ codec: 'V_VP9', frames: ['1@0k', '2@1000k'] });
    const segmentAt = joined.indexOf(0x18, 4);
    expect([...joined.subarray(segmentAt, segmentAt + 12)]).toEqual([0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
  });

  it('starts a new cluster before block times run out of their 16 bits', () => {
    const long = recording([cluster(0, [block(0, true, 1)]), cluster(40_000, [block(0, true, 2), block(100, false, 3), block(200, false, 4)])]);
    expect(frames(joinSegments([{ bytes: long, startedAt: 0 }])!).frames).toEqual(['1@0k', '2@40000k', '3@40100', '4@40200']);
  });

  it('gives nothing when no part can be read', () => {
    expect(joinSegments([])).toBeNull();
    expect(joinSegments([{ bytes: new Uint8Array([1, 2, 3]), startedAt: 0 }])).toBeNull();
  });
});

// --- ClipBuffer -----------------------------------------------------------------------------------------

describe('the recorders\' overlap', () => {
  // Two frames of the camera: enough for the next segment's first frame, and no more encoded twice.
  it.each([
    { rate: 30, overlap: 67 },
    { rate: 15, overlap: 133 },
    { rate: 10, overlap: 200 },
    { rate: 4, overlap: HANDOVER_MS },
    { rate: 1000, overlap: 60 },
    { rate: undefined, overlap: HANDOVER_MS },
  ])('a camera at $rate frames/s: $overlap ms', ({ rate, overlap }) => {
    const track = { getSettings: () => (rate === undefined ? {} : { frameRate: rate }) };
    expect(handoverMs({ getVideoTracks: () => [track] } as unknown as MediaStream)).toBe(overlap);
  });
});

class FakeRecorder {
  static made: FakeRecorder[] = [];
  static failNext = false;
  state: 'inactive' | 'recording' = 'inactive';
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  events: string[] = [];
  constructor(
    readonly stream: MediaStream,
    readonly options: MediaRecorderOptions,
    readonly payload: number,
  ) {
    if (FakeRecorder.failNext) {
      FakeRecorder.failNext = false;
      throw new Error('NotSupportedError');
    }
    FakeRecorder.made.push(this);
  }
  start() {
    this.state = 'recording';
    log.push(`start ${this.payload}`);
  }
  stop() {
    this.state = 'inactive';
    log.push(`stop ${this.payload}`);
    const data = new Blob([recording([cluster(0, [block(0, true, this.payload), block(500, false, this.payload)])]) as BlobPart]);
    queueMicrotask(() => {
      this.ondataavailable?.({ data });
      this.onstop?.();
    });
  }
}

let log: string[];
let clock: number;
function buffer(supported = true) {
  let payload = 0;
  return new ClipBuffer(10_000, {
    createRecorder: (stream, options) => new FakeRecorder(stream, options, ++payload) as unknown as MediaRecorder,
    isTypeSupported: (type) => supported && type === CLIP_MIME_TYPE,
    now: () => clock,
    encoder: null,
  });
}
const STREAM = {} as MediaStream;

async function advance(ms: number) {
  clock += ms;
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeRecorder.made = [];
  FakeRecorder.failNext = false;
  log = [];
  clock = 0;
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => void log.push(args.map(String).join(' ')));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('ClipBuffer', () => {
  it('records one-second segments, each on its own recorder, stopping the last one a hand-over after the next starts', async () => {
    const clips = buffer();
    clips.start(STREAM);
    expect(FakeRecorder.made[0]!.options).toEqual({ mimeType: CLIP_MIME_TYPE, videoBitsPerSecond: CLIP_BITS_PER_SECOND });
    await advance(SEGMENT_MS);
    expect(log).toEqual(['start 1', 'start 2']);
    await advance(HANDOVER_MS);
    expect(log).toEqual(['start 1', 'start 2', 'stop 1']);
    await advance(SEGMENT_MS - HANDOVER_MS);
    await advance(HANDOVER_MS);
    expect(log).toEqual(['start 1', 'start 2', 'stop 1', 'start 3', 'stop 2']);
    expect(clips.chunks.map((chunk) => chunk.startedAt)).toEqual([0, 1000]);
    clips.stop();
  });

  it('keeps ten segments however long it runs, and the clip is their join', async () => {
    const clips = buffer();
    clips.start(STREAM);
    for (let second = 0; second < 600; second++) await advance(SEGMENT_MS);
    await advance(HANDOVER_MS);
    expect(clips.chunks).toHaveLength(10);
    const clip = await clips.captureClip();
    expect(clip.type).toBe('video/webm');
    // Segments 591 to 600, started at 590 s to 599 s, on one timeline from the oldest.
    expect(frames(new Uint8Array(await clip.arrayBuffer())).frames).toEqual(
      Array.from({ length: 10 }, (_, i) => [`${(591 + i) % 256}@${i * 1000}k`, `${(591 + i) % 256}@${i * 1000 + 500}`]).flat(),
    );
    clips.stop();
  });

  it('gives an empty clip before the first segment is complete', async () => {
    const clips = buffer();
    clips.start(STREAM);
    await advance(500);
    expect((await clips.captureClip()).size).toBe(0);
    clips.stop();
  });

  it('fails to start without the recording format, leaving nothing running', () => {
    const clips = buffer(false);
    expect(() => clips.start(STREAM)).toThrow('The camera cannot be recorded: video/webm;codecs=vp9 is not available');
    expect(FakeRecorder.made).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('fails to start when the first recorder cannot be made; a later one only loses its segment', async () => {
    FakeRecorder.failNext = true;
    expect(() => buffer().start(STREAM)).toThrow('NotSupportedError');
    expect(vi.getTimerCount()).toBe(0);

    const clips = buffer();
    clips.start(STREAM);
    FakeRecorder.failNext = true;
    await advance(SEGMENT_MS);
    await advance(SEGMENT_MS);
    expect(log).toContain('[ClipBuffer] Could not start a segment: Error: NotSupportedError');
    expect(clips.chunks.length).toBe(1);
    expect(clips.recorder?.state).toBe('recording');
    clips.stop();
  });

  it('stop ends both recorders of a hand-over and the timers, and keeps what it had', async () => {
    const clips = buffer();
    clips.start(STREAM);
    await advance(3 * SEGMENT_MS + HANDOVER_MS);
    await advance(SEGMENT_MS - HANDOVER_MS);
    // In the middle of a hand-over: two recorders run.
    expect(FakeRecorder.made.filter((recorder) => recorder.state === 'recording')).toHaveLength(2);
    clips.stop();
    await advance(5 * SEGMENT_MS);
    expect(vi.getTimerCount()).toBe(0);
    expect(FakeRecorder.made.every((recorder) => recorder.state === 'inactive')).toBe(true);
    // The segment being recorded at stop() is not kept.
    expect(clips.chunks).toHaveLength(3);
    expect(clips.heldBytes()).toBeGreaterThan(0);
    expect((await clips.captureClip()).size).toBeGreaterThan(0);
  });
});
