// The exam list ("/exams"): loads on open and every 15 s while open; each load fetches every session's
// eligibility at once and swaps the whole map when all have settled.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke, isNativeShell } from '../native';
import { getEligibility, listStudentSessions } from '../service/api';
import { decideCard, durationLine, scheduleText } from './examCard';
import { launchSession } from '../service/flow';
import { NavBar } from './NavBar';
import type { Eligibility, Session } from '../service/records';
import { signOut } from './signOut';
import { readUser } from '../service/storage';

export const RELOAD_INTERVAL_MS = 15_000;
const COUNTDOWN_TICK_MS = 1000;

export function ExamList() {
  const navigate = useNavigate();
  const [sessions, setSessions] = useState<Session[]>([]);
  const [eligibility, setEligibility] = useState<ReadonlyMap<string, Eligibility>>(new Map());
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;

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
      setSessions(answer.sessions);
      const fresh = new Map<string, Eligibility>();
      await Promise.all(
        answer.sessions.map(async (session) => {
          const record = await getEligibility(session.id);
          if (record) fresh.set(String(session.id), record);
        }),
      );
      if (!live) return;
      setEligibility(fresh);
      setLoading(false);
    }

    if (isNativeShell()) void invoke('request_screen_permission');
    void load();
    const timer = window.setInterval(() => void load(), RELOAD_INTERVAL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [navigate]);

  if (loading) {
    return (
      <main className="portal-page">
        <p className="centered-muted">Loading your exams...</p>
      </main>
    );
  }

  return (
    <div className="portal-page">
      <NavBar />
      <main className="portal-scroll">
        <div className="portal-column portal-column-wide">
          <h1 className="portal-heading">My Exams</h1>
          {sessions.length === 0 ? (
            <div className="card card-empty">No exams assigned yet. Your instructor will add you to one.</div>
          ) : (
            <ul className="exam-cards">
              {sessions.map((session) => (
                <ExamCard
                  key={String(session.id)}
                  session={session}
                  eligibility={eligibility.get(String(session.id))}
                  onLaunch={() => launchSession(session, navigate)}
                />
              ))}
            </ul>
          )}
        </div>
      </main>
    </div>
  );
}

interface ExamCardProps {
  session: Session;
  eligibility: Eligibility | undefined;
  onLaunch: () => void;
}

function ExamCard({ session, eligibility, onLaunch }: ExamCardProps) {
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
    <li className="card exam-card" aria-labelledby={titleId}>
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
          onClick={onLaunch}
        >
          {decision.button}
        </button>
      </div>
    </li>
  );
}
