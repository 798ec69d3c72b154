// The hand-over of one exam session from the list to the exam screen.
//   launchSession(session, navigate)  - store the session and its exam as the active entries, go on to the check
//   activateStoredSession()           - start the stored active session at the service and store its answer;
//                                       on ok the caller moves to "/exam" (adding a history entry)
//   acceptLaunchToken(token)          - trade a launch token for its session and store it as the active entries
import type { NavigateFunction } from 'react-router';
import { activateSession, authenticateLaunchToken } from './api';
import type { Session } from './records';
import { fail, ok, type Result } from './result';
import { activeSessionId, replaceActiveExam, replaceActiveSession, storeActiveSession } from './storage';

export function launchSession(session: Session, navigate: NavigateFunction): void {
  storeActiveSession(session, session.exam);
  void navigate('/environment-check');
}

export async function activateStoredSession(): Promise<Result<void>> {
  const sessionId = activeSessionId();
  if (sessionId === null) return fail('No active session. Please restart from My Exams.', 'body');
  const answer = await activateSession(sessionId);
  if (!answer.ok) return answer;
  // A part the answer lacks keeps what launch stored.
  if (answer.value.session) replaceActiveSession(answer.value.session);
  if (answer.value.exam) replaceActiveExam(answer.value.exam);
  return ok(undefined);
}

// Value: the session, or undefined when the service accepted the token without one (nothing is stored then).
export async function acceptLaunchToken(token: string): Promise<Result<Session | undefined>> {
  const answer = await authenticateLaunchToken(token);
  if (answer.ok && answer.value) storeActiveSession(answer.value, answer.value.exam);
  return answer;
}
