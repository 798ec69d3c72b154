// Audio in the real binary under Xvfb, with a fake microphone fed from a WAV made here: a 1 kHz tone over
// white noise, loud enough to count as talking. The service keeps the 30 s segments (judged by ffprobe) and
// gets one "audio_suspicious" once the page has been up 30 s; the exam frame gets neither microphone nor
// camera. Then the whole live loop against the proctor console in Debian's Chromium, whose own microphone
// plays a 440 Hz tone: Listen (the proctor's AnalyserNode finds the student's tone), Talk (the banner, and the
// student's player carries the proctor's tone), Stop, and dev-service killed and restarted mid-exam (the client
// registers again, the established peer keeps its audio flowing, and the console, back under a new client id,
// asks to listen again so that its Talk reaches the student). Leaving the exam closes the microphone and
// every peer. And the app page reaches a STUN server, which the request guard never sees.
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { ProctorSessionDetail, ProctorSessionSummary } from '../../../protocol/types.js';
import { launchChromium, type LaunchedChromium } from '../harness/chromium.js';
import { repoRoot, startClient, type Client } from '../harness/client.js';
import { enterExam, serviceApi, signInToken } from '../harness/exam.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, pathOf, setInput, signIn, waitForPath } from '../harness/page.js';
import { start, startDisplay, waitFor, type Child, type Display } from '../harness/processes.js';
import { SERVICE_PORT, startService, type Service } from '../harness/service.js';
import { missingVisionModels } from '../harness/vision.js';

// Null when the camera loop's models are there; otherwise why this file is skipped.
const missingModels = missingVisionModels(repoRoot);

const STUDENT_TONE_HZ = 1000;
const PROCTOR_TONE_HZ = 440;
const FRAME_EXAM = 'Introduction to Psychology: Quiz 3';
const LIVE_EXAM = 'World History: Timed Essay';
const BANNER = 'A proctor is speaking to you';

let work: string;
let display: Display;
let keyring: Keyring;
let service: Service;
// dev-service again, after the live loop killed it.
let restarted: Child | undefined;
let proctorBrowser: LaunchedChromium;
let client: Client;
const studentConsole: string[] = [];
// When each exam's recorder started (wall clock), as the page logged it.
const recordingStarted: number[] = [];

function tone(file: string, hz: number, noise: number): void {
  const inputs = ['-f', 'lavfi', '-i', `sine=frequency=${hz}:sample_rate=48000:duration=120`];
  const mix = noise > 0 ? ['-f', 'lavfi', '-i', `anoisesrc=color=white:amplitude=${noise}:sample_rate=48000:duration=120:seed=7`] : [];
  const filter = noise > 0 ? ['-filter_complex', '[0:a]volume=0.5[t];[t][1:a]amix=inputs=2:normalize=0[m]', '-map', '[m]'] : ['-af', 'volume=0.5'];
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...inputs, ...mix, ...filter, '-ac', '1', file]);
}

// The tone's energy in a player's stream, in dB, beside the median bin: a fine spectrum, no smoothing.
async function spectrumOf(page: Page, selector: string, hz: number[]): Promise<{ at: number[]; median: number }> {
  const result = await page.evaluate(
    async (sel: string, frequencies: number[]) => {
      const stream = (document.querySelector(sel) as HTMLMediaElement | null)?.srcObject;
      if (!(stream instanceof MediaStream)) return null;
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = 8192;
      analyser.smoothingTimeConstant = 0;
      context.createMediaStreamSource(stream).connect(analyser);
      await new Promise((r) => setTimeout(r, 1200));
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      const binOf = (f: number) => Math.round(f / (context.sampleRate / analyser.fftSize));
      // The loudest of the bins around the tone, which may fall between two.
      const at = frequencies.map((f) => Math.max(bins[binOf(f) - 1]!, bins[binOf(f)]!, bins[binOf(f) + 1]!));
      const sorted = [...bins].sort((a, b) => a - b);
      await context.close();
      return { at, median: sorted[sorted.length >> 1]! };
    },
    selector,
    hz,
  );
  if (!result) throw new Error(`no stream in ${selector}`);
  return result;
}

// "Clearly above silence at the tone's frequency": well above a silent stream and well above the other bins.
function expectTone(spectrum: { at: number[]; median: number }, index = 0): void {
  const at = spectrum.at[index]!;
  expect(at, JSON.stringify(spectrum)).toBeGreaterThan(-90);
  expect(at - spectrum.median, JSON.stringify(spectrum)).toBeGreaterThan(20);
}

interface Probe {
  format: { format_name: string };
  streams: { codec_type: string; codec_name: string }[];
  packets: { pts_time?: string; duration_time?: string }[];
}

// Format, streams, and the duration from the packets: a recorder's WebM carries no duration of its own.
function probe(data: Buffer, name: string): { format: string; streams: string[]; seconds: number } {
  const file = join(work, name);
  writeFileSync(file, data);
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name:stream=codec_type,codec_name:packet=pts_time,duration_time', '-of', 'json', file]);
  const info = JSON.parse(out.toString()) as Probe;
  const seconds = Math.max(...info.packets.map((p) => Number(p.pts_time ?? 0) + Number(p.duration_time ?? 0)));
  return { format: info.format.format_name, streams: info.streams.map((s) => `${s.codec_type}/${s.codec_name}`), seconds };
}

// waitFor, with what the student's page logged when it gives up.
async function until<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs: number): Promise<T> {
  try {
    return await waitFor(what, probe, timeoutMs);
  } catch (error) {
    throw new Error(`${(error as Error).message}; the student's page logged:\n${studentConsole.join('\n')}`, { cause: error });
  }
}

async function detail(sessionId: string, token: string): Promise<ProctorSessionDetail> {
  return serviceApi<ProctorSessionDetail>(service.url, 'GET', `/proctor/api/sessions/${sessionId}`, token);
}

let proctorPage: Page | undefined;

// The proctor console, signed in, showing every session (not only the live ones).
async function consolePage(): Promise<Page> {
  if (proctorPage) return proctorPage;
  const page = await proctorBrowser.browser.newPage();
  await page.evaluateOnNewDocument('globalThis.__name = globalThis.__name || ((f) => f);');
  await page.goto(`${service.url}/proctor`);
  await setInput(page, '#signin-email', service.proctor.email);
  await setInput(page, '#signin-password', service.proctor.password);
  await page.click('#signin-submit');
  await page.waitForSelector('#app:not([hidden])');
  await page.$eval('#only-live', (box) => {
    (box as HTMLInputElement).checked = false;
    box.dispatchEvent(new Event('change'));
  });
  proctorPage = page;
  return page;
}

async function online(sessionId: string, token: string): Promise<boolean> {
  const list = await serviceApi<{ sessions: ProctorSessionSummary[] }>(service.url, 'GET', '/proctor/api/sessions', token);
  return list.sessions.some((s) => s.session.id === sessionId && s.online);
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'lumedrix-audio-e2e-'));
  const studentWav = join(work, 'student.wav');
  const proctorWav = join(work, 'proctor.wav');
  tone(studentWav, STUDENT_TONE_HZ, 0.1);
  tone(proctorWav, PROCTOR_TONE_HZ, 0);
  display = await startDisplay();
  keyring = await startKeyring();
  service = await startService();
  proctorBrowser = await launchChromium([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${proctorWav}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
  // Started last, so that the first exam begins while the page is young.
  client = await startClient({
    display: display.name,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    // WebGL under Xvfb's software GL, for the camera loop of step 8.
    chromiumFlags: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${studentWav}`],
  });
  client.page.on('console', (message) => {
    studentConsole.push(`[${message.type()}] ${message.text()}`);
    if (message.text() === '[AudioRecorder] Started recording in 30s segments') recordingStarted.push(Date.now());
  });
});

afterAll(async () => {
  await client?.stop();
  await proctorBrowser?.close();
  await restarted?.stop();
  await service?.stop();
  await keyring?.stop();
  await display?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe.skipIf(missingModels !== null)('audio monitoring in the real binary', () => {
  test('30 s WebM/Opus segments, one flag once the page has been up 30 s, no microphone for the exam frame', { timeout: 150_000 }, async () => {
    const { page } = client;
    await signIn(page, service.student).catch(async (error) => {
      throw new Error(`sign-in: ${await page.evaluate(() => document.body.innerText)}\n${studentConsole.join('\n')}`, { cause: error });
    });
    const pageLoaded = await page.evaluate(() => performance.timeOrigin);
    const sessionId = await enterExam(page, service.url, service.student, FRAME_EXAM, { examUrl: `${service.url}/demo-exam` });
    const proctor = await signInToken(service.url, service.proctor);

    // The exam frame asks for the microphone and the camera: both refused, while the client's page records.
    const frameHandle = await page.waitForSelector('iframe.exam-frame');
    const frame = (await frameHandle!.contentFrame())!;
    await frame.waitForSelector('input[name=q1]');
    for (const constraints of [{ audio: true }, { video: true }]) {
      const answer = await frame.evaluate(async (c) => {
        try {
          const stream = await navigator.mediaDevices.getUserMedia(c);
          stream.getTracks().forEach((t) => t.stop());
          return 'granted';
        } catch (error) {
          return (error as DOMException).name;
        }
      }, constraints);
      expect(answer, JSON.stringify(constraints)).toBe('NotAllowedError');
    }

    const first = await until('the first audio segment', async () => (await detail(sessionId, proctor)).audio.at(-1), 45_000);
    // The heartbeat says the three audio monitors run, whatever the camera's detectors could do.
    const running = { state: 'running' };
    await until('the audio monitors in a heartbeat', async () => {
      const monitors = (await detail(sessionId, proctor)).monitors;
      return monitors?.audioRecording && monitors.audioFlags && monitors.liveAudio ? monitors : undefined;
    }, 30_000).then((monitors) => expect(monitors).toMatchObject({ audioRecording: running, audioFlags: running, liveAudio: running }));
    const flag = await until('an audio flag', async () => (await detail(sessionId, proctor)).flags.find((f) => f.type === 'audio_suspicious'), 20_000);
    // Ends the second segment early, about 15 s in; it is still uploaded.
    const firstAt = Date.parse(first.receivedAt);
    await new Promise((r) => setTimeout(r, Math.max(0, firstAt + 15_000 - Date.now())));
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit', { scope: '.exam-dialog' });
    await waitForPath(page, '/complete');
    const seen = await until('the early end', async () => {
      const d = await detail(sessionId, proctor);
      return d.audio.length >= 2 ? d : undefined;
    }, 15_000);

    const flagAge = Date.parse(flag.createdAt) - pageLoaded;
    const talkFrom = recordingStarted[0]!;
    console.log(`audio flag ${flagAge} ms after the page loaded, ${Date.parse(flag.createdAt) - talkFrom} ms after recording began; ${seen.audio.length} segments`);
    expect(flag.confidence).toBe(0.7);
    expect(flagAge).toBeGreaterThanOrEqual(30_000);
    // Talk runs from the recorder's start; a flag is tried every 5 s of it, and the first try at or after the
    // page's 30 s passes (3 s more for the request and for frames the camera loop's work delays).
    expect(Date.parse(flag.createdAt)).toBeLessThan(Math.max(pageLoaded + 30_000, talkFrom + 5_000) + 8_000);
    // One flag per 30 s at most: the first one alone in the page's first minute, each later one 30 s on.
    const times = seen.flags.filter((f) => f.type === 'audio_suspicious').map((f) => Date.parse(f.createdAt)).sort((a, b) => a - b);
    expect(times.filter((t) => t - pageLoaded < 60_000)).toHaveLength(1);
    for (let i = 1; i < times.length; i++) expect(times[i]! - times[i - 1]!).toBeGreaterThan(29_000);
    expect(seen.flags.filter((f) => f.type === 'audio_suspicious').every((f) => f.confidence === 0.7)).toBe(true);

    const inOrder = [...seen.audio].sort((a, b) => Date.parse(a.receivedAt) - Date.parse(b.receivedAt));
    const judged = await Promise.all(
      inOrder.map(async (item, i) => {
        const response = await fetch(`${service.url}${item.url}`, { headers: { Authorization: `Bearer ${proctor}` } });
        return probe(Buffer.from(await response.arrayBuffer()), `segment-${i}.webm`);
      }),
    );
    console.log(`segments: ${judged.map((j) => `${j.seconds.toFixed(2)} s`).join(', ')}`);
    for (const segment of judged) {
      expect(segment.format).toContain('webm');
      expect(segment.streams).toEqual(['audio/opus']);
    }
    // The console keeps them and plays them.
    const console_ = await consolePage();
    await console_.waitForSelector(`li[data-session-id="${sessionId}"]`);
    await console_.click(`li[data-session-id="${sessionId}"]`);
    await console_.waitForFunction((n) => document.querySelectorAll('#d-audio li').length === n, { timeout: 15_000 }, seen.audio.length);
    await console_.click('#d-audio li button');
    await console_.waitForFunction(
      () => {
        const player = document.getElementById('segment-player') as HTMLAudioElement;
        return !player.paused && player.currentTime > 1 && player.error === null;
      },
      { timeout: 15_000 },
    );

    const last = judged.at(-1)!;
    for (const full of judged.slice(0, -1)) expect(Math.abs(full.seconds - 30)).toBeLessThan(1.5);
    // Cut short by Submit about 15 s in (later when the page is busy): shorter than a full one.
    expect(last.seconds).toBeGreaterThan(10);
    expect(last.seconds).toBeLessThan(28);
  });

  test('the live loop: Listen, Talk, Stop, and a service restart mid-exam', { timeout: 180_000 }, async () => {
    const { page } = client;
    // From wherever the first test left the page.
    if ((await pathOf(page)) === '/login') await signIn(page, service.student);
    if ((await pathOf(page)) !== '/exams') {
      await clickButton(page, 'Back to My Exams');
      await waitForPath(page, '/exams');
    }
    // What the page opens, seen from outside: every microphone stream and every peer connection.
    await page.evaluate(() => {
      const seen = { streams: [] as MediaStream[], peers: [] as RTCPeerConnection[] };
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      const devices = navigator.mediaDevices;
      const open = devices.getUserMedia.bind(devices);
      devices.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        if (constraints?.audio) seen.streams.push(stream);
        return stream;
      };
      const Native = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends Native {
        constructor(configuration?: RTCConfiguration) {
          super(configuration);
          seen.peers.push(this);
        }
      } as typeof RTCPeerConnection;
    });
    const opened = () =>
      page.evaluate(() => {
        const seen = (window as unknown as { __seen: { streams: MediaStream[]; peers: RTCPeerConnection[] } }).__seen;
        return {
          microphones: seen.streams.flatMap((s) => s.getAudioTracks().map((t) => t.readyState)),
          peers: seen.peers.map((p) => p.connectionState),
          players: document.querySelectorAll('audio').length,
        };
      });
    const sessionId = await enterExam(page, service.url, service.student, LIVE_EXAM);
    await page.waitForFunction(() => document.body.innerText.includes('Your exam is now active'));

    const proctorPage = await consolePage();
    await proctorPage.waitForSelector(`li[data-session-id="${sessionId}"]`);
    await proctorPage.click(`li[data-session-id="${sessionId}"]`);
    const audioState = (text: string) =>
      proctorPage.waitForFunction((t) => document.getElementById('audio-state')?.textContent === t, { timeout: 20_000 }, text);
    const press = async (id: string) => {
      await proctorPage.waitForFunction((i) => !(document.getElementById(i) as HTMLButtonElement).disabled, { timeout: 20_000 }, id);
      await proctorPage.click(`#${id}`);
    };
    const banner = (shown: boolean) =>
      page.waitForFunction((t, s) => document.body.innerText.includes(t) === s, { timeout: 15_000 }, BANNER, shown);

    // Listen: the proctor hears the student's tone.
    await press('listen');
    await audioState('Listening');
    expectTone(await spectrumOf(proctorPage, '#remote-audio', [STUDENT_TONE_HZ]));

    // Talk: the banner, and the student's hidden player carries the proctor's voice. Stop: it goes.
    await press('talk');
    await banner(true);
    expectTone(await spectrumOf(page, 'audio', [PROCTOR_TONE_HZ]));
    await press('talk');
    await banner(false);

    // Stop listening: the student's peer connection closes and its player goes.
    await press('listen');
    await until('the closed peer', async () => {
      const now = await opened();
      return now.peers.length === 1 && now.peers[0] === 'closed' && now.players === 0 ? true : undefined;
    }, 10_000);

    // Listen again, then the service dies mid-exam: the established peer keeps its audio flowing.
    await press('listen');
    await audioState('Listening');
    const proctor = await signInToken(service.url, service.proctor);
    process.kill(-service.child.process.pid!, 'SIGKILL');
    await until('the service gone', async () => ((await fetch(`${service.url}/health`).catch(() => null)) === null ? true : undefined), 10_000);
    await new Promise((r) => setTimeout(r, 2000));
    expectTone(await spectrumOf(proctorPage, '#remote-audio', [STUDENT_TONE_HZ]));

    // Back on the same data: the client registers again within a few seconds, on the peer it had.
    const serviceDir = join(repoRoot, 'dev-service');
    restarted = start(
      process.execPath,
      [join(serviceDir, 'node_modules/tsx/dist/cli.mjs'), 'src/main.ts', '--port', String(SERVICE_PORT), '--data', service.dataDir, '--quiet'],
      { cwd: serviceDir, group: true },
    );
    await until('the restarted service', async () => ((await fetch(`${service.url}/health`)).ok ? true : undefined), 30_000);
    const back = Date.now();
    await until('the student registered again', async () => ((await online(sessionId, proctor)) ? true : undefined), 10_000);
    const registeredAfter = Date.now() - back;
    console.log(`registered again ${registeredAfter} ms after the service was back`);
    expect(registeredAfter).toBeLessThan(5000);
    // The console asks again under its new client id: a new peer at the student carries the tone. The restarted
    // service knows nothing of the console's old id, so the old peer ends only when ICE gives up on it.
    await until('the call bound to the console again', async () => ((await opened()).peers.length === 3 ? true : undefined), 20_000);
    await audioState('Listening');
    expectTone(await spectrumOf(proctorPage, '#remote-audio', [STUDENT_TONE_HZ]));
    const rebound = await opened();
    expect(rebound.peers[0]).toBe('closed');
    expect(rebound.peers[2]).toBe('connected');
    // Talk reaches the student's new socket, and the banner follows it as before.
    await press('talk');
    await banner(true);
    await press('talk');
    await banner(false);

    // Leaving the exam closes the microphone and every peer.
    await clickButton(page, 'Submit Exam');
    await clickButton(page, 'Submit', { scope: '.exam-dialog' });
    await waitForPath(page, '/complete');
    const left = await opened();
    expect(left.microphones.length).toBeGreaterThan(0);
    expect(left.microphones.every((state) => state === 'ended')).toBe(true);
    expect(left.peers).toEqual(['closed', 'closed', 'closed']);
    expect(left.players).toBe(0);
  });

  test('the app page reaches a STUN server: ICE traffic is not held back by the request guard', async () => {
    const stun = createSocket('udp4');
    const requests: Buffer[] = [];
    stun.on('message', (message) => requests.push(message));
    await new Promise<void>((resolve) => stun.bind(0, '127.0.0.1', resolve));
    try {
      await client.page.evaluate(async (port: number) => {
        const pc = new RTCPeerConnection({ iceServers: [{ urls: `stun:127.0.0.1:${port}` }] });
        pc.addTransceiver('audio');
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((r) => setTimeout(r, 2000));
        pc.close();
      }, stun.address().port);
    } finally {
      stun.close();
    }
    // A STUN Binding Request: type 0x0001 and the magic cookie.
    expect(requests.length).toBeGreaterThan(0);
    expect(requests[0]!.readUInt16BE(0)).toBe(0x0001);
    expect(requests[0]!.readUInt32BE(4)).toBe(0x2112a442);
  });
});
