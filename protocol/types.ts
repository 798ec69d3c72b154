// The exam-service wire protocol: one definition shared by the service (dev-service/) and the
// client (ui/). Types only: this file must stay free of runtime code so that both sides can
// import it with `import type` and nothing ends up in either bundle. The lists these types are
// derived from live in ./constants.
import type { CAMERA_FLAG_TYPES, DIRECT_FLAG_TYPES, EXAM_PAGE_RESTART_REASONS, MONITOR_NAMES, PROFILE_FIELDS } from './constants.ts';

/** Opaque identifier issued by the service (a random UUID in dev-service). Never parsed. */
export type Id = string;
/** ISO 8601 date-time text, e.g. "2026-03-01T09:00:00.000Z". */
export type DateTime = string;
/** Calendar date "YYYY-MM-DD". */
export type CalendarDate = string;

export type Role = 'student' | 'proctor';

export interface User {
  id: Id;
  email: string;
  role: Role | (string & {});
  firstName?: string;
  lastName?: string;
  phone?: string;
  dateOfBirth?: CalendarDate;
  streetAddress?: string;
  city?: string;
  stateProvince?: string;
  postalCode?: string;
  country?: string;
  timezone?: string;
  /** Present (truthy) once a profile photo has been uploaded; changes with every upload. */
  headshotKey?: string;
}

export type TimeLimitBehavior = 'warn_and_submit' | 'hard_stop' | 'no_auto_stop';

/** Flags raised by the camera loop; only these carry a video clip. */
export type CameraFlagType = (typeof CAMERA_FLAG_TYPES)[number];
/** Flags sent directly by their modules, without a clip. */
export type DirectFlagType = (typeof DIRECT_FLAG_TYPES)[number];
export type FlagType = CameraFlagType | DirectFlagType;

export interface Exam {
  id: Id;
  title: string;
  durationMinutes: number;
  scheduledStart?: DateTime;
  scheduledEnd?: DateTime;
  /** The exam page shown inside the exam screen; absent means no-frame mode. */
  examUrl?: string;
  blockedApps?: string[];
  timeLimitBehavior: TimeLimitBehavior | (string & {});
  /** Absent or zero means 5. */
  gazeThresholdSeconds?: number;
  /** Absent means "no_face", "multiple_faces", "gaze_away"; an empty list enables none. */
  enabledFlags?: FlagType[];
  /** Service-side scheduling rules (the client reads eligibility, not these). */
  maxAttempts?: number;
  /** How many minutes before `scheduledStart` a launch may begin. */
  earlyLaunchMinutes?: number;
  /** How many minutes after `scheduledStart` a launch is still allowed; absent means until the end. */
  launchWindowMinutes?: number;
}

/** "assigned" until first activated, then "active", then one of the two finished states. */
export type SessionStatus = 'assigned' | 'active' | 'completed' | 'terminated';

export interface Session {
  id: Id;
  status: SessionStatus | (string & {});
  exam: Exam;
  userId?: Id;
  startedAt?: DateTime;
  completedAt?: DateTime;
  flagCount: number;
  attemptsUsed?: number;
}

export type EligibilityStatus = 'too_early' | 'open' | 'closed' | 'ended';

export interface Eligibility {
  status: EligibilityStatus | (string & {});
  canLaunch: boolean;
  /** With "too_early": when the launch opens. */
  earliestLaunch?: DateTime;
  attemptsRemaining: number;
  maxAttempts: number;
}

/** Decided outcomes; any other status means a proctor has not decided yet. */
export type VerificationDecided = 'auto_approved' | 'auto_rejected' | 'approved' | 'rejected';
export type VerificationStatus = VerificationDecided | 'pending';

export interface Verification {
  id: Id;
  status: VerificationStatus | (string & {});
  sessionId?: Id;
  aiScore?: number | null;
  createdAt?: DateTime;
  decidedAt?: DateTime;
}

export interface Flag {
  id: Id;
  sessionId: Id;
  type: FlagType;
  confidence: number;
  createdAt: DateTime;
  /** Set once the clip has been uploaded. */
  clipUploadedAt?: DateTime;
}

/** Every failed response carries this body. */
export interface ErrorBody {
  error: string;
}

// ---- Requests and responses, by endpoint -------------------------------------------------------

export interface LoginRequest {
  email: string;
  password: string;
}
export interface LoginResponse {
  token: string;
  user: User;
}

export interface MeResponse {
  user: User;
}

export type ProfileField = (typeof PROFILE_FIELDS)[number];
/** Each field is text, "" when empty. */
export type ProfilePatchRequest = Record<ProfileField, string>;
export interface ProfilePatchResponse {
  user: User;
}
export interface HeadshotUploadResponse {
  user: User;
}

export interface ExamListResponse {
  sessions?: Session[];
}

export type EligibilityResponse = Eligibility;

export interface LaunchAuthRequest {
  token: string;
}
export interface LaunchAuthResponse {
  session: Session;
}

export interface ActivateResponse {
  session?: Session;
  exam?: Exam;
}

/**
 * POST /sessions/{sessionId}/resume: the client died mid-exam (a crash, a kill, a power cut) and is back for
 * the same session, after the environment and identity checks again (an approved, unused verification).
 * The service keeps the session's `startedAt` and attempt count and records the event; the answer is that of
 * activation. A service that does not know this endpoint answers 404 and nothing changes: the client then
 * says it cannot resume, and never falls back to activation (which would start a new attempt on a service
 * that counts one per activation).
 */
export interface ResumeRequest {
  event: 'client_restarted';
  /** Whole seconds between the client's last sign of life in the exam and this request, by its own clock. */
  gapSeconds: number;
}
export type ResumeResponse = ActivateResponse;

/** What the service recorded about a session's life besides heartbeats (proctor console). */
export interface SessionEvent {
  type: 'client_restarted' | 'ended_at_time_limit' | 'exam_page_restarted';
  at: DateTime;
  /** client_restarted: the gap the client reported, when it reported one (absent after a plain activation). */
  gapSeconds?: number;
  /** Seconds without a heartbeat before the event, as the service saw it. */
  silentSeconds?: number;
  /** ended_at_time_limit: the status it ended with. */
  status?: FinalSessionStatus;
  /** exam_page_restarted: why, and how many restarts of this session's exam page the client had counted. */
  reason?: ExamPageRestartReason;
  restarts?: number;
}

export interface PeriodicLockdownState {
  processMonitorActive: boolean;
  screenshotBlocked: boolean;
  keyboardIntercepted: boolean;
  webcamActive: boolean;
}
export interface MonitorCountState {
  monitorCount: number;
}
// What each of an exam's monitors is doing. A monitor that cannot run says so, with a short reason in plain
// words ("model missing"); a peer that does not know this field ignores it.
export type MonitorName = (typeof MONITOR_NAMES)[number];
export type MonitorState = { state: 'running' } | { state: 'unavailable'; reason: string };
export type MonitorStates = Partial<Record<MonitorName, MonitorState>>;

// The exam page's restarts during this visit of the exam screen, counted by the client; a peer that does not
// know this field ignores it. Sent with every heartbeat once there has been one.
export type ExamPageRestartReason = (typeof EXAM_PAGE_RESTART_REASONS)[number];
export interface ExamPageReport {
  restarts: number;
  lastRestart: { at: DateTime; reason: ExamPageRestartReason };
}

export interface HeartbeatRequest {
  lockdownState: PeriodicLockdownState | MonitorCountState;
  /** Optional; sent with the periodic heartbeat. */
  monitors?: MonitorStates;
  /** Optional; absent until the exam page has been restarted. */
  examPage?: ExamPageReport;
}

export type FinalSessionStatus = 'completed' | 'terminated';
export interface StatusRequest {
  status: FinalSessionStatus;
}
export interface SessionResponse {
  session: Session;
}

export interface IdentityRequest {
  sessionId: Id;
  /** Face-descriptor distance to the registered photo, or null when none could be computed. */
  aiScore: number | null;
  /** Base64 JPEG without a data-URL prefix, or null. */
  webcamSnapshot: string | null;
}
export interface IdentityResponse {
  verification: Verification;
}

export interface FlagRequest {
  sessionId: Id;
  type: FlagType;
  confidence: number;
}
export interface FlagResponse {
  flag: Flag;
  /** Only for camera flags: a one-time absolute URL for the clip (PUT, "video/webm"). */
  uploadUrl?: string;
}

/** Answer of every accepted media upload (clip, thumbnail, screen image, audio segment). */
export interface UploadResponse {
  ok: true;
  receivedAt: DateTime;
  bytes: number;
}

export interface HealthResponse {
  ok: true;
  version: string;
}

// ---- Live-audio signalling (one WebSocket at base URL + "/ws") --------------------------------

export interface SessionDescription {
  type: 'offer' | 'answer' | 'pranswer' | 'rollback';
  sdp?: string;
}
export interface IceCandidate {
  candidate?: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
  usernameFragment?: string | null;
}

/** Service → any client, on connect. */
export interface ClientIdMessage {
  type: 'client_id';
  clientId: Id;
}

/** Student → service. */
export interface StudentRegisterMessage {
  type: 'register';
  role: 'student';
  sessionId: Id;
}
/** Proctor → service: proctors prove who they are with their bearer token. */
export interface ProctorRegisterMessage {
  type: 'register';
  role: 'proctor';
  token: string;
}
export type RegisterMessage = StudentRegisterMessage | ProctorRegisterMessage;

export interface StudentOfferMessage {
  type: 'webrtc_offer';
  targetClientId: Id;
  offer: SessionDescription;
}
export interface StudentIceMessage {
  type: 'webrtc_ice';
  targetClientId: Id;
  candidate?: IceCandidate;
}
export type StudentToServiceMessage = StudentRegisterMessage | StudentOfferMessage | StudentIceMessage;

/**
 * Proctor → service. The target is a student's client id, or a session id that the service
 * resolves to the student currently registered for that session.
 */
export type ProctorTarget = { targetClientId: Id; sessionId?: undefined } | { sessionId: Id; targetClientId?: undefined };
export type ProctorToServiceMessage =
  | ProctorRegisterMessage
  // `replaces`: this console's client id before its socket dropped; that id's call with the student is ended.
  | ({ type: 'listen_request'; replaces?: Id } & ProctorTarget)
  | ({ type: 'listen_stop' } & ProctorTarget)
  | ({ type: 'talk_state'; talking: boolean } & ProctorTarget)
  | ({ type: 'webrtc_answer'; answer: SessionDescription } & ProctorTarget)
  | ({ type: 'webrtc_ice'; candidate?: IceCandidate } & ProctorTarget);

/** Service → student: a proctor's message, relayed with the proctor's client id. */
export type ServiceToStudentMessage =
  | ClientIdMessage
  | { type: 'listen_request'; fromClientId: Id }
  | { type: 'listen_stop'; fromClientId: Id }
  | { type: 'talk_state'; fromClientId: Id; talking: boolean }
  | { type: 'webrtc_answer'; fromClientId: Id; answer: SessionDescription }
  | { type: 'webrtc_ice'; fromClientId: Id; candidate?: IceCandidate };

export interface StudentPresence {
  sessionId: Id;
  clientId: Id;
}

/** Service → proctor. */
export type ServiceToProctorMessage =
  | ClientIdMessage
  | { type: 'registered'; role: 'proctor'; students: StudentPresence[] }
  | ({ type: 'student_online' } & StudentPresence)
  | ({ type: 'student_offline' } & StudentPresence)
  | { type: 'webrtc_offer'; fromClientId: Id; sessionId: Id; offer: SessionDescription }
  | { type: 'webrtc_ice'; fromClientId: Id; sessionId: Id; candidate?: IceCandidate }
  | { type: 'error'; error: string };

export type SignallingMessageType =
  | 'client_id'
  | 'register'
  | 'registered'
  | 'listen_request'
  | 'listen_stop'
  | 'talk_state'
  | 'webrtc_offer'
  | 'webrtc_answer'
  | 'webrtc_ice'
  | 'student_online'
  | 'student_offline'
  | 'error';

// ---- Proctor console API (dev-service only; proctor bearer token) -----------------------------

export interface ProctorSessionSummary {
  session: Session;
  student: Pick<User, 'id' | 'email' | 'firstName' | 'lastName'>;
  lastHeartbeatAt?: DateTime;
  lockdownState?: PeriodicLockdownState;
  monitorCount?: number;
  /** Each monitor's state as the latest heartbeat that carried them said; absent before one did. */
  monitors?: MonitorStates;
  /** The exam page's restarts as the latest heartbeat that carried them said; absent before one did. */
  examPage?: ExamPageReport;
  pendingVerifications: number;
  online: boolean;
  /** Newest first; absent from services that record none. */
  events?: SessionEvent[];
}
export interface ProctorSessionsResponse {
  sessions: ProctorSessionSummary[];
}

export interface MediaItem {
  id: Id;
  receivedAt: DateTime;
  bytes: number;
  contentType: string;
  /** Path under the service base URL; needs the proctor bearer header. */
  url: string;
}
export interface ProctorFlag extends Flag {
  clipUrl?: string;
}
export interface ProctorSessionDetail extends ProctorSessionSummary {
  flags: ProctorFlag[];
  audio: MediaItem[];
  /** Latest camera thumbnail, if any. */
  thumbnail?: MediaItem;
  /** Latest image per monitor index. */
  screens: (MediaItem & { index: number })[];
  verifications: Verification[];
}

export interface ReviewItem {
  verification: Verification;
  session: Session;
  student: Pick<User, 'id' | 'email' | 'firstName' | 'lastName'>;
  /** Registered photo (public path) and the submitted webcam snapshot (proctor path). */
  registeredPhotoUrl?: string;
  snapshotUrl?: string;
}
export interface ReviewQueueResponse {
  reviews: ReviewItem[];
}
export interface DecisionRequest {
  decision: 'approved' | 'rejected';
}
