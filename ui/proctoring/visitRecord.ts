// The exam screen's sign of life in storage: while the exam runs, the moment it last ran, so that a client
// that dies (a crash, a kill, a power cut) knows at its next start that this exam was interrupted, and since
// when. The web view writes storage to disk a few seconds late, so the moment is known to within a period
// and that delay.
import { recordExamVisit } from '../service/storage';
import { type DisposableScope, STOP_RANK } from './scope';

export const VISIT_RECORD_PERIOD_MS = 5000;

export function keepVisitRecord(scope: DisposableScope, sessionId: string, now: () => number): void {
  if (scope.disposed) return;
  recordExamVisit(sessionId, now());
  scope.every(STOP_RANK.clock, VISIT_RECORD_PERIOD_MS, () => recordExamVisit(sessionId, now()));
}
