// The face kit on each TensorFlow.js backend in headless Chromium (WebGL there is SwiftShader), with the real
// models: the same images give the same verdicts and nearly the same distances whichever backend runs them,
// and a student who leaves the identity screen while the models warm up leaves no tensor behind.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { GRACE_HOPPER_PHOTO, makeCameraVideos } from '../harness/camera.js';
import { launchBrowser, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { setInput, waitForPath } from '../harness/page.js';
import { waitFor } from '../harness/processes.js';

const BACKENDS = ['webgl', 'wasm', 'cpu'] as const;
type Backend = (typeof BACKENDS)[number];
// The matcher's bounds: below the first approved, above the second rejected.
const APPROVE_BELOW = 0.45;
const REJECT_ABOVE = 0.65;
const AGREEMENT = 0.02;

interface FaceKit {
  descriptorOf(url: string): Promise<number[] | null>;
  faceKitMemory(): Promise<{ numTensors: number; atRest: number | null }>;
  faceModelBackend(): string | null;
  faceModelProgress(): KitState['progress'];
}

declare global {
  interface Window {
    __lumedrixFaceBackends?: string[];
    __lumedrixFaceKit?: () => Promise<FaceKit>;
  }
}

let h: ChromiumHarness;
let fixtureDir: string;
// The registered photo as the service holds it, and one frame of each fake camera video, as data: URLs.
const images = { photo: '', graceHopperFrame: '', astronautFrame: '' };

function dataUrl(file: string, type: string): string {
  return `data:${type};base64,${readFileSync(file).toString('base64')}`;
}

function firstFrame(video: string, png: string): string {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', video, '-frames:v', '1', png]);
  return dataUrl(png, 'image/png');
}

beforeAll(async () => {
  fixtureDir = mkdtempSync(join(tmpdir(), 'lumedrix-face-backends-'));
  const videos = makeCameraVideos(fixtureDir);
  images.photo = dataUrl(GRACE_HOPPER_PHOTO, 'image/jpeg');
  images.graceHopperFrame = firstFrame(videos.graceHopper, join(fixtureDir, 'grace-hopper.png'));
  images.astronautFrame = firstFrame(videos.astronaut, join(fixtureDir, 'astronaut.png'));
  h = await startChromium();
});
afterAll(async () => {
  await stopChromium();
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
});

// A page of the app whose face kit may use only `backend`.
async function pageOn(backend: Backend, extraArgs: string[] = []): Promise<{ page: Page; log: string[] }> {
  const browser = await launchBrowser(extraArgs);
  const page = await browser.newPage();
  const log: string[] = [];
  page.on('console', (message) => log.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => log.push(`pageerror: ${String(error)}`));
  await page.evaluateOnNewDocument((b) => {
    window.__lumedrixFaceBackends = [b];
  }, backend);
  await page.goto(`${h.appUrl}/login`);
  return { page, log };
}

function distance(a: number[], b: number[]): number {
  return Math.sqrt(a.reduce((sum, x, i) => sum + (x - b[i]!) ** 2, 0));
}

describe('the same faces on every backend', () => {
  const distances = new Map<Backend, { same: number; other: number }>();

  it.each(BACKENDS)(
    '%s: Grace Hopper in the camera against her photo is approved, the astronaut rejected',
    async (backend) => {
      const { page, log } = await pageOn(backend);
      const descriptors = await page.evaluate(async (urls) => {
        const kit = await window.__lumedrixFaceKit!();
        return {
          photo: await kit.descriptorOf(urls.photo),
          graceHopper: await kit.descriptorOf(urls.graceHopperFrame),
          astronaut: await kit.descriptorOf(urls.astronautFrame),
          backend: kit.faceModelBackend(),
        };
      }, images);
      expect(descriptors.backend, log.join('\n')).toBe(backend);
      const { photo, graceHopper, astronaut } = descriptors;
      expect([photo?.length, graceHopper?.length, astronaut?.length], log.join('\n')).toEqual([128, 128, 128]);
      const same = distance(graceHopper!, photo!);
      const other = distance(astronaut!, photo!);
      console.log(`${backend}: Grace Hopper ${same.toFixed(4)}, astronaut ${other.toFixed(4)}`);
      expect(same).toBeLessThan(APPROVE_BELOW);
      expect(other).toBeGreaterThan(REJECT_ABOVE);
      distances.set(backend, { same, other });
    },
    150_000,
  );

  it('the distances agree within 0.02 across the backends', () => {
    expect([...distances.keys()].sort()).toEqual([...BACKENDS].sort());
    for (const pair of ['same', 'other'] as const) {
      const values = [...distances.values()].map((d) => d[pair]);
      expect(Math.max(...values) - Math.min(...values), `${pair}: ${values.join(', ')}`).toBeLessThanOrEqual(AGREEMENT);
    }
  });
});

interface KitState {
  numTensors: number;
  atRest: number | null;
  progress: { phase: string; done?: number; total?: number };
}

describe('leaving the identity screen while the models warm up', () => {
  async function openIdentityScreen(): Promise<{ page: Page; log: string[]; kit: () => Promise<KitState> }> {
    // WebGL on SwiftShader: each model of the warm-up runs for a second or more.
    const { page, log } = await pageOn('webgl', ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
    await page.waitForSelector('#signin-email');
    await setInput(page, '#signin-email', h.student.email);
    await setInput(page, '#signin-password', h.student.password);
    await page.click('button[type=submit]');
    await waitForPath(page, '/exams');
    await page.evaluate(() => {
      history.pushState(null, '', '/identity-check');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    const kit = () =>
      page.evaluate(async () => {
        const door = await window.__lumedrixFaceKit!();
        return { ...(await door.faceKitMemory()), progress: door.faceModelProgress() };
      });
    return { page, log, kit };
  }

  // A model blocks the page while its shaders are built, so a student's leaving takes effect between two
  // models, or while a model waits for its results: the last one of the three, on SwiftShader.
  it.each<[string, (state: KitState) => boolean]>([
    ['between two models', (state) => state.progress.phase === 'preparing' && (state.progress.done ?? 3) <= 1],
    ['while a model holds its tensors', (state) => state.atRest !== null && state.numTensors > state.atRest],
  ])(
    '%s: no error, no model starts after it, and the kit holds only its weights',
    async (_case, leaveWhen) => {
      const { page, log, kit } = await openIdentityScreen();
      const left = await waitFor('the moment to leave', async () => {
        const state = await kit();
        return leaveWhen(state) ? state : undefined;
      }, 60_000);
      await page.evaluate(() => {
        history.pushState(null, '', '/exams');
        dispatchEvent(new PopStateEvent('popstate'));
      });
      await waitForPath(page, '/exams');

      // The model under way when the screen closed is the last that runs.
      const running = left.progress.done!;
      const settled = await waitFor('the warm-up to end', async () => {
        const state = await kit();
        return state.progress.phase === 'loaded' || state.progress.phase === 'ready' ? state : undefined;
      }, 90_000);
      const explain = log.join('\n');
      if (running < 2) {
        expect(log.find((line) => line.includes('[FaceMatcher] Warm-up abandoned')), explain).toMatch(
          new RegExp(`after (${running}|${running + 1}) of 3 models$`),
        );
        expect(settled.progress.phase).toBe('loaded');
      } else {
        // The last model: nothing was left to skip.
        expect(settled.progress.phase, explain).toBe('ready');
      }
      expect(settled.numTensors, explain).toBe(settled.atRest);
      expect(settled.atRest).toBeGreaterThan(0);
      expect(log.filter((line) => line.startsWith('error:') || line.startsWith('pageerror:') || line.includes('Warm-up failed')), explain).toEqual([]);
    },
    150_000,
  );
});
