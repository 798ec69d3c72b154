// The audio analyser's level is the mean of a real AnalyserNode's byte spectrum (FFT size 256, default
// smoothing), and the loudness thresholds mean what they say only if that spectrum is what the Web Audio
// specification defines. Here a tone of known amplitude from an OscillatorNode (no microphone) goes through a
// real AnalyserNode in Chromium, read frame after frame, beside a reference written from the seven steps.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'puppeteer-core';
import { launchChromium, type LaunchedChromium } from '../harness/chromium.js';

const SAMPLE_RATE = 48_000;
const FFT_SIZE = 256;
// One read per display frame or so: every 1024 samples (21 ms), always on a render-quantum boundary.
const READ_EVERY = 1024;
const READS = 60;
// 0.8^30 is 0.1 %: the smoothing has forgotten its silent start.
const SETTLED_AFTER = 30;

interface Tone {
  hz: number;
  amplitude: number;
}

// The Part's seven steps, for a sum of sines that start at sample 0.
function referenceSpectra(tones: Tone[]): number[][] {
  const n = FFT_SIZE;
  const window = Array.from({ length: n }, (_, i) => 0.42 - 0.5 * Math.cos((2 * Math.PI * i) / n) + 0.08 * Math.cos((4 * Math.PI * i) / n));
  let smoothed = new Array<number>(n / 2).fill(0);
  const spectra: number[][] = [];
  for (let read = 1; read <= READS; read++) {
    const end = read * READ_EVERY;
    // 1. the latest 256 samples; 2. the Blackman window.
    const x = Array.from({ length: n }, (_, i) => {
      const t = (end - n + i) / SAMPLE_RATE;
      return window[i]! * tones.reduce((sum, tone) => sum + tone.amplitude * Math.sin(2 * Math.PI * tone.hz * t), 0);
    });
    const bytes: number[] = [];
    smoothed = smoothed.map((previous, k) => {
      // 3. the transform; 4. each magnitude divided by 256.
      let re = 0;
      let im = 0;
      for (let i = 0; i < n; i++) {
        re += x[i]! * Math.cos((2 * Math.PI * k * i) / n);
        im -= x[i]! * Math.sin((2 * Math.PI * k * i) / n);
      }
      const magnitude = Math.hypot(re, im) / n;
      // 5. smoothing over time.
      const value = 0.8 * previous + 0.2 * magnitude;
      // 6. decibels; 7. −100 dB → 0, −30 dB → 255, rounded down and clamped.
      const db = 20 * Math.log10(value);
      bytes.push(Math.min(255, Math.max(0, Math.floor((255 / 70) * (db + 100)))));
      return value;
    });
    spectra.push(bytes);
  }
  return spectra;
}

// The engine's spectra: the tones into an AnalyserNode with FFT size 256 and every other setting left alone,
// read with getByteFrequencyData at the same sample positions.
async function engineSpectra(page: Page, tones: Tone[]): Promise<number[][]> {
  return page.evaluate(
    async (tonesIn: Tone[], rate: number, fftSize: number, every: number, reads: number) => {
      const context = new OfflineAudioContext(1, every * (reads + 1), rate);
      const analyser = context.createAnalyser();
      analyser.fftSize = fftSize;
      analyser.connect(context.destination);
      for (const tone of tonesIn) {
        const oscillator = context.createOscillator();
        oscillator.frequency.value = tone.hz;
        const gain = context.createGain();
        gain.gain.value = tone.amplitude;
        oscillator.connect(gain).connect(analyser);
        oscillator.start(0);
      }
      const bins = new Uint8Array(analyser.frequencyBinCount);
      const spectra: number[][] = [];
      for (let read = 1; read <= reads; read++) {
        void context.suspend((read * every) / rate).then(() => {
          analyser.getByteFrequencyData(bins);
          spectra.push(Array.from(bins));
          void context.resume();
        });
      }
      await context.startRendering();
      return spectra;
    },
    tones,
    SAMPLE_RATE,
    FFT_SIZE,
    READ_EVERY,
    READS,
  );
}

const mean = (bins: number[]) => bins.reduce((a, b) => a + b, 0) / bins.length;

let chromium: LaunchedChromium;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  chromium = await launchChromium(['--disable-gpu']);
  browser = chromium.browser;
  page = await browser.newPage();
});

afterAll(async () => {
  await chromium?.close();
});

describe('the level of a real AnalyserNode', () => {
  it.each([
    { name: 'a 1 kHz tone at half scale', tones: [{ hz: 1000, amplitude: 0.5 }] },
    { name: 'a quiet 440 Hz tone', tones: [{ hz: 440, amplitude: 0.02 }] },
    { name: 'a 5 kHz tone at full scale', tones: [{ hz: 5000, amplitude: 1 }] },
    {
      name: 'a loud chord spread over the band',
      tones: [300, 1100, 2500, 4200, 6900, 9800, 13_700, 18_100].map((hz) => ({ hz, amplitude: 0.12 })),
    },
  ])('$name: the engine and the reference agree within 1 once the smoothing has settled', async ({ tones }) => {
    const engine = await engineSpectra(page, tones);
    const reference = referenceSpectra(tones);
    expect(engine).toHaveLength(READS);
    const engineLevels = engine.map(mean).slice(SETTLED_AFTER);
    const referenceLevels = reference.map(mean).slice(SETTLED_AFTER);
    const worst = Math.max(...engineLevels.map((level, i) => Math.abs(level - referenceLevels[i]!)));
    console.log(`level ${engineLevels[0]!.toFixed(2)} (reference ${referenceLevels[0]!.toFixed(2)}), worst difference ${worst.toFixed(3)}`);
    expect(worst).toBeLessThanOrEqual(1);
    // While it settles from silence, the smoothing follows 0.8 × previous + 0.2 × new as well.
    const rising = engine.slice(0, SETTLED_AFTER).map((bins, i) => Math.abs(mean(bins) - mean(reference[i]!)));
    expect(Math.max(...rising)).toBeLessThanOrEqual(1);
    // Not agreement by both being silent: the tone shows where it should.
    expect(Math.max(...engine.at(-1)!)).toBeGreaterThan(100);
  });
});
