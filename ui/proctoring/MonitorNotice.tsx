// One quiet line about the monitors that cannot run on this computer, in the student's words. The region is
// on the page from the start, so screen readers announce the line politely when it appears or changes.
import type { MonitorStates } from '../../protocol/types';
import { studentNotice } from './monitorStates';

export function MonitorNotice({ monitors, className }: { monitors: MonitorStates | undefined; className?: string }) {
  const text = studentNotice(monitors);
  return (
    <div className={`exam-monitor-notice${className ? ` ${className}` : ''}`} role="status" aria-live="polite">
      {text ?? ''}
    </div>
  );
}
