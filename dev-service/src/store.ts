import Database from 'better-sqlite3';
import type {
  Exam,
  ExamPageReport,
  Flag,
  FlagType,
  MonitorStates,
  PeriodicLockdownState,
  ProfileField,
  Session,
  SessionEvent,
  TimeLimitBehavior,
  User,
  Verification,
  VerificationStatus,
} from '../../protocol/types.ts';
import type { ExamSchedule } from './rules.ts';
import { hashSecret, newId, newSecret } from './security.ts';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  role TEXT NOT NULL CHECK (role IN ('student', 'proctor')),
  password_hash TEXT NOT NULL,
  first_name TEXT, last_name TEXT, phone TEXT, date_of_birth TEXT, street_address TEXT,
  city TEXT, state_province TEXT, postal_code TEXT, country TEXT, timezone TEXT,
  headshot_key TEXT, headshot BLOB, headshot_type TEXT
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exams (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL,
  scheduled_start INTEGER, scheduled_end INTEGER,
  early_launch_minutes INTEGER, launch_window_minutes INTEGER,
  max_attempts INTEGER NOT NULL DEFAULT 1,
  exam_url TEXT,
  blocked_apps TEXT NOT NULL DEFAULT '[]',
  time_limit_behavior TEXT NOT NULL,
  gaze_threshold_seconds REAL,
  enabled_flags TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  exam_id TEXT NOT NULL REFERENCES exams(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  status TEXT NOT NULL DEFAULT 'assigned',
  started_at INTEGER, completed_at INTEGER,
  flag_count INTEGER NOT NULL DEFAULT 0,
  attempts_used INTEGER NOT NULL DEFAULT 0,
  launch_token_hash TEXT UNIQUE,
  last_heartbeat_at INTEGER, lockdown_state TEXT, monitor_count INTEGER, monitor_states TEXT, exam_page TEXT
);
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS verifications (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  status TEXT NOT NULL,
  ai_score REAL,
  snapshot BLOB,
  created_at INTEGER NOT NULL,
  decided_at INTEGER,
  decided_by TEXT,
  used_at INTEGER
);
CREATE INDEX IF NOT EXISTS verifications_by_session ON verifications(session_id, created_at);
CREATE TABLE IF NOT EXISTS flags (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  type TEXT NOT NULL,
  confidence REAL NOT NULL,
  created_at INTEGER NOT NULL,
  upload_id TEXT UNIQUE,
  clip BLOB, clip_type TEXT, clip_uploaded_at INTEGER
);
CREATE INDEX IF NOT EXISTS flags_by_session ON flags(session_id, created_at);
CREATE TABLE IF NOT EXISTS media (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  kind TEXT NOT NULL CHECK (kind IN ('thumbnail', 'screen', 'audio')),
  idx INTEGER NOT NULL DEFAULT 0,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL,
  bytes INTEGER NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS media_by_session ON media(session_id, kind, idx, received_at);
CREATE TABLE IF NOT EXISTS session_events (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  type TEXT NOT NULL,
  at INTEGER NOT NULL,
  gap_seconds INTEGER, silent_seconds INTEGER, status TEXT, reason TEXT, restarts INTEGER
);
CREATE INDEX IF NOT EXISTS session_events_by_session ON session_events(session_id, at);
`;

export const PROFILE_COLUMNS: Record<ProfileField, string> = {
  firstName: 'first_name',
  lastName: 'last_name',
  phone: 'phone',
  dateOfBirth: 'date_of_birth',
  streetAddress: 'street_address',
  city: 'city',
  stateProvince: 'state_province',
  postalCode: 'postal_code',
  country: 'country',
  timezone: 'timezone',
};

type Row = Record<string, unknown>;

export interface UserRecord extends User {
  passwordHash: string;
}

export interface ExamInput {
  title: string;
  durationMinutes: number;
  scheduledStart?: number;
  scheduledEnd?: number;
  earlyLaunchMinutes?: number;
  launchWindowMinutes?: number;
  maxAttempts?: number;
  examUrl?: string;
  blockedApps?: string[];
  timeLimitBehavior: TimeLimitBehavior;
  gazeThresholdSeconds?: number;
  enabledFlags?: FlagType[];
}

export interface SessionRow {
  id: string;
  examId: string;
  userId: string;
  status: string;
  startedAt?: number;
  completedAt?: number;
  flagCount: number;
  attemptsUsed: number;
  lastHeartbeatAt?: number;
  lockdownState?: PeriodicLockdownState;
  monitorCount?: number;
  // Each monitor's state as the latest heartbeat that carried them said.
  monitors?: MonitorStates;
  // The exam page's restarts as the latest heartbeat that carried them said.
  examPage?: ExamPageReport;
}

export interface VerificationRow {
  id: string;
  sessionId: string;
  status: VerificationStatus | string;
  aiScore: number | null;
  hasSnapshot: boolean;
  createdAt: number;
  decidedAt?: number;
  usedAt?: number;
}

export interface FlagRow {
  id: string;
  sessionId: string;
  type: FlagType;
  confidence: number;
  createdAt: number;
  clipUploadedAt?: number;
  clipBytes?: number;
}

export interface MediaRow {
  id: string;
  sessionId: string;
  kind: 'thumbnail' | 'screen' | 'audio';
  index: number;
  contentType: string;
  bytes: number;
  receivedAt: number;
}

const iso = (ms: unknown): string | undefined => (typeof ms === 'number' ? new Date(ms).toISOString() : undefined);
const opt = <T>(value: T | null | undefined): T | undefined => (value === null ? undefined : value);

// Columns that came after the first data files, oldest first: [table, column, type].
const ADDED_COLUMNS: readonly (readonly [string, string, string])[] = [
  ['sessions', 'monitor_states', 'TEXT'],
  ['sessions', 'exam_page', 'TEXT'],
  ['session_events', 'reason', 'TEXT'],
  ['session_events', 'restarts', 'INTEGER'],
];

/** Keeps this many images per camera or monitor; older ones are pruned as new ones arrive. */
export const IMAGE_HISTORY = 30;

export class Store {
  readonly db: Database.Database;

  constructor(file: string) {
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('foreign_keys = ON');
    this.db.exec(SCHEMA);
    // A data file from before a column was added gets it, empty; CREATE TABLE IF NOT EXISTS leaves its tables as they were.
    for (const [table, column, type] of ADDED_COLUMNS) {
      const columns = this.db.prepare(`PRAGMA table_info(${table})`).all() as { name: string }[];
      if (!columns.some((c) => c.name === column)) this.db.exec(`ALTER TABLE ${table} ADD COLUMN ${column} ${type}`);
    }
  }

  close(): void {
    this.db.close();
  }

  /** Empties every table (children first), keeping the schema. */
  reset(): void {
    this.db.transaction(() => {
      for (const table of ['session_events', 'media', 'flags', 'verifications', 'sessions', 'exams', 'tokens', 'users']) {
        this.db.prepare(`DELETE FROM ${table}`).run();
      }
    })();
  }

  // ---- users and tokens ------------------------------------------------------------------------

  createUser(input: { email: string; role: 'student' | 'proctor'; passwordHash: string } & Partial<Record<ProfileField, string>>): User {
    const id = newId();
    this.db
      .prepare('INSERT INTO users (id, email, role, password_hash) VALUES (?, ?, ?, ?)')
      .run(id, input.email.trim(), input.role, input.passwordHash);
    const profile: Partial<Record<ProfileField, string>> = {};
    for (const field of Object.keys(PROFILE_COLUMNS) as ProfileField[]) {
      if (input[field] !== undefined) profile[field] = input[field];
    }
    this.updateProfile(id, profile);
    return this.user(id)!;
  }

  private toUser(row: Row): UserRecord {
    const user: UserRecord = {
      id: row.id as string,
      email: row.email as string,
      role: row.role as string,
      passwordHash: row.password_hash as string,
    };
    for (const [field, column] of Object.entries(PROFILE_COLUMNS) as [ProfileField, string][]) {
      const value = row[column];
      if (typeof value === 'string' && value !== '') user[field] = value;
    }
    if (typeof row.headshot_key === 'string') user.headshotKey = row.headshot_key;
    return user;
  }

  /** The record as the protocol shows it: never the password hash. */
  static publicUser(user: UserRecord): User {
    const { passwordHash: _hidden, ...rest } = user;
    return rest;
  }

  user(id: string): User | undefined {
    const record = this.userRecord(id);
    return record && Store.publicUser(record);
  }

  userRecord(id: string): UserRecord | undefined {
    const row = this.db.prepare('SELECT * FROM users WHERE id = ?').get(id) as Row | undefined;
    return row && this.toUser(row);
  }

  userByEmail(email: string): UserRecord | undefined {
    const row = this.db.prepare('SELECT * FROM users WHERE email = ?').get(email.trim()) as Row | undefined;
    return row && this.toUser(row);
  }

  updateProfile(userId: string, profile: Partial<Record<ProfileField, string>>): void {
    const entries = Object.entries(profile) as [ProfileField, string][];
    if (entries.length === 0) return;
    const sets = entries.map(([field]) => `${PROFILE_COLUMNS[field]} = ?`).join(', ');
    this.db.prepare(`UPDATE users SET ${sets} WHERE id = ?`).run(...entries.map(([, v]) => (v === '' ? null : v)), userId);
  }

  setHeadshot(userId: string, data: Buffer, contentType: string): string {
    const key = newId();
    this.db.prepare('UPDATE users SET headshot = ?, headshot_type = ?, headshot_key = ? WHERE id = ?').run(data, contentType, key, userId);
    return key;
  }

  headshot(userId: string): { data: Buffer; contentType: string } | undefined {
    const row = this.db.prepare('SELECT headshot, headshot_type FROM users WHERE id = ?').get(userId) as Row | undefined;
    if (!row || !(row.headshot instanceof Buffer)) return undefined;
    return { data: row.headshot, contentType: row.headshot_type as string };
  }

  issueToken(userId: string, now: number, ttlMs: number): string {
    const token = newSecret();
    this.db.prepare('DELETE FROM tokens WHERE expires_at <= ?').run(now);
    this.db.prepare('INSERT INTO tokens (hash, user_id, expires_at) VALUES (?, ?, ?)').run(hashSecret(token), userId, now + ttlMs);
    return token;
  }

  userForToken(token: string, now: number): UserRecord | undefined {
    const row = this.db
      .prepare('SELECT users.* FROM tokens JOIN users ON users.id = tokens.user_id WHERE tokens.hash = ? AND tokens.expires_at > ?')
      .get(hashSecret(token), now) as Row | undefined;
    return row && this.toUser(row);
  }

  // ---- exams and sessions ----------------------------------------------------------------------

  createExam(input: ExamInput): string {
    const id = newId();
    this.db
      .prepare(
        `INSERT INTO exams (id, title, duration_minutes, scheduled_start, scheduled_end, early_launch_minutes,
           launch_window_minutes, max_attempts, exam_url, blocked_apps, time_limit_behavior, gaze_threshold_seconds, enabled_flags)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(
        id,
        input.title,
        input.durationMinutes,
        input.scheduledStart ?? null,
        input.scheduledEnd ?? null,
        input.earlyLaunchMinutes ?? null,
        input.launchWindowMinutes ?? null,
        input.maxAttempts ?? 1,
        input.examUrl ?? null,
        JSON.stringify(input.blockedApps ?? []),
        input.timeLimitBehavior,
        input.gazeThresholdSeconds ?? null,
        input.enabledFlags ? JSON.stringify(input.enabledFlags) : null,
      );
    return id;
  }

  exam(id: string): { exam: Exam; schedule: ExamSchedule } | undefined {
    const row = this.db.prepare('SELECT * FROM exams WHERE id = ?').get(id) as Row | undefined;
    if (!row) return undefined;
    const exam: Exam = {
      id: row.id as string,
      title: row.title as string,
      durationMinutes: row.duration_minutes as number,
      scheduledStart: iso(row.scheduled_start),
      scheduledEnd: iso(row.scheduled_end),
      examUrl: opt(row.exam_url as string | null),
      blockedApps: JSON.parse(row.blocked_apps as string) as string[],
      timeLimitBehavior: row.time_limit_behavior as string,
      gazeThresholdSeconds: opt(row.gaze_threshold_seconds as number | null),
      enabledFlags: row.enabled_flags === null ? undefined : (JSON.parse(row.enabled_flags as string) as FlagType[]),
      maxAttempts: row.max_attempts as number,
      earlyLaunchMinutes: opt(row.early_launch_minutes as number | null),
      launchWindowMinutes: opt(row.launch_window_minutes as number | null),
    };
    const schedule: ExamSchedule = {
      scheduledStart: opt(row.scheduled_start as number | null),
      scheduledEnd: opt(row.scheduled_end as number | null),
      earlyLaunchMinutes: opt(row.early_launch_minutes as number | null),
      launchWindowMinutes: opt(row.launch_window_minutes as number | null),
      maxAttempts: row.max_attempts as number,
      durationMinutes: row.duration_minutes as number,
      timeLimitBehavior: row.time_limit_behavior as string,
    };
    return { exam, schedule };
  }

  createSession(input: {
    examId: string;
    userId: string;
    status?: string;
    startedAt?: number;
    completedAt?: number;
    attemptsUsed?: number;
    flagCount?: number;
  }): string {
    const id = newId();
    this.db
      .prepare(
        'INSERT INTO sessions (id, exam_id, user_id, status, started_at, completed_at, attempts_used, flag_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      )
      .run(
        id,
        input.examId,
        input.userId,
        input.status ?? 'assigned',
        input.startedAt ?? null,
        input.completedAt ?? null,
        input.attemptsUsed ?? 0,
        input.flagCount ?? 0,
      );
    return id;
  }

  /** Issues a fresh launch token for the session; only its hash is kept. */
  issueLaunchToken(sessionId: string): string {
    const token = newSecret();
    this.db.prepare('UPDATE sessions SET launch_token_hash = ? WHERE id = ?').run(hashSecret(token), sessionId);
    return token;
  }

  sessionByLaunchToken(token: string): SessionRow | undefined {
    const row = this.db.prepare('SELECT * FROM sessions WHERE launch_token_hash = ?').get(hashSecret(token)) as Row | undefined;
    return row && this.toSessionRow(row);
  }

  private toSessionRow(row: Row): SessionRow {
    return {
      id: row.id as string,
      examId: row.exam_id as string,
      userId: row.user_id as string,
      status: row.status as string,
      startedAt: opt(row.started_at as number | null),
      completedAt: opt(row.completed_at as number | null),
      flagCount: row.flag_count as number,
      attemptsUsed: row.attempts_used as number,
      lastHeartbeatAt: opt(row.last_heartbeat_at as number | null),
      lockdownState: row.lockdown_state ? (JSON.parse(row.lockdown_state as string) as PeriodicLockdownState) : undefined,
      monitorCount: opt(row.monitor_count as number | null),
      monitors: row.monitor_states ? (JSON.parse(row.monitor_states as string) as MonitorStates) : undefined,
      examPage: row.exam_page ? (JSON.parse(row.exam_page as string) as ExamPageReport) : undefined,
    };
  }

  sessionRow(id: string): SessionRow | undefined {
    const row = this.db.prepare('SELECT * FROM sessions WHERE id = ?').get(id) as Row | undefined;
    return row && this.toSessionRow(row);
  }

  sessionRows(userId?: string): SessionRow[] {
    const rows = (
      userId === undefined
        ? this.db.prepare('SELECT * FROM sessions ORDER BY rowid').all()
        : this.db.prepare('SELECT * FROM sessions WHERE user_id = ? ORDER BY rowid').all(userId)
    ) as Row[];
    return rows.map((row) => this.toSessionRow(row));
  }

  /** The protocol's `Session`, with its `Exam` embedded. */
  session(row: SessionRow): Session {
    const exam = this.exam(row.examId)!.exam;
    return {
      id: row.id,
      status: row.status,
      exam,
      userId: row.userId,
      startedAt: iso(row.startedAt),
      completedAt: iso(row.completedAt),
      flagCount: row.flagCount,
      attemptsUsed: row.attemptsUsed,
    };
  }

  activate(sessionId: string, now: number, verificationId: string): void {
    this.db.transaction(() => {
      this.db
        .prepare(
          "UPDATE sessions SET status = 'active', started_at = ?, completed_at = NULL, attempts_used = attempts_used + 1 WHERE id = ?",
        )
        .run(now, sessionId);
      this.db.prepare('UPDATE verifications SET used_at = ? WHERE id = ?').run(now, verificationId);
    })();
  }

  /**
   * The running attempt goes on: its start and attempt count stay, the identity check that allowed it is
   * used, and the event is recorded, all at once.
   */
  continueAttempt(sessionId: string, verificationId: string, now: number, event: Omit<SessionEvent, 'at'>): void {
    this.db.transaction(() => {
      this.db.prepare('UPDATE verifications SET used_at = ? WHERE id = ?').run(now, verificationId);
      this.addSessionEvent(sessionId, now, event);
    })();
  }

  /** Ends a session that its client left, with the event that says why; false when it was no longer active. */
  endAbandoned(sessionId: string, status: 'completed' | 'terminated', now: number, silentSeconds: number | undefined): boolean {
    return this.db.transaction(() => {
      const ended = this.db
        .prepare("UPDATE sessions SET status = ?, completed_at = ? WHERE id = ? AND status = 'active'")
        .run(status, now, sessionId);
      if (ended.changes !== 1) return false;
      this.addSessionEvent(sessionId, now, { type: 'ended_at_time_limit', status, silentSeconds });
      return true;
    })();
  }

  activeSessionRows(): SessionRow[] {
    const rows = this.db.prepare("SELECT * FROM sessions WHERE status = 'active' ORDER BY rowid").all() as Row[];
    return rows.map((row) => this.toSessionRow(row));
  }

  addSessionEvent(sessionId: string, now: number, event: Omit<SessionEvent, 'at'>): void {
    this.db
      .prepare(
        'INSERT INTO session_events (session_id, type, at, gap_seconds, silent_seconds, status, reason, restarts) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
      )
      .run(
        sessionId,
        event.type,
        now,
        event.gapSeconds ?? null,
        event.silentSeconds ?? null,
        event.status ?? null,
        event.reason ?? null,
        event.restarts ?? null,
      );
  }

  /** Newest first. */
  sessionEvents(sessionId: string): SessionEvent[] {
    const rows = this.db.prepare('SELECT * FROM session_events WHERE session_id = ? ORDER BY at DESC, id DESC').all(sessionId) as Row[];
    return rows.map((row) => ({
      type: row.type as SessionEvent['type'],
      at: iso(row.at)!,
      gapSeconds: opt(row.gap_seconds as number | null),
      silentSeconds: opt(row.silent_seconds as number | null),
      status: opt(row.status as SessionEvent['status'] | null),
      reason: opt(row.reason as SessionEvent['reason'] | null),
      restarts: opt(row.restarts as number | null),
    }));
  }

  finish(sessionId: string, status: 'completed' | 'terminated', now: number): void {
    this.db.prepare('UPDATE sessions SET status = ?, completed_at = ? WHERE id = ?').run(status, now, sessionId);
  }

  /** One heartbeat's state, all of it or none. */
  recordHeartbeat(
    sessionId: string,
    now: number,
    state: { lockdownState?: PeriodicLockdownState; monitorCount?: number; monitors?: MonitorStates; examPage?: ExamPageReport },
  ): void {
    this.db.transaction(() => {
      if (state.examPage) this.recordExamPage(sessionId, state.examPage);
      if (state.monitors) {
        this.db.prepare('UPDATE sessions SET monitor_states = ? WHERE id = ?').run(JSON.stringify(state.monitors), sessionId);
      }
      if (state.lockdownState) {
        this.db
          .prepare('UPDATE sessions SET last_heartbeat_at = ?, lockdown_state = ? WHERE id = ?')
          .run(now, JSON.stringify(state.lockdownState), sessionId);
      }
      if (state.monitorCount !== undefined) {
        this.db.prepare('UPDATE sessions SET last_heartbeat_at = ?, monitor_count = ? WHERE id = ?').run(now, state.monitorCount, sessionId);
      }
    })();
  }

  /**
   * Keeps the latest exam-page report and records each restart the stored one did not have: a higher
   * count, or a lower one whose last restart is later (the client counts again from each visit of the exam
   * screen). The report repeats with every heartbeat, so a repeat records nothing; a lower count with an
   * earlier restart is a stale report, and changes nothing.
   */
  private recordExamPage(sessionId: string, report: ExamPageReport): void {
    const row = this.db.prepare('SELECT exam_page FROM sessions WHERE id = ?').get(sessionId) as Row | undefined;
    const stored = row?.exam_page ? (JSON.parse(row.exam_page as string) as ExamPageReport) : undefined;
    const at = Date.parse(report.lastRestart.at);
    if (stored && report.restarts < stored.restarts && at <= Date.parse(stored.lastRestart.at)) return;
    if (report.restarts > 0 && report.restarts !== stored?.restarts) {
      this.addSessionEvent(sessionId, at, { type: 'exam_page_restarted', reason: report.lastRestart.reason, restarts: report.restarts });
    }
    this.db.prepare('UPDATE sessions SET exam_page = ? WHERE id = ?').run(JSON.stringify(report), sessionId);
  }

  // ---- identity verification -------------------------------------------------------------------

  createVerification(input: { sessionId: string; status: VerificationStatus; aiScore: number | null; snapshot: Buffer | null; now: number }): string {
    const id = newId();
    const decided = input.status === 'pending' ? null : input.now;
    this.db
      .prepare('INSERT INTO verifications (id, session_id, status, ai_score, snapshot, created_at, decided_at) VALUES (?, ?, ?, ?, ?, ?, ?)')
      .run(id, input.sessionId, input.status, input.aiScore, input.snapshot, input.now, decided);
    return id;
  }

  private toVerificationRow(row: Row): VerificationRow {
    return {
      id: row.id as string,
      sessionId: row.session_id as string,
      status: row.status as string,
      aiScore: row.ai_score as number | null,
      hasSnapshot: row.has_snapshot === 1,
      createdAt: row.created_at as number,
      decidedAt: opt(row.decided_at as number | null),
      usedAt: opt(row.used_at as number | null),
    };
  }

  private static readonly VERIFICATION_COLUMNS =
    'id, session_id, status, ai_score, snapshot IS NOT NULL AS has_snapshot, created_at, decided_at, used_at';

  verificationRow(id: string): VerificationRow | undefined {
    const row = this.db.prepare(`SELECT ${Store.VERIFICATION_COLUMNS} FROM verifications WHERE id = ?`).get(id) as Row | undefined;
    return row && this.toVerificationRow(row);
  }

  latestVerification(sessionId: string): VerificationRow | undefined {
    const row = this.db
      .prepare(`SELECT ${Store.VERIFICATION_COLUMNS} FROM verifications WHERE session_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1`)
      .get(sessionId) as Row | undefined;
    return row && this.toVerificationRow(row);
  }

  verificationRows(filter: { sessionId?: string; status?: string }): VerificationRow[] {
    const where: string[] = [];
    const args: unknown[] = [];
    if (filter.sessionId !== undefined) {
      where.push('session_id = ?');
      args.push(filter.sessionId);
    }
    if (filter.status !== undefined) {
      where.push('status = ?');
      args.push(filter.status);
    }
    const clause = where.length ? `WHERE ${where.join(' AND ')}` : '';
    const rows = this.db.prepare(`SELECT ${Store.VERIFICATION_COLUMNS} FROM verifications ${clause} ORDER BY created_at, rowid`).all(...args) as Row[];
    return rows.map((row) => this.toVerificationRow(row));
  }

  static verification(row: VerificationRow): Verification {
    return {
      id: row.id,
      status: row.status,
      sessionId: row.sessionId,
      aiScore: row.aiScore,
      createdAt: iso(row.createdAt),
      decidedAt: iso(row.decidedAt),
    };
  }

  /** Records a proctor's decision; false when the verification was no longer pending. */
  decideVerification(id: string, decision: 'approved' | 'rejected', proctorId: string, now: number): boolean {
    const result = this.db
      .prepare("UPDATE verifications SET status = ?, decided_at = ?, decided_by = ? WHERE id = ? AND status = 'pending'")
      .run(decision, now, proctorId, id);
    return result.changes === 1;
  }

  verificationSnapshot(id: string): Buffer | undefined {
    const row = this.db.prepare('SELECT snapshot FROM verifications WHERE id = ?').get(id) as Row | undefined;
    return row?.snapshot instanceof Buffer ? row.snapshot : undefined;
  }

  // ---- flags and clips -------------------------------------------------------------------------

  createFlag(input: { sessionId: string; type: FlagType; confidence: number; now: number; withUpload: boolean }): { id: string; uploadId?: string } {
    const id = newId();
    const uploadId = input.withUpload ? newSecret() : undefined;
    this.db.transaction(() => {
      this.db
        .prepare('INSERT INTO flags (id, session_id, type, confidence, created_at, upload_id) VALUES (?, ?, ?, ?, ?, ?)')
        .run(id, input.sessionId, input.type, input.confidence, input.now, uploadId ?? null);
      this.db.prepare('UPDATE sessions SET flag_count = flag_count + 1 WHERE id = ?').run(input.sessionId);
    })();
    return { id, uploadId };
  }

  private toFlagRow(row: Row): FlagRow {
    return {
      id: row.id as string,
      sessionId: row.session_id as string,
      type: row.type as FlagType,
      confidence: row.confidence as number,
      createdAt: row.created_at as number,
      clipUploadedAt: opt(row.clip_uploaded_at as number | null),
      clipBytes: opt(row.clip_bytes as number | null),
    };
  }

  private static readonly FLAG_COLUMNS = 'id, session_id, type, confidence, created_at, clip_uploaded_at, length(clip) AS clip_bytes';

  flagRow(id: string): FlagRow | undefined {
    const row = this.db.prepare(`SELECT ${Store.FLAG_COLUMNS} FROM flags WHERE id = ?`).get(id) as Row | undefined;
    return row && this.toFlagRow(row);
  }

  flagRows(sessionId: string): FlagRow[] {
    const rows = this.db.prepare(`SELECT ${Store.FLAG_COLUMNS} FROM flags WHERE session_id = ? ORDER BY created_at DESC, rowid DESC`).all(sessionId) as Row[];
    return rows.map((row) => this.toFlagRow(row));
  }

  static flag(row: FlagRow): Flag {
    return {
      id: row.id,
      sessionId: row.sessionId,
      type: row.type,
      confidence: row.confidence,
      createdAt: iso(row.createdAt)!,
      clipUploadedAt: iso(row.clipUploadedAt),
    };
  }

  /** 'unknown' when no flag owns the upload id; 'used' when its clip is already stored. */
  clipUploadState(uploadId: string): 'open' | 'used' | 'unknown' {
    const row = this.db.prepare('SELECT clip_uploaded_at FROM flags WHERE upload_id = ?').get(uploadId) as Row | undefined;
    if (!row) return 'unknown';
    return row.clip_uploaded_at === null ? 'open' : 'used';
  }

  /** Stores the clip unless one is already there; the check and the write are one statement. */
  storeClip(uploadId: string, data: Buffer, contentType: string, now: number): boolean {
    const result = this.db
      .prepare('UPDATE flags SET clip = ?, clip_type = ?, clip_uploaded_at = ? WHERE upload_id = ? AND clip_uploaded_at IS NULL')
      .run(data, contentType, now, uploadId);
    return result.changes === 1;
  }

  clip(flagId: string): { data: Buffer; contentType: string } | undefined {
    const row = this.db.prepare('SELECT clip, clip_type FROM flags WHERE id = ?').get(flagId) as Row | undefined;
    if (!row || !(row.clip instanceof Buffer)) return undefined;
    return { data: row.clip, contentType: row.clip_type as string };
  }

  // ---- media: thumbnails, screen images, audio segments ---------------------------------------

  addMedia(input: { sessionId: string; kind: MediaRow['kind']; index: number; contentType: string; data: Buffer; now: number }): string {
    const id = newId();
    this.db.transaction(() => {
      this.db
        .prepare('INSERT INTO media (id, session_id, kind, idx, content_type, data, bytes, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)')
        .run(id, input.sessionId, input.kind, input.index, input.contentType, input.data, input.data.length, input.now);
      if (input.kind !== 'audio') {
        // Images arrive every few seconds for hours; keep a recent window, not all of them.
        this.db
          .prepare(
            `DELETE FROM media WHERE session_id = ? AND kind = ? AND idx = ? AND id NOT IN (
               SELECT id FROM media WHERE session_id = ? AND kind = ? AND idx = ? ORDER BY received_at DESC, rowid DESC LIMIT ?)`,
          )
          .run(input.sessionId, input.kind, input.index, input.sessionId, input.kind, input.index, IMAGE_HISTORY);
      }
    })();
    return id;
  }

  private toMediaRow(row: Row): MediaRow {
    return {
      id: row.id as string,
      sessionId: row.session_id as string,
      kind: row.kind as MediaRow['kind'],
      index: row.idx as number,
      contentType: row.content_type as string,
      bytes: row.bytes as number,
      receivedAt: row.received_at as number,
    };
  }

  mediaRows(sessionId: string, kind: MediaRow['kind']): MediaRow[] {
    const rows = this.db
      .prepare('SELECT id, session_id, kind, idx, content_type, bytes, received_at FROM media WHERE session_id = ? AND kind = ? ORDER BY received_at DESC, rowid DESC')
      .all(sessionId, kind) as Row[];
    return rows.map((row) => this.toMediaRow(row));
  }

  mediaData(id: string): { row: MediaRow; data: Buffer } | undefined {
    const row = this.db.prepare('SELECT * FROM media WHERE id = ?').get(id) as Row | undefined;
    return row && { row: this.toMediaRow(row), data: row.data as Buffer };
  }
}
