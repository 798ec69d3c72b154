// The hand-over of one exam session from the list to the exam screen.
//   launchSession(session, navigate)  - store the session and its exam as the active entries, go on to the check
//   activateStoredSession()           - start the stored active session at the service and store its answer;
//                                       on ok the caller moves to "/exam" (adding a history entry)
//                                       (or, for an interrupted exam the student chose to resume, resume it)
//   acceptLaunchToken(token)          - trade a launch token for its session and store it as the active entries
//   interruptedExam()                 - the exam that was running when the client died, if any
//   resumeInterrupted(navigate)       - the student resumes it: the checks again, then the same session
//   declineInterrupted()              - the student gives it up: it is submitted as it stands
import type { NavigateFunction } from 'react-router';
import { activateSession, authenticateLaunchToken, reportStatus, resumeSession } from './api';
import type { Exam, Session } from './records';
import { fail, ok, type Result } from './result';
import {
  activeSessionId,
  clearActiveSession,
  markResuming,
  readActiveExam,
  readActiveSession,
  readExamVisit,
  replaceActiveExam,
  replaceActiveSession,
  storeActiveSession,
} from './storage';

export function launchSession(session: Session, navigate: NavigateFunction): void {
  storeActiveSession(session, session.exam);
  void navigate('/environment-check');
}

export async function activateStoredSession(now: () => number = Date.now): Promise<Result<void>> {
  const sessionId = activeSessionId();
  if (sessionId === null) return fail('No active session. Please restart from My Exams.', 'body');
  const visit = readExamVisit();
  // The gap: from the exam screen's last sign of life to now, the time the exam ran unwatched.
  const answer =
    visit?.resuming && visit.sessionId === sessionId
      ? await resumeSession(sessionId, (now() - visit.aliveAt) / 1000)
      : await activateSession(sessionId);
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

export interface InterruptedExam {
  session: Session;
  exam: Exam;
  // When the exam screen last ran (ms since the epoch).
  aliveAt: number;
}

// An exam screen that never ended its exam left its sign of life beside the active entries of the same
// session: the client died during that exam.
export function interruptedExam(): InterruptedExam | null {
  const visit = readExamVisit();
  const session = readActiveSession();
  const exam = readActiveExam();
  if (!visit || !session || !exam || String(session.id) !== visit.sessionId) return null;
  return { session: { ...session, id: visit.sessionId }, exam, aliveAt: visit.aliveAt };
}

export function resumeInterrupted(navigate: NavigateFunction): Result<void> {
  const marked = markResuming();
  if (!marked.ok) return marked;
  void navigate('/environment-check');
  return ok(undefined);
}

// Submitted as it stands, as "Submit" would: the student chose not to go on. The entries go either way.
export async function declineInterrupted(): Promise<void> {
  const interrupted = interruptedExam();
  if (interrupted) await reportStatus(interrupted.session.id, 'completed');
  clearActiveSession();
}
