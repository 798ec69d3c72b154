// The screen that ends every exam ("/complete"). It says what the exam screen's ending came to: the status it
// sent (the student's submission, or the clock's hard stop) and whether the exam service recorded it, so
// that a cut-off is never shown as a successful submission. Opened without an ending (a reload), it says
// only that the exam has ended.
import { useLocation, useNavigate } from 'react-router';
import type { ExamEnding } from '../proctoring/examSession';
import { ScreenHeading } from '../app/screenFocus';

export interface CompletionText {
  heading: string;
  text: string;
  good: boolean;
}

export const COMPLETION_TEXTS = {
  submitted: {
    heading: 'Exam Submitted',
    text: 'Your exam has been successfully submitted. Your proctor will review the recording.',
    good: true,
  },
  timeUp: {
    heading: 'Time is up',
    text: 'Time is up. Your exam was ended and your answers up to now were submitted.',
    good: true,
  },
  submitNotRecorded: {
    heading: 'Exam Ended',
    text: 'Your exam has ended, but the exam service could not be told that you submitted it. Tell your proctor.',
    good: false,
  },
  timeUpNotRecorded: {
    heading: 'Time is up',
    text: 'Time is up. Your exam was ended, but the exam service could not be told. Tell your proctor.',
    good: false,
  },
  unknown: {
    heading: 'Exam Ended',
    text: 'Your exam has ended. Your proctor will review the recording.',
    good: true,
  },
} as const satisfies Record<string, CompletionText>;

function isEnding(value: unknown): value is ExamEnding {
  if (typeof value !== 'object' || value === null) return false;
  const { status, recorded } = value as Partial<ExamEnding>;
  return (status === 'completed' || status === 'terminated') && typeof recorded === 'boolean';
}

export function completionText(ending: unknown): CompletionText {
  if (!isEnding(ending)) return COMPLETION_TEXTS.unknown;
  if (ending.status === 'terminated') return ending.recorded ? COMPLETION_TEXTS.timeUp : COMPLETION_TEXTS.timeUpNotRecorded;
  return ending.recorded ? COMPLETION_TEXTS.submitted : COMPLETION_TEXTS.submitNotRecorded;
}

export function Complete() {
  const navigate = useNavigate();
  const { heading, text, good } = completionText(useLocation().state);
  return (
    <main className="dark-page">
      <div className="dark-card complete-card">
        <div className={good ? 'complete-check' : 'complete-check complete-check-warn'} aria-hidden="true">
          {good ? '✓' : '!'}
        </div>
        <ScreenHeading title={heading} />
        <p className="dark-muted">{text}</p>
        <button
          type="button"
          className="button button-primary"
          onClick={() => void navigate('/exams', { replace: true })}
        >
          Back to My Exams
        </button>
      </div>
    </main>
  );
}
