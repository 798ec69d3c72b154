// The audio analyser: once per displayed frame, the loudness of the microphone stream, and "audio_suspicious"
// for sustained talking (0.7) or a sudden loud sound after a quiet spell (0.6), at most once per 30 s.
//   levelOf(bins): the mean of the analyser's byte spectrum, 0..255
//   AudioRules: the two rules and the cooldown over (level, page-clock time) pairs; no audio in it
//   AudioAnalyzer: the Web Audio chain and the display-frame loop that feed AudioRules
import type { FlagType } from '../service/records';
import { DisposableScope } from './scope';

export const FFT_SIZE = 256;
// Above it a frame is loud; at or below it, quiet.
export const SPEECH_THRESHOLD = 30;
// How long a loud stretch must last before it counts as talking.
export const SPEECH_DURATION_MS = 5000;
// The jump over the previous frame's level that counts as a sudden sound...
export const SPIKE_THRESHOLD = 50;
// ...once the quiet before it has lasted this long.
export const QUIET_BEFORE_SPIKE_MS = 3000;
// One cooldown for both rules. The last flag "passed" at page-clock 0, so nothing is flagged in the
// page's first 30 s.
export const COOLDOWN_MS = 30_000;
export const TALK_CONFIDENCE = 0.7;
export const SPIKE_CONFIDENCE = 0.6;

export interface AudioFlag {
  type: Extract<FlagType, 'audio_suspicious'>;
  confidence: number;
  // Page-clock ms.
  timestamp: number;
}

export type OnAudioFlag = (flag: AudioFlag) => void;

// The level of one frame: the mean of the byte magnitudes. A plain loop: this runs every frame.
export function levelOf(bins: Uint8Array): number {
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i]!;
  return bins.length === 0 ? 0 : sum / bins.length;
}

export class AudioRules {
  #speechStart: number | null = null;
  #silenceStart: number | null = null;
  #previousLevel = 0;
  #lastFlagTime = 0;

  constructor(private readonly onFlag: OnAudioFlag) {}

  // A new analysis begins from a silent previous frame.
  restart(): void {
    this.#previousLevel = 0;
  }

  frame(level: number, now: number): void {
    // The quiet spell as it stood before this frame.
    if (this.#silenceStart !== null && now - this.#silenceStart > QUIET_BEFORE_SPIKE_MS && level - this.#previousLevel > SPIKE_THRESHOLD) {
      this.#emit(SPIKE_CONFIDENCE, now);
    }
    if (level > SPEECH_THRESHOLD) {
      this.#speechStart ??= now;
      if (now - this.#speechStart > SPEECH_DURATION_MS) {
        this.#emit(TALK_CONFIDENCE, now);
        // A new stretch begins whether or not the flag passed the cooldown.
        this.#speechStart = now;
      }
      this.#silenceStart = null;
    } else {
      this.#speechStart = null;
      this.#silenceStart ??= now;
    }
    this.#previousLevel = level;
  }

  #emit(confidence: number, now: number): void {
    if (now - this.#lastFlagTime < COOLDOWN_MS) return;
    this.#lastFlagTime = now;
    const type = 'audio_suspicious';
    console.log(`[AudioAnalyzer] FLAG: ${type} (${Math.round(confidence * 100)}%)`);
    this.onFlag({ type, confidence, timestamp: now });
  }
}

// What the analyser takes from the page; tests replace it.
export interface AnalyzerEnvironment {
  createContext: () => AudioContext;
  // The page clock (ms since the page loaded).
  now: () => number;
}

export const pageAnalyzerEnvironment: AnalyzerEnvironment = {
  createContext: () => new AudioContext(),
  now: () => performance.now(),
};

export class AudioAnalyzer {
  readonly #rules: AudioRules;
  readonly #env: AnalyzerEnvironment;
  #context: AudioContext | null = null;
  #analyser: AnalyserNode | null = null;
  // The one spectrum buffer, read into every frame.
  #bins = new Uint8Array(0);
  // The frame loop's owner.
  readonly #frames = new DisposableScope();
  #stopped = false;

  constructor(onFlag: OnAudioFlag, env: AnalyzerEnvironment = pageAnalyzerEnvironment) {
    this.#rules = new AudioRules(onFlag);
    this.#env = env;
  }

  get running(): boolean {
    return this.#analyser !== null;
  }

  start(stream: MediaStream): void {
    if (this.#stopped || this.#context) return;
    const context = this.#env.createContext();
    try {
      const source = context.createMediaStreamSource(stream);
      const analyser = context.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      // The analyser's output stays unconnected: nothing reaches the speakers.
      source.connect(analyser);
      this.#bins = new Uint8Array(analyser.frequencyBinCount);
      this.#context = context;
      this.#analyser = analyser;
    } catch (error) {
      void context.close().catch(() => undefined);
      throw error;
    }
    this.#rules.restart();
    this.#frames.everyFrame(0, this.#tick);
    console.log('[AudioAnalyzer] Started');
  }

  // One frame; a bound field, so the loop allocates nothing per frame.
  readonly #tick = (): void => {
    const analyser = this.#analyser;
    if (!analyser) return;
    analyser.getByteFrequencyData(this.#bins);
    this.#rules.frame(levelOf(this.#bins), this.#env.now());
  };

  stop(): void {
    this.#stopped = true;
    this.#frames.dispose();
    const context = this.#context;
    this.#context = null;
    this.#analyser = null;
    if (context) void context.close().catch((error: unknown) => console.warn('[AudioAnalyzer] Closing the audio context failed:', error));
  }
}
