// The portal's four persistent entries. Read them at the moment they are needed; nothing is cached here.
//   Token ("lumedrix_token", async): readToken(), hasToken(); written only by storeSignIn, removed by clearSignIn.
//     Inside the shell it lives in the OS credential store (shell facility 'credentials.*'); in a plain browser
//     in this module's memory only. Never in localStorage, never logged.
//   User ("lumedrix_user"): readUser().
//   Active entries ("lumedrix_active_session", "lumedrix_active_exam"): storeActiveSession(session, exam),
//     replaceActiveSession / replaceActiveExam, hasActiveSession(), readActiveSession(), readActiveExam(),
//     activeSessionId(), activeBlockedApps(), clearActiveSession(); blockedAppsOf(exam) for any exam record.
//   Exam visit ("lumedrix_exam_visit"): the exam screen's sign of life, so that the next start knows an exam
//     was running when the client died: recordExamVisit(sessionId, at), readExamVisit(), markResuming().
//     Written while the exam screen runs; removed with the active entries and by a new launch. It holds an id
//     and times only.
import { isNativeShell, shellRequest } from '../native';
import type { Exam, Session, User } from './records';
import { fail, messageOf, ok, type Result } from './result';

export const STORAGE_KEYS = {
  token: 'lumedrix_token',
  user: 'lumedrix_user',
  activeSession: 'lumedrix_active_session',
  activeExam: 'lumedrix_active_exam',
  examVisit: 'lumedrix_exam_visit',
} as const;

export interface ExamVisit {
  sessionId: string;
  // The last moment the exam screen was known to run (ms since the epoch).
  aliveAt: number;
  // Set once the student chose to resume: the activation that follows the checks resumes instead.
  resuming: boolean;
}

// Outside the shell there is no credential store; a page reload forgets the token, which is the point.
let browserToken: string | null = null;
// Set when the credential store refused to forget the token at sign-out: the student asked to be signed
// out, so the token that is still there counts as gone until the next sign-in in this run.
let signedOutThisRun = false;

export async function readToken(): Promise<string | null> {
  if (!isNativeShell()) return browserToken;
  if (signedOutThisRun) return null;
  const answer = await shellRequest('credentials.get', {});
  if (!answer.ok) {
    console.warn('[Storage] Could not read the credential store:', answer.error);
    return null;
  }
  return typeof answer.value === 'string' && answer.value !== '' ? answer.value : null;
}

export async function hasToken(): Promise<boolean> {
  return (await readToken()) !== null;
}

async function writeToken(value: string): Promise<Result<void>> {
  if (!isNativeShell()) {
    browserToken = value;
    return ok(undefined);
  }
  const written = await shellRequest('credentials.set', { value });
  if (!written.ok) return fail(`Could not keep your sign-in: ${written.error}`, 'native');
  signedOutThisRun = false;
  // No store could be reached: the shell keeps the token in its memory for this run only, and says why.
  if (written.value?.persistent === false) {
    console.warn('[Storage] The sign-in is not kept after the app closes:', written.value.warning ?? 'no credential store');
  }
  return ok(undefined);
}

async function removeToken(): Promise<void> {
  browserToken = null;
  if (!isNativeShell()) return;
  const removed = await shellRequest('credentials.delete', {});
  if (!removed.ok) {
    signedOutThisRun = true;
    console.warn('[Storage] Could not remove the sign-in from the credential store; signed out for this run:', removed.error);
  }
}

function getItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setItem(key: string, value: string): Result<void> {
  try {
    window.localStorage.setItem(key, value);
    return ok(undefined);
  } catch (error) {
    return fail(`Could not save to local storage: ${messageOf(error)}`, 'native');
  }
}

function removeItem(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Storage that cannot be reached holds nothing to remove.
  }
}

function parse(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Token and user are written together; if the token cannot be kept the user record is not written either,
// so storage never claims a sign-in it cannot back.
export async function storeSignIn(token: string, user: User): Promise<Result<void>> {
  const written = await writeToken(token);
  if (!written.ok) return written;
  const saved = setItem(STORAGE_KEYS.user, JSON.stringify(user));
  if (!saved.ok) await removeToken();
  return saved;
}

export async function clearSignIn(): Promise<void> {
  removeItem(STORAGE_KEYS.user);
  await removeToken();
}

export function readUser(): User | null {
  const value = parse(getItem(STORAGE_KEYS.user));
  return isObject(value) ? (value as unknown as User) : null;
}

// A launch (from the list or by token) starts over: an interrupted exam before it is given up.
export function storeActiveSession(session: Session, exam: Exam | undefined): void {
  removeItem(STORAGE_KEYS.examVisit);
  replaceActiveSession(session);
  // A session without its exam must not run under the blocked list of an earlier exam.
  if (exam === undefined) removeItem(STORAGE_KEYS.activeExam);
  else replaceActiveExam(exam);
}

export function replaceActiveSession(session: Session): void {
  setItem(STORAGE_KEYS.activeSession, JSON.stringify(session));
}

export function replaceActiveExam(exam: Exam): void {
  setItem(STORAGE_KEYS.activeExam, JSON.stringify(exam));
}

export function clearActiveSession(): void {
  removeItem(STORAGE_KEYS.activeSession);
  removeItem(STORAGE_KEYS.activeExam);
  removeItem(STORAGE_KEYS.examVisit);
}

export function recordExamVisit(sessionId: string, aliveAt: number): void {
  const visit: ExamVisit = { sessionId, aliveAt, resuming: false };
  setItem(STORAGE_KEYS.examVisit, JSON.stringify(visit));
}

export function readExamVisit(): ExamVisit | null {
  const value = parse(getItem(STORAGE_KEYS.examVisit));
  if (!isObject(value) || typeof value.sessionId !== 'string' || typeof value.aliveAt !== 'number' || !Number.isFinite(value.aliveAt)) {
    return null;
  }
  return { sessionId: value.sessionId, aliveAt: value.aliveAt, resuming: value.resuming === true };
}

export function markResuming(): Result<void> {
  const visit = readExamVisit();
  if (!visit) return fail('No interrupted exam to resume.', 'body');
  return setItem(STORAGE_KEYS.examVisit, JSON.stringify({ ...visit, resuming: true } satisfies ExamVisit));
}

export function hasActiveSession(): boolean {
  return getItem(STORAGE_KEYS.activeSession) !== null;
}

export function readActiveSession(): Session | null {
  const value = parse(getItem(STORAGE_KEYS.activeSession));
  return isObject(value) ? (value as unknown as Session) : null;
}

export function readActiveExam(): Exam | null {
  const value = parse(getItem(STORAGE_KEYS.activeExam));
  return isObject(value) ? (value as unknown as Exam) : null;
}

// A quoted string is the identifier itself; an object gives its `id`; anything else gives none.
export function activeSessionId(): string | null {
  const value = parse(getItem(STORAGE_KEYS.activeSession));
  if (typeof value === 'string') return value;
  if (isObject(value)) {
    const id = value.id;
    if (typeof id === 'string') return id;
    if (typeof id === 'number') return String(id);
  }
  return null;
}

// An exam's blocked list: its names that are strings, or none when the field is missing or not a list.
export function blockedAppsOf(exam: Exam | null): string[] {
  const apps = exam?.blockedApps;
  return Array.isArray(apps) ? apps.filter((name): name is string => typeof name === 'string') : [];
}

export function activeBlockedApps(): string[] {
  return blockedAppsOf(readActiveExam());
}
