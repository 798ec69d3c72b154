// The exam session screen ("/exam"): the exam page in its sandboxed frame (or the no-frame screen) under the
// top bar with the clock, the live camera view and "End Exam"; the banners, the error panel and the submit
// dialog. The visit itself (clock, start sequence, stop routine, ending) is an ExamSession.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { matchFace as matchFaceToPhoto } from '../face/faceMatcher';
import type { Exam, Session } from '../service/records';
import { readActiveExam, readActiveSession } from '../service/storage';
import { CameraPreview } from './CameraPreview';
import { formatTime, LOW_TIME_SECONDS } from './clock';
import { ExamPageDialogs } from './ExamPageDialog';
import { ExamSession, type ExamScreenState } from './examSession';
import type { MatchFace } from './identityRecheck';
import { MonitorNotice } from './MonitorNotice';
import { MonitoringPanel, useStoppedMonitors } from './MonitoringPanel';
import { ScreenHeading } from '../app/screenFocus';

// Exactly these, and no camera or microphone: the exam page gets nothing of the client's own.
export const EXAM_FRAME_SANDBOX = 'allow-same-origin allow-scripts allow-forms allow-popups allow-modals';

const INITIAL_STATE: ExamScreenState = { elapsed: 0, remaining: null, timeWarning: null, errorMessage: null, proctorSpeaking: false };

type Records = { kind: 'loading' } | { kind: 'missing' } | { kind: 'ready'; session: Session; exam: Exam };

function readRecords(): Records {
  const session = readActiveSession();
  const exam = readActiveExam();
  // A missing record, one that does not parse, or a session without its id, cannot run an exam: back to the list.
  if (!session || !exam || (typeof session.id !== 'string' && typeof session.id !== 'number')) return { kind: 'missing' };
  return { kind: 'ready', session: { ...session, id: String(session.id) }, exam };
}

// The frame shows only web pages: a javascript: or data: address would run inside the client's own origin.
export function examPageAddress(examUrl: unknown): { mode: 'no-frame' } | { mode: 'frame'; url: string | null } {
  const trimmed = typeof examUrl === 'string' ? examUrl.trim() : '';
  if (trimmed === '') return { mode: 'no-frame' };
  try {
    const url = new URL(trimmed);
    return { mode: 'frame', url: url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null };
  } catch {
    return { mode: 'frame', url: null };
  }
}

export interface ExamScreenProps {
  // The identity recheck's face matcher; the registered-photo matcher unless a test gives another.
  matchFace?: MatchFace;
}

export function ExamScreen({ matchFace = matchFaceToPhoto }: ExamScreenProps) {
  const [records, setRecords] = useState<Records>({ kind: 'loading' });

  // The records are read once the screen is on the page; "Loading exam..." shows until then.
  useEffect(() => {
    let live = true;
    void Promise.resolve().then(() => {
      if (live) setRecords(readRecords());
    });
    return () => {
      live = false;
    };
  }, []);

  if (records.kind === 'missing') return <Navigate to="/exams" replace />;
  if (records.kind === 'loading') return <div className="exam-loading">Loading exam...</div>;
  return <ActiveExam session={records.session} exam={records.exam} matchFace={matchFace} />;
}

function ActiveExam({ session, exam, matchFace }: { session: Session; exam: Exam; matchFace: MatchFace }) {
  const navigate = useNavigate();
  const [state, setState] = useState<ExamScreenState>(INITIAL_STATE);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const viewRef = useRef<HTMLVideoElement | null>(null);
  // "End Exam" or "Submit Exam": where focus goes back when the dialog closes.
  const openerRef = useRef<HTMLButtonElement | null>(null);
  const sessionRef = useRef<ExamSession | null>(null);
  const navigateRef = useRef(navigate);
  useEffect(() => {
    navigateRef.current = navigate;
  });

  useEffect(() => {
    let live = true;
    const visit = new ExamSession({
      session,
      exam,
      matchFace,
      view: () => viewRef.current,
      update: (patch) => {
        if (live) setState((previous) => ({ ...previous, ...patch }));
      },
      finish: (ending) => void navigateRef.current('/complete', { state: ending }),
    });
    sessionRef.current = visit;
    visit.startClock();
    void visit.start();
    // Leaving the screen by any route runs the stop routine (again, after an ending).
    return () => {
      live = false;
      visit.stop();
      if (sessionRef.current === visit) sessionRef.current = null;
    };
  }, [session, exam, matchFace]);

  function submit(): void {
    setConfirmOpen(false);
    void sessionRef.current?.end('completed');
  }

  const page = examPageAddress(exam.examUrl);
  const low = state.remaining !== null && state.remaining < LOW_TIME_SECONDS;
  const clockText = formatTime(state.remaining ?? state.elapsed);
  // The camera view is read, never drawn: the preview shows it a few times a second.
  const view = <video ref={viewRef} className="exam-camera-view" muted autoPlay playsInline hidden />;
  const stopped = useStoppedMonitors(state.monitors);
  // One polite region, on the page from the start: what the student should know of without looking up.
  const announcements = (
    <div className="visually-hidden" role="status" aria-live="polite">
      {state.timeWarning ? <p>{state.timeWarning}</p> : null}
      {state.proctorSpeaking ? <p>A proctor is speaking to you</p> : null}
      {stopped.map((text) => (
        <p key={text}>{text}</p>
      ))}
    </div>
  );
  const dialog = confirmOpen ? (
    <ConfirmDialog onCancel={() => setConfirmOpen(false)} onSubmit={submit} returnFocusTo={openerRef} />
  ) : null;

  if (page.mode === 'frame') {
    return (
      <div className="exam-screen exam-frame-mode">
        <div className="exam-behind-dialog" inert={confirmOpen}>
        {/* The bar comes before the frame, as it does on screen, so that Tab reaches "End Exam" first. */}
        <header className="exam-topbar">
          <div className="exam-topbar-left">
            <img src="/logo-light.png" alt="Lumedrix" className="exam-topbar-logo" />
            <ScreenHeading className="exam-topbar-title" title={exam.title} />
          </div>
          <div className={`exam-clock${low ? ' exam-clock-low' : ''}`} role="timer">
            {clockText}
          </div>
          <div className="exam-topbar-right">
            {view}
            <CameraPreview view={viewRef} className="exam-camera-preview" width={56} height={42} />
            <span className="exam-recording-dot" role="img" aria-label="Recording" />
            <MonitoringPanel view={state} />
            <button type="button" className="exam-end-button" ref={openerRef} onClick={() => setConfirmOpen(true)}>
              End Exam
            </button>
          </div>
        </header>
        <div className="exam-page-area">
          <MonitorNotice monitors={state.monitors} />
          {page.url !== null ? (
            <iframe className="exam-frame" src={page.url} sandbox={EXAM_FRAME_SANDBOX} title={exam.title} />
          ) : null}
        </div>
        {state.proctorSpeaking ? <ProctorBanner /> : null}
        {state.timeWarning ? <div className="exam-time-banner">{state.timeWarning}</div> : null}
        {state.errorMessage || page.url === null ? (
          <ErrorText className="exam-error-panel" message={state.errorMessage ?? 'The exam page address is not a web page address.'} />
        ) : null}
        </div>
        {page.url !== null ? <ExamPageDialogs onRestart={(reason) => sessionRef.current?.examPageRestarted(reason)} /> : null}
        {/* Outside the part the dialog makes inert: a warning is still read while the dialog is open. */}
        {announcements}
        {dialog}
      </div>
    );
  }

  return (
    <div className="exam-screen exam-noframe-mode">
      <div className="exam-behind-dialog" inert={confirmOpen}>
      {state.proctorSpeaking ? <ProctorBanner /> : null}
      {state.timeWarning ? <div className="exam-noframe-time-banner">{state.timeWarning}</div> : null}
      <header className="exam-noframe-header">
        <div>
          <ScreenHeading className="exam-noframe-title" title={exam.title} />
          <div className="exam-noframe-subtitle">Examination in progress</div>
        </div>
        <div className="exam-noframe-actions">
          {state.remaining !== null ? (
            <div className="exam-noframe-remaining">
              <div className="exam-noframe-remaining-label">Remaining</div>
              <div className={`exam-noframe-remaining-time${low ? ' exam-clock-low' : ''}`} role="timer">
                {formatTime(state.remaining)}
              </div>
            </div>
          ) : null}
          <MonitoringPanel view={state} />
          <button type="button" className="exam-submit-button" ref={openerRef} onClick={() => setConfirmOpen(true)}>
            Submit Exam
          </button>
        </div>
      </header>
      <main className="exam-noframe-main">
        <MonitorNotice monitors={state.monitors} className="exam-noframe-notice" />
        {state.errorMessage ? (
          <ErrorText className="exam-noframe-error" message={state.errorMessage} />
        ) : (
          <div className="exam-noframe-body">
            <h2>Your exam is now active</h2>
            <p>
              Your webcam, screen, and audio are being monitored throughout this session. Focus on the screen at all
              times. Closing or switching apps may flag your session.
            </p>
            <div className="exam-noframe-duration">
              {`Exam duration: ${exam.durationMinutes} minutes · Elapsed: ${formatTime(state.elapsed)}`}
            </div>
          </div>
        )}
      </main>
      {view}
      <CameraPreview view={viewRef} className="exam-camera-preview" width={160} height={120} />
      </div>
      {announcements}
      {dialog}
    </div>
  );
}

function ProctorBanner() {
  return (
    <div className="exam-proctor-banner">
      <span className="exam-proctor-dot" aria-hidden="true" />
      A proctor is speaking to you
    </div>
  );
}

function ErrorText({ className, message }: { className: string; message: string }) {
  return (
    <div className={className} role="alert">
      <strong>Error:</strong> {message}
    </div>
  );
}

interface ConfirmDialogProps {
  onCancel: () => void;
  onSubmit: () => void;
  returnFocusTo: RefObject<HTMLButtonElement | null>;
}

// Tab and Shift+Tab go round the dialog's buttons: from the last to the first and back, never out of it
// (the screen behind is inert, but Tab would still leave for the browser's own controls).
function trapTab(event: KeyboardEvent): void {
  const dialog = document.querySelector<HTMLElement>('.exam-dialog');
  if (!dialog) return;
  const buttons = [...dialog.querySelectorAll<HTMLButtonElement>('button')];
  const first = buttons[0];
  const last = buttons[buttons.length - 1];
  if (!first || !last) return;
  const active = document.activeElement;
  const outside = !(active instanceof Node) || !dialog.contains(active);
  if (event.shiftKey && (active === first || outside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || outside)) {
    event.preventDefault();
    first.focus();
  }
}

// Modal: focus starts on "Cancel", Tab stays inside, Escape cancels, the screen behind is inert (set by the
// caller), and focus goes back to the button that opened it once it closes.
function ConfirmDialog({ onCancel, onSubmit, returnFocusTo }: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement | null>(null);
  const cancel = useRef(onCancel);
  useEffect(() => {
    cancel.current = onCancel;
  });

  useEffect(() => {
    cancelRef.current?.focus();
    const opener = returnFocusTo.current;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Tab') {
        trapTab(event);
        return;
      }
      if (event.key !== 'Escape') return;
      event.preventDefault();
      cancel.current();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      opener?.focus();
    };
  }, [returnFocusTo]);

  return (
    <div className="exam-dialog-veil">
      <div className="exam-dialog" role="dialog" aria-modal="true" aria-labelledby="exam-dialog-title" aria-describedby="exam-dialog-text">
        <h2 id="exam-dialog-title">Submit exam?</h2>
        <p id="exam-dialog-text">Once submitted, you will not be able to return to this exam. Are you sure?</p>
        <div className="exam-dialog-actions">
          <button type="button" className="exam-dialog-cancel" ref={cancelRef} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="exam-dialog-submit" onClick={onSubmit}>
            Submit
          </button>
        </div>
      </div>
    </div>
  );
}
