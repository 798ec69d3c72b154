// Live audio against a fake signalling socket and fake peer connections: registration, one peer per
// proctor, the talk state, the reconnection and stop.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, fakeMicrophone } from './testSupport';
import { LiveAudio, RECONNECT_DELAY_MS, VOICE_CHECK_MS, VOICE_SILENT_CHECKS, type LiveAudioEnvironment } from './liveAudio';

const URL = 'ws://service.test/ws';
const ICE: RTCIceServer[] = [{ urls: 'stun:stun.example.org:3478' }];

class FakeSocket {
  readyState = 0;
  sent: Array<Record<string, unknown>> = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    if (this.readyState !== 1) throw new Error('sent on a socket that is not open');
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  close() {
    this.readyState = 3;
  }
  // The service's side.
  open(clientId: string) {
    this.readyState = 1;
    this.onopen?.();
    this.deliver({ type: 'client_id', clientId });
  }
  deliver(message: unknown) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
  sentOf(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

class FakePeer {
  connectionState: RTCPeerConnectionState = 'new';
  tracks: MediaStreamTrack[] = [];
  remote: unknown[] = [];
  candidates: unknown[] = [];
  closed = false;
  ontrack: ((event: unknown) => void) | null = null;
  onicecandidate: ((event: unknown) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  rejectAnswer = false;
  rejectCandidate = false;
  // Inbound audio packets so far, as getStats reports them; a stalled peer's stats never answer.
  packets = 0;
  statsStalled = false;
  constructor(readonly configuration: RTCConfiguration) {}
  addTrack(track: MediaStreamTrack) {
    this.tracks.push(track);
  }
  async createOffer() {
    return { type: 'offer' as const, sdp: `v=0 offer ${peers.indexOf(this)}` };
  }
  async setLocalDescription() {}
  async setRemoteDescription(description: unknown) {
    if (this.rejectAnswer) throw new DOMException('bad answer', 'InvalidStateError');
    this.remote.push(description);
  }
  async addIceCandidate(candidate: unknown) {
    if (this.rejectCandidate) throw new DOMException('bad candidate', 'OperationError');
    this.candidates.push(candidate);
  }
  getStats() {
    if (this.statsStalled) return new Promise(() => undefined);
    return Promise.resolve(
      new Map<string, unknown>([
        ['o', { type: 'outbound-rtp', kind: 'audio', packetsSent: 999 }],
        ['i', { type: 'inbound-rtp', kind: 'audio', packetsReceived: this.packets }],
      ]),
    );
  }
  // Like the real one: closing fires no state change.
  close() {
    this.closed = true;
    this.connectionState = 'closed';
  }
  become(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  localCandidate(candidate: RTCIceCandidateInit | null) {
    this.onicecandidate?.({ candidate: candidate && { toJSON: () => candidate } });
  }
}

interface FakePlayer {
  srcObject: unknown;
  play: ReturnType<typeof vi.fn>;
  pause: () => void;
  remove: () => void;
  onPage: boolean;
}

let sockets: FakeSocket[];
let peers: FakePeer[];
let players: FakePlayer[];
let talk: boolean[];
let mic: ReturnType<typeof fakeMicrophone>;

const env: LiveAudioEnvironment = {
  openSocket: (url) => {
    const socket = new FakeSocket(url);
    sockets.push(socket);
    return socket as unknown as WebSocket;
  },
  createPeer: (configuration) => {
    const peer = new FakePeer(configuration);
    peers.push(peer);
    return peer as unknown as RTCPeerConnection;
  },
  createPlayer: () => {
    const player: FakePlayer = {
      srcObject: null,
      play: vi.fn(async () => undefined),
      pause: () => undefined,
      remove: () => void (player.onPage = false),
      onPage: true,
    };
    players.push(player);
    return player as unknown as HTMLAudioElement;
  },
  iceServers: () => ICE,
  signallingUrl: () => URL,
};

function connected(clientId = 'student-1') {
  const live = new LiveAudio('s-1', mic.stream, { onTalkStateChange: (t) => talk.push(t) }, env);
  live.start();
  const socket = sockets[0]!;
  socket.open(clientId);
  return { live, socket };
}

beforeEach(() => {
  vi.useFakeTimers();
  sockets = [];
  peers = [];
  players = [];
  talk = [];
  mic = fakeMicrophone();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('signalling', () => {
  it('connects to the signalling address and registers as the session\'s student on "client_id"', () => {
    const { live, socket } = connected('student-1');
    expect(socket.url).toBe(URL);
    expect(socket.sent).toEqual([{ type: 'register', role: 'student', sessionId: 's-1' }]);
    expect(live.clientId).toBe('student-1');
  });

  it('the socket closing mid-exam: reconnects after 3 s, registers again, and keeps the peers', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    socket.drop();
    expect(live.clientId).toBeNull();
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS - 1);
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(2);
    // A refused connection closes without opening: try again, without limit.
    sockets[1]!.drop();
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS);
    sockets[2]!.open('student-2');
    expect(sockets[2]!.sent).toEqual([{ type: 'register', role: 'student', sessionId: 's-1' }]);
    expect(live.clientId).toBe('student-2');
    expect(peers[0]!.closed).toBe(false);
    expect(live.listeners).toEqual(['proctor-a']);
    live.stop();
  });

  it('after stop a socket close does not reconnect, and nothing is left behind', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-a', talking: true });
    await flush();
    live.stop();
    expect(socket.readyState).toBe(3);
    socket.drop();
    await vi.advanceTimersByTimeAsync(10 * RECONNECT_DELAY_MS);
    expect(sockets).toHaveLength(1);
    expect(peers[0]!.closed).toBe(true);
    expect(players.map((p) => p.onPage)).toEqual([false]);
    expect(live.talkingProctors.size).toBe(0);
    // Only the report of the talk_state itself; stop makes none.
    expect(talk).toEqual([true]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stopped while a reconnection was pending: the timer is cancelled', async () => {
    const { live, socket } = connected();
    socket.drop();
    live.stop();
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS * 2);
    expect(sockets).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    { name: 'text that is not JSON', message: '{"type": "listen_request", fromClientId' },
    { name: 'a JSON array', message: '[1,2]' },
    { name: 'JSON null', message: 'null' },
    { name: 'an unknown type', message: { type: 'student_online', sessionId: 's-1', clientId: 'x' } },
    { name: 'a listen_request without a proctor', message: { type: 'listen_request' } },
    { name: 'an answer for an unknown proctor', message: { type: 'webrtc_answer', fromClientId: 'nobody', answer: { type: 'answer', sdp: 'x' } } },
    { name: 'a candidate for an unknown proctor', message: { type: 'webrtc_ice', fromClientId: 'nobody', candidate: { candidate: 'c' } } },
  ])('ignores $name', async ({ message }) => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    socket.deliver(message);
    await flush();
    expect(peers).toHaveLength(1);
    expect(peers[0]!.remote).toEqual([]);
    expect(peers[0]!.candidates).toEqual([]);
    expect(talk).toEqual([]);
    expect(socket.sent.map((m) => m.type)).toEqual(['register', 'webrtc_offer']);
    live.stop();
  });
});

describe('peers', () => {
  it('a listen_request: a peer with the ICE servers and the microphone, a hidden player, an offer, ICE both ways', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    const peer = peers[0]!;
    expect(peer.configuration).toEqual({ iceServers: ICE });
    expect(peer.tracks).toEqual(mic.tracks);
    expect(players).toHaveLength(1);
    expect(socket.sentOf('webrtc_offer')).toEqual([{ type: 'webrtc_offer', targetClientId: 'proctor-a', offer: { type: 'offer', sdp: 'v=0 offer 0' } }]);

    const candidate = { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' };
    peer.localCandidate(candidate);
    peer.localCandidate(null);
    expect(socket.sentOf('webrtc_ice')).toEqual([{ type: 'webrtc_ice', targetClientId: 'proctor-a', candidate }]);

    const answer = { type: 'answer', sdp: 'v=0 answer' };
    socket.deliver({ type: 'webrtc_answer', fromClientId: 'proctor-a', answer });
    socket.deliver({ type: 'webrtc_ice', fromClientId: 'proctor-a', candidate });
    socket.deliver({ type: 'webrtc_ice', fromClientId: 'proctor-a' });
    await flush();
    expect(peer.remote).toEqual([answer]);
    expect(peer.candidates).toEqual([candidate]);

    const voice = { id: 'proctor-voice' };
    peer.ontrack?.({ track: {}, streams: [voice] });
    expect(players[0]!.srcObject).toBe(voice);
    expect(players[0]!.play).toHaveBeenCalled();
    live.stop();
  });

  it('two proctors listening, one talking: the banner until that one says talk_state false, both keep listening', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-b' });
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-b', talking: true });
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-b', talking: false });
    await flush();
    expect(talk).toEqual([true, false]);
    expect(live.listeners).toEqual(['proctor-a', 'proctor-b']);
    expect(peers.map((p) => p.closed)).toEqual([false, false]);
    live.stop();
  });

  it('a talking proctor whose connection fails: dropped, and the banner goes without a talk_state', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-b' });
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-a', talking: true });
    await flush();
    peers[0]!.become('failed');
    expect(talk).toEqual([true, false]);
    expect(live.listeners).toEqual(['proctor-b']);
    expect(peers[0]!.closed).toBe(true);
    expect(players.map((p) => p.onPage)).toEqual([false, true]);
    live.stop();
  });

  it('a second listen_request from a listening proctor replaces the connection; the old one speaks no more', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-a', talking: true });
    await flush();
    const lateStateChange = peers[0]!.onconnectionstatechange;
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    expect(peers[0]!.closed).toBe(true);
    expect(players.map((p) => p.onPage)).toEqual([false, true]);
    expect(socket.sentOf('webrtc_offer').map((m) => (m.offer as { sdp: string }).sdp)).toEqual(['v=0 offer 0', 'v=0 offer 1']);
    // A late event of the replaced connection drops nothing.
    peers[0]!.connectionState = 'failed';
    lateStateChange?.();
    expect(live.listeners).toEqual(['proctor-a']);
    expect(talk).toEqual([true]);
    socket.deliver({ type: 'webrtc_answer', fromClientId: 'proctor-a', answer: { type: 'answer', sdp: 'a' } });
    await flush();
    expect(peers[1]!.remote).toHaveLength(1);
    expect(peers[0]!.remote).toHaveLength(0);
    live.stop();
  });

  it.each([
    { name: 'a proctor that never listened', before: [] as unknown[] },
    { name: 'a proctor whose listen_stop came first', before: [{ type: 'listen_request', fromClientId: 'proctor-x' }, { type: 'listen_stop', fromClientId: 'proctor-x' }] },
    { name: 'a console back under a new client id', before: [{ type: 'listen_request', fromClientId: 'proctor-old' }] },
  ])('a talk_state from $name has no peer behind it: ignored', async ({ before }) => {
    const { live, socket } = connected();
    for (const message of before) socket.deliver(message);
    await flush();
    talk = [];
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-x', talking: true });
    await vi.advanceTimersByTimeAsync(VOICE_CHECK_MS * 5);
    expect(talk).toEqual([]);
    expect(live.talkingProctors.size).toBe(0);
    live.stop();
  });

  it('a proctor asking again before the first offer went out: only the new connection offers', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    expect(socket.sentOf('webrtc_offer').map((m) => (m.offer as { sdp: string }).sdp)).toEqual(['v=0 offer 1']);
    live.stop();
  });

  it('listen_stop closes that proctor\'s connection and player only', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-b' });
    await flush();
    socket.deliver({ type: 'listen_stop', fromClientId: 'proctor-a' });
    expect(peers.map((p) => p.closed)).toEqual([true, false]);
    expect(players.map((p) => p.onPage)).toEqual([false, true]);
    expect(talk).toEqual([false]);
    live.stop();
  });

  it('says whether any proctor is listening, on each change only', async () => {
    const listening: boolean[] = [];
    const live = new LiveAudio('s-1', mic.stream, { onTalkStateChange: () => undefined, onListeningChange: (l) => listening.push(l) }, env);
    live.start();
    const socket = sockets[0]!;
    socket.open('student-1');
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-b' });
    await flush();
    socket.deliver({ type: 'listen_stop', fromClientId: 'proctor-a' });
    expect(listening).toEqual([true]);
    peers[1]!.become('failed');
    expect(listening).toEqual([true, false]);
    live.stop();
  });

  it('a candidate that cannot be added is logged and the connection goes on; a local candidate while the socket is down is dropped', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    peers[0]!.rejectCandidate = true;
    socket.deliver({ type: 'webrtc_ice', fromClientId: 'proctor-a', candidate: { candidate: 'bad' } });
    await flush();
    expect(console.warn).toHaveBeenCalledWith('[LiveAudio] Failed to add ICE candidate:', expect.any(DOMException));
    expect(live.listeners).toEqual(['proctor-a']);
    socket.drop();
    peers[0]!.localCandidate({ candidate: 'late' });
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAY_MS);
    sockets[1]!.open('student-2');
    expect(sockets[1]!.sentOf('webrtc_ice')).toEqual([]);
    live.stop();
  });
});

describe('the banner follows the voice', () => {
  // Two proctors listening; each step acts and states whether the banner shows afterwards.
  type Step = { act: (t: { socket: FakeSocket; a: FakePeer; b: FakePeer }) => void | Promise<void>; banner: boolean; who?: string[] };
  const talking = (from: string, on = true) => ({ socket }: { socket: FakeSocket }) => socket.deliver({ type: 'talk_state', fromClientId: from, talking: on });
  const voice = (peer: 'a' | 'b', packets: number) => (t: { a: FakePeer; b: FakePeer }) => void (t[peer].packets += packets);
  const checks = (n: number) => async () => void (await vi.advanceTimersByTimeAsync(VOICE_CHECK_MS * n));
  const silence = VOICE_SILENT_CHECKS;

  it.each([
    {
      name: 'a talking proctor whose voice keeps arriving, then stops, then comes back (a frozen laptop that wakes)',
      steps: [
        { act: talking('proctor-a'), banner: true, who: ['proctor-a'] },
        ...Array.from({ length: silence + 2 }, () => ({ act: async (t: { a: FakePeer; b: FakePeer }) => { voice('a', 50)(t); await checks(1)(); }, banner: true })),
        { act: checks(silence), banner: false, who: [] },
        { act: async (t) => { voice('a', 50)(t); await checks(1)(); }, banner: true, who: ['proctor-a'] },
      ] as Step[],
    },
    {
      name: 'a proctor that says it talks but sends no audio',
      steps: [
        { act: talking('proctor-a'), banner: true },
        { act: checks(silence - 1), banner: true },
        { act: checks(1), banner: false },
      ] as Step[],
    },
    {
      name: 'a talking proctor whose stats stop answering',
      steps: [
        { act: talking('proctor-a'), banner: true },
        { act: async (t) => { voice('a', 50)(t); t.a.statsStalled = true; await checks(silence)(); }, banner: false },
      ] as Step[],
    },
    {
      name: 'two talking; one frozen, the other still heard; then that one says it stopped',
      steps: [
        { act: talking('proctor-a'), banner: true },
        { act: talking('proctor-b'), banner: true },
        { act: async (t) => { for (let i = 0; i < silence + 1; i++) { voice('b', 50)(t); await checks(1)(); } }, banner: true, who: ['proctor-b'] },
        { act: talking('proctor-b', false), banner: false, who: [] },
      ] as Step[],
    },
    {
      name: 'a talking proctor whose peer fails, and one whose listen_stop comes, while another only listens',
      steps: [
        { act: talking('proctor-a'), banner: true },
        { act: talking('proctor-b'), banner: true },
        { act: ({ a }) => a.become('failed'), banner: true, who: ['proctor-b'] },
        { act: ({ socket }) => socket.deliver({ type: 'listen_stop', fromClientId: 'proctor-b' }), banner: false, who: [] },
        // Their word after their peers went changes nothing.
        { act: talking('proctor-a'), banner: false },
      ] as Step[],
    },
    {
      name: 'a talking proctor that asks again: still talking on the new peer, its voice counted there',
      steps: [
        { act: talking('proctor-a'), banner: true },
        { act: async ({ socket }) => { socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' }); await flush(); }, banner: true },
        { act: async ({ a }) => { a.packets += 500; await checks(silence)(); }, banner: false },
      ] as Step[],
    },
  ])('$name', async ({ steps }) => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-b' });
    await flush();
    const [a, b] = peers as [FakePeer, FakePeer];
    for (const [i, step] of steps.entries()) {
      await step.act({ socket, a, b });
      await flush();
      const shown = talk.at(-1) ?? false;
      expect(shown, `after step ${i}`).toBe(step.banner);
      expect(live.talkingProctors.size > 0, `after step ${i}`).toBe(step.banner);
      if (step.who) expect([...live.talkingProctors], `after step ${i}`).toEqual(step.who);
      // Whatever happened, no talker without a peer.
      for (const id of live.talkingProctors) expect(live.listeners).toContain(id);
    }
    live.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('the voice check runs only while someone talks, and reports a change once', async () => {
    const { live, socket } = connected();
    socket.deliver({ type: 'listen_request', fromClientId: 'proctor-a' });
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-a', talking: true });
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(VOICE_CHECK_MS * (VOICE_SILENT_CHECKS + 5));
    expect(talk).toEqual([true, false]);
    socket.deliver({ type: 'talk_state', fromClientId: 'proctor-a', talking: false });
    await vi.advanceTimersByTimeAsync(VOICE_CHECK_MS * 2);
    expect(vi.getTimerCount()).toBe(0);
    expect(talk).toEqual([true, false, false]);
    live.stop();
  });
});
