import type { IncomingMessage, Server } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocket, WebSocketServer, type RawData } from 'ws';
import type { ServiceToProctorMessage, ServiceToStudentMessage, StudentPresence } from '../../protocol/types.ts';
import { isAllowedOrigin } from './cors.ts';
import { newId } from './security.ts';
import type { Store } from './store.ts';

interface Client {
  id: string;
  socket: WebSocket;
  role?: 'student' | 'proctor';
  sessionId?: string;
  /** For proctors: whose token registered it. */
  userId?: string;
  /** For proctors: the sessions they asked to listen to; only there may they talk. */
  listeningTo: Set<string>;
  /** For proctors: the sessions they talk to now, told "talk_state" false if the proctor's socket drops. */
  talkingTo: Set<string>;
  alive: boolean;
}

type Json = Record<string, unknown>;

/** Messages are small JSON texts; SDP is the largest at a few kB. */
const MAX_MESSAGE_BYTES = 64 * 1024;
const PING_INTERVAL_MS = 30_000;
/** How long a dropped proctor's calls can be handed over to its return, and how many are remembered. */
const DEPARTED_KEEP_MS = 10 * 60_000;
const DEPARTED_MAX = 1000;

interface Departed {
  userId: string;
  sessions: Set<string>;
  at: number;
}

const PROCTOR_RELAYED = new Set(['listen_request', 'listen_stop', 'talk_state', 'webrtc_answer', 'webrtc_ice']);
const STUDENT_RELAYED = new Set(['webrtc_offer', 'webrtc_ice']);

/**
 * The live-audio signalling relay at /ws. Students register with their session id (an
 * unguessable capability, as the protocol has no token there); proctors must show a proctor
 * bearer token. Relays go only between a registered proctor and a registered student.
 *
 * A call outlives the sockets that set it up: media flows peer to peer, so a proctor whose socket
 * drops keeps listening until the peer connection itself ends. Its talking does not outlive the
 * socket: the students it listened to are told "talk_state" false, and a console that comes back
 * (under a new client id) asks to listen again before it can talk, naming its old id in `replaces` so
 * that the student ends the old call at once (the same proctor account only).
 */
export class Signalling {
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES });
  private readonly clients = new Map<string, Client>();
  /** Proctors whose socket dropped, by their old client id: the sessions they listened to. */
  private readonly departed = new Map<string, Departed>();
  private readonly pinger: NodeJS.Timeout;

  constructor(
    private readonly store: Store,
    private readonly now: () => number,
  ) {
    // Drops connections that stopped answering pings (a laptop lid closed mid-exam).
    this.pinger = setInterval(() => {
      for (const client of this.clients.values()) {
        if (!client.alive) {
          client.socket.terminate();
          continue;
        }
        client.alive = false;
        client.socket.ping();
      }
    }, PING_INTERVAL_MS);
    this.pinger.unref();
  }

  attach(server: Server): void {
    server.on('upgrade', (req: IncomingMessage, socket: Duplex, head: Buffer) => {
      const path = (req.url ?? '').split('?')[0];
      const origin = req.headers.origin;
      if (path !== '/ws' || (origin !== undefined && !isAllowedOrigin(origin))) {
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws));
    });
  }

  /** Session ids that have a student connected right now. */
  onlineSessions(): Set<string> {
    const online = new Set<string>();
    for (const client of this.clients.values()) {
      if (client.role === 'student' && client.sessionId) online.add(client.sessionId);
    }
    return online;
  }

  async close(): Promise<void> {
    clearInterval(this.pinger);
    for (const client of this.clients.values()) client.socket.terminate();
    this.clients.clear();
    await new Promise<void>((resolve) => this.wss.close(() => resolve()));
  }

  private accept(socket: WebSocket): void {
    const client: Client = { id: newId(), socket, listeningTo: new Set(), talkingTo: new Set(), alive: true };
    this.clients.set(client.id, client);
    socket.on('pong', () => {
      client.alive = true;
    });
    socket.on('message', (data: RawData, isBinary: boolean) => {
      if (!isBinary) this.receive(client, data.toString());
    });
    socket.on('close', () => this.drop(client));
    socket.on('error', () => socket.terminate());
    this.send(client, { type: 'client_id', clientId: client.id });
  }

  private send(client: Client, message: ServiceToStudentMessage | ServiceToProctorMessage): void {
    if (client.socket.readyState === WebSocket.OPEN) client.socket.send(JSON.stringify(message));
  }

  private proctors(): Client[] {
    return [...this.clients.values()].filter((c) => c.role === 'proctor');
  }

  private presence(): StudentPresence[] {
    return [...this.clients.values()]
      .filter((c) => c.role === 'student' && c.sessionId)
      .map((c) => ({ sessionId: c.sessionId!, clientId: c.id }));
  }

  private receive(client: Client, text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return; // not JSON: ignored
    }
    if (typeof message !== 'object' || message === null || Array.isArray(message)) return;
    const msg = message as Json;
    if (typeof msg.type !== 'string') return;
    if (msg.type === 'register') {
      this.register(client, msg);
    } else if (client.role === 'proctor' && PROCTOR_RELAYED.has(msg.type)) {
      this.relayFromProctor(client, msg);
    } else if (client.role === 'student' && STUDENT_RELAYED.has(msg.type)) {
      this.relayFromStudent(client, msg);
    }
    // Anything else (unknown types, relays before registering) is ignored.
  }

  private register(client: Client, msg: Json): void {
    if (msg.role === 'student' && typeof msg.sessionId === 'string' && client.role !== 'proctor') {
      const session = this.store.sessionRow(msg.sessionId);
      if (!session) return;
      const previous = client.sessionId;
      if (previous === session.id) return;
      if (previous) this.announce({ type: 'student_offline', sessionId: previous, clientId: client.id });
      client.role = 'student';
      client.sessionId = session.id;
      this.announce({ type: 'student_online', sessionId: session.id, clientId: client.id });
      return;
    }
    if (msg.role === 'proctor' && client.role !== 'student') {
      const user = typeof msg.token === 'string' ? this.store.userForToken(msg.token, this.now()) : undefined;
      if (!user || user.role !== 'proctor') {
        this.send(client, { type: 'error', error: 'Proctor access required' });
        return;
      }
      client.role = 'proctor';
      client.userId = user.id;
      this.send(client, { type: 'registered', role: 'proctor', students: this.presence() });
    }
  }

  private announce(message: ServiceToProctorMessage): void {
    for (const proctor of this.proctors()) this.send(proctor, message);
  }

  /** A proctor names a student by client id, or by session id (the student connected now). */
  private resolveStudent(msg: Json): Client | undefined {
    if (typeof msg.targetClientId === 'string') {
      const target = this.clients.get(msg.targetClientId);
      return target?.role === 'student' ? target : undefined;
    }
    if (typeof msg.sessionId === 'string') {
      let found: Client | undefined;
      for (const c of this.clients.values()) {
        if (c.role === 'student' && c.sessionId === msg.sessionId) found = c; // latest wins
      }
      return found;
    }
    return undefined;
  }

  private relayFromProctor(proctor: Client, msg: Json): void {
    const student = this.resolveStudent(msg);
    const sessionId = student?.sessionId;
    if (!student || !sessionId) return;
    const fromClientId = proctor.id;
    switch (msg.type) {
      case 'listen_request':
        this.handOver(proctor, msg.replaces, sessionId, student);
        proctor.listeningTo.add(sessionId);
        this.send(student, { type: 'listen_request', fromClientId });
        break;
      case 'listen_stop':
        proctor.listeningTo.delete(sessionId);
        proctor.talkingTo.delete(sessionId);
        this.send(student, { type: 'listen_stop', fromClientId });
        break;
      case 'talk_state':
        if (typeof msg.talking !== 'boolean') return;
        // Talking without having asked to listen has no peer behind it at the student.
        if (msg.talking && !proctor.listeningTo.has(sessionId)) return;
        if (msg.talking) proctor.talkingTo.add(sessionId);
        else proctor.talkingTo.delete(sessionId);
        this.send(student, { type: 'talk_state', fromClientId, talking: msg.talking });
        break;
      case 'webrtc_answer':
        if (!isObject(msg.answer)) return;
        this.send(student, { type: 'webrtc_answer', fromClientId, answer: msg.answer as never });
        break;
      case 'webrtc_ice':
        this.send(student, {
          type: 'webrtc_ice',
          fromClientId,
          ...(isObject(msg.candidate) ? { candidate: msg.candidate as never } : {}),
        });
        break;
    }
  }

  private relayFromStudent(student: Client, msg: Json): void {
    if (typeof msg.targetClientId !== 'string') return;
    const proctor = this.clients.get(msg.targetClientId);
    if (!proctor || proctor.role !== 'proctor' || !student.sessionId) return;
    const base = { fromClientId: student.id, sessionId: student.sessionId };
    if (msg.type === 'webrtc_offer') {
      if (!isObject(msg.offer)) return;
      this.send(proctor, { type: 'webrtc_offer', ...base, offer: msg.offer as never });
    } else {
      this.send(proctor, { type: 'webrtc_ice', ...base, ...(isObject(msg.candidate) ? { candidate: msg.candidate as never } : {}) });
    }
  }

  /** A returning proctor's old call with this student ends: the same account, an id gone, that session. */
  private handOver(proctor: Client, replaces: unknown, sessionId: string, student: Client): void {
    if (typeof replaces !== 'string') return;
    const old = this.departed.get(replaces);
    if (!old || old.userId !== proctor.userId || !old.sessions.delete(sessionId)) return;
    if (old.sessions.size === 0) this.departed.delete(replaces);
    this.send(student, { type: 'listen_stop', fromClientId: replaces });
  }

  private drop(client: Client): void {
    if (!this.clients.delete(client.id)) return;
    if (client.role === 'proctor' && client.userId && client.listeningTo.size > 0) {
      const now = this.now();
      for (const [id, old] of this.departed) if (now - old.at > DEPARTED_KEEP_MS || this.departed.size >= DEPARTED_MAX) this.departed.delete(id);
      this.departed.set(client.id, { userId: client.userId, sessions: new Set(client.listeningTo), at: now });
    }
    if (client.role === 'student' && client.sessionId) {
      this.announce({ type: 'student_offline', sessionId: client.sessionId, clientId: client.id });
    }
    if (client.role === 'proctor' && client.talkingTo.size > 0) {
      // The call goes on peer to peer; the talking ends with the socket.
      for (const student of this.clients.values()) {
        if (student.role === 'student' && student.sessionId && client.talkingTo.has(student.sessionId)) {
          this.send(student, { type: 'talk_state', fromClientId: client.id, talking: false });
        }
      }
    }
  }
}

function isObject(value: unknown): boolean {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
