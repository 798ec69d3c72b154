// The interface's screens need the native shell's bridge, in the build made for the shell: without it they
// would run as in a plain browser (checks that pass with nothing checked, an exam with no lockdown). The gate
// waits a bounded while for the shell to put the bridge in place, then shows the screens, or says in plain
// words that nothing can start; and says so as well when a bridge that was there is lost.
import { useEffect, useState, type ReactNode } from 'react';
import { installTestHooks } from '.';
import { BRIDGE_LOST_EVENT, bridgeMissing, whenHostReady } from './host';
import { BRIDGE_MISSING } from './texts';

// The shell's own repair runs once the page has loaded; a loaded machine can take seconds for that.
export const HOST_WAIT_MS = 10_000;

export function BridgeGate({ children, waitMs = HOST_WAIT_MS }: { children: ReactNode; waitMs?: number }) {
  const [state, setState] = useState<'waiting' | 'ready' | 'missing'>(() => (bridgeMissing() ? 'waiting' : 'ready'));

  useEffect(() => {
    if (state !== 'waiting') return;
    let live = true;
    void whenHostReady(waitMs).then((ready) => {
      if (!live) return;
      if (ready) installTestHooks();
      setState(ready ? 'ready' : 'missing');
    });
    return () => {
      live = false;
    };
  }, [state, waitMs]);

  // A bridge that goes away later stops the screens too: an exam with nothing behind it is no exam.
  useEffect(() => {
    const lost = () => setState('missing');
    window.addEventListener(BRIDGE_LOST_EVENT, lost);
    return () => window.removeEventListener(BRIDGE_LOST_EVENT, lost);
  }, []);

  if (state === 'ready') return children;
  if (state === 'waiting') return <p className="dark-muted" role="status">Starting Lumedrix...</p>;
  return (
    <main className="dark-page">
      <div className="dark-card error-screen" role="alert">
        <h1>Lumedrix cannot go on</h1>
        <p className="dark-muted">{BRIDGE_MISSING}</p>
      </div>
    </main>
  );
}
