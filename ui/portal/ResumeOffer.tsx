// The offer to resume an exam that was running when the client died, over My Exams. Modal: the list behind
// is inert (the caller sets it) until the student decides. Resuming runs the environment and identity checks
// again and then goes on with the same session, its clock counting from the exam's start; not resuming
// (confirmed once more) submits the exam as it stands. An exam whose time ran out meanwhile (or that the service has ended) can
// only be acknowledged.
import { useEffect, useRef, useState } from 'react';
import { clockInputs, formatTime, readClock } from '../proctoring/clock';
import type { InterruptedExam } from '../service/flow';
import type { Session } from '../service/records';
import { isFinished } from './examCard';

export const RESUME_TEXTS = {
  offerTitle: 'Resume your exam?',
  resume: 'Resume Exam',
  decline: "Don't Resume",
  declineMeaning: "If you don't resume, the exam is submitted as it stands and cannot be reopened.",
  endedTitle: 'Your exam has ended',
  acknowledge: 'OK',
  confirmTitle: 'Submit the exam as it stands?',
  goBack: 'Go Back',
  submit: 'Submit Exam',
} as const;

export type ResumeView =
  | { kind: 'offer'; gapSeconds: number; remaining: number | null }
  | { kind: 'ended'; reason: 'time' | 'service' };

// What the dialog offers at `now`: resuming only while the attempt has time left and the service has not
// ended it. A listed session (when the list holds it) speaks for the service.
export function resumeView(interrupted: InterruptedExam, listed: Session | undefined, now: number): ResumeView {
  if (listed && isFinished(listed)) return { kind: 'ended', reason: 'service' };
  const inputs = clockInputs(interrupted.session, interrupted.exam);
  const remaining = inputs ? readClock(inputs, now).remaining : null;
  if (remaining !== null && remaining <= 0) return { kind: 'ended', reason: 'time' };
  return { kind: 'offer', gapSeconds: Math.max(0, Math.floor((now - interrupted.aliveAt) / 1000)), remaining };
}

function ago(seconds: number): string {
  if (seconds < 60) return `${seconds} seconds`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 120) return minutes === 1 ? '1 minute' : `${minutes} minutes`;
  return `${Math.round(minutes / 60)} hours`;
}

export interface ResumeOfferProps {
  interrupted: InterruptedExam;
  listed: Session | undefined;
  now: () => number;
  onResume: () => string | null;
  onDecline: () => Promise<void>;
  onAcknowledge: () => void;
}

export function ResumeOffer({ interrupted, listed, now, onResume, onDecline, onAcknowledge }: ResumeOfferProps) {
  // Read once: the dialog states the facts as they were when it opened.
  const [view] = useState(() => resumeView(interrupted, listed, now()));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Not resuming cannot be undone: it asks once more.
  const [confirming, setConfirming] = useState(false);
  const first = useRef<HTMLButtonElement | null>(null);

  useEffect(() => {
    first.current?.focus();
  }, [confirming]);

  const title = interrupted.exam.title;

  if (view.kind === 'ended') {
    return (
      <div className="resume-veil">
        <div className="resume-dialog" role="dialog" aria-modal="true" aria-labelledby="resume-title" aria-describedby="resume-text">
          <h2 id="resume-title">{RESUME_TEXTS.endedTitle}</h2>
          <p id="resume-text" className="resume-text">
            {view.reason === 'time'
              ? `“${title}” was interrupted when Lumedrix closed, and its time ran out before it was resumed.`
              : `“${title}” was interrupted when Lumedrix closed, and the exam service has ended it.`}
          </p>
          <div className="resume-actions">
            <button type="button" className="button button-primary" ref={first} onClick={onAcknowledge}>
              {RESUME_TEXTS.acknowledge}
            </button>
          </div>
        </div>
      </div>
    );
  }

  async function decline(): Promise<void> {
    setBusy(true);
    await onDecline();
  }

  if (confirming) {
    return (
      <div className="resume-veil">
        <div className="resume-dialog" role="dialog" aria-modal="true" aria-labelledby="resume-title" aria-describedby="resume-text">
          <h2 id="resume-title">{RESUME_TEXTS.confirmTitle}</h2>
          <p id="resume-text" className="resume-text">
            {`“${title}” is submitted with what you had done when Lumedrix closed. You will not be able to return to it.`}
          </p>
          <div className="resume-actions">
            <button type="button" className="button button-outline" ref={first} disabled={busy} onClick={() => setConfirming(false)}>
              {RESUME_TEXTS.goBack}
            </button>
            <button type="button" className="button button-danger" disabled={busy} onClick={() => void decline()}>
              {RESUME_TEXTS.submit}
            </button>
          </div>
        </div>
      </div>
    );
  }

  function resume(): void {
    const failure = onResume();
    if (failure) setError(failure);
  }

  return (
    <div className="resume-veil">
      <div className="resume-dialog" role="dialog" aria-modal="true" aria-labelledby="resume-title" aria-describedby="resume-text">
        <h2 id="resume-title">{RESUME_TEXTS.offerTitle}</h2>
        <div id="resume-text">
          <p className="resume-text">{`“${title}” was still running when Lumedrix closed, ${ago(view.gapSeconds)} ago.`}</p>
          <p className="resume-text">
            {'Resume it to go on where you were. The clock has kept running from the start of the exam'}
            {view.remaining !== null ? `: ${formatTime(view.remaining)} left.` : '.'}
            {' No attempt is used. The environment check and identity verification run again first.'}
          </p>
          <p className="resume-text">{RESUME_TEXTS.declineMeaning}</p>
        </div>
        {error ? (
          <p className="error-box" role="alert">
            {error}
          </p>
        ) : null}
        <div className="resume-actions">
          <button type="button" className="button button-outline" onClick={() => setConfirming(true)}>
            {RESUME_TEXTS.decline}
          </button>
          <button type="button" className="button button-primary" ref={first} disabled={busy} onClick={resume}>
            {RESUME_TEXTS.resume}
          </button>
        </div>
      </div>
    </div>
  );
}
