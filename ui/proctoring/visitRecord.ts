// The exam screen's sign of life in storage: while the exam runs, the moment it last ran, so that a client
// that dies (a crash, a kill, a power cut) knows at its next start that this exam was interrupted, and since
// when. The web view writes storage to disk late and at a limited rate (measured: the moment on disk was 30 s
// old at a kill 36 s into an exam), so the gap the client reports after a kill is an upper bound, late by up
// to about a minute; the service records its own silence (to a heartbeat period) beside it.
import { recordExamVisit } from '../service/storage';
import { type DisposableScope, STOP_RANK } from './scope';

export const VISIT_RECORD_PERIOD_MS = 5000;

export function keepVisitRecord(scope: DisposableScope, sessionId: string, now: () => number): void {
  if (scope.disposed) return;
  recordExamVisit(sessionId, now());
  scope.every(STOP_RANK.clock, VISIT_RECORD_PERIOD_MS, () => recordExamVisit(sessionId, now()));
}
