// Straight into the exam screen of a signed-in page: identity is the identity screen's business (its own tests
// drive it), so here the service approves a check and activates the session, and the page gets the active
// records the launch flow would have stored.
import type { Page } from 'puppeteer-core';
import type { Exam, Session } from '../../../protocol/types.js';
import type { Account } from './service.js';

// A JSON request to the service; a failed answer throws with its text.
export async function serviceApi<T = any>(serviceUrl: string, method: string, path: string, token?: string, body?: unknown): Promise<T> {
  const response = await fetch(`${serviceUrl}${path}`, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

export async function signInToken(serviceUrl: string, account: Account): Promise<string> {
  return (await serviceApi<{ token: string }>(serviceUrl, 'POST', '/auth/login', undefined, account)).token;
}

// Activates the student's session of the exam titled `title` and opens "/exam" on it; `exam` overrides fields
// of the stored exam record (an exam page address, say). Returns the session id.
export async function enterExam(page: Page, serviceUrl: string, student: Account, title: string, exam: Partial<Exam> = {}): Promise<string> {
  const login = await serviceApi<{ token: string; user: { id: string } }>(serviceUrl, 'POST', '/auth/login', undefined, student);
  const list = await serviceApi<{ sessions: Session[] }>(serviceUrl, 'GET', `/sessions/student/${login.user.id}/exams`, login.token);
  const listed = list.sessions.find((s) => s.exam.title === title);
  if (!listed) throw new Error(`no session of "${title}" for ${student.email}`);
  await serviceApi(serviceUrl, 'POST', '/identity', login.token, { sessionId: listed.id, aiScore: 0.2, webcamSnapshot: null });
  const activated = await serviceApi<{ session: Session; exam?: Exam }>(serviceUrl, 'POST', `/sessions/${listed.id}/activate`, login.token);
  await openExamScreen(page, activated.session, { ...(activated.exam ?? listed.exam), ...exam });
  return listed.id;
}

// Stores the active records as the launch flow does and moves the page to "/exam".
export async function openExamScreen(page: Page, session: unknown, exam: unknown): Promise<void> {
  await page.evaluate(
    (activeSession, record) => {
      localStorage.setItem('lumedrix_active_session', JSON.stringify(activeSession));
      localStorage.setItem('lumedrix_active_exam', JSON.stringify(record));
      history.pushState(null, '', '/exam');
      dispatchEvent(new PopStateEvent('popstate'));
    },
    session,
    exam,
  );
}
