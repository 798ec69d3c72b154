// The exam list ("/exams"): loads on open and every 15 s while open. Eligibility is asked through a bounded
// queue that keeps its answers across reloads and asks first for the cards in view, so that thousands of
// sessions neither flood the engine with requests nor hold the list back; the list shows as soon as it
// arrives, each card "Loading..." until its answer. Over the list, the offer to resume an exam that was
// running when the client died.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke, isNativeShell } from '../native';
import { getEligibility, listStudentSessions } from '../service/api';
import { EligibilityQueue } from '../service/eligibilityQueue';
import { decideCard, durationLine, isFinished, scheduleText } from './examCard';
import { declineInterrupted, interruptedExam, launchSession, resumeInterrupted, type InterruptedExam } from '../service/flow';
import { ScreenHeading } from '../app/screenFocus';
import { NavBar } from './NavBar';
import type { Eligibility, Session } from '../service/records';
import { ResumeOffer } from './ResumeOffer';
import { signOut } from './signOut';
import { clearActiveSession, readUser } from '../service/storage';

export const RELOAD_INTERVAL_MS = 15_000;
const COUNTDOWN_TICK_MS = 1000;

// A reload hands out new objects for unchanged records; keeping the old ones lets unchanged cards skip
// their render.
function keepUnchanged(previous: readonly Session[], next: Session[]): Session[] {
  const known = new Map(previous.map((session) => [String(session.id), session]));
  return next.map((session) => {
    const old = known.get(String(session.id));
    return old && JSON.stringify(old) === JSON.stringify(session) ? old : session;
  });
}

type Observe = (element: HTMLElement | null) => void;

export function ExamList() {
  const navigate = useNavigate();
  const [sessions, setSessions] = useState<Session[]>([]);
  const [eligibility, setEligibility] = useState<ReadonlyMap<string, Eligibility>>(new Map());
  const [loading, setLoading] = useState(true);
  // Read once when the list opens: the exam that was running when the client last died, if any.
  const [interrupted, setInterrupted] = useState<InterruptedExam | null>(interruptedExam);
  const queue = useRef<EligibilityQueue | null>(null);
  const reload = useRef<() => void>(() => undefined);
  const visible = useRef(new Set<string>());
  const observer = useRef<IntersectionObserver | null>(null);

  useEffect(() => {
    let live = true;
    let shown: Session[] = [];
    const inView = visible.current;
    const answers = new EligibilityQueue(getEligibility, (map) => {
      if (live) setEligibility(map);
    });
    queue.current = answers;
    if (typeof IntersectionObserver !== 'undefined') {
      observer.current = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          const id = (entry.target as HTMLElement).dataset.sessionId;
          if (id === undefined) continue;
          if (entry.isIntersecting) inView.add(id);
          else inView.delete(id);
        }
        answers.prioritize([...inView]);
      });
    }

    async function load() {
      const user = readUser();
      if (!user) {
        // A token without its user record would bounce between "/login" and "/exams"; signing out ends that.
        await signOut(navigate);
        return;
      }
      const answer = await listStudentSessions(user.id);
      if (!live) return;
      if (!answer.ok) {
        if (answer.unauthorized) {
          await signOut(navigate, 'expired');
          return;
        }
        console.error('Failed to load exams:', answer.error);
        setLoading(false);
        return;
      }
      shown = keepUnchanged(shown, answer.sessions);
      setSessions(shown);
      setLoading(false);
      // A finished session's card does not depend on its eligibility.
      answers.want(shown.filter((session) => !isFinished(session)).map((session) => String(session.id)));
      answers.prioritize([...inView]);
    }

    reload.current = () => void load();
    if (isNativeShell()) void invoke('request_screen_permission');
    void load();
    const timer = window.setInterval(() => void load(), RELOAD_INTERVAL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
      answers.close();
      observer.current?.disconnect();
      observer.current = null;
      inView.clear();
    };
  }, [navigate]);

  const observe = useCallback<Observe>((element) => {
    if (element) observer.current?.observe(element);
  }, []);
  const launch = useCallback((session: Session) => launchSession(session, navigate), [navigate]);

  if (loading) {
    return (
      <main className="portal-page">
        <p className="centered-muted">Loading your exams...</p>
      </main>
    );
  }

  const offer = interrupted ? (
    <ResumeOffer
      interrupted={interrupted}
      listed={sessions.find((session) => String(session.id) === interrupted.session.id)}
      now={Date.now}
      onResume={() => {
        const started = resumeInterrupted(navigate);
        return started.ok ? null : started.error;
      }}
      onDecline={async () => {
        await declineInterrupted();
        setInterrupted(null);
        reload.current();
      }}
      onAcknowledge={() => {
        clearActiveSession();
        setInterrupted(null);
      }}
    />
  ) : null;

  return (
    <>
      <div className="portal-page" inert={offer !== null}>
        <NavBar />
        <main className="portal-scroll">
          <div className="portal-column portal-column-wide">
            <ScreenHeading className="portal-heading" title="My Exams" />
            {sessions.length === 0 ? (
              <div className="card card-empty">No exams assigned yet. Your instructor will add you to one.</div>
            ) : (
              <ul className="exam-cards">
                {sessions.map((session) => (
                  <ExamCard
                    key={String(session.id)}
                    session={session}
                    eligibility={eligibility.get(String(session.id))}
                    onLaunch={launch}
                    observe={observe}
                  />
                ))}
              </ul>
            )}
          </div>
        </main>
      </div>
      {offer}
    </>
  );
}

interface ExamCardProps {
  session: Session;
  eligibility: Eligibility | undefined;
  onLaunch: (session: Session) => void;
  // Tells the list when the card comes into view, so its eligibility is asked first.
  observe: Observe;
}

// Memoised: an answer for one card re-renders that card, not the thousands beside it.
const ExamCard = memo(function ExamCard({ session, eligibility, onLaunch, observe }: ExamCardProps) {
  const [now, setNow] = useState(() => Date.now());
  const decision = decideCard(session, eligibility, now);
  const { countsDown } = decision;

  useEffect(() => {
    if (!countsDown) return;
    const timer = window.setInterval(() => setNow(Date.now()), COUNTDOWN_TICK_MS);
    return () => window.clearInterval(timer);
  }, [countsDown]);

  const exam = session.exam;
  const schedule = scheduleText(exam);
  const titleId = `exam-title-${String(session.id)}`;
  return (
    <li className="card exam-card" aria-labelledby={titleId} data-session-id={String(session.id)} ref={observe}>
      <div className="exam-card-top">
        <div>
          <h2 className="exam-card-title" id={titleId}>
            {exam.title}
          </h2>
          <p className="exam-card-meta">{durationLine(exam, eligibility, session)}</p>
        </div>
        <span className={`badge badge-${decision.tone}`}>{decision.badge}</span>
      </div>
      {schedule && (
        <p className="exam-card-schedule">
          <strong>Scheduled:</strong> {schedule}
        </p>
      )}
      {decision.note && <p className={`exam-card-note exam-card-note-${decision.tone}`}>{decision.note}</p>}
      <div className="exam-card-actions">
        <button
          type="button"
          className="button button-primary"
          disabled={!decision.enabled}
          aria-describedby={titleId}
          onClick={() => onLaunch(session)}
        >
          {decision.button}
        </button>
      </div>
    </li>
  );
});
