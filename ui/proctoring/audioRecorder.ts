// The audio recorder: the microphone, recorded in segments of at most 30 s, each from a recorder of its own so
// that every upload is a complete WebM/Opus file. The next segment begins only once the previous one's upload
// has finished or failed, so at most one recorder and one upload exist at a time; the recording has a gap as
// long as each upload takes.
import { uploadAudioChunk } from '../service/api';
import type { Id } from '../service/records';
import { fail, messageOf, type Result } from '../service/result';
import { DisposableScope } from './scope';

export const SEGMENT_MS = 30_000;
export const SEGMENT_MIME_TYPE = 'audio/webm;codecs=opus';
export const SEGMENT_BITS_PER_SECOND = 64_000;
export const UPLOAD_TYPE = 'audio/webm';

// What the recorder takes from the page; tests replace it.
export interface RecorderEnvironment {
  mediaDevices: () => MediaDevices | undefined;
  createRecorder: (stream: MediaStream, options: MediaRecorderOptions) => MediaRecorder;
  upload: (sessionId: Id, segment: Blob) => Promise<Result<void>>;
}

export const pageRecorderEnvironment: RecorderEnvironment = {
  mediaDevices: () => (typeof navigator === 'undefined' ? undefined : navigator.mediaDevices),
  createRecorder: (stream, options) => new MediaRecorder(stream, options),
  upload: uploadAudioChunk,
};

export class AudioRecorder {
  readonly #sessionId: Id;
  readonly #env: RecorderEnvironment;
  #stream: MediaStream | null = null;
  #recorder: MediaRecorder | null = null;
  // Owns the rotation timers.
  readonly #timers = new DisposableScope();
  #stopped = false;

  constructor(sessionId: Id, env: RecorderEnvironment = pageRecorderEnvironment) {
    this.#sessionId = sessionId;
    this.#env = env;
  }

  getStream(): MediaStream | null {
    return this.#stream;
  }

  // Rejects when the microphone is refused or the segment format is not available. Without any media-device
  // facility it only warns, and holds no stream.
  async start(): Promise<void> {
    const media = this.#env.mediaDevices();
    if (!media || typeof media.getUserMedia !== 'function') {
      console.warn('[AudioRecorder] mediaDevices not available');
      return;
    }
    const stream = await media.getUserMedia({ audio: true });
    // Stopped while the microphone was being opened: it is not ours to keep.
    if (this.#stopped) {
      stopTracks(stream);
      return;
    }
    this.#stream = stream;
    try {
      this.#beginSegment();
    } catch (error) {
      this.#stream = null;
      stopTracks(stream);
      throw error;
    }
    console.log('[AudioRecorder] Started recording in 30s segments');
  }

  #beginSegment(): void {
    const stream = this.#stream;
    if (!stream || this.#stopped) return;
    // This segment's pieces; a list of its own, so a late piece can never land in the next file.
    const chunks: Blob[] = [];
    const recorder = this.#env.createRecorder(stream, { mimeType: SEGMENT_MIME_TYPE, audioBitsPerSecond: SEGMENT_BITS_PER_SECOND });
    recorder.ondataavailable = (event: BlobEvent) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => void this.#endSegment(recorder, chunks);
    // No time slice: the recorder delivers its data once, when it stops, as one complete file.
    recorder.start();
    this.#recorder = recorder;
    // A recorder that stopped early (the microphone went away) leaves its timer with nothing to do.
    this.#timers.after(0, SEGMENT_MS, () => {
      if (recorder.state === 'recording') recorder.stop();
    });
  }

  async #endSegment(recorder: MediaRecorder, chunks: Blob[]): Promise<void> {
    if (this.#recorder === recorder) this.#recorder = null;
    const file = new Blob(chunks, { type: UPLOAD_TYPE });
    if (file.size > 0) await this.#upload(file);
    if (this.#stopped) return;
    try {
      this.#beginSegment();
    } catch (error) {
      console.error('[AudioRecorder] Could not begin the next segment:', error);
    }
  }

  async #upload(file: Blob): Promise<void> {
    let sent: Result<void>;
    try {
      sent = await this.#env.upload(this.#sessionId, file);
    } catch (error) {
      sent = fail(messageOf(error), 'transport');
    }
    if (sent.ok) console.log(`[AudioRecorder] Uploaded segment: ${file.size} bytes`);
    else console.warn('[AudioRecorder] Upload failed:', sent.error);
  }

  // Ends the current segment early (it is still uploaded) and closes the microphone. Never restarted.
  stop(): void {
    this.#stopped = true;
    this.#timers.dispose();
    const recorder = this.#recorder;
    if (recorder && recorder.state !== 'inactive') recorder.stop();
    if (this.#stream) stopTracks(this.#stream);
    this.#recorder = null;
    this.#stream = null;
    console.log('[AudioRecorder] Stopped');
  }
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}
