// A rolling recording of the camera: the last ten seconds, ready to be cut into a clip at any moment.
//
// A VP9 stream decodes only from a key frame, and Chromium 102's recorder writes one only every 100 frames
// (5 s at 20 frames a second), so a clip cut from one long recording could start up to 5 s late or not
// decode at all. Instead each one-second segment is a recording of its own: every SEGMENT_MS a new recorder
// starts on the stream, and the previous one is stopped two camera frames later, so every segment begins
// with a key frame and carries its own header. (A recorder drops the frame it is encoding when it stops;
// with the overlap that frame is one the next segment has too, and the join drops the overlap anyway.) A
// clip joins the kept segments onto one timeline (see webm.ts): one
// complete file that decodes from its first frame and covers the last nine to ten seconds before the call.
//
// Where the engine has WebCodecs, the segments come instead from one encoder that runs on and is asked for a
// key frame every second (clipEncoder.ts): the same segments without a new encoder each second. Should that
// encoder fail, the recorders take over.
//
// Memory is bounded by the segment count: at 500000 bit/s, ten segments are about 625 kB, however long the
// exam runs.
import { ClipEncoder, engineClipEncoder, type ClipEncoderFacilities } from './clipEncoder';
import { DisposableScope } from './scope';
import { joinSegments } from './webm';

export const CLIP_MIME_TYPE = 'video/webm;codecs=vp9';
export const CLIP_TYPE = 'video/webm';
export const CLIP_BITS_PER_SECOND = 500_000;
export const SEGMENT_MS = 1000;
// The overlap of two segments' recorders: two frames of the camera, so the next segment surely has its
// first frame before the previous one stops, and no longer (every millisecond of it is encoded twice). A
// camera that does not say its rate gets enough for 4 frames a second.
export const HANDOVER_MS = 250;
export const MIN_HANDOVER_MS = 60;
export function handoverMs(stream: MediaStream): number {
  const track = typeof stream.getVideoTracks === 'function' ? stream.getVideoTracks()[0] : undefined;
  const rate = track && typeof track.getSettings === 'function' ? track.getSettings().frameRate : undefined;
  if (typeof rate !== 'number' || !Number.isFinite(rate) || rate <= 0) return HANDOVER_MS;
  return Math.min(HANDOVER_MS, Math.max(MIN_HANDOVER_MS, Math.round(2000 / rate)));
}
export const DEFAULT_CLIP_MS = 10_000;

export interface Segment {
  blob: Blob;
  // The page clock when its recorder started (the camera's clock at its first frame, from the encoder).
  startedAt: number;
  // From the encoder: the same clock where the next segment begins.
  endedAt?: number;
}

export interface ClipBufferDeps {
  createRecorder?: (stream: MediaStream, options: MediaRecorderOptions) => MediaRecorder;
  isTypeSupported?: (type: string) => boolean;
  now?: () => number;
  // The engine's WebCodecs; null to record with recorders only.
  encoder?: ClipEncoderFacilities | null;
}

export class ClipBuffer {
  readonly maxDurationMs: number;
  chunks: Segment[] = [];
  recorder: MediaRecorder | null = null;
  readonly #deps: Required<ClipBufferDeps>;
  // Holds the hand-over timer.
  readonly #scope = new DisposableScope();
  // Every recorder not yet stopped: the current one, and the previous one during a hand-over.
  readonly #recording = new Set<MediaRecorder>();
  #handoverMs = HANDOVER_MS;
  #encoder: ClipEncoder | null = null;
  #stopped = false;

  constructor(maxDurationMs = DEFAULT_CLIP_MS, deps: ClipBufferDeps = {}) {
    this.maxDurationMs = maxDurationMs;
    this.#deps = {
      createRecorder: deps.createRecorder ?? ((stream, options) => new MediaRecorder(stream, options)),
      isTypeSupported: deps.isTypeSupported ?? ((type) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(type)),
      now: deps.now ?? (() => performance.now()),
      encoder: deps.encoder === undefined ? engineClipEncoder() : deps.encoder,
    };
  }

  // Fails when the recording format is not available; nothing is left running then.
  start(stream: MediaStream): void {
    if (this.#stopped) return;
    if (this.#deps.encoder && this.#startEncoder(stream, this.#deps.encoder)) return;
    this.#startRecorders(stream);
  }

  #startEncoder(stream: MediaStream, facilities: ClipEncoderFacilities): boolean {
    const encoder = new ClipEncoder(facilities, {
      bitsPerSecond: CLIP_BITS_PER_SECOND,
      segmentMs: SEGMENT_MS,
      onSegment: (segment) => {
        this.chunks.push({ blob: new Blob([segment.bytes as BlobPart], { type: CLIP_TYPE }), startedAt: segment.startedAt, endedAt: segment.endedAt });
        this.trimChunks();
      },
      onFailure: (error) => {
        console.error('[ClipBuffer] The encoder failed; recording with recorders from now on:', error);
        this.#encoder = null;
        // Its segments are on the camera's clock, the recorders' on the page's: a clip never joins the two.
        this.chunks = [];
        if (this.#stopped) return;
        try {
          this.#startRecorders(stream);
        } catch (fallback) {
          console.error('[ClipBuffer] The camera cannot be recorded any more:', fallback);
        }
      },
    });
    try {
      encoder.start(stream);
    } catch (error) {
      console.error('[ClipBuffer] The encoder could not start; recording with recorders:', error);
      return false;
    }
    this.#encoder = encoder;
    return true;
  }

  #startRecorders(stream: MediaStream): void {
    if (!this.#deps.isTypeSupported(CLIP_MIME_TYPE)) {
      throw new Error(`The camera cannot be recorded: ${CLIP_MIME_TYPE} is not available`);
    }
    this.#handoverMs = handoverMs(stream);
    this.#rotate(stream);
    this.#scope.every(0, SEGMENT_MS, () => this.#rotate(stream));
  }

  // Starts the next segment's recorder, then ends the current one a little later, so no frame falls
  // between the two.
  #rotate(stream: MediaStream): void {
    const previous = this.recorder;
    try {
      this.recorder = this.#record(stream);
    } catch (error) {
      // The first recorder failing is a start failure; a later one only loses its segment.
      if (!previous) throw error;
      console.error('[ClipBuffer] Could not start a segment:', error);
      this.recorder = null;
    }
    if (previous && !this.#scope.after(0, this.#handoverMs, () => stopQuietly(previous))) stopQuietly(previous);
  }

  #record(stream: MediaStream): MediaRecorder {
    const recorder = this.#deps.createRecorder(stream, { mimeType: CLIP_MIME_TYPE, videoBitsPerSecond: CLIP_BITS_PER_SECOND });
    const startedAt = this.#deps.now();
    const parts: Blob[] = [];
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) parts.push(event.data);
    };
    recorder.onstop = () => {
      this.#recording.delete(recorder);
      if (this.#stopped || parts.length === 0) return;
      this.chunks.push({ blob: new Blob(parts, { type: CLIP_TYPE }), startedAt });
      this.trimChunks();
    };
    recorder.onerror = (event) => console.error('[ClipBuffer] Recorder error:', (event as ErrorEvent).error ?? event);
    recorder.start();
    this.#recording.add(recorder);
    return recorder;
  }

  // Keeps at most maxDurationMs / 1000 segments, dropping the oldest; segments that say where they end are
  // also kept to maxDurationMs of camera time between them (a camera late on its frames makes longer ones).
  trimChunks(): void {
    const limit = Math.max(1, Math.floor(this.maxDurationMs / 1000));
    if (this.chunks.length > limit) this.chunks.splice(0, this.chunks.length - limit);
    const end = this.chunks.at(-1)?.endedAt;
    if (end === undefined) return;
    while (this.chunks.length > 1 && end - this.chunks[0]!.startedAt > this.maxDurationMs) this.chunks.shift();
  }

  // Ends the recording; the kept segments stay, and a segment still being recorded is dropped.
  stop(): void {
    this.#stopped = true;
    this.#encoder?.stop();
    this.#encoder = null;
    this.#scope.dispose();
    for (const recorder of this.#recording) stopQuietly(recorder);
    this.#recording.clear();
    this.recorder = null;
  }

  // One "video/webm" file of the kept segments, oldest first; empty before the first segment is complete.
  async captureClip(): Promise<Blob> {
    const segments = [...this.chunks];
    if (segments.length === 0) return new Blob([], { type: CLIP_TYPE });
    const parts = await Promise.all(
      segments.map(async (segment) => ({ bytes: new Uint8Array(await segment.blob.arrayBuffer()), startedAt: segment.startedAt })),
    );
    const joined = joinSegments(parts);
    return new Blob(joined ? [joined as BlobPart] : [], { type: CLIP_TYPE });
  }

  // The bytes the kept segments hold.
  heldBytes(): number {
    return this.chunks.reduce((total, segment) => total + segment.blob.size, 0);
  }
}

function stopQuietly(recorder: MediaRecorder | null): void {
  if (!recorder || recorder.state === 'inactive') return;
  try {
    recorder.stop();
  } catch (error) {
    console.error('[ClipBuffer] Could not stop a segment:', error);
  }
}
