// The level, the two sound rules with their cooldown, and the analyser's own chain and frame loop.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AudioAnalyzer, AudioRules, FFT_SIZE, levelOf, type AnalyzerEnvironment, type AudioFlag } from './audioAnalyzer';

describe('levelOf', () => {
  const spectrum = (fill: (i: number) => number) => Uint8Array.from({ length: 128 }, (_, i) => fill(i));
  it.each([
    { name: 'silence', bins: spectrum(() => 0), level: 0 },
    { name: 'full scale', bins: spectrum(() => 255), level: 255 },
    { name: 'a flat 30', bins: spectrum(() => 30), level: 30 },
    { name: 'one loud bin', bins: spectrum((i) => (i === 7 ? 128 : 0)), level: 1 },
    { name: 'a ramp 0..127', bins: spectrum((i) => i), level: 63.5 },
    { name: 'half the bins at 61', bins: spectrum((i) => (i < 64 ? 61 : 0)), level: 30.5 },
  ])('$name', ({ bins, level }) => {
    expect(levelOf(bins)).toBe(level);
  });
});

// Drives the rules with stretches of constant level, one frame every frameMs, from page-clock `from`.
function drive(stretches: Array<[level: number, ms: number]>, { from = 40_000, frameMs = 20 } = {}) {
  const flags: AudioFlag[] = [];
  const rules = new AudioRules((flag) => flags.push(flag));
  let now = from;
  for (const [level, ms] of stretches) {
    for (const end = now + ms; now < end; now += frameMs) rules.frame(level, now);
  }
  return flags;
}

describe('AudioRules', () => {
  it.each([
    { name: 'a level of exactly 30 is quiet, however long', stretches: [[30, 60_000]] },
    { name: 'quiet at 30, then a jump of exactly 50', stretches: [[30, 4000], [80, 20]] },
    { name: 'a jump of more than 50 after only 2 s of quiet', stretches: [[10, 2000], [70, 20]] },
    { name: 'a bang during talking', stretches: [[40, 3000], [255, 20], [40, 1000]] },
    { name: 'talking for exactly 5 s', stretches: [[60, 5001], [0, 1000]] },
  ] as Array<{ name: string; stretches: Array<[number, number]> }>)('no flag: $name', ({ stretches }) => {
    expect(drive(stretches)).toEqual([]);
  });

  it('4 s of quiet, then a jump of more than 50: one flag with 0.6 at that frame', () => {
    expect(drive([[10, 4000], [61, 20], [0, 1000]])).toEqual([{ type: 'audio_suspicious', confidence: 0.6, timestamp: 44_000 }]);
  });

  it('continuous talking: the first flag just over 5 s in, then at most one per 30 s', () => {
    const flags = drive([[60, 100_000]]);
    expect(flags.map((f) => f.confidence)).toEqual([0.7, 0.7, 0.7, 0.7]);
    expect(flags[0]!.timestamp).toBe(45_020);
    const gaps = flags.slice(1).map((f, i) => f.timestamp - flags[i]!.timestamp);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(30_000);
    // The stretch restarts at each attempt, also the ones the cooldown drops: 45 020 + 6 × 5 020.
    expect(flags[1]!.timestamp).toBe(75_140);
  });

  it('one cooldown for both rules: a spike right after a talk flag is dropped', () => {
    const flags = drive([[60, 5100], [0, 4000], [100, 20]]);
    expect(flags.map((f) => f.confidence)).toEqual([0.7]);
  });

  it('nothing before page-clock 30 s: a spike at 4 s is dropped, talk from then on first passes at 34 120', () => {
    const flags = drive([[10, 4000], [90, 20], [60, 40_000]], { from: 0 });
    expect(flags[0]).toEqual({ type: 'audio_suspicious', confidence: 0.7, timestamp: 34_120 });
  });

  it('logs each flag that passes with its confidence as a whole percentage', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    drive([[10, 4000], [61, 20]]);
    expect(log).toHaveBeenCalledWith('[AudioAnalyzer] FLAG: audio_suspicious (60%)');
    log.mockRestore();
  });
});

// A Web Audio stand-in whose analyser hands out scripted levels, and a frame clock the test steps.
function fakeAudio(levels: number[]) {
  const frames: FrameRequestCallback[] = [];
  const buffers: Uint8Array[] = [];
  const analyser = {
    fftSize: 2048,
    get frequencyBinCount() {
      return this.fftSize / 2;
    },
    connect: vi.fn(),
    getByteFrequencyData(into: Uint8Array) {
      buffers.push(into);
      into.fill(levels.shift() ?? 0);
    },
  };
  const source = { connect: vi.fn() };
  const context = {
    createMediaStreamSource: vi.fn(() => source),
    createAnalyser: vi.fn(() => analyser),
    close: vi.fn(async () => undefined),
    destination: {},
  };
  let now = 40_000;
  let nextId = 1;
  // The page's display frames, stepped by the test.
  const pending = new Map<number, FrameRequestCallback>();
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    const id = nextId++;
    pending.set(id, callback);
    return id;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => void pending.delete(id));
  const env: AnalyzerEnvironment = { createContext: () => context as unknown as AudioContext, now: () => now };
  const step = (count: number, ms = 1000) => {
    for (let i = 0; i < count; i++) {
      const entries = [...pending.entries()];
      pending.clear();
      now += ms;
      for (const [, callback] of entries) {
        frames.push(callback);
        callback(now);
      }
    }
  };
  return { env, analyser, source, context, buffers, pending, step, frames };
}

describe('AudioAnalyzer', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });
  const stream = {} as MediaStream;

  it('feeds the stream into an FFT-256 analyser whose output goes nowhere', () => {
    const audio = fakeAudio([]);
    new AudioAnalyzer(() => undefined, audio.env).start(stream);
    expect(audio.context.createMediaStreamSource).toHaveBeenCalledWith(stream);
    expect(audio.analyser.fftSize).toBe(FFT_SIZE);
    expect(audio.source.connect).toHaveBeenCalledWith(audio.analyser);
    expect(audio.analyser.connect).not.toHaveBeenCalled();
  });

  it('reads every frame into one 128-byte array and flags talk from the levels it reads', () => {
    const flags: AudioFlag[] = [];
    const audio = fakeAudio([0, 0, 80, 80, 80, 80, 80, 80, 80, 80]);
    new AudioAnalyzer((f) => flags.push(f), audio.env).start(stream);
    audio.step(10);
    expect(audio.buffers).toHaveLength(10);
    expect(new Set(audio.buffers).size).toBe(1);
    expect(audio.buffers[0]).toHaveLength(128);
    // Loud from 43 000; the first frame more than 5 s later is 49 000.
    expect(flags).toEqual([{ type: 'audio_suspicious', confidence: 0.7, timestamp: 49_000 }]);
  });

  it('stop cancels the pending frame and closes the context; nothing runs afterwards', () => {
    const audio = fakeAudio([]);
    const analyzer = new AudioAnalyzer(() => undefined, audio.env);
    analyzer.start(stream);
    audio.step(2);
    analyzer.stop();
    expect(audio.pending.size).toBe(0);
    expect(audio.context.close).toHaveBeenCalledTimes(1);
    audio.step(3);
    expect(audio.buffers).toHaveLength(2);
    analyzer.stop();
    analyzer.start(stream);
    expect(audio.context.close).toHaveBeenCalledTimes(1);
    expect(audio.pending.size).toBe(0);
  });

  it('a stream the context cannot take fails start and closes the context', () => {
    const audio = fakeAudio([]);
    audio.context.createMediaStreamSource.mockImplementation(() => {
      throw new DOMException('no audio track', 'InvalidStateError');
    });
    const analyzer = new AudioAnalyzer(() => undefined, audio.env);
    expect(() => analyzer.start(stream)).toThrow('no audio track');
    expect(audio.context.close).toHaveBeenCalledTimes(1);
    expect(analyzer.running).toBe(false);
    expect(audio.pending.size).toBe(0);
  });
});
