// The proctor console in Debian's Chromium, against a service on an ephemeral loopback port.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Script } from 'node:vm';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DEMO_PROCTOR, DEMO_STUDENT, seedDemo, type DemoData } from '../src/demo.ts';
import { JPEG, call, signIn, startTestService, type TestService } from './helpers.ts';

const CHROMIUM = '/usr/bin/chromium';

describe("the console's files", () => {
  let t: TestService;
  beforeAll(async () => {
    t = await startTestService();
  });
  afterAll(async () => {
    await t?.close();
  });

  it.each([
    ['/proctor', 'text/html; charset=utf-8'],
    ['/proctor/console.js', 'text/javascript; charset=utf-8'],
    ['/proctor/console.css', 'text/css; charset=utf-8'],
  ])('%s answers as %s with the console headers', async (path, type) => {
    const answer = await call(t.url, 'GET', path);
    expect(answer.status).toBe(200);
    expect(answer.headers.get('content-type')).toBe(type);
    expect(answer.headers.get('x-frame-options')).toBe('DENY');
    expect(answer.headers.get('content-security-policy')).toContain("script-src 'self'");
  });

  it('the script is plain JavaScript in one piece: no TypeScript syntax, nothing left to import', async () => {
    const { text } = await call(t.url, 'GET', '/proctor/console.js');
    expect(() => new Script(text)).not.toThrow();
    expect(text).toContain('Lumedrix Proctor Console');
  });
});

describe('proctor console', () => {
  let t: TestService;
  let demo: DemoData;
  let browser: Browser;
  let page: Page;
  let profileDir: string;
  const pageErrors: string[] = [];

  beforeAll(async () => {
    t = await startTestService();
    t.clock.now = Date.now();
    demo = await seedDemo(t.store, { now: t.clock.now, baseUrl: t.url });
    profileDir = mkdtempSync(join(tmpdir(), 'lumedrix-console-'));
    const args = [
      '--headless',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      `--user-data-dir=${profileDir}`,
      // For the live-audio case: a fake microphone, no permission prompt, playback without a
      // gesture, and plain host ICE candidates (no mDNS names) so two pages can connect.
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args });
    page = await browser.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    // The console's sockets, so that a test can drop its signalling from the page's side.
    await page.evaluateOnNewDocument(() => {
      const Native = window.WebSocket;
      const sockets: WebSocket[] = [];
      (window as any).__sockets = sockets;
      window.WebSocket = class extends Native {
        constructor(url: string | URL, protocols?: string | string[]) {
          super(url, protocols);
          sockets.push(this);
        }
      } as typeof WebSocket;
    });
    await page.goto(`${t.url}/proctor`);
  });

  afterAll(async () => {
    await browser?.close();
    await t?.close();
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  });

  async function submitSignIn(email: string, password: string) {
    await page.$eval('#signin-email', (e) => ((e as HTMLInputElement).value = ''));
    await page.type('#signin-email', email);
    await page.type('#signin-password', password);
    await page.click('#signin-submit');
  }

  it('refuses a wrong password and a student account', async () => {
    await submitSignIn(DEMO_PROCTOR.email, 'wrong-password');
    await page.waitForFunction(() => !document.getElementById('signin-error')!.hidden);
    expect(await page.$eval('#signin-error', (e) => e.textContent)).toBe('Invalid email or password');

    await submitSignIn(DEMO_STUDENT.email, DEMO_STUDENT.password);
    await page.waitForFunction(() => document.getElementById('signin-error')!.textContent!.includes('not a proctor'));
    expect(await page.$eval('#app', (e) => (e as HTMLElement).hidden)).toBe(true);
  });

  it('signs a proctor in and lists the seeded sessions', async () => {
    await submitSignIn(DEMO_PROCTOR.email, DEMO_PROCTOR.password);
    await page.waitForSelector('#app:not([hidden])');
    await page.click('#only-live'); // the demo's sessions are not live: show them all
    const title = demo.exams[0]!.title;
    await page.waitForFunction((text) => document.getElementById('sessions')!.textContent!.includes(text), {}, title);
    await page.waitForFunction(() => document.getElementById('signal-state')!.textContent === 'Signalling: connected');
  });

  it('works from the keyboard: arrow keys between tabs, Enter opens a session, the detail pane takes focus, and new flags are announced', async () => {
    const active = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName);
    await page.focus('#tab-sessions');
    await page.keyboard.press('ArrowRight');
    expect(await active()).toBe('tab-reviews');
    expect(await page.$eval('#view-reviews', (e) => (e as HTMLElement).hidden)).toBe(false);
    expect(await page.$$eval('[role=tab]', (tabs) => tabs.map((t) => [t.id, t.getAttribute('aria-selected'), (t as HTMLElement).tabIndex]))).toEqual([
      ['tab-sessions', 'false', -1],
      ['tab-reviews', 'true', 0],
    ]);
    await page.keyboard.press('ArrowRight'); // round to the first
    expect(await active()).toBe('tab-sessions');
    expect(await page.$eval('#view-sessions', (e) => (e as HTMLElement).hidden)).toBe(false);

    const sessionId = demo.exams[0]!.sessionId;
    const row = `#sessions li[data-session-id="${sessionId}"] button`;
    await page.waitForSelector(row);
    await page.focus(row);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('detail-body')!.hidden, { timeout: 10_000 });
    // The row keeps its focus across the list's rebuilds, and says which one is open.
    await page.waitForFunction((r) => document.activeElement === document.querySelector(r), {}, row);
    expect(await page.$eval(row, (e) => e.getAttribute('aria-current'))).toBe('true');
    expect(await page.$eval('#detail', (e) => [(e as HTMLElement).tabIndex, e.getAttribute('aria-label')])).toEqual([0, 'Session details']);

    const student = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    const flagged = await call(t.url, 'POST', '/flags', { token: student.token, json: { sessionId, type: 'tab_switch', confidence: 1 } });
    expect(flagged.status).toBe(201);
    await page.waitForFunction(() => /^New flag for /.test(document.getElementById('announcer')!.textContent!), { timeout: 10_000 });
    expect(await page.$eval('#announcer', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')])).toEqual(['status', 'polite']);
  });

  it('approves a pending identity check, and the student then reads "approved"', async () => {
    const student = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    const sessionId = demo.exams[0]!.sessionId;
    const submitted = await call(t.url, 'POST', '/identity', {
      token: student.token,
      json: { sessionId, aiScore: 0.55, webcamSnapshot: JPEG.toString('base64') },
    });
    expect(submitted.json.verification.status).toBe('pending');
    const id: string = submitted.json.verification.id;

    await page.click('#tab-reviews');
    const approve = `[data-verification-id="${id}"] button.approve`;
    await page.waitForSelector(approve, { visible: true, timeout: 10_000 });
    expect(await page.$eval('#review-count', (e) => e.textContent)).toBe('1');
    await page.waitForFunction(() => document.getElementById('announcer')!.textContent!.includes('1 identity check waiting for review'));
    const images = await page.$$eval(`[data-verification-id="${id}"] img`, (imgs) => imgs.map((i) => i.getAttribute('alt')));
    expect(images).toEqual(['Registered photo', 'Webcam snapshot']);

    const pollBefore = await call(t.url, 'GET', `/identity/${id}`, { token: student.token });
    expect(pollBefore.json.verification.status).toBe('pending');
    await page.click(approve);
    await page.waitForSelector(`[data-verification-id="${id}"]`, { hidden: true, timeout: 10_000 });

    const poll = await call(t.url, 'GET', `/identity/${id}`, { token: student.token });
    expect(poll.json.verification.status).toBe('approved');
    expect(pageErrors).toEqual([]);
  });

  it("shows each session's monitors that cannot run, in the list and in the detail", async () => {
    const student = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    const sessionId = demo.exams[0]!.sessionId;
    // Approved in the case above.
    expect((await call(t.url, 'POST', `/sessions/${sessionId}/activate`, { token: student.token })).status).toBe(200);
    const beat = await call(t.url, 'POST', `/sessions/${sessionId}/heartbeat`, {
      token: student.token,
      json: {
        lockdownState: { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true },
        monitors: { camera: { state: 'running' }, phoneDetection: { state: 'unavailable', reason: 'model missing' } },
      },
    });
    expect(beat.status).toBe(200);
    await page.click('#tab-sessions');
    const item = `li[data-session-id="${sessionId}"]`;
    await page.waitForFunction((selector) => document.querySelector(selector)?.textContent?.includes('1 monitor off'), { timeout: 10_000 }, item);
    await page.click(item);
    await page.waitForFunction(() => document.getElementById('d-monitoring')!.textContent === 'Phone detection unavailable: model missing', {
      timeout: 10_000,
    });
    expect(pageErrors).toEqual([]);
  });

  it("runs Listen and Talk against a student page's side of the live-audio protocol, through a dropped signalling socket", async () => {
    const sessionId = demo.exams[1]!.sessionId;
    const student = await browser.newPage();
    student.on('pageerror', (err) => pageErrors.push(String(err)));
    try {
      await student.goto(`${t.url}/health`);
      // The student's side as the client implements it: register, answer listen requests with an
      // offer that carries the microphone, apply the answer and candidates, note talk states.
      await student.evaluate(
        async (wsUrl, id) => {
          const w = window as any;
          w.log = { states: [] as string[], talk: [] as [string, boolean][], asked: [] as string[], remoteTrack: '', stopped: [] as string[] };
          const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
          const peers = new Map<string, RTCPeerConnection>();
          const ws = new WebSocket(wsUrl);
          const send = (m: unknown) => ws.send(JSON.stringify(m));
          ws.onmessage = async (event) => {
            const m = JSON.parse(event.data);
            if (m.type === 'client_id') send({ type: 'register', role: 'student', sessionId: id });
            if (m.type === 'listen_request') {
              w.log.asked.push(m.fromClientId);
              const pc = new RTCPeerConnection({ iceServers: [] });
              peers.set(m.fromClientId, pc);
              for (const track of mic.getAudioTracks()) pc.addTrack(track, mic);
              pc.ontrack = (e) => (w.log.remoteTrack = e.track.kind);
              pc.onicecandidate = (e) => e.candidate && send({ type: 'webrtc_ice', targetClientId: m.fromClientId, candidate: e.candidate.toJSON() });
              pc.onconnectionstatechange = () => w.log.states.push(pc.connectionState);
              const offer = await pc.createOffer();
              await pc.setLocalDescription(offer);
              send({ type: 'webrtc_offer', targetClientId: m.fromClientId, offer: { type: offer.type, sdp: offer.sdp } });
            }
            if (m.type === 'webrtc_answer') await peers.get(m.fromClientId)?.setRemoteDescription(m.answer);
            if (m.type === 'webrtc_ice' && m.candidate) await peers.get(m.fromClientId)?.addIceCandidate(m.candidate);
            if (m.type === 'talk_state') w.log.talk.push([m.fromClientId, m.talking]);
            if (m.type === 'listen_stop') {
              peers.get(m.fromClientId)?.close();
              w.log.stopped.push(m.fromClientId);
            }
          };
          await new Promise((resolve) => (ws.onopen = resolve));
        },
        `${t.url.replace(/^http/, 'ws')}/ws`,
        sessionId,
      );
      const log = () => student.evaluate(() => (window as any).log);
      // A background tab gets no animation frames, which puppeteer's waits poll on.
      await page.bringToFront();

      await page.click('#tab-sessions');
      await page.waitForSelector(`#sessions li[data-session-id="${sessionId}"]`);
      await page.click(`#sessions li[data-session-id="${sessionId}"]`);
      await page.waitForSelector('#listen:not([disabled])', { timeout: 10_000 });
      await page.click('#listen');
      await page.waitForFunction(() => document.getElementById('audio-state')!.textContent === 'Listening', { timeout: 15_000 });
      // The two ends see "connected" each in their own time.
      await student.waitForFunction(() => (window as any).log.states.includes('connected'), { polling: 100, timeout: 15_000 });

      await page.click('#talk');
      await student.waitForFunction(() => (window as any).log.talk.length === 1, { polling: 100 });
      const [first] = (await log()).asked as string[];
      expect((await log()).remoteTrack).toBe('audio');
      expect(await page.$eval('#talk', (e) => e.textContent)).toBe('Stop talking');

      // The console's signalling drops mid-talk: the call goes on, the talking ends on both sides, and the
      // console, back under a new client id, asks again (ending the old call) so that its Talk reaches the
      // student's peer.
      await page.evaluate(() => (window as any).__sockets.at(-1).close());
      await student.waitForFunction(() => (window as any).log.talk.length === 2, { polling: 100 });
      await page.waitForFunction(() => document.getElementById('talk')!.textContent === 'Talk', { timeout: 10_000 });
      expect(await page.$eval('#toast', (e) => e.textContent)).toBe('Signalling lost; listening goes on, talking stopped');
      await student.waitForFunction(() => (window as any).log.asked.length === 2, { polling: 100, timeout: 15_000 });
      const [, second] = (await log()).asked as string[];
      expect(second).not.toBe(first);
      await page.waitForFunction(() => document.getElementById('audio-state')!.textContent === 'Listening', { timeout: 15_000 });
      await page.waitForSelector('#talk:not([disabled])', { timeout: 10_000 });
      await page.click('#talk');
      await student.waitForFunction(() => (window as any).log.talk.length === 3, { polling: 100 });
      expect((await log()).stopped).toEqual([first]);

      await page.click('#listen'); // now "Stop listening"
      await student.waitForFunction(() => (window as any).log.stopped.length === 2, { polling: 100 });
      expect((await log()).talk).toEqual([
        [first, true],
        [first, false],
        [second, true],
        [second, false],
      ]);
      expect(await page.$eval('#listen', (e) => e.textContent)).toBe('Listen');
      expect(pageErrors).toEqual([]);
    } finally {
      await student.close();
    }
  });
  it("lists a session's interruptions: the client's gap and the service's silence", async () => {
    const sessionId = demo.exams[1]!.sessionId;
    t.store.addSessionEvent(sessionId, t.clock.now - 60_000, { type: 'client_restarted', gapSeconds: 95, silentSeconds: 100 });
    t.store.addSessionEvent(sessionId, t.clock.now, { type: 'ended_at_time_limit', status: 'terminated', silentSeconds: 1830 });
    await page.waitForSelector(`li[data-session-id="${sessionId}"] .pill.restarted`, { timeout: 15_000 });
    await page.click(`li[data-session-id="${sessionId}"]`);
    await page.waitForFunction(() => document.querySelectorAll('#d-events li').length === 2);
    const lines = await page.$$eval('#d-events li', (items) => items.map((li) => li.lastElementChild!.textContent));
    expect(lines).toEqual([
      'Ended by the service at its time limit (terminated): the client never came back · no heartbeat for 30:30',
      'Client restarted and resumed · away 01:35 by its clock · no heartbeat for 01:40',
    ]);
    expect(await page.$eval('#d-events-empty', (e) => (e as HTMLElement).hidden)).toBe(true);
  });
  it("shows the exam page's restarts: a marker in the list, the count and the last reason in the detail, each one in the events", async () => {
    const student = await signIn(t.url, DEMO_STUDENT.email, DEMO_STUDENT.password);
    const sessionId = demo.exams[0]!.sessionId; // running since the monitors' case
    const lockdownState = { processMonitorActive: true, screenshotBlocked: true, keyboardIntercepted: false, webcamActive: true };
    const first = new Date(t.clock.now - 5 * 60_000).toISOString();
    const last = new Date(t.clock.now - 60_000).toISOString();
    for (const examPage of [
      { restarts: 1, lastRestart: { at: first, reason: 'memory' } },
      { restarts: 2, lastRestart: { at: last, reason: 'unresponsive' } },
    ]) {
      const beat = await call(t.url, 'POST', `/sessions/${sessionId}/heartbeat`, { token: student.token, json: { lockdownState, examPage } });
      expect(beat.status).toBe(200);
    }
    await page.click('#tab-sessions');
    const row = `li[data-session-id="${sessionId}"] button`;
    await page.waitForFunction((r) => document.querySelector(`${r} .pill.page-restarted`)?.textContent === 'Exam page restarted 2×', { timeout: 15_000 }, row);
    await page.focus(row);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#d-events li').length === 2, { timeout: 15_000 });
    const at = await page.evaluate((iso) => new Date(iso).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), last);
    expect(await page.$eval('#d-exam-page', (e) => [(e as HTMLElement).hidden, e.textContent])).toEqual([
      false,
      `Exam page restarted 2 times; last: not responding, at ${at}`,
    ]);
    const lines = await page.$$eval('#d-events li', (items) => items.map((li) => li.lastElementChild!.textContent));
    expect(lines).toEqual(['Exam page restarted by the client: not responding (restart 2)', 'Exam page restarted by the client: used too much memory (restart 1)']);
    expect(pageErrors).toEqual([]);
  });
});
