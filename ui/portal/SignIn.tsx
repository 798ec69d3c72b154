// The sign-in screen ("/login").
import { useEffect, useState, type FormEvent } from 'react';
import { Navigate, useLocation, useNavigate } from 'react-router';
import { invoke, isNativeShell } from '../native';
import { login } from '../service/api';
import { hasToken, storeSignIn } from '../service/storage';
import { BusyButton, ScreenHeading } from '../app/screenFocus';
import { serviceBaseUrl } from '../service/config';
import { SESSION_EXPIRED_TEXT, type SignInRouteState } from './signOut';

// A proctor or admin signed in here: tell them where their console is, the exam service's own page.
export function studentsOnlyText(): string {
  const base = serviceBaseUrl();
  const where = base.ok ? `the proctor console at ${base.value}/proctor` : "the exam service's proctor console";
  return `This app is for students only. Proctors and admins: open ${where} in a web browser.`;
}

// What an unexpected failure of the sign-in says; its own text goes to the console.
export const SIGN_IN_FAILED_TEXT = 'Signing in did not work. Try again; if this keeps happening, ask your proctor for help.';

const POINTS = [
  { title: 'Secure environment', text: 'System checks run before every exam' },
  { title: 'Identity verified', text: "Your profile photo confirms it's you" },
  { title: 'AI-assisted proctoring', text: 'Local detection, nothing sent to the cloud' },
];

// Asks for the screen-recording, camera and microphone permissions now, so the OS prompts appear at sign-in
// and not in the middle of the identity check. Keeps nothing and reports nothing.
export function warmUpPermissions(): void {
  if (isNativeShell()) void invoke('request_screen_permission');
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (media?.getUserMedia) {
    media
      .getUserMedia({ video: true, audio: true })
      .then((stream) => stream.getTracks().forEach((track) => track.stop()))
      .catch(() => undefined);
  }
}

export function SignIn() {
  const [signedIn, setSignedIn] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    void hasToken().then((stored) => {
      if (!live) return;
      setSignedIn(stored);
      if (!stored) warmUpPermissions();
    });
    return () => {
      live = false;
    };
  }, []);

  if (signedIn === null) return null;
  if (signedIn) return <Navigate to="/exams" replace />;
  return <SignInPage />;
}

function SignInPage() {
  const navigate = useNavigate();
  const reason = (useLocation().state as SignInRouteState | null)?.signedOut;
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  // Why the student is here again, until they try to sign in.
  const [notice, setNotice] = useState(reason === 'expired' ? SESSION_EXPIRED_TEXT : '');
  const [busy, setBusy] = useState(false);

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    setError('');
    setNotice('');
    setBusy(true);
    try {
      const answer = await login(email, password);
      if (!answer.ok) {
        setError(answer.error);
        return;
      }
      if (answer.value.user.role !== 'student') {
        setError(studentsOnlyText());
        return;
      }
      const stored = await storeSignIn(answer.value.token, answer.value.user);
      if (!stored.ok) {
        setError(stored.error);
        return;
      }
      void navigate('/exams', { replace: true });
    } catch (unexpected) {
      console.error('Sign-in failed:', unexpected);
      setError(SIGN_IN_FAILED_TEXT);
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="signin">
      <section className="signin-brand" aria-label="About Lumedrix">
        <div className="signin-brand-inner">
          <img className="signin-logo" src="/logo-light.png" alt="Lumedrix" />
          <p className="signin-tagline">Calm, fair exams from wherever you are.</p>
          <p className="signin-intro">
            Sign in to access your proctored exams. Your privacy is protected and all monitoring runs locally on
            your device.
          </p>
          <ol className="signin-points">
            {POINTS.map((point, index) => (
              <li key={point.title}>
                <span className="signin-point-badge" aria-hidden="true">
                  {index + 1}
                </span>
                <span>
                  <span className="signin-point-title">{point.title}</span>
                  <span className="signin-point-text">{point.text}</span>
                </span>
              </li>
            ))}
          </ol>
        </div>
      </section>
      <section className="signin-form-panel">
        <form className="signin-form" onSubmit={(event) => void submit(event)}>
          <ScreenHeading title="Sign in" />
          <p className="signin-subtitle">Access your assigned exams</p>
          {/* On the page from the start, so that a failure's text is read when it arrives. */}
          <div role="alert">{error && <div className="error-box">{error}</div>}</div>
          <div role="status">{notice && !error && <div className="notice-box">{notice}</div>}</div>
          <label htmlFor="signin-email">Email</label>
          <input
            id="signin-email"
            type="email"
            name="email"
            autoComplete="username"
            required
            placeholder="student@university.edu"
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
          <label htmlFor="signin-password">Password</label>
          <input
            id="signin-password"
            type="password"
            name="password"
            autoComplete="current-password"
            required
            placeholder="Enter your password"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
          <BusyButton type="submit" className="button button-primary button-block" busy={busy}>
            {busy ? 'Signing in...' : 'Sign in'}
          </BusyButton>
          <p className="signin-footnote">Don&apos;t have an account? Contact your instructor to get started.</p>
        </form>
      </section>
    </main>
  );
}
