// What is being watched, in the student's words: the exam screen's "Monitoring" disclosure (what runs now,
// and whether a proctor is listening), the identity screen's list of what the exam will monitor, and the
// polite announcement of a monitor that stopped.
import { useId, useRef, useState } from 'react';
import { DEFAULT_ENABLED_FLAGS } from '../../protocol/constants';
import type { MonitorName, MonitorState, MonitorStates } from '../../protocol/types';
import type { Exam } from '../service/records';

// The monitors a student is told about, in the panel's order, with the names a student knows them by. The
// heartbeat is the client's own connection to the service, not a watch on the student, so it is not listed.
export const MONITOR_LABELS: readonly (readonly [MonitorName, string])[] = [
  ['camera', 'Camera'],
  ['audioRecording', 'Microphone'],
  ['screenCapture', 'Screen images'],
  ['blockedAppScan', 'Process monitor'],
  ['faceDetection', 'Face detection'],
  ['gazeDetection', 'Gaze detection'],
  ['phoneDetection', 'Phone detection'],
  ['audioFlags', 'Sound detection'],
  ['cameraThumbnails', 'Camera images for the proctor'],
  ['liveAudio', 'Live audio with the proctor'],
  ['focusWatch', 'Leaving the exam window'],
  ['identityRecheck', 'Identity recheck'],
  ['lockdown', 'Lockdown'],
];

export function monitorLabel(name: MonitorName): string {
  return MONITOR_LABELS.find(([key]) => key === name)?.[1] ?? name;
}

export function monitorStateText(state: MonitorState): string {
  return state.state === 'running' ? 'running' : `unavailable: ${state.reason}`;
}

export interface MonitoringView {
  monitors?: MonitorStates;
  proctorSpeaking?: boolean;
  // Whether a proctor has the student's microphone now; absent while the live audio does not say.
  proctorListening?: boolean;
}

export function proctorLine(view: MonitoringView): string {
  if (view.proctorSpeaking) return 'A proctor is speaking to you';
  if (view.proctorListening === true) return 'A proctor is listening';
  if (view.proctorListening === false) return 'No proctor is listening';
  return 'A proctor may listen at any time';
}

// A disclosure in the top bar: the button says how many monitors run, the list opens under it. Escape closes
// it and gives focus back to the button.
export function MonitoringPanel({ view }: { view: MonitoringView }) {
  const [open, setOpen] = useState(false);
  const listId = useId();
  const button = useRef<HTMLButtonElement>(null);
  const rows = MONITOR_LABELS.flatMap(([name, label]) => {
    const state = view.monitors?.[name];
    return state ? [{ name, label, state }] : [];
  });
  const unavailable = rows.filter((row) => row.state.state === 'unavailable').length;

  return (
    <div
      className="monitoring"
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || !open) return;
        event.stopPropagation();
        setOpen(false);
        button.current?.focus();
      }}
    >
      <button
        type="button"
        ref={button}
        className="monitoring-button"
        aria-expanded={open}
        aria-controls={listId}
        onClick={() => setOpen((value) => !value)}
      >
        Monitoring
        {unavailable > 0 ? <span className="monitoring-warning"> ({unavailable} unavailable)</span> : null}
      </button>
      <div id={listId} className="monitoring-popup" hidden={!open}>
        <h2 className="monitoring-title">What is being monitored now</h2>
        {rows.length === 0 ? (
          <p className="monitoring-empty">The monitors are starting...</p>
        ) : (
          <ul className="monitoring-list">
            {rows.map((row) => (
              <li key={row.name} className={`monitoring-row monitoring-${row.state.state}`}>
                <span className="monitoring-label">{row.label}</span>
                <span className="monitoring-state">{monitorStateText(row.state)}</span>
              </li>
            ))}
          </ul>
        )}
        <p className="monitoring-proctor">{proctorLine(view)}</p>
      </div>
    </div>
  );
}

// The monitors that ran during this visit and are unavailable now, with their reasons: what the screen
// announces. One that never ran is in the panel, not announced.
export function useStoppedMonitors(monitors: MonitorStates | undefined): string[] {
  const [ran, setRan] = useState<ReadonlySet<MonitorName>>(() => new Set());
  const running = MONITOR_LABELS.map(([name]) => name).filter((name) => monitors?.[name]?.state === 'running');
  // Kept from render to render: what is running now is added while rendering.
  if (running.some((name) => !ran.has(name))) setRan(new Set([...ran, ...running]));
  return MONITOR_LABELS.flatMap(([name, label]) => {
    const state = monitors?.[name];
    return ran.has(name) && state?.state === 'unavailable' ? [`${label} stopped: ${state.reason}`] : [];
  });
}

// What an exam will monitor, from its settings, for the screen before it starts. The camera detectors follow
// the exam's enabled flags; screen images and the process monitor run only inside the desktop client.
export function plannedMonitoring(exam: Pick<Exam, 'enabledFlags' | 'blockedApps'> | null, nativeShell: boolean): string[] {
  const flags: readonly string[] = Array.isArray(exam?.enabledFlags) ? exam.enabledFlags : DEFAULT_ENABLED_FLAGS;
  const planned = ['Camera', 'Microphone'];
  if (nativeShell) planned.push('Screen images');
  if (nativeShell && (exam?.blockedApps?.length ?? 0) > 0) planned.push('Process monitor');
  if (flags.includes('no_face') || flags.includes('multiple_faces')) planned.push('Face detection');
  if (flags.includes('gaze_away')) planned.push('Gaze detection');
  if (flags.includes('phone_detected')) planned.push('Phone detection');
  return planned;
}
