// Exam history ("/history"): the finished sessions, loaded once per opening; any failure leaves it empty.
import { useEffect, useState } from 'react';
import { getMe, listStudentSessions } from '../service/api';
import { isFinished } from './examCard';
import { ScreenHeading } from '../app/screenFocus';
import { NavBar } from './NavBar';
import type { Session } from '../service/records';
import { hasToken } from '../service/storage';

async function loadFinishedSessions(): Promise<Session[]> {
  if (!(await hasToken())) return [];
  const me = await getMe();
  if (!me.ok) return [];
  const list = await listStudentSessions(me.value.id);
  return list.ok ? list.sessions.filter(isFinished) : [];
}

function completedDate(session: Session): string {
  if (!session.completedAt) return '—';
  const date = new Date(session.completedAt);
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleDateString();
}

export function History() {
  const [sessions, setSessions] = useState<Session[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    void loadFinishedSessions().then((finished) => {
      if (!live) return;
      setSessions(finished);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="portal-page">
      <NavBar />
      <main className="portal-scroll">
        <div className="portal-column portal-column-narrow">
          <ScreenHeading className="portal-heading" title="Exam History" />
          <p className="portal-subtitle">Your past exam sessions</p>
          {loading ? (
            <p className="muted">Loading...</p>
          ) : sessions.length === 0 ? (
            <div className="card card-empty">No completed exams yet.</div>
          ) : (
            <div className="card history-card">
              <table className="history-table">
                <thead>
                  <tr>
                    <th scope="col">Exam</th>
                    <th scope="col">Duration</th>
                    <th scope="col">Completed</th>
                    <th scope="col">Status</th>
                    <th scope="col">Flags</th>
                  </tr>
                </thead>
                <tbody>
                  {sessions.map((session) => {
                    const flags = session.flagCount ?? 0;
                    return (
                      <tr key={String(session.id)}>
                        <td className="history-title">{session.exam.title}</td>
                        <td>{session.exam.durationMinutes} min</td>
                        <td>{completedDate(session)}</td>
                        <td>
                          <span className={session.status === 'completed' ? 'pill pill-good' : 'pill pill-bad'}>
                            {session.status}
                          </span>
                        </td>
                        <td className={flags > 0 ? 'flags-bad' : 'flags-good'}>{flags}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
        </div>
      </main>
    </div>
  );
}
