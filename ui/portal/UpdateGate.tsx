// The root decision of the forced update: the routed screens until an update is found, then only the
// "Update Required" screen. Replacing the screens unmounts them, so an open exam ends as if it were left.
import { useEffect, useState, type ReactNode } from 'react';
import type { PendingUpdate } from './updateCheck';
import { BusyButton, ScreenHeading } from '../app/screenFocus';

export function UpdateGate({ check, children }: { check: Promise<PendingUpdate | null>; children: ReactNode }) {
  const [pending, setPending] = useState<PendingUpdate | null>(null);
  useEffect(() => {
    let current = true;
    void check.then((update) => {
      if (current && update) setPending(update);
    });
    return () => {
      current = false;
    };
  }, [check]);
  return pending ? <UpdateRequired update={pending} /> : <>{children}</>;
}

export function UpdateRequired({ update }: { update: PendingUpdate }) {
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  async function start() {
    if (installing) return;
    setInstalling(true);
    setFailure(null);
    const result = await update.install();
    // Reached only when something failed: say why and let the student try again.
    if (!result.ok) setFailure(result.error);
    setInstalling(false);
  }

  return (
    <main className="dark-page">
      <div className="update-column">
        <div className="update-arrow" aria-hidden="true">
          ↑
        </div>
        <ScreenHeading title="Update Required" />
        <p className="dark-muted">{`Lumedrix v${update.version} is available. You must update before you can continue.`}</p>
        <BusyButton
          type="button"
          className="button button-primary update-button"
          busy={installing}
          onClick={() => void start()}
        >
          {installing ? 'Installing update...' : 'Update Now'}
        </BusyButton>
        <div role="alert">{failure !== null && <p className="update-failure">{failure}</p>}</div>
      </div>
    </main>
  );
}
