// Live audio: remote proctors listen to the student's microphone and may talk back. The client keeps one
// signalling socket, registers as the session's student on every "client_id", and answers each proctor's
// "listen_request" with a peer connection of its own (carrying the microphone, playing the proctor's voice in
// a hidden audio player). It never starts a conversation. The socket comes back 3 s after every close until
// stop(); peer connections outlive the socket, since media flows peer to peer.
//
// The banner follows the voice, not only the word: a proctor counts as talking only while it has a peer here,
// has said "talk_state" true through it, and its audio keeps arriving (inbound RTP, counted through getStats).
// A "talk_state" from a proctor with no peer is ignored; a dropped peer takes its talking with it; a proctor
// whose audio has stopped for VOICE_SILENT_CHECKS checks (a frozen laptop) stops counting until it flows again.
import type { ServiceToStudentMessage, StudentToServiceMessage } from '../../protocol/types';
import { iceServers, serviceBaseUrl, signallingUrl } from '../service/config';
import type { Id } from '../service/records';
import { DisposableScope } from './scope';

export const RECONNECT_DELAY_MS = 3000;
// How often a talking proctor's inbound audio is counted, and after how many checks without a new packet it
// stops counting. A sender's Opus stream carries 50 packets a second, silence included, so 3 s without one is
// a voice that has stopped, not a pause; a check whose stats have not answered counts as silent.
export const VOICE_CHECK_MS = 1000;
export const VOICE_SILENT_CHECKS = 3;

export interface LiveAudioCallbacks {
  // True while at least one proctor talks; called after every change and after a peer is dropped.
  onTalkStateChange: (talking: boolean) => void;
  // True while at least one proctor has a peer connection to the student's microphone; told on a change.
  onListeningChange?: (listening: boolean) => void;
}

// What live audio takes from the page; tests replace it.
export interface LiveAudioEnvironment {
  openSocket: (url: string) => WebSocket;
  createPeer: (configuration: RTCConfiguration) => RTCPeerConnection;
  // A hidden player that plays by itself, already on the page.
  createPlayer: () => HTMLAudioElement;
  iceServers: () => RTCIceServer[];
  signallingUrl: () => string;
}

export const pageLiveAudioEnvironment: LiveAudioEnvironment = {
  openSocket: (url) => new WebSocket(url),
  createPeer: (configuration) => new RTCPeerConnection(configuration),
  createPlayer: () => {
    const player = document.createElement('audio');
    player.autoplay = true;
    player.hidden = true;
    document.body.append(player);
    return player;
  },
  iceServers,
  signallingUrl: () => {
    const base = serviceBaseUrl();
    if (!base.ok) throw new Error(base.error);
    return signallingUrl(base.value);
  },
};

interface ProctorPeer {
  pc: RTCPeerConnection;
  remoteAudio: HTMLAudioElement;
  // Set while the proctor says it talks through this peer.
  voice: Voice | null;
}

interface Voice {
  // Inbound audio packets at the last answered count.
  packets: number;
  // Checks since a new packet was last seen.
  silentChecks: number;
  statsPending: boolean;
}

type Incoming = { [K in ServiceToStudentMessage['type']]: Extract<ServiceToStudentMessage, { type: K }> };

export class LiveAudio {
  readonly #sessionId: Id;
  readonly #localStream: MediaStream;
  readonly #callbacks: LiveAudioCallbacks;
  readonly #env: LiveAudioEnvironment;
  #socket: WebSocket | null = null;
  #clientId: Id | null = null;
  readonly #peers = new Map<Id, ProctorPeer>();
  // Owns the reconnection timer and the voice check.
  readonly #timers = new DisposableScope();
  #voiceCheckPending = false;
  #reported: boolean | null = null;
  #listening = false;
  #closed = false;

  constructor(sessionId: Id, localStream: MediaStream, callbacks: LiveAudioCallbacks, env: LiveAudioEnvironment = pageLiveAudioEnvironment) {
    this.#sessionId = sessionId;
    this.#localStream = localStream;
    this.#callbacks = callbacks;
    this.#env = env;
  }

  get clientId(): Id | null {
    return this.#clientId;
  }

  // The proctors that count as talking now: a peer, their word, and their voice arriving.
  get talkingProctors(): ReadonlySet<Id> {
    const talking = new Set<Id>();
    for (const [id, peer] of this.#peers) if (peer.voice && peer.voice.silentChecks < VOICE_SILENT_CHECKS) talking.add(id);
    return talking;
  }

  // The proctors with a peer connection now.
  get listeners(): Id[] {
    return [...this.#peers.keys()];
  }

  start(): void {
    if (this.#closed || this.#socket) return;
    this.#connect(this.#env.signallingUrl());
  }

  #connect(url: string): void {
    const socket = this.#env.openSocket(url);
    this.#socket = socket;
    socket.onopen = () => console.log('[LiveAudio] WebSocket connected');
    socket.onmessage = (event: MessageEvent) => {
      if (this.#socket === socket) this.#receive(event.data);
    };
    socket.onerror = (event: Event) => console.warn('[LiveAudio] WebSocket error:', event);
    socket.onclose = () => {
      console.log('[LiveAudio] WebSocket closed');
      if (this.#socket !== socket) return;
      this.#socket = null;
      this.#clientId = null;
      if (this.#closed) return;
      this.#timers.after(0, RECONNECT_DELAY_MS, () => {
        if (!this.#closed) this.#connect(url);
      });
    };
  }

  // Sent only while the socket is open; otherwise dropped.
  #send(message: StudentToServiceMessage): void {
    const socket = this.#socket;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  #receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    const { type } = message as { type?: unknown };
    switch (type) {
      case 'client_id':
        return this.#onClientId(message as Incoming['client_id']);
      case 'listen_request':
        return this.#onListenRequest(message as Incoming['listen_request']);
      case 'listen_stop':
        return this.#onListenStop(message as Incoming['listen_stop']);
      case 'talk_state':
        return this.#onTalkState(message as Incoming['talk_state']);
      case 'webrtc_answer':
        return this.#onAnswer(message as Incoming['webrtc_answer']);
      case 'webrtc_ice':
        return this.#onRemoteCandidate(message as Incoming['webrtc_ice']);
      default:
        return;
    }
  }

  #onClientId(message: Incoming['client_id']): void {
    if (!isId(message.clientId)) return;
    this.#clientId = message.clientId;
    this.#send({ type: 'register', role: 'student', sessionId: this.#sessionId });
  }

  #onListenRequest(message: Incoming['listen_request']): void {
    if (isId(message.fromClientId)) this.#openPeer(message.fromClientId);
  }

  #onListenStop(message: Incoming['listen_stop']): void {
    if (!isId(message.fromClientId)) return;
    const peer = this.#peers.get(message.fromClientId);
    if (peer) {
      this.#peers.delete(message.fromClientId);
      closePeer(peer);
    }
    this.#reportTalkState();
  }

  // Only a proctor with a peer here can talk: one without (a console back under a new client id, a stale
  // message) would show the banner with no voice behind it.
  #onTalkState(message: Incoming['talk_state']): void {
    const peer = isId(message.fromClientId) ? this.#peers.get(message.fromClientId) : undefined;
    if (!peer || typeof message.talking !== 'boolean') return;
    if (!message.talking) peer.voice = null;
    else if (!peer.voice) peer.voice = newVoice();
    this.#reportTalkState();
    this.#scheduleVoiceCheck();
  }

  #scheduleVoiceCheck(): void {
    if (this.#voiceCheckPending || this.#closed) return;
    if (![...this.#peers.values()].some((peer) => peer.voice)) return;
    this.#voiceCheckPending = this.#timers.after(0, VOICE_CHECK_MS, () => {
      this.#voiceCheckPending = false;
      this.#checkVoices();
      this.#scheduleVoiceCheck();
    });
  }

  // Each check counts as silent until its stats show a new inbound audio packet.
  #checkVoices(): void {
    for (const [proctorId, peer] of this.#peers) {
      const voice = peer.voice;
      if (!voice) continue;
      voice.silentChecks++;
      if (voice.statsPending) continue;
      voice.statsPending = true;
      inboundAudioPackets(peer.pc).then(
        (packets) => {
          voice.statsPending = false;
          if (peer.voice !== voice || this.#peers.get(proctorId) !== peer || packets <= voice.packets) return;
          voice.packets = packets;
          voice.silentChecks = 0;
          this.#reportIfChanged();
        },
        () => {
          voice.statsPending = false;
        },
      );
    }
    this.#reportIfChanged();
  }

  #onAnswer(message: Incoming['webrtc_answer']): void {
    const peer = isId(message.fromClientId) ? this.#peers.get(message.fromClientId) : undefined;
    if (!peer || !isObject(message.answer)) return;
    // An answer that cannot be applied leaves the connection unestablished until it fails or is asked again.
    peer.pc.setRemoteDescription(message.answer as RTCSessionDescriptionInit).catch((error: unknown) => {
      console.warn('[LiveAudio] Failed to apply answer:', error);
    });
  }

  #onRemoteCandidate(message: Incoming['webrtc_ice']): void {
    const peer = isId(message.fromClientId) ? this.#peers.get(message.fromClientId) : undefined;
    if (!peer || !isObject(message.candidate)) return;
    peer.pc.addIceCandidate(message.candidate as RTCIceCandidateInit).catch((error: unknown) => {
      console.warn('[LiveAudio] Failed to add ICE candidate:', error);
    });
  }

  #openPeer(proctorId: Id): void {
    const previous = this.#peers.get(proctorId);
    if (previous) {
      this.#peers.delete(proctorId);
      closePeer(previous);
    }
    const pc = this.#env.createPeer({ iceServers: this.#env.iceServers() });
    for (const track of this.#localStream.getAudioTracks()) pc.addTrack(track, this.#localStream);
    const remoteAudio = this.#env.createPlayer();
    // A proctor that asks again while talking goes on talking; its voice is counted afresh on the new peer.
    const peer: ProctorPeer = { pc, remoteAudio, voice: previous?.voice ? newVoice() : null };
    pc.ontrack = (event: RTCTrackEvent) => {
      remoteAudio.srcObject = event.streams[0] ?? new MediaStream([event.track]);
      remoteAudio.play()?.catch((error: unknown) => console.warn('[LiveAudio] The proctor audio did not play:', error));
    };
    pc.onicecandidate = (event: RTCPeerConnectionIceEvent) => {
      // The end of gathering (no candidate) is not signalled.
      if (event.candidate) this.#send({ type: 'webrtc_ice', targetClientId: proctorId, candidate: event.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      const state = pc.connectionState;
      console.log(`[LiveAudio] Peer ${proctorId.slice(0, 8)} state:`, state);
      if (state !== 'failed' && state !== 'closed') return;
      // A connection that was replaced or stopped no longer speaks for this proctor.
      if (this.#peers.get(proctorId) !== peer) return;
      this.#peers.delete(proctorId);
      closePeer(peer);
      this.#reportTalkState();
    };
    this.#peers.set(proctorId, peer);
    this.#reportListening();
    this.#scheduleVoiceCheck();
    void this.#offer(proctorId, peer);
  }

  async #offer(proctorId: Id, peer: ProctorPeer): Promise<void> {
    try {
      const offer = await peer.pc.createOffer();
      await peer.pc.setLocalDescription(offer);
      if (this.#peers.get(proctorId) !== peer) return;
      this.#send({ type: 'webrtc_offer', targetClientId: proctorId, offer: { type: offer.type, sdp: offer.sdp } });
    } catch (error) {
      if (this.#peers.get(proctorId) !== peer) return;
      // Without an offer the proctor can never connect: drop the peer; the proctor has to ask again.
      console.warn('[LiveAudio] Failed to create an offer:', error);
      this.#peers.delete(proctorId);
      closePeer(peer);
      this.#reportTalkState();
    }
  }

  // After every talk_state and every dropped peer, even when the value has not changed.
  #reportTalkState(): void {
    this.#reported = this.talkingProctors.size > 0;
    this.#callbacks.onTalkStateChange(this.#reported);
    this.#reportListening();
  }

  // Every dropped peer reports its talk state, so this follows each change of the peers.
  #reportListening(): void {
    const listening = this.#peers.size > 0;
    if (listening === this.#listening) return;
    this.#listening = listening;
    this.#callbacks.onListeningChange?.(listening);
  }

  // After a voice check: only a change is worth telling.
  #reportIfChanged(): void {
    if (this.#closed) return;
    const talking = this.talkingProctors.size > 0;
    if (talking !== (this.#reported ?? false)) this.#reportTalkState();
  }

  // Ends everything for good, without a talk-state report: the exam screen is being left.
  stop(): void {
    this.#closed = true;
    this.#timers.dispose();
    for (const peer of this.#peers.values()) closePeer(peer);
    this.#peers.clear();
    const socket = this.#socket;
    this.#socket = null;
    this.#clientId = null;
    socket?.close();
  }
}

function newVoice(): Voice {
  return { packets: 0, silentChecks: 0, statsPending: false };
}

// Every inbound audio packet the peer has received so far.
async function inboundAudioPackets(pc: RTCPeerConnection): Promise<number> {
  const report = await pc.getStats();
  let packets = 0;
  report.forEach((stats: { type?: string; kind?: string; mediaType?: string; packetsReceived?: number }) => {
    if (stats.type === 'inbound-rtp' && (stats.kind ?? stats.mediaType) === 'audio') packets += stats.packetsReceived ?? 0;
  });
  return packets;
}

function closePeer(peer: ProctorPeer): void {
  peer.pc.ontrack = null;
  peer.pc.onicecandidate = null;
  peer.pc.onconnectionstatechange = null;
  peer.pc.close();
  peer.remoteAudio.pause();
  peer.remoteAudio.srcObject = null;
  peer.remoteAudio.remove();
}

function isId(value: unknown): value is Id {
  return typeof value === 'string' && value !== '';
}

function isObject(value: unknown): boolean {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
