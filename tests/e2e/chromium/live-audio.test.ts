// Live audio between the student's exam screen (the UI in Chromium) and proctors of another WebRTC stack:
// aiortc (Debian's python3-aiortc), run as the proctor and speaking the console's signalling messages over the
// service's WebSocket. One table of steps with two proctors: listen, talk, a frozen proctor (SIGSTOP: neither
// socket nor media answers), a dropped socket (the call goes on, the talking ends), a console back under a new
// client id, a proctor that hangs up without a word and then says it talks, listen_stop, a proctor gone for good,
// and the peers left behind ending by themselves. After every step the banner shows exactly when some
// proctor has a peer at the student, says it talks and is heard.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, startChromium, stopChromium, type ChromiumHarness } from '../harness/chromium.js';
import { enterExam, signInToken } from '../harness/exam.js';
import { signIn } from '../harness/page.js';
import { waitFor } from '../harness/processes.js';

const PYTHON = '/usr/bin/python3';
const PEER = join(import.meta.dirname, '../peers/aiortc_proctor.py');
const EXAM = 'World History: Timed Essay';
const BANNER = 'A proctor is speaking to you';

type PeerEvent = { event: string; [key: string]: unknown };

// One aiortc proctor process; commands answer with a "done" event.
class ForeignProctor {
  readonly events: PeerEvent[] = [];
  readonly child: ChildProcessWithoutNullStreams;
  readonly log: string[] = [];
  clientId = '';

  constructor(
    readonly name: string,
    wsUrl: string,
    token: string,
  ) {
    this.child = spawn(PYTHON, [PEER, wsUrl, token], { stdio: ['pipe', 'pipe', 'pipe'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.log.push(line);
      try {
        this.events.push(JSON.parse(line) as PeerEvent);
      } catch {
        // not an event
      }
    });
    this.child.stderr.on('data', (d: Buffer) => this.log.push(d.toString()));
  }

  async next(what: string, match: (e: PeerEvent) => boolean, timeoutMs = 30_000): Promise<PeerEvent> {
    try {
      return await waitFor(`${this.name}: ${what}`, () => {
        const index = this.events.findIndex(match);
        return index < 0 ? undefined : this.events.splice(index, 1)[0];
      }, timeoutMs);
    } catch (error) {
      throw new Error(`${(error as Error).message}; ${this.name} said:\n${this.log.join('\n')}`, { cause: error });
    }
  }

  async run(command: Record<string, unknown>): Promise<void> {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
    await this.next(`${String(command.cmd)} done`, (e) => e.event === 'done' && e.cmd === command.cmd);
  }

  async connect(): Promise<void> {
    this.events.length = 0;
    await this.run({ cmd: 'connect' });
    this.clientId = String((await this.next('registered', (e) => e.event === 'registered')).clientId);
  }

  async listen(sessionId: string, replaces = false): Promise<void> {
    await this.run({ cmd: 'listen', sessionId, replaces });
    await this.next('connected', (e) => e.event === 'state' && e.state === 'connected');
  }

  async framesFromStudent(): Promise<number> {
    this.child.stdin.write(`${JSON.stringify({ cmd: 'stats' })}\n`);
    return Number((await this.next('stats', (e) => e.event === 'stats')).framesFromStudent);
  }

  // A closed laptop lid: the process stops answering anything.
  freeze(): void {
    this.child.kill('SIGSTOP');
  }

  thaw(): void {
    this.child.kill('SIGCONT');
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.thaw();
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.write(`${JSON.stringify({ cmd: 'quit' })}\n`);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

let h: ChromiumHarness;
let browser: Browser;
let page: Page;
let sessionId: string;
let a: ForeignProctor;
let b: ForeignProctor;
const studentConsole: string[] = [];

beforeAll(async () => {
  h = await startChromium();
  // The client side of the test gathers loopback candidates too; the proctor's stack offers the machine's own.
  browser = await launchBrowser([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required',
  ]);
  page = await (await browser.createBrowserContext()).newPage();
  page.on('console', (m) => studentConsole.push(`[${m.type()}] ${m.text()}`));
  // The student's peer connections, as the page opens them.
  await page.evaluateOnNewDocument(() => {
    const peers: RTCPeerConnection[] = [];
    (window as unknown as { __peers: RTCPeerConnection[] }).__peers = peers;
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(configuration?: RTCConfiguration) {
        super(configuration);
        peers.push(this);
      }
    } as typeof RTCPeerConnection;
  });
  await page.goto(`${h.appUrl}/login`);
  await signIn(page, h.student);
  sessionId = await enterExam(page, h.serviceUrl, h.student, EXAM);
  await waitFor('the student registered for live audio', () => studentConsole.some((l) => l.includes('[LiveAudio] WebSocket connected')) || undefined, 60_000);
  const token = await signInToken(h.serviceUrl, h.proctor);
  const wsUrl = `${h.serviceUrl.replace(/^http/, 'ws')}/ws`;
  a = new ForeignProctor('proctor A', wsUrl, token);
  b = new ForeignProctor('proctor B', wsUrl, token);
  await a.connect();
  await b.connect();
});

afterAll(async () => {
  await a?.stop();
  await b?.stop();
  await stopChromium();
});

// The banner, and the student's peer connections that are not closed or failed, read at the same moment.
async function student(): Promise<{ banner: boolean; peers: number }> {
  return page.evaluate((text) => {
    const peers = (window as unknown as { __peers: RTCPeerConnection[] }).__peers;
    return { banner: document.body.innerText.includes(text), peers: peers.filter((p) => !['closed', 'failed'].includes(p.connectionState)).length };
  }, BANNER);
}

// Waits until the student's frames from `proctor` grow: the call carries audio.
async function heard(proctor: ForeignProctor): Promise<void> {
  const before = await proctor.framesFromStudent();
  await waitFor(`${proctor.name} hearing the student`, async () => ((await proctor.framesFromStudent()) > before + 10 ? true : undefined), 20_000);
}

interface Step {
  name: string;
  act: () => Promise<void>;
  // The banner after the step, as the proctors' peers make it: some proctor with a peer that says it talks
  // and is heard.
  banner: boolean;
  // The student's live peer connections when the banner came to its state, when it matters: a banner that
  // goes only with the peer (ICE giving up on a frozen proctor) is not what is wanted.
  peers?: number;
  check?: () => Promise<void>;
}

const steps: Step[] = [
  { name: 'A listens', act: () => a.listen(sessionId), banner: false, peers: 1, check: () => heard(a) },
  { name: 'A talks', act: () => a.run({ cmd: 'talk', sessionId, on: true }), banner: true },
  { name: 'B listens while A talks', act: () => b.listen(sessionId), banner: true, peers: 2, check: () => heard(b) },
  { name: 'A stops talking, B talks', act: async () => {
    await a.run({ cmd: 'talk', sessionId, on: false });
    await b.run({ cmd: 'talk', sessionId, on: true });
  }, banner: true },
  { name: 'B frozen mid-talk: no voice, no socket answers', act: async () => b.freeze(), banner: false, peers: 2 },
  { name: 'B wakes: its voice arrives again', act: async () => b.thaw(), banner: true },
  { name: 'B stops talking', act: () => b.run({ cmd: 'talk', sessionId, on: false }), banner: false },
  { name: 'A talks', act: () => a.run({ cmd: 'talk', sessionId, on: true }), banner: true },
  // The call outlives the socket: the student's peer stays and A still hears the student.
  { name: "A's socket drops mid-talk", act: () => a.run({ cmd: 'drop' }), banner: false, peers: 2, check: () => heard(a) },
  { name: 'A back under a new client id says it talks, without asking to listen again', act: async () => {
    await a.connect();
    await a.run({ cmd: 'talk_state', sessionId, talking: true });
  }, banner: false, peers: 2 },
  // Naming its old id ends the old call at the student at once.
  { name: 'A asks again under its new id, naming the old one, and talks', act: async () => {
    await a.listen(sessionId, true);
    await a.run({ cmd: 'talk', sessionId, on: true });
  }, banner: true, peers: 2, check: () => heard(a) },
  { name: 'A hangs up mid-talk with nothing signalled: its voice stops', act: () => a.run({ cmd: 'hangup' }), banner: false },
  // The service still counts A as listening and relays its word; the student has no peer for A any more.
  { name: "A says it talks once its peers at the student have ended", act: async () => {
    await waitFor("A's peers at the student ended", async () => ((await student()).peers === 1 ? true : undefined), 120_000);
    await a.run({ cmd: 'talk_state', sessionId, talking: true });
  }, banner: false, peers: 1 },
  { name: 'A stops listening (talk_state false, listen_stop)', act: () => a.run({ cmd: 'stop', sessionId }), banner: false },
  { name: 'B talks', act: () => b.run({ cmd: 'talk', sessionId, on: true }), banner: true },
  { name: 'B gone for good (its process ends mid-talk)', act: () => b.stop(), banner: false },
  // B's peer has nobody at the other end: the student's side ends it when ICE gives up.
  { name: "B's peer, left with nobody at the other end, ends by itself", act: async () => {
    await waitFor('every student peer ended', async () => ((await student()).peers === 0 ? true : undefined), 120_000);
  }, banner: false, peers: 0 },
];

describe('live audio with proctors of another WebRTC stack', () => {
  it('the banner matches the proctors\' peers at every step', { timeout: 600_000 }, async () => {
    for (const step of steps) {
      const started = Date.now();
      await step.act();
      try {
        // Generous: a frozen proctor is noticed within a few seconds, a loaded machine may take longer.
        const reached = await waitFor(`the banner ${step.banner ? 'shown' : 'gone'}`, async () => {
          const now = await student();
          return now.banner === step.banner ? now : undefined;
        }, 30_000);
        console.log(`${step.name}: banner ${step.banner ? 'on' : 'off'} ${Date.now() - started} ms after the step began`);
        if (step.peers !== undefined) expect(reached.peers, `${step.name}: live peers`).toBe(step.peers);
        // Held, not a passing moment.
        await new Promise((r) => setTimeout(r, 1500));
        expect((await student()).banner, step.name).toBe(step.banner);
        await step.check?.();
      } catch (error) {
        throw new Error(`${step.name}: ${(error as Error).message}\nthe student's page logged:\n${studentConsole.join('\n')}`, { cause: error });
      }
    }
  });
});
