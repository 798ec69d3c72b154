// Launch by token ("/launch?token=..."): no sign-in needed. An accepted token's session is stored as the
// active entries (as a launch from the list does), so a signed-in student can go straight on.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { acceptLaunchToken } from '../service/flow';
import type { Session } from '../service/records';
import type { Result } from '../service/result';
import { ScreenHeading } from '../app/screenFocus';

type View = { kind: 'waiting' } | { kind: 'authenticating' } | { kind: 'failed'; error: string };
type Outcome = { token: string; view: View };

export function LaunchByToken() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const token = params.get('token');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  // One request per token, even when the effect runs again for the same token (launch tokens may be single-use).
  const request = useRef<{ token: string; answer: Promise<Result<Session | undefined>> } | null>(null);

  useEffect(() => {
    if (!token) return;
    let live = true;
    if (request.current?.token !== token) request.current = { token, answer: acceptLaunchToken(token) };
    void request.current.answer.then((answer) => {
      if (!live) return;
      if (!answer.ok) setOutcome({ token, view: { kind: 'failed', error: answer.error } });
      else if (answer.value) void navigate('/environment-check');
      else setOutcome({ token, view: { kind: 'waiting' } });
    });
    return () => {
      live = false;
    };
  }, [token, navigate]);

  // Before the answer for this token arrives the screen reads "Authenticating...".
  let view: View = { kind: 'waiting' };
  if (token) view = outcome?.token === token ? outcome.view : { kind: 'authenticating' };

  return (
    <main className="dark-page">
      <div className="launch-text" role="status">
        {view.kind === 'authenticating' && <p>Authenticating...</p>}
        {view.kind === 'failed' && <p className="launch-error">{view.error}</p>}
        {view.kind === 'waiting' && (
          <>
            <ScreenHeading title="Corvelle" />
            <p className="dark-muted">Waiting for exam launch...</p>
          </>
        )}
      </div>
    </main>
  );
}
