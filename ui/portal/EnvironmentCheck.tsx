// The environment check ("/environment-check"): asks the native side for VMs, remote-desktop tools and the
// active exam's blocked applications. The way on is offered exactly when the shown result has `passed`; the
// way back ("Back to My Exams", Escape) is always there, and a check or forced close still under way then
// finishes unseen: leaving stops the settle timer and nothing is sent to the service from here.
import { useEffect, useRef, useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { invoke, isNativeShell, type EnvironmentCheckResult } from '../native';
import { activeBlockedApps, hasActiveSession } from '../service/storage';
import { BusyButton, ScreenHeading, useFocusRescue } from '../app/screenFocus';
import { useEscapeKey } from './backToExams';

// Gives the OS time to let the killed processes go before the check looks again.
export const FORCE_CLOSE_SETTLE_MS = 1500;

const CLEAR_RESULT: Omit<EnvironmentCheckResult, 'passed'> = {
  vmDetected: false,
  vmProcesses: [],
  remoteDesktopDetected: false,
  remoteDesktopProcesses: [],
  blockedAppsFound: [],
};
// Outside the shell nothing can be detected.
const BROWSER_RESULT: EnvironmentCheckResult = { ...CLEAR_RESULT, passed: true };
// A check that could not run must not open the way.
const FAILED_RESULT: EnvironmentCheckResult = { ...CLEAR_RESULT, passed: false };

export const CHECK_FAILED_TEXT =
  'The check could not run. Retry the check; if this keeps happening, ask your proctor for help.';

export function EnvironmentCheck() {
  const [hasSession] = useState(hasActiveSession);
  if (!hasSession) return <Navigate to="/exams" replace />;
  return <EnvironmentCheckCard />;
}

function EnvironmentCheckCard() {
  const navigate = useNavigate();
  const [result, setResult] = useState<EnvironmentCheckResult | null>(null);
  // Whether the last check could not run at all (its native error text goes to the console); its text
  // replaces the advice about prohibited applications, which would send the student looking for programs
  // that are not there.
  const [failure, setFailure] = useState(false);
  const [running, setRunning] = useState(false);
  const [closing, setClosing] = useState(false);
  const live = useRef(true);
  // One check or forced close at a time. A ref, not state: two clicks in the same tick must not both start.
  const busy = useRef(false);
  const settleTimer = useRef<number | undefined>(undefined);
  const card = useRef<HTMLDivElement>(null);
  // The verdict takes focus when the button that had it goes (the start button, or Force Close once the
  // applications are gone), so that the result is where the student is.
  const verdict = useRef<HTMLDivElement>(null);
  useFocusRescue(card, () => verdict.current);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      window.clearTimeout(settleTimer.current);
    };
  }, []);

  function exclusive(work: () => Promise<void>): () => Promise<void> {
    return async () => {
      if (busy.current) return;
      busy.current = true;
      try {
        await work();
      } finally {
        busy.current = false;
      }
    };
  }

  async function check(): Promise<void> {
    setRunning(true);
    const blockedApps = activeBlockedApps();
    let next: EnvironmentCheckResult | null | undefined;
    let failed = false;
    if (isNativeShell()) {
      const answer = await invoke('run_environment_check', { blockedApps });
      if (answer.ok) {
        next = answer.value;
      } else {
        console.error('Environment check failed:', answer.error);
        next = FAILED_RESULT;
        failed = true;
      }
    } else {
      next = BROWSER_RESULT;
    }
    if (!live.current) return;
    if (next) {
      setResult(next);
      setFailure(failed);
    }
    setRunning(false);
  }

  function settle(): Promise<void> {
    return new Promise((resolve) => {
      settleTimer.current = window.setTimeout(resolve, FORCE_CLOSE_SETTLE_MS);
    });
  }

  async function closeAndCheck(): Promise<void> {
    setClosing(true);
    try {
      if (isNativeShell()) {
        const killed = await invoke('kill_blocked_apps', { blockedApps: activeBlockedApps() });
        if (!killed.ok) {
          console.error('Force close failed:', killed.error);
          return;
        }
      }
      await settle();
      if (!live.current) return;
      await check();
    } catch (error) {
      console.error('Force close failed:', error);
    } finally {
      if (live.current) setClosing(false);
    }
  }

  const back = () => void navigate('/exams');
  useEscapeKey(back);
  const runCheck = exclusive(check);
  const forceClose = exclusive(closeAndCheck);
  const working = running || closing;
  const canForceClose =
    result !== null &&
    !result.vmDetected &&
    (result.blockedAppsFound.length > 0 || result.remoteDesktopDetected);

  const verdictText =
    result === null || result.passed
      ? null
      : failure
        ? CHECK_FAILED_TEXT
        : result.vmDetected
          ? 'You are running in a virtual machine. You must exit the VM to continue.'
          : 'Prohibited applications were detected. You can force close them or close them manually and retry.';

  return (
    <main className="dark-page">
      <div className="dark-card env-card" ref={card}>
        <ScreenHeading title="Environment Check" />
        <p className="dark-muted">
          Before your exam begins, we&apos;ll verify your system is secure. This checks for virtual machines, remote
          desktop tools, and prohibited applications.
        </p>
        {result === null && (
          <BusyButton
            type="button"
            className="button button-primary button-block"
            busy={running}
            onClick={() => void runCheck()}
          >
            {running ? 'Running checks...' : 'Start Environment Check'}
          </BusyButton>
        )}
        {/* The live regions are on the page before the first result, so that each result is read out. */}
        <div role="status" aria-label="Check results" className="env-results">
          {result && (
            <ul className="env-rows" aria-busy={running}>
              <CheckRow
                label="Virtual machine"
                clear={!result.vmDetected}
                detail={result.vmProcesses.length > 0 ? result.vmProcesses.join(', ') : null}
                status={result.vmDetected ? 'Detected' : 'Not detected'}
              />
              <CheckRow
                label="Remote desktop"
                clear={!result.remoteDesktopDetected}
                detail={
                  result.remoteDesktopProcesses.length > 0
                    ? `Close: ${result.remoteDesktopProcesses.join(', ')}`
                    : null
                }
                status={result.remoteDesktopDetected ? 'Detected' : 'Not detected'}
              />
              <CheckRow
                label="Blocked applications"
                clear={result.blockedAppsFound.length === 0}
                detail={result.blockedAppsFound.length > 0 ? `Close: ${result.blockedAppsFound.join(', ')}` : null}
                status={
                  result.blockedAppsFound.length === 0 ? 'None running' : `${result.blockedAppsFound.length} found`
                }
              />
            </ul>
          )}
          {result?.passed && (
            <div className="verdict verdict-good" tabIndex={-1} ref={verdict}>
              All checks passed
            </div>
          )}
        </div>
        <div role="alert" className="env-alert">
          {verdictText !== null && (
            <div className="verdict verdict-bad" tabIndex={-1} ref={verdict}>
              {verdictText}
            </div>
          )}
        </div>
        {result?.passed && (
          <button
            type="button"
            className="button button-primary button-block"
            onClick={() => void navigate('/identity-check')}
          >
            Continue to Identity Verification
          </button>
        )}
        {result && !result.passed && (
          <>
            {canForceClose && (
              <BusyButton
                type="button"
                className="button button-danger button-block"
                busy={working}
                onClick={() => void forceClose()}
              >
                {closing ? 'Closing applications...' : 'Force Close & Retry'}
              </BusyButton>
            )}
            <BusyButton
              type="button"
              className="button button-secondary button-block"
              busy={working}
              onClick={() => void runCheck()}
            >
              Retry Check
            </BusyButton>
          </>
        )}
        <button type="button" className="button button-ghost button-block" onClick={back}>
          Back to My Exams
        </button>
      </div>
    </main>
  );
}

interface CheckRowProps {
  label: string;
  clear: boolean;
  detail: string | null;
  status: string;
}

function CheckRow({ label, clear, detail, status }: CheckRowProps) {
  return (
    <li className={clear ? 'env-row env-row-clear' : 'env-row env-row-found'}>
      <div>
        <span className="env-row-label">{label}</span>
        {detail && <span className="env-row-detail">{detail}</span>}
      </div>
      <span className="env-row-status">{status}</span>
    </li>
  );
}
