// Proctor console. The bearer token lives in memory only: a reload asks for the password again.
// Everything shown comes from students, so the DOM is built with textContent, never innerHTML.
import type {
  DecisionRequest,
  ErrorBody,
  ExamPageReport,
  ExamPageRestartReason,
  FlagType,
  Id,
  LoginRequest,
  LoginResponse,
  MonitorName,
  MonitorStates,
  ProctorSessionDetail,
  ProctorSessionsResponse,
  ProctorSessionSummary,
  ProctorToServiceMessage,
  ReviewItem,
  ReviewQueueResponse,
  ServiceToProctorMessage,
  SessionEvent,
  User,
} from '../../../protocol/types.ts';

const POLL_MS = 3000;
const TICK_MS = 1000;
const RECONNECT_MS = 3000;
const HEARTBEAT_STALE_MS = 30_000;
// An active session silent for longer than this is an abandoned attempt, not a live exam.
const LIVE_WINDOW_MS = 5 * 60_000;
const BLOB_CACHE_LIMIT = 200;

// Every id is in index.html; a missing one is a broken page, reported by name.
function $<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`The console page has no #${id}`);
  return node as T;
}

type Attribute = string | number | boolean | null | undefined | ((event: Event) => void);
type Child = Node | string | null | undefined;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, Attribute> = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (typeof value === 'function') {
      if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    } else if (key === 'class') node.className = String(value);
    else if (key === 'text') node.textContent = String(value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

type Person = Pick<User, 'email' | 'firstName' | 'lastName'>;

const fullName = (s: Person) => [s.firstName, s.lastName].filter(Boolean).join(' ') || s.email;
const clockTime = (iso?: string) => (iso ? new Date(iso).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' }) : '—');
const shortTime = (iso: string) => new Date(iso).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
const dateTime = (iso?: string) =>
  iso ? new Date(iso).toLocaleString([], { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }) : '—';

function ago(iso: string | undefined, now = Date.now()): string {
  if (!iso) return 'never';
  const s = Math.max(0, Math.floor((now - Date.parse(iso)) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

function duration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${m}:${sec}` : `${m}:${sec}`;
}

// Why the client loaded the exam page again, in the proctor's words; a new reason does not compile until it has one.
const EXAM_PAGE_REASONS: Record<ExamPageRestartReason, string> = {
  unresponsive: 'not responding',
  memory: 'used too much memory',
};
const reasonText = (reason: string) => EXAM_PAGE_REASONS[reason as ExamPageRestartReason] ?? reason;

// "Exam page restarted 2 times; last: not responding, at 10:32"; nothing before the first restart.
function examPageText(report: ExamPageReport | undefined): string | undefined {
  if (!report || report.restarts === 0) return undefined;
  const times = report.restarts === 1 ? 'once' : `${report.restarts} times`;
  return `Exam page restarted ${times}; last: ${reasonText(report.lastRestart.reason)}, at ${shortTime(report.lastRestart.at)}`;
}

// What the service recorded when the student's client went away: the gap as the client measured it, and the
// silence the service saw; and each time the client loaded the exam page again, and why.
function eventText(e: SessionEvent): string {
  if (e.type === 'exam_page_restarted') {
    const why = e.reason === undefined ? '' : `: ${reasonText(e.reason)}`;
    return `Exam page restarted by the client${why}${e.restarts === undefined ? '' : ` (restart ${e.restarts})`}`;
  }
  const silent = e.silentSeconds === undefined ? '' : ` · no heartbeat for ${duration(e.silentSeconds * 1000)}`;
  if (e.type === 'client_restarted') {
    if (e.gapSeconds === undefined) return `Launched again from the exam list${silent}`;
    return `Client restarted and resumed · away ${duration(e.gapSeconds * 1000)} by its clock${silent}`;
  }
  return `Ended by the service at its time limit (${e.status ?? 'ended'}): the client never came back${silent}`;
}

// One label per flag type of the protocol; a new type does not compile until it has one.
const FLAG_LABELS: Record<FlagType, string> = {
  no_face: 'No face',
  multiple_faces: 'Multiple faces',
  gaze_away: 'Looking away',
  phone_detected: 'Phone in view',
  audio_suspicious: 'Suspicious audio',
  tab_switch: 'Left the exam window',
  multiple_monitors: 'Multiple monitors',
  unauthorized_app: 'Blocked app running',
  identity_mismatch: 'Identity mismatch',
};

// What each of a student's monitors watches, as the console names it.
const MONITOR_LABELS: Record<MonitorName, string> = {
  lockdown: 'Lockdown',
  blockedAppScan: 'Blocked-app scan',
  heartbeat: 'Heartbeat',
  camera: 'Camera',
  cameraThumbnails: 'Camera thumbnails',
  screenCapture: 'Screen capture',
  faceDetection: 'Face detection',
  gazeDetection: 'Gaze detection',
  phoneDetection: 'Phone detection',
  audioRecording: 'Audio recording',
  audioFlags: 'Audio flags',
  liveAudio: 'Live audio',
  focusWatch: 'Focus watch',
  identityRecheck: 'Identity recheck',
};

// "Phone detection unavailable: model missing", one line per monitor that cannot run. A name this console
// does not know is shown as it came.
function monitorProblems(monitors: MonitorStates | undefined): string[] {
  if (!monitors) return [];
  return Object.entries(monitors).flatMap(([name, state]) =>
    state && state.state === 'unavailable' ? [`${MONITOR_LABELS[name as MonitorName] ?? name} unavailable: ${state.reason}`] : [],
  );
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

let toastTimer: ReturnType<typeof setTimeout> | undefined;
function toast(text: string): void {
  const box = $('toast');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (box.hidden = true), 4000);
}

// ---- service access ---------------------------------------------------------------------------

class Unauthorized extends Error {}

const auth: { token: string | null; user: User | null } = { token: null, user: null };

async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (auth.token) headers.Authorization = `Bearer ${auth.token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  let json: Partial<ErrorBody> = {};
  try {
    json = (await res.json()) as Partial<ErrorBody>;
  } catch {
    json = {};
  }
  if (res.status === 401) throw new Unauthorized(json.error || 'Unauthorized');
  if (!res.ok) throw new Error(json.error || `Request failed (${res.status})`);
  return json as T;
}

/** Media behind the proctor token, turned into object URLs; ids never change, so cache them. */
const blobs = new Map<string, string>();
async function blobUrl(path: string): Promise<string> {
  const cached = blobs.get(path);
  if (cached) {
    blobs.delete(path);
    blobs.set(path, cached);
    return cached;
  }
  const res = await fetch(path, { headers: { Authorization: `Bearer ${auth.token}` } });
  if (res.status === 401) throw new Unauthorized();
  if (!res.ok) throw new Error(`Could not load media (${res.status})`);
  const url = URL.createObjectURL(await res.blob());
  blobs.set(path, url);
  for (const [oldest, oldUrl] of blobs) {
    if (blobs.size <= BLOB_CACHE_LIMIT) break;
    URL.revokeObjectURL(oldUrl);
    blobs.delete(oldest);
  }
  return url;
}

function clearBlobs(): void {
  for (const url of blobs.values()) URL.revokeObjectURL(url);
  blobs.clear();
}

// ---- live-audio signalling (proctor side) -----------------------------------------------------

// A call outlives the signalling socket: media flows peer to peer, so listening goes on while the socket is
// down. Talking does not: the service tells the student that a proctor whose socket dropped stopped talking,
// and the student's client only believes "talk_state" from the client id its peer was asked by. So a socket
// that drops ends the talking here too, and a console back under a new client id asks to listen again (a new
// peer, bound to the new id, replacing the old one) before Talk works again.
interface Call {
  pc: RTCPeerConnection | null;
  studentClientId: Id;
  talking: boolean;
  mic: MediaStreamTrack | null;
  state: string;
  // The client id the student's peer was asked for; Talk needs it to be ours now.
  boundTo: Id | null;
  // Asked again under a new client id; the new offer has not come yet.
  rebinding: boolean;
}

type Offer = Extract<ServiceToProctorMessage, { type: 'webrtc_offer' }>;

class Signal {
  socket: WebSocket | null = null;
  closed = false;
  registered = false;
  clientId: Id | null = null;
  /** sessionId → student client id, for students connected now. */
  students = new Map<Id, Id>();
  calls = new Map<Id, Call>();
  retry: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onChange: () => void) {}

  start(): void {
    this.closed = false;
    this.connect();
  }

  connect(): void {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
    const socket = new WebSocket(url);
    this.socket = socket;
    socket.onmessage = (event: MessageEvent<string>) => {
      let msg: ServiceToProctorMessage;
      try {
        msg = JSON.parse(event.data) as ServiceToProctorMessage;
      } catch {
        return;
      }
      this.handle(msg);
    };
    socket.onclose = () => {
      this.registered = false;
      this.students.clear();
      this.clientId = null;
      // An established call outlives the socket; a request still waiting for the student's offer cannot be
      // answered through a new socket, and ends. Talking ends with the socket (the student is told so).
      for (const [sessionId, call] of [...this.calls]) if (!call.pc) this.endCall(sessionId, 'Signalling lost');
      let talkingStopped = false;
      for (const call of this.calls.values()) {
        call.rebinding = false;
        if (call.talking) {
          talkingStopped = true;
          this.muteTalk(call);
        }
      }
      if (this.calls.size > 0) toast(talkingStopped ? 'Signalling lost; listening goes on, talking stopped' : 'Signalling lost; live audio goes on');
      this.onChange();
      if (!this.closed) this.retry = setTimeout(() => this.connect(), RECONNECT_MS);
    };
  }

  stop(): void {
    this.closed = true;
    clearTimeout(this.retry);
    for (const sessionId of [...this.calls.keys()]) this.stopListening(sessionId);
    this.socket?.close();
    this.socket = null;
  }

  send(message: ProctorToServiceMessage): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  handle(msg: ServiceToProctorMessage): void {
    switch (msg.type) {
      case 'client_id':
        this.clientId = msg.clientId;
        if (auth.token) this.send({ type: 'register', role: 'proctor', token: auth.token });
        break;
      case 'registered':
        this.registered = true;
        this.students = new Map(msg.students.map((s) => [s.sessionId, s.clientId]));
        for (const [sessionId, clientId] of this.students) this.reached(sessionId, clientId);
        break;
      case 'student_online':
        this.students.set(msg.sessionId, msg.clientId);
        this.reached(msg.sessionId, msg.clientId);
        break;
      case 'student_offline': {
        if (this.students.get(msg.sessionId) === msg.clientId) this.students.delete(msg.sessionId);
        // A student whose socket dropped keeps the peer connection; it ends the call itself when it fails.
        const call = this.calls.get(msg.sessionId);
        if (call?.studentClientId === msg.clientId && !call.pc) this.endCall(msg.sessionId, 'Student disconnected');
        break;
      }
      case 'webrtc_offer':
        void this.answer(msg);
        break;
      case 'webrtc_ice': {
        const call = this.calls.get(msg.sessionId);
        if (call?.pc && msg.candidate) call.pc.addIceCandidate(msg.candidate).catch(() => {});
        break;
      }
      case 'error':
        toast(`Signalling: ${msg.error}`);
        break;
      default:
        return;
    }
    this.onChange();
  }

  // The student of a call registered again (a new socket, a new id): talk state and listen_stop go there now.
  // A call set up under an earlier client id of ours asks again, so that the student's peer is bound to us.
  private reached(sessionId: Id, clientId: Id): void {
    const call = this.calls.get(sessionId);
    if (!call?.pc) return;
    call.studentClientId = clientId;
    if (this.registered && this.clientId && call.boundTo !== this.clientId && !call.rebinding) {
      // Naming the old id ends the student's old peer at once, rather than when ICE gives up on it.
      const replaces = call.boundTo ?? undefined;
      call.rebinding = true;
      call.boundTo = this.clientId;
      this.send({ type: 'listen_request', sessionId, ...(replaces ? { replaces } : {}) });
    }
  }

  // Whether Talk reaches the student now: signalling up and the student's peer bound to our client id.
  canTalk(call: Call): boolean {
    return !!call.pc && this.registered && !call.rebinding && call.boundTo === this.clientId;
  }

  private muteTalk(call: Call): void {
    void this.sender(call)?.replaceTrack(null).catch(() => {});
    call.mic?.stop();
    call.mic = null;
    call.talking = false;
  }

  listen(sessionId: Id): void {
    const studentClientId = this.students.get(sessionId);
    if (studentClientId === undefined) return;
    this.calls.set(sessionId, { pc: null, studentClientId, talking: false, mic: null, state: 'Asking the student…', boundTo: this.clientId, rebinding: false });
    this.send({ type: 'listen_request', sessionId });
    this.onChange();
  }

  async answer(msg: Offer): Promise<void> {
    const call = this.calls.get(msg.sessionId);
    if (!call) return; // an offer we never asked for
    // A new offer replaces the peer (asked again under a new client id): the old one ends quietly.
    if (call.pc) {
      call.pc.onconnectionstatechange = null;
      call.pc.close();
    }
    call.rebinding = false;
    call.studentClientId = msg.fromClientId;
    // Loopback and LAN need no STUN; host candidates are enough for this service's reach.
    const pc = new RTCPeerConnection({ iceServers: [] });
    call.pc = pc;
    pc.ontrack = (event) => {
      const audio = $<HTMLAudioElement>('remote-audio');
      audio.srcObject = event.streams[0] ?? new MediaStream([event.track]);
      audio.play().catch(() => {});
    };
    pc.onicecandidate = (event) => {
      if (event.candidate) this.send({ type: 'webrtc_ice', targetClientId: msg.fromClientId, candidate: event.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      call.state = pc.connectionState === 'connected' ? 'Listening' : `Connection ${pc.connectionState}`;
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.endCall(msg.sessionId, 'Connection lost');
      this.onChange();
    };
    try {
      await pc.setRemoteDescription(msg.offer);
      // Negotiate a send direction now, so Talk only swaps a track in without renegotiating.
      for (const transceiver of pc.getTransceivers()) transceiver.direction = 'sendrecv';
      if (call.mic) await this.sender(call)?.replaceTrack(call.mic);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      this.send({ type: 'webrtc_answer', targetClientId: msg.fromClientId, answer: { type: answer.type, sdp: answer.sdp } });
      call.state = 'Connecting…';
    } catch (err) {
      call.state = `Could not connect: ${messageOf(err)}`;
    }
    this.onChange();
  }

  sender(call: Call): RTCRtpSender | undefined {
    return call.pc?.getTransceivers().find((t) => t.receiver.track?.kind === 'audio')?.sender;
  }

  async setTalking(sessionId: Id, talking: boolean): Promise<void> {
    const call = this.calls.get(sessionId);
    if (!call) return;
    if (talking && !this.canTalk(call)) return;
    if (talking) {
      try {
        call.mic = (await navigator.mediaDevices.getUserMedia({ audio: true })).getAudioTracks()[0] ?? null;
      } catch (err) {
        toast(`Microphone unavailable: ${messageOf(err)}`);
        return;
      }
      await this.sender(call)?.replaceTrack(call.mic);
    } else {
      await this.sender(call)?.replaceTrack(null);
      call.mic?.stop();
      call.mic = null;
    }
    call.talking = talking;
    this.send({ type: 'talk_state', targetClientId: call.studentClientId, talking });
    this.onChange();
  }

  stopListening(sessionId: Id): void {
    const call = this.calls.get(sessionId);
    if (!call) return;
    if (call.talking) this.send({ type: 'talk_state', targetClientId: call.studentClientId, talking: false });
    this.send({ type: 'listen_stop', targetClientId: call.studentClientId });
    this.endCall(sessionId);
  }

  endCall(sessionId: Id, reason?: string): void {
    const call = this.calls.get(sessionId);
    if (!call) return;
    this.calls.delete(sessionId);
    call.mic?.stop();
    if (call.pc && call.pc.connectionState !== 'closed') {
      call.pc.onconnectionstatechange = null;
      call.pc.close();
    }
    $<HTMLAudioElement>('remote-audio').srcObject = null;
    if (reason) toast(reason);
    this.onChange();
  }
}

// ---- the console ------------------------------------------------------------------------------

type View = 'sessions' | 'reviews';

const ui: {
  sessions: ProctorSessionSummary[];
  reviews: ReviewItem[];
  selectedId: Id | null;
  detail: ProctorSessionDetail | null;
  view: View;
  poller: ReturnType<typeof setInterval> | undefined;
  ticker: ReturnType<typeof setInterval> | undefined;
  signal: Signal | null;
  shownThumb: Id | null;
  shownScreens: string;
  busy: boolean;
  // The first list after signing in has been shown (and is not announced).
  listed: boolean;
} = {
  sessions: [],
  reviews: [],
  selectedId: null,
  detail: null,
  view: 'sessions',
  poller: undefined,
  ticker: undefined,
  signal: null,
  shownThumb: null,
  shownScreens: '',
  busy: false,
  listed: false,
};

const EXPIRED = 'Your sign-in has expired. Please sign in again.';

function showSignIn(message?: string): void {
  stopConsole();
  $('app').hidden = true;
  $('signin').hidden = false;
  $('signin-error').hidden = !message;
  $('signin-error').textContent = message ?? '';
  $<HTMLInputElement>('signin-password').value = '';
  $('signin-email').focus();
}

async function signIn(event: Event): Promise<void> {
  event.preventDefault();
  const button = $<HTMLButtonElement>('signin-submit');
  // Busy, not disabled: a disabled button would drop the keyboard user's focus to the page body.
  if (button.getAttribute('aria-disabled') === 'true') return;
  button.setAttribute('aria-disabled', 'true');
  $('signin-error').hidden = true;
  try {
    const request: LoginRequest = { email: $<HTMLInputElement>('signin-email').value, password: $<HTMLInputElement>('signin-password').value };
    const res = await fetch('/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    const json = (await res.json().catch(() => ({}))) as Partial<LoginResponse & ErrorBody>;
    if (!res.ok || !json.token || !json.user) throw new Error(json.error || 'Invalid email or password');
    if (json.user.role !== 'proctor') throw new Error('This account is not a proctor account');
    auth.token = json.token;
    auth.user = json.user;
    startConsole(json.user);
  } catch (err) {
    $('signin-error').textContent = messageOf(err);
    $('signin-error').hidden = false;
  } finally {
    button.removeAttribute('aria-disabled');
    $<HTMLInputElement>('signin-password').value = '';
  }
}

function startConsole(user: User): void {
  $('signin').hidden = true;
  $('app').hidden = false;
  $('proctor-name').textContent = fullName(user);
  // The sign-in form is gone: the keyboard starts again at the view tabs.
  showView('sessions');
  $('tab-sessions').focus();
  ui.signal = new Signal(() => renderAudio());
  ui.signal.start();
  void refresh();
  ui.poller = setInterval(() => void refresh(), POLL_MS);
  ui.ticker = setInterval(() => renderTimes(), TICK_MS);
}

function stopConsole(): void {
  clearInterval(ui.poller);
  clearInterval(ui.ticker);
  ui.poller = ui.ticker = undefined;
  ui.signal?.stop();
  ui.signal = null;
  ui.selectedId = null;
  ui.detail = null;
  ui.shownThumb = null;
  ui.shownScreens = '';
  ui.listed = false;
  $('announcer').textContent = '';
  auth.token = null;
  auth.user = null;
  clearBlobs();
}

async function refresh(): Promise<void> {
  if (ui.busy || !auth.token) return;
  ui.busy = true;
  try {
    const [sessions, reviews] = await Promise.all([
      api<ProctorSessionsResponse>('GET', '/proctor/api/sessions'),
      api<ReviewQueueResponse>('GET', '/proctor/api/reviews'),
    ]);
    announceChanges(ui.sessions, sessions.sessions, ui.reviews.length, reviews.reviews.length);
    ui.sessions = sessions.sessions;
    ui.reviews = reviews.reviews;
    renderSessions();
    renderReviews();
    if (ui.selectedId) {
      ui.detail = await api<ProctorSessionDetail>('GET', `/proctor/api/sessions/${encodeURIComponent(ui.selectedId)}`);
      await renderDetail();
    }
  } catch (err) {
    if (err instanceof Unauthorized) showSignIn(EXPIRED);
    else toast(messageOf(err));
  } finally {
    ui.busy = false;
  }
}

// New flags and a changed review queue go to the page's polite live region, so that a proctor who is not
// looking at the list hears of them. Nothing is said for the first list after signing in.
function announceChanges(before: ProctorSessionSummary[], after: ProctorSessionSummary[], reviewsBefore: number, reviewsAfter: number): void {
  if (!ui.listed) {
    ui.listed = true;
    return;
  }
  const said: string[] = [];
  const previous = new Map(before.map((s) => [s.session.id, s.session.flagCount]));
  for (const s of after) {
    const added = s.session.flagCount - (previous.get(s.session.id) ?? s.session.flagCount);
    if (added > 0) said.push(`${added === 1 ? 'New flag' : `${added} new flags`} for ${fullName(s.student)}`);
  }
  if (reviewsAfter !== reviewsBefore) {
    said.push(reviewsAfter === 0 ? 'No identity checks waiting for review' : `${reviewsAfter} identity ${reviewsAfter === 1 ? 'check' : 'checks'} waiting for review`);
  }
  if (said.length > 0) $('announcer').textContent = said.join('. ');
}

function select(sessionId: Id): void {
  ui.selectedId = sessionId;
  ui.detail = null;
  ui.shownThumb = null;
  ui.shownScreens = '';
  $('clip-player').hidden = true;
  $('segment-player').hidden = true;
  renderSessions();
  void refresh();
}

function statusPill(status: string): HTMLSpanElement {
  return el('span', { class: `pill ${status}`, text: status });
}

function isLive(s: ProctorSessionSummary): boolean {
  if (s.session.status !== 'active') return false;
  const recent = (iso?: string) => !!iso && Date.now() - Date.parse(iso) < LIVE_WINDOW_MS;
  return s.online || recent(s.lastHeartbeatAt) || recent(s.session.startedAt);
}

function renderSessions(): void {
  const filter = $<HTMLInputElement>('session-filter').value.trim().toLowerCase();
  const onlyLive = $<HTMLInputElement>('only-live').checked;
  const list = $('sessions');
  const hadFocus = document.activeElement instanceof HTMLElement && list.contains(document.activeElement)
    ? document.activeElement.closest<HTMLElement>('li')?.dataset.sessionId
    : undefined;
  // Who needs eyes first: connected students, then other live sessions, then the rest.
  const rank = (s: ProctorSessionSummary) => (s.online ? 0 : isLive(s) ? 1 : s.session.status === 'active' ? 2 : 3);
  const items = ui.sessions
    .filter((s) => {
      if (onlyLive && !isLive(s)) return false;
      if (!filter) return true;
      return `${fullName(s.student)} ${s.student.email} ${s.session.exam.title}`.toLowerCase().includes(filter);
    })
    .sort((a, b) => rank(a) - rank(b));
  list.replaceChildren(
    ...items.map((s) => {
      const stale = s.session.status === 'active' && (!s.lastHeartbeatAt || Date.now() - Date.parse(s.lastHeartbeatAt) > HEARTBEAT_STALE_MS);
      const selected = s.session.id === ui.selectedId;
      // A button inside the row, so that Tab reaches every session and Enter or Space opens it.
      return el(
        'li',
        { class: 'session-item', 'data-session-id': s.session.id },
        el(
          'button',
          {
            type: 'button',
            class: `session${selected ? ' selected' : ''}`,
            'aria-current': selected ? 'true' : null,
            onclick: () => select(s.session.id),
          },
        el('span', { class: 'name', text: fullName(s.student) }),
        statusPill(s.session.status),
        el('span', { class: 'exam', text: s.session.exam.title }),
        el(
          'span',
          { class: 'meta' },
          el('span', { class: `presence${s.online ? ' online' : ''}`, text: s.online ? 'online' : 'offline' }),
          el('span', { class: `heartbeat${stale ? ' stale' : ''}`, 'data-at': s.lastHeartbeatAt ?? '', text: `♥ ${ago(s.lastHeartbeatAt)}` }),
          el('span', { text: `⚑ ${s.session.flagCount}` }),
          monitorProblems(s.monitors).length > 0
            ? el('span', {
                class: 'pill monitors-off',
                title: monitorProblems(s.monitors).join('\n'),
                text: `${monitorProblems(s.monitors).length} monitor${monitorProblems(s.monitors).length === 1 ? '' : 's'} off`,
              })
            : null,
          s.examPage && s.examPage.restarts > 0
            ? el('span', { class: 'pill page-restarted', title: examPageText(s.examPage), text: `Exam page restarted ${s.examPage.restarts}×` })
            : null,
          s.pendingVerifications > 0 ? el('span', { class: 'pill pending', text: 'review' }) : null,
          s.events?.some((e) => e.type === 'client_restarted') ? el('span', { class: 'pill restarted', text: 'restarted' }) : null,
        ),
        ),
      );
    }),
  );
  // Rebuilding the list must not drop the keyboard user's place in it.
  if (hadFocus) list.querySelector<HTMLElement>(`li[data-session-id="${CSS.escape(hadFocus)}"] button`)?.focus();
  $('sessions-empty').hidden = items.length > 0;
}

async function setImage(img: HTMLImageElement, path: string): Promise<void> {
  try {
    img.src = await blobUrl(path);
    img.hidden = false;
  } catch (err) {
    if (err instanceof Unauthorized) throw err;
  }
}

async function renderDetail(): Promise<void> {
  const d = ui.detail;
  $('detail-placeholder').hidden = !!d;
  $('detail-body').hidden = !d;
  if (!d) return;
  $('d-student').textContent = `${fullName(d.student)}`;
  $('d-exam').textContent = `${d.session.exam.title} · ${d.student.email} · ${d.session.exam.durationMinutes} min · ${d.session.exam.timeLimitBehavior}`;
  $('d-status').replaceWith(Object.assign(statusPill(d.session.status), { id: 'd-status' }));
  $('d-online').className = `presence${d.online ? ' online' : ''}`;
  $('d-online').textContent = d.online ? 'connected' : 'not connected';
  $('d-started').textContent = dateTime(d.session.startedAt);
  $('d-monitors').textContent = d.monitorCount === undefined ? '—' : String(d.monitorCount);
  const ls = d.lockdownState;
  $('d-lockdown').textContent = ls
    ? [ls.processMonitorActive ? 'monitor' : 'no monitor', ls.screenshotBlocked ? 'capture blocked' : 'capture open', ls.webcamActive ? 'webcam' : 'no webcam'].join(' · ')
    : '—';
  $('d-flagcount').textContent = String(d.session.flagCount);
  const problems = monitorProblems(d.monitors);
  $('d-monitoring').replaceChildren(
    ...(d.monitors === undefined
      ? [el('span', { class: 'muted', text: '—' })]
      : problems.length === 0
        ? [el('span', { text: 'All monitors running' })]
        : problems.map((problem) => el('div', { class: 'monitor-off', text: problem }))),
  );
  const pageText = examPageText(d.examPage);
  $('d-exam-page').hidden = pageText === undefined;
  $('d-exam-page').textContent = pageText ?? '';
  const events = d.events ?? [];
  $('d-events').replaceChildren(
    ...events.map((e) => el('li', { class: `event ${e.type}` }, el('span', { class: 'muted', text: clockTime(e.at) }), el('span', { text: eventText(e) }))),
  );
  $('d-events-empty').hidden = events.length > 0;
  renderTimes();

  // Camera: fetch only when a newer thumbnail exists.
  const thumb = $<HTMLImageElement>('d-thumb');
  if (d.thumbnail && d.thumbnail.id !== ui.shownThumb) {
    ui.shownThumb = d.thumbnail.id;
    await setImage(thumb, d.thumbnail.url);
  }
  thumb.hidden = !d.thumbnail;
  $('d-thumb-empty').hidden = !!d.thumbnail;
  $('d-thumb-time').textContent = d.thumbnail ? `Received ${clockTime(d.thumbnail.receivedAt)}` : '';

  const screensKey = d.screens.map((s) => s.id).join(',');
  if (screensKey !== ui.shownScreens) {
    ui.shownScreens = screensKey;
    const box = $('d-screens');
    if (d.screens.length === 0) {
      box.replaceChildren(el('span', { class: 'muted', text: 'No screen images yet' }));
    } else {
      const figures = d.screens.map((s) => {
        const img = el('img', { alt: `Monitor ${s.index + 1}` });
        void setImage(img, s.url);
        return el('figure', {}, img, el('figcaption', { text: `Monitor ${s.index + 1} · ${clockTime(s.receivedAt)}` }));
      });
      box.replaceChildren(...figures);
    }
  }

  const clipPlayer = $<HTMLVideoElement>('clip-player');
  $('d-flags').replaceChildren(
    ...d.flags.map((f) => {
      const clipUrl = f.clipUrl;
      return el(
        'tr',
        {},
        el('td', { text: clockTime(f.createdAt) }),
        el('td', { text: FLAG_LABELS[f.type] ?? f.type }),
        el('td', { text: `${Math.round(f.confidence * 100)}%` }),
        el('td', {}, clipUrl ? el('button', { text: 'Play', onclick: () => void play(clipPlayer, clipUrl) }) : el('span', { class: 'muted', text: '—' })),
      );
    }),
  );
  $('d-flags-empty').hidden = d.flags.length > 0;
  $('d-flag-badge').hidden = d.flags.length === 0;
  $('d-flag-badge').textContent = String(d.flags.length);

  const segmentPlayer = $<HTMLAudioElement>('segment-player');
  $('d-audio').replaceChildren(
    ...d.audio.map((a) =>
      el(
        'li',
        {},
        el('span', { text: `${clockTime(a.receivedAt)} · ${(a.bytes / 1024).toFixed(0)} kB` }),
        el('button', { text: 'Play', onclick: () => void play(segmentPlayer, a.url) }),
      ),
    ),
  );
  $('d-audio-empty').hidden = d.audio.length > 0;

  $('d-verifications').replaceChildren(
    ...d.verifications.map((v) =>
      el(
        'tr',
        {},
        el('td', { text: clockTime(v.createdAt) }),
        el('td', { text: v.aiScore === null || v.aiScore === undefined ? 'no score' : v.aiScore.toFixed(3) }),
        el('td', {}, statusPill(v.status)),
      ),
    ),
  );
  $('d-verifications-empty').hidden = d.verifications.length > 0;
  renderAudio();
}

async function play(player: HTMLMediaElement, path: string): Promise<void> {
  try {
    player.src = await blobUrl(path);
    player.hidden = false;
    await player.play();
  } catch (err) {
    if (err instanceof Unauthorized) showSignIn(EXPIRED);
    else toast(messageOf(err));
  }
}

function renderTimes(): void {
  const now = Date.now();
  for (const node of document.querySelectorAll<HTMLElement>('.heartbeat')) node.textContent = `♥ ${ago(node.dataset.at || undefined, now)}`;
  const d = ui.detail;
  if (!d) return;
  $('d-heartbeat').textContent = ago(d.lastHeartbeatAt, now);
  const startedAt = d.session.status === 'active' ? d.session.startedAt : undefined;
  $('d-elapsed').textContent = startedAt ? duration(now - Date.parse(startedAt)) : '—';
}

function renderAudio(): void {
  const signal = ui.signal;
  const sessionId = ui.selectedId;
  const listen = $<HTMLButtonElement>('listen');
  const talk = $<HTMLButtonElement>('talk');
  const stateText = $('audio-state');
  const signalState = $('signal-state');
  signalState.className = `signal${signal?.registered ? ' ok' : signal ? '' : ' down'}`;
  signalState.textContent = signal?.registered ? 'Signalling: connected' : 'Signalling: connecting…';
  if (!signal || !sessionId) return;
  const call = signal.calls.get(sessionId);
  const reachable = signal.students.has(sessionId);
  listen.disabled = !call && !reachable;
  listen.textContent = call ? 'Stop listening' : 'Listen';
  listen.classList.toggle('on', !!call);
  talk.disabled = !call || !(call.talking || signal.canTalk(call));
  talk.textContent = call?.talking ? 'Stop talking' : 'Talk';
  talk.classList.toggle('on', !!call?.talking);
  if (call) {
    const state = call.pc && !signal.registered ? `${call.state} · signalling lost` : call.rebinding ? `${call.state} · reconnecting` : call.state;
    stateText.textContent = call.talking ? `${state} · talking` : state;
  } else stateText.textContent = reachable ? 'Student connected' : 'Student not connected';
}

function renderReviews(): void {
  const count = ui.reviews.length;
  // Shown in the tab title too, for a console left in a background tab.
  document.title = count > 0 ? `(${count}) Lumedrix Proctor Console` : 'Lumedrix Proctor Console';
  $('review-count').hidden = count === 0;
  $('review-count').textContent = String(count);
  $('reviews-empty').hidden = count > 0;
  const box = $('reviews');
  const wanted = ui.reviews.map((r) => r.verification.id).join(',');
  if (box.dataset.ids === wanted) return; // unchanged: keep images and focus where they are
  box.dataset.ids = wanted;
  box.replaceChildren(
    ...ui.reviews.map((r) => {
      const registered = el('img', { alt: 'Registered photo' });
      if (r.registeredPhotoUrl) registered.src = r.registeredPhotoUrl;
      const snapshot = el('img', { alt: 'Webcam snapshot' });
      if (r.snapshotUrl) void setImage(snapshot, r.snapshotUrl).catch(() => {});
      const decide = (decision: DecisionRequest['decision']) => async (event: Event) => {
        const card = (event.target as Element).closest('.review');
        for (const b of card?.querySelectorAll('button') ?? []) b.disabled = true;
        try {
          const request: DecisionRequest = { decision };
          await api('POST', `/proctor/api/verifications/${encodeURIComponent(r.verification.id)}/decision`, request);
          toast(`${fullName(r.student)}: ${decision}`);
        } catch (err) {
          if (err instanceof Unauthorized) return showSignIn(EXPIRED);
          toast(messageOf(err));
        }
        void refresh();
      };
      const score = r.verification.aiScore;
      return el(
        'article',
        { class: 'review', 'data-verification-id': r.verification.id },
        el(
          'div',
          { class: 'review-head' },
          el('div', {}, el('strong', { text: fullName(r.student) }), el('div', { class: 'muted', text: `${r.session.exam.title} · ${r.student.email}` })),
          el('div', { class: 'muted', text: `Score ${score === null || score === undefined ? 'unavailable' : score.toFixed(3)} · ${clockTime(r.verification.createdAt)}` }),
        ),
        el(
          'div',
          { class: 'pair' },
          el('figure', {}, el('div', { class: 'frame' }, r.registeredPhotoUrl ? registered : el('span', { class: 'muted', text: 'No registered photo' })), el('figcaption', { text: 'Registered photo' })),
          el('figure', {}, el('div', { class: 'frame' }, r.snapshotUrl ? snapshot : el('span', { class: 'muted', text: 'No snapshot' })), el('figcaption', { text: 'Webcam snapshot' })),
        ),
        el(
          'div',
          { class: 'review-actions' },
          el('button', { class: 'reject', text: 'Reject', onclick: decide('rejected') }),
          el('button', { class: 'approve', text: 'Approve', onclick: decide('approved') }),
        ),
      );
    }),
  );
}

function showView(view: View): void {
  ui.view = view;
  for (const tab of document.querySelectorAll<HTMLElement>('.tab')) {
    const active = tab.dataset.view === view;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-selected', String(active));
    // One Tab stop for the tab list: the selected tab; the arrow keys move between tabs.
    tab.tabIndex = active ? 0 : -1;
  }
  $('view-sessions').hidden = view !== 'sessions';
  $('view-reviews').hidden = view !== 'reviews';
}

function init(): void {
  $('signin-form').addEventListener('submit', (event) => void signIn(event));
  $('signout').addEventListener('click', () => showSignIn());
  const tabs = [...document.querySelectorAll<HTMLElement>('.tab')];
  const viewOf = (tab: HTMLElement): View => (tab.dataset.view === 'reviews' ? 'reviews' : 'sessions');
  for (const tab of tabs) {
    tab.addEventListener('click', () => showView(viewOf(tab)));
    // The tabs pattern: Left and Right go round the tabs, Home and End to the first and last; the tab
    // reached is selected at once.
    tab.addEventListener('keydown', (event) => {
      const at = tabs.indexOf(tab);
      const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[event.key];
      if (next === undefined) return;
      event.preventDefault();
      const target = tabs[(next + tabs.length) % tabs.length]!;
      showView(viewOf(target));
      target.focus();
    });
  }
  $('session-filter').addEventListener('input', renderSessions);
  $('only-live').addEventListener('change', renderSessions);
  $('listen').addEventListener('click', () => {
    const signal = ui.signal;
    if (!signal || !ui.selectedId) return;
    if (signal.calls.has(ui.selectedId)) signal.stopListening(ui.selectedId);
    else signal.listen(ui.selectedId);
  });
  $('talk').addEventListener('click', () => {
    const signal = ui.signal;
    const sessionId = ui.selectedId;
    const call = sessionId ? signal?.calls.get(sessionId) : undefined;
    if (signal && sessionId && call) void signal.setTalking(sessionId, !call.talking);
  });
  // A console closed mid-call tells the student at once, rather than leaving its peer to time out.
  window.addEventListener('pagehide', () => ui.signal?.stop());
  showSignIn();
}

init();
