import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { addSession, addUser, signIn, startTestService, type TestService } from './helpers.ts';

const isPresence = (m: any) => m.type === 'student_online' || m.type === 'student_offline';

/**
 * A ws client that queues what it receives, so a test can await the next message. Presence
 * notices are skipped unless asked for: earlier tests' students may still be leaving.
 */
class Peer {
  readonly socket: WebSocket;
  private readonly inbox: any[] = [];
  private wake: (() => void) | undefined;
  clientId = '';

  constructor(url: string, origin?: string) {
    this.socket = new WebSocket(url, origin ? { origin } : {});
    this.socket.on('message', (data) => {
      this.inbox.push(JSON.parse(data.toString()));
      this.wake?.();
    });
  }

  async next(options: { presence?: boolean; timeoutMs?: number } = {}): Promise<any> {
    const wanted = options.presence ? isPresence : (m: any) => !isPresence(m);
    const deadline = Date.now() + (options.timeoutMs ?? 2000);
    for (;;) {
      const index = this.inbox.findIndex(wanted);
      if (index >= 0) return this.inbox.splice(index, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no message');
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }

  /** True when no (non-presence) message arrives within the window. */
  async silent(ms = 150): Promise<boolean> {
    await new Promise((resolve) => setTimeout(resolve, ms));
    return !this.inbox.some((m) => !isPresence(m));
  }

  send(message: unknown): void {
    this.socket.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  async open(): Promise<this> {
    const hello = await this.next();
    expect(hello.type).toBe('client_id');
    expect(typeof hello.clientId).toBe('string');
    this.clientId = hello.clientId;
    return this;
  }

  close(): void {
    this.socket.close();
  }
}

describe('live-audio signalling', () => {
  let t: TestService;
  let wsUrl: string;
  let sessionId: string;
  let proctorToken: string;
  let studentToken: string;
  const peers: Peer[] = [];

  const connect = async (origin?: string) => {
    const peer = new Peer(wsUrl, origin);
    peers.push(peer);
    return peer.open();
  };
  const student = async () => {
    const s = await connect();
    s.send({ type: 'register', role: 'student', sessionId });
    return s;
  };
  const proctor = async () => {
    const p = await connect();
    p.send({ type: 'register', role: 'proctor', token: proctorToken });
    const ack = await p.next();
    expect(ack.type).toBe('registered');
    return Object.assign(p, { students: ack.students as { sessionId: string; clientId: string }[] });
  };

  beforeAll(async () => {
    t = await startTestService();
    wsUrl = `${t.url.replace(/^http/, 'ws')}/ws`;
    const user = await addUser(t.store, 's@school.test', 'pw-student');
    await addUser(t.store, 'p@school.test', 'pw-proctor', 'proctor');
    sessionId = addSession(t.store, user.id);
    proctorToken = (await signIn(t.url, 'p@school.test', 'pw-proctor')).token;
    studentToken = (await signIn(t.url, 's@school.test', 'pw-student')).token;
  });
  afterEach(() => {
    for (const p of peers.splice(0)) p.close();
  });
  afterAll(() => t.close());

  it('gives each connection a fresh client id', async () => {
    const a = await connect();
    const b = await connect();
    expect(a.clientId).not.toBe(b.clientId);
  });

  it('tells a proctor who is online, and when a student comes and goes', async () => {
    const s1 = await student();
    const p = await proctor();
    expect(p.students).toContainEqual({ sessionId, clientId: s1.clientId });
    s1.close();
    expect(await p.next({ presence: true })).toEqual({ type: 'student_offline', sessionId, clientId: s1.clientId });
    const s2 = await student();
    expect(await p.next({ presence: true })).toEqual({ type: 'student_online', sessionId, clientId: s2.clientId });
  });

  it('relays every message type between proctor and student, stamped with fromClientId', async () => {
    const s = await student();
    const p = await proctor();
    const offer = { type: 'offer', sdp: 'v=0 offer' };
    const answer = { type: 'answer', sdp: 'v=0 answer' };
    const candidate = { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' };

    // Proctor → student, by session id and by client id.
    const toStudent: [unknown, unknown][] = [
      [{ type: 'listen_request', sessionId }, { type: 'listen_request', fromClientId: p.clientId }],
      [{ type: 'talk_state', targetClientId: s.clientId, talking: true }, { type: 'talk_state', fromClientId: p.clientId, talking: true }],
      [{ type: 'webrtc_answer', sessionId, answer }, { type: 'webrtc_answer', fromClientId: p.clientId, answer }],
      [{ type: 'webrtc_ice', sessionId, candidate }, { type: 'webrtc_ice', fromClientId: p.clientId, candidate }],
      [{ type: 'webrtc_ice', sessionId }, { type: 'webrtc_ice', fromClientId: p.clientId }],
      [{ type: 'listen_stop', sessionId }, { type: 'listen_stop', fromClientId: p.clientId }],
    ];
    for (const [sent, expected] of toStudent) {
      p.send(sent);
      expect(await s.next()).toEqual(expected);
    }

    // Student → proctor.
    const toProctor: [unknown, unknown][] = [
      [{ type: 'webrtc_offer', targetClientId: p.clientId, offer }, { type: 'webrtc_offer', fromClientId: s.clientId, sessionId, offer }],
      [{ type: 'webrtc_ice', targetClientId: p.clientId, candidate }, { type: 'webrtc_ice', fromClientId: s.clientId, sessionId, candidate }],
    ];
    for (const [sent, expected] of toProctor) {
      s.send(sent);
      expect(await p.next()).toEqual(expected);
    }
  });

  it('ignores malformed frames, unknown types and relays by unregistered or wrong-role clients', async () => {
    const s = await student();
    const p = await proctor();
    const stranger = await connect();
    for (const junk of ['not json', '[1,2]', '"text"', '{"no":"type"}', JSON.stringify({ type: 'teleport', sessionId })]) {
      p.send(junk);
      s.send(junk);
    }
    stranger.send({ type: 'listen_request', sessionId });
    stranger.send({ type: 'webrtc_offer', targetClientId: p.clientId, offer: { type: 'offer', sdp: 'x' } });
    s.send({ type: 'listen_request', targetClientId: s.clientId }); // a student cannot play proctor
    p.send({ type: 'talk_state', sessionId, talking: 'yes' });
    expect(await s.silent()).toBe(true);
    expect(await p.silent()).toBe(true);

    // The connections still work afterwards.
    p.send({ type: 'listen_request', sessionId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: p.clientId });
  });

  it('refuses proctor registration without a proctor token', async () => {
    const s = await student();
    for (const token of [undefined, 'forged', studentToken]) {
      const fake = await connect();
      fake.send({ type: 'register', role: 'proctor', token });
      expect(await fake.next()).toEqual({ type: 'error', error: 'Proctor access required' });
      fake.send({ type: 'listen_request', sessionId });
    }
    expect(await s.silent()).toBe(true);
  });

  it('ignores a student registering for a session that does not exist', async () => {
    const p = await proctor();
    const ghost = await connect();
    ghost.send({ type: 'register', role: 'student', sessionId: 'no-such-session' });
    expect(await p.silent()).toBe(true);
  });

  it('a proctor talks only where it listens, and its socket dropping ends its talking, not its call', async () => {
    const s = await student();
    const p = await proctor();
    const other = await proctor();
    // Talking before listening has no peer behind it at the student: not relayed.
    p.send({ type: 'talk_state', sessionId, talking: true });
    expect(await s.silent()).toBe(true);
    p.send({ type: 'listen_request', sessionId });
    other.send({ type: 'listen_request', sessionId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: other.clientId });
    p.send({ type: 'talk_state', sessionId, talking: true });
    expect(await s.next()).toEqual({ type: 'talk_state', fromClientId: p.clientId, talking: true });

    // The student's socket comes back under a new id: the proctor still listens to the session there.
    s.close();
    const again = await student();
    p.send({ type: 'talk_state', sessionId, talking: true });
    expect(await again.next()).toEqual({ type: 'talk_state', fromClientId: p.clientId, talking: true });

    // The socket drops: "talk_state" false from that proctor, and no listen_stop; the other one is untouched.
    p.close();
    expect(await again.next()).toEqual({ type: 'talk_state', fromClientId: p.clientId, talking: false });
    expect(await again.silent()).toBe(true);
    other.close();
    // Nor after listen_stop: a proctor that stopped listening has nothing to end.
    const third = await proctor();
    third.send({ type: 'listen_request', sessionId });
    expect((await again.next()).type).toBe('listen_request');
    third.send({ type: 'listen_stop', sessionId });
    expect((await again.next()).type).toBe('listen_stop');
    third.send({ type: 'talk_state', sessionId, talking: true });
    third.close();
    expect(await again.silent()).toBe(true);
  });

  it('a console back under a new id that names its old one ends the old call; nobody else can', async () => {
    const s = await student();
    const p = await proctor();
    p.send({ type: 'listen_request', sessionId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: p.clientId });
    // An id still connected, or one of another account, ends nothing.
    const other = await addUser(t.store, 'p2@school.test', 'pw-proctor-2', 'proctor');
    const otherToken = (await signIn(t.url, other.email, 'pw-proctor-2')).token;
    const stranger = await connect();
    stranger.send({ type: 'register', role: 'proctor', token: otherToken });
    expect((await stranger.next()).type).toBe('registered');
    stranger.send({ type: 'listen_request', sessionId, replaces: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: stranger.clientId });
    p.close();
    await new Promise((r) => setTimeout(r, 100));
    stranger.send({ type: 'listen_request', sessionId, replaces: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: stranger.clientId });
    expect(await s.silent()).toBe(true);

    // The same account, back: the old call ends first, once.
    const back = await proctor();
    back.send({ type: 'listen_request', sessionId, replaces: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_stop', fromClientId: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: back.clientId });
    back.send({ type: 'listen_request', sessionId, replaces: p.clientId });
    expect(await s.next()).toEqual({ type: 'listen_request', fromClientId: back.clientId });
    expect(await s.silent()).toBe(true);
  });

  it('refuses a browser origin that is not ours', async () => {
    const socket = new WebSocket(wsUrl, { origin: 'https://evil.example' });
    const outcome = await new Promise((resolve) => {
      socket.on('unexpected-response', (_req, res) => resolve(res.statusCode));
      socket.on('open', () => resolve('open'));
      socket.on('error', () => resolve('error'));
    });
    expect(outcome).toBe(403);
    const ours = await connect('app://lumedrix');
    expect(ours.clientId).toBeTruthy();
  });
});
