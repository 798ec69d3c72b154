// The clip buffer's segments from one VP9 encoder that runs for the whole exam (WebCodecs), where the engine
// has it. A recorder started every second pays for a new encoder each time, and for two encoders while one
// hands over to the next; one encoder asked for a key frame every second gives the same one-second
// segments, each starting on a key frame, at about the cost of a single recording.
//
// Frames come from a clone of the camera track (so stopping here never stops the camera for the rest of the
// exam), read as they arrive; a frame the encoder has no room for is dropped, never queued without a bound.
// Each segment is written as a recorder would write it (see writeSegment), so the clip buffer keeps and joins
// it as it does a recorder's.
import { writeSegment, type EncodedFrame } from './webm';

export const CLIP_CODEC = 'vp09.00.10.08';
// Frames waiting in the encoder beyond this are dropped: a machine too busy to encode loses frames, not memory.
export const MAX_ENCODE_QUEUE = 3;

export interface EncodedSegment {
  bytes: Uint8Array;
  // The camera's clock (ms) at the segment's first frame; the same clock for every segment of one encoder.
  startedAt: number;
  // The same clock at the key frame that began the next segment.
  endedAt: number;
}

export interface VideoEncoderLike {
  readonly state: string;
  readonly encodeQueueSize: number;
  configure(config: VideoEncoderConfig): void;
  encode(frame: VideoFrame, options?: VideoEncoderEncodeOptions): void;
  close(): void;
}

export interface ClipEncoderFacilities {
  createEncoder(init: VideoEncoderInit): VideoEncoderLike;
  // The track's frames as they arrive.
  readFrames(track: MediaStreamTrack): ReadableStreamDefaultReader<VideoFrame>;
}

interface Processor {
  readonly readable: ReadableStream<VideoFrame>;
}
type ProcessorConstructor = new (init: { track: MediaStreamTrack }) => Processor;

// The engine's own, or null where it lacks WebCodecs or the track reader.
export function engineClipEncoder(): ClipEncoderFacilities | null {
  const scope = globalThis as unknown as { VideoEncoder?: typeof VideoEncoder; MediaStreamTrackProcessor?: ProcessorConstructor };
  const Encoder = scope.VideoEncoder;
  const Reader = scope.MediaStreamTrackProcessor;
  if (typeof Encoder !== 'function' || typeof Reader !== 'function') return null;
  return {
    createEncoder: (init) => new Encoder(init),
    readFrames: (track) => new Reader({ track }).readable.getReader(),
  };
}

export interface ClipEncoderOptions {
  bitsPerSecond: number;
  segmentMs: number;
  onSegment(segment: EncodedSegment): void;
  // The encoder failed: nothing more comes from it, and it has let go of everything.
  onFailure(error: unknown): void;
}

export class ClipEncoder {
  readonly #facilities: ClipEncoderFacilities;
  readonly #options: ClipEncoderOptions;
  #track: MediaStreamTrack | null = null;
  #reader: ReadableStreamDefaultReader<VideoFrame> | null = null;
  #encoder: VideoEncoderLike | null = null;
  #size: { width: number; height: number } | null = null;
  #frameRate: number | undefined;
  // The camera clock (µs) of the last frame asked to be a key frame.
  #lastKeyAt: number | null = null;
  // The segment being filled: its frames from its key frame on.
  #frames: { data: Uint8Array; timestamp: number; key: boolean }[] = [];
  #stopped = false;

  constructor(facilities: ClipEncoderFacilities, options: ClipEncoderOptions) {
    this.#facilities = facilities;
    this.#options = options;
  }

  // Throws when the camera track cannot be read; nothing is left running then.
  start(stream: MediaStream): void {
    const source = stream.getVideoTracks()[0];
    if (!source) throw new Error('The camera stream has no video');
    const track = source.clone();
    try {
      this.#reader = this.#facilities.readFrames(track);
    } catch (error) {
      track.stop();
      throw error;
    }
    this.#track = track;
    const rate = typeof track.getSettings === 'function' ? track.getSettings().frameRate : undefined;
    this.#frameRate = typeof rate === 'number' && Number.isFinite(rate) && rate > 0 ? rate : undefined;
    void this.#pump(this.#reader);
  }

  stop(): void {
    if (this.#stopped) return;
    this.#stopped = true;
    this.#release();
  }

  #release(): void {
    this.#reader?.cancel().catch(() => {});
    this.#reader = null;
    this.#track?.stop();
    this.#track = null;
    this.#closeEncoder();
  }

  #fail(error: unknown): void {
    if (this.#stopped) return;
    this.#stopped = true;
    this.#release();
    this.#options.onFailure(error);
  }

  async #pump(reader: ReadableStreamDefaultReader<VideoFrame>): Promise<void> {
    for (;;) {
      let result: ReadableStreamReadResult<VideoFrame>;
      try {
        result = await reader.read();
      } catch (error) {
        this.#fail(error);
        return;
      }
      if (result.done) {
        // The camera ended: the kept segments stay, and nothing more comes.
        if (!this.#stopped) this.#fail(new Error('The camera stopped sending frames'));
        return;
      }
      const frame = result.value;
      try {
        if (!this.#stopped) this.#encode(frame);
      } catch (error) {
        this.#fail(error);
      } finally {
        frame.close();
      }
      if (this.#stopped) return;
    }
  }

  #encode(frame: VideoFrame): void {
    const width = frame.displayWidth;
    const height = frame.displayHeight;
    if (!this.#encoder || !this.#size || this.#size.width !== width || this.#size.height !== height) {
      // A new size (or the first frame) takes a new encoder: the segment so far is kept, what the old encoder
      // had not given out yet is lost with it, and the next segment starts at this frame's key frame.
      this.#finishSegment(frame.timestamp);
      this.#closeEncoder();
      this.#size = { width, height };
      this.#encoder = this.#makeEncoder(width, height);
      this.#lastKeyAt = null;
    }
    if (this.#encoder.encodeQueueSize >= MAX_ENCODE_QUEUE) return;
    // Frames come a little early or late; a key frame due within half a frame is taken now, so a segment is
    // one second of camera, not one second and a frame.
    const halfFrame = this.#frameRate ? 500_000 / this.#frameRate : 0;
    const key = this.#lastKeyAt === null || frame.timestamp - this.#lastKeyAt >= this.#options.segmentMs * 1000 - halfFrame;
    if (key) this.#lastKeyAt = frame.timestamp;
    this.#encoder.encode(frame, { keyFrame: key });
  }

  #makeEncoder(width: number, height: number): VideoEncoderLike {
    const encoder = this.#facilities.createEncoder({
      output: (chunk) => this.#output(encoder, chunk),
      error: (error) => this.#fail(error),
    });
    encoder.configure({
      codec: CLIP_CODEC,
      width,
      height,
      bitrate: this.#options.bitsPerSecond,
      ...(this.#frameRate ? { framerate: this.#frameRate } : {}),
      latencyMode: 'realtime',
    });
    return encoder;
  }

  #closeEncoder(): void {
    if (this.#encoder && this.#encoder.state !== 'closed') {
      try {
        this.#encoder.close();
      } catch {
        // Closed by its own failure meanwhile.
      }
    }
    this.#encoder = null;
    this.#frames = [];
  }

  #output(from: VideoEncoderLike, chunk: EncodedVideoChunk): void {
    // A chunk of an encoder already replaced or stopped belongs to no segment.
    if (this.#stopped || from !== this.#encoder) return;
    const key = chunk.type === 'key';
    if (key) this.#finishSegment(chunk.timestamp);
    // Frames before the first key frame cannot be decoded.
    if (!key && this.#frames.length === 0) return;
    const data = new Uint8Array(chunk.byteLength);
    chunk.copyTo(data);
    this.#frames.push({ data, timestamp: chunk.timestamp, key });
  }

  // `endedAt`: the camera clock (µs) where the next segment begins.
  #finishSegment(endedAt: number): void {
    const frames = this.#frames;
    this.#frames = [];
    const first = frames[0];
    if (!first || !this.#size) return;
    const segment: EncodedFrame[] = frames.map((frame) => ({ data: frame.data, time: (frame.timestamp - first.timestamp) / 1000, key: frame.key }));
    this.#options.onSegment({ bytes: writeSegment(segment, this.#size), startedAt: first.timestamp / 1000, endedAt: endedAt / 1000 });
  }
}
