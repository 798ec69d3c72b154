import type { LoginResponse, User } from '../../protocol/types.ts';
import type { Limits } from '../src/api.ts';
import { hashPassword } from '../src/security.ts';
import { Service } from '../src/service.ts';
import type { ExamInput, Store } from '../src/store.ts';

export const T0 = Date.parse('2026-03-02T09:00:00.000Z');
export const MIN = 60_000;

export interface TestService {
  service: Service;
  store: Store;
  url: string;
  clock: { now: number };
  close: () => Promise<void>;
}

/** A service on an ephemeral loopback port with an in-memory database (unless given a file) and a settable clock. */
export async function startTestService(options: { limits?: Partial<Limits>; clipUrl?: string; database?: string } = {}): Promise<TestService> {
  const clock = { now: T0 };
  // The sweep runs when a test calls it, on the test's clock.
  const service = new Service({ database: options.database ?? ':memory:', now: () => clock.now, limits: options.limits, clipUrl: options.clipUrl, sweepIntervalMs: 0 });
  const url = await service.listen(0);
  return { service, store: service.store, url, clock, close: () => service.close() };
}

export interface Answer {
  status: number;
  headers: Headers;
  text: string;
  /** The body parsed as JSON, or undefined when it is not JSON. */
  json: any;
}

export async function call(
  url: string,
  method: string,
  path: string,
  options: { token?: string; json?: unknown; body?: Buffer | string; headers?: Record<string, string> } = {},
): Promise<Answer> {
  const headers: Record<string, string> = { ...options.headers };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  let body: BodyInit | undefined = typeof options.body === 'string' ? options.body : options.body && new Uint8Array(options.body);
  if (options.json !== undefined) {
    headers['Content-Type'] ??= 'application/json';
    body = JSON.stringify(options.json);
  }
  const res = await fetch(url + path, { method, headers, body, duplex: 'half' } as RequestInit);
  const text = await res.text();
  let json: unknown;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

export async function addUser(store: Store, email: string, password: string, role: 'student' | 'proctor' = 'student'): Promise<User> {
  return store.createUser({ email, role, passwordHash: await hashPassword(password) });
}

export async function signIn(url: string, email: string, password: string): Promise<LoginResponse> {
  const answer = await call(url, 'POST', '/auth/login', { json: { email, password } });
  if (answer.status !== 200) throw new Error(`sign-in failed: ${answer.status} ${answer.text}`);
  return answer.json as LoginResponse;
}

export const OPEN_EXAM: ExamInput = {
  title: 'Open exam',
  durationMinutes: 30,
  scheduledStart: T0 - 10 * MIN,
  scheduledEnd: T0 + 120 * MIN,
  maxAttempts: 2,
  timeLimitBehavior: 'warn_and_submit',
};

export function addSession(store: Store, userId: string, exam: ExamInput = OPEN_EXAM, session: { status?: string; attemptsUsed?: number } = {}): string {
  const examId = store.createExam(exam);
  return store.createSession({ examId, userId, ...session });
}

/** Smallest byte strings that pass the magic-number checks; the service never decodes them. */
export const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(60, 7), Buffer.from([0xff, 0xd9])]);
export const WEBM = Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.alloc(60, 3)]);

/** A student signed in, with one open session and an auto-approved identity check for it. */
export async function studentWithApprovedSession(t: TestService, email: string) {
  await addUser(t.store, email, 'secret-pass');
  const login = await signIn(t.url, email, 'secret-pass');
  const sessionId = addSession(t.store, login.user.id);
  const verify = await call(t.url, 'POST', '/identity', {
    token: login.token,
    json: { sessionId, aiScore: 0.2, webcamSnapshot: null },
  });
  if (verify.status !== 201) throw new Error(`identity failed: ${verify.text}`);
  return { token: login.token, user: login.user, sessionId };
}
