// What the screens before the exam share for their way back and their waits.
//   useEscapeKey(handler)   - Escape runs handler (null: Escape does nothing), unless a field or a dialog
//                             has the key
//   <WaitingSince since>    - "Waiting since 10:42:07", and how long, renewed once a second
import { useEffect, useRef, useState } from 'react';
import { formatTime } from '../proctoring/clock';

export function useEscapeKey(handler: (() => void) | null): void {
  const current = useRef(handler);
  useEffect(() => {
    current.current = handler;
  });
  const active = handler !== null;
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.repeat) return;
      const target = event.target as Element | null;
      if (target?.closest?.('input, textarea, select, [role="dialog"]')) return;
      event.preventDefault();
      current.current?.();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [active]);
}

export const WAIT_TICK_MS = 1000;

// Inside the review box's polite status region: the start of the wait is said once with it; the running time
// is a timer, kept out of the announcements (aria-live off), so nothing is read out at every second.
export function WaitingSince({ since, now = Date.now }: { since: number; now?: () => number }) {
  const [at, setAt] = useState(now);
  useEffect(() => {
    const timer = window.setInterval(() => setAt(now()), WAIT_TICK_MS);
    return () => window.clearInterval(timer);
  }, [now]);
  const started = new Date(since).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  return (
    <span className="identity-review-since">
      <span>Waiting since {started}</span>
      {' · '}
      <span role="timer" aria-live="off" aria-label="Time waited">
        {formatTime(Math.max(0, (at - since) / 1000))}
      </span>
    </span>
  );
}
