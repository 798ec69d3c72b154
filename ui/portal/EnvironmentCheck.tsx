// The environment check ("/environment-check"): asks the native side for VMs, remote-desktop tools and the
// active exam's blocked applications. The way on is offered exactly when the shown result has `passed`; the
// way back ("Back to My Exams", Escape) is always there, and a check or forced close still under way then
// finishes unseen: leaving stops the settle timer and nothing is sent to the service from here.
import { useEffect, useRef, useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { invoke, isNativeShell, type EnvironmentCheckResult } from '../native';
import { activeBlockedApps, hasActiveSession } from '../service/storage';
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

  return (
    <main className="dark-page">
      <div className="dark-card env-card">
        <h1>Environment Check</h1>
        <p className="dark-muted">
          Before your exam begins, we&apos;ll verify your system is secure. This checks for virtual machines, remote
          desktop tools, and prohibited applications.
        </p>
        {result === null ? (
          <button
            type="button"
            className="button button-primary button-block"
            disabled={running}
            onClick={() => void runCheck()}
          >
            {running ? 'Running checks...' : 'Start Environment Check'}
          </button>
        ) : (
          <>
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
            {result.passed ? (
              <>
                <div className="verdict verdict-good" role="status">
                  All checks passed
                </div>
                <button
                  type="button"
                  className="button button-primary button-block"
                  onClick={() => void navigate('/identity-check')}
                >
                  Continue to Identity Verification
                </button>
              </>
            ) : (
              <>
                <div className="verdict verdict-bad" role="alert">
                  {failure
                    ? CHECK_FAILED_TEXT
                    : result.vmDetected
                      ? 'You are running in a virtual machine. You must exit the VM to continue.'
                      : 'Prohibited applications were detected. You can force close them or close them manually and retry.'}
                </div>
                {canForceClose && (
                  <button
                    type="button"
                    className="button button-danger button-block"
                    disabled={working}
                    onClick={() => void forceClose()}
                  >
                    {closing ? 'Closing applications...' : 'Force Close & Retry'}
                  </button>
                )}
                <button
                  type="button"
                  className="button button-secondary button-block"
                  disabled={working}
                  onClick={() => void runCheck()}
                >
                  Retry Check
                </button>
              </>
            )}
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
