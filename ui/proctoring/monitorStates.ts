// Each monitor of an exam visit, "running" or "unavailable" with a short reason. The visit keeps the latest
// state of every monitor here; the heartbeat carries a copy to the service, and the exam screen turns the
// unavailable ones into one quiet line for the student.
//   MonitorBoard: set(name, state), snapshot()
//   unavailable(error): MonitorState    - a short reason from a thrown value, without addresses or stacks
//   studentNotice(states): string|null  - the student's line, or null while everything runs
import type { MonitorName, MonitorState, MonitorStates } from '../../protocol/types';
import { MONITOR_NAMES } from '../../protocol/constants';
import { messageOf } from '../service/result';

export const RUNNING: MonitorState = { state: 'running' };
// The reason of a monitor that needs the camera while the camera is off.
export const CAMERA_DOWN = 'camera not available';
// Long enough for a reason, short enough for a console cell.
export const MAX_REASON_LENGTH = 120;

// The platform's camera and microphone failures, in plain words.
const MEDIA_ERRORS: Record<string, string> = {
  NotAllowedError: 'access refused',
  SecurityError: 'access refused',
  NotFoundError: 'no device found',
  OverconstrainedError: 'no suitable device',
  NotReadableError: 'device in use or not working',
  AbortError: 'device did not start',
};

// A reason as a proctor reads it: a file's name instead of its address, one line, bounded.
export function reasonOf(error: unknown): string {
  const name = typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : undefined;
  if (typeof name === 'string' && MEDIA_ERRORS[name]) return MEDIA_ERRORS[name];
  const text = messageOf(error)
    .split('\n')[0]!
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S*\/([^/\s]+)/gi, '$1')
    .trim();
  if (text === '') return 'failed to start';
  return text.length > MAX_REASON_LENGTH ? `${text.slice(0, MAX_REASON_LENGTH - 1)}…` : text;
}

export function unavailable(error: unknown): MonitorState {
  return { state: 'unavailable', reason: reasonOf(error) };
}

export class MonitorBoard {
  #states: MonitorStates = {};
  constructor(private readonly onChange: (states: MonitorStates) => void = () => undefined) {}

  set(name: MonitorName, state: MonitorState): void {
    const previous = this.#states[name];
    if (previous && previous.state === state.state && (previous.state === 'running' || previous.reason === (state as { reason: string }).reason)) return;
    this.#states = { ...this.#states, [name]: state };
    this.onChange(this.#states);
  }

  get(name: MonitorName): MonitorState | undefined {
    return this.#states[name];
  }

  // A copy in the monitors' own order, so the heartbeat's body does not depend on the order they started.
  snapshot(): MonitorStates {
    const out: MonitorStates = {};
    for (const name of MONITOR_NAMES) {
      const state = this.#states[name];
      if (state) out[name] = state;
    }
    return out;
  }
}

// What each monitor watches, as the student would say it.
const STUDENT_NAMES: Record<MonitorName, string> = {
  lockdown: 'The exam lockdown',
  blockedAppScan: 'The check for blocked applications',
  heartbeat: 'The connection to the exam service',
  camera: 'The camera',
  cameraThumbnails: 'Camera snapshots',
  screenCapture: 'Screen monitoring',
  faceDetection: 'Face detection',
  gazeDetection: 'Gaze detection',
  phoneDetection: 'Phone detection',
  audioRecording: 'Audio recording',
  audioFlags: 'Sound detection',
  liveAudio: 'Live audio with a proctor',
  focusWatch: 'The window focus check',
  identityRecheck: 'The identity recheck',
};

// What needs the camera: while the camera itself is off, these say nothing of their own to the student.
const ON_THE_CAMERA: readonly MonitorName[] = ['cameraThumbnails', 'faceDetection', 'gazeDetection', 'phoneDetection', 'identityRecheck'];
const ON_THE_MICROPHONE: readonly MonitorName[] = ['audioRecording', 'audioFlags', 'liveAudio'];

// One line, whatever failed: "Phone detection is not available on this computer; the rest of the exam's
// monitoring is running." The reasons are for the proctor; the student only needs to know what is off.
export function studentNotice(states: MonitorStates | undefined): string | null {
  if (!states) return null;
  const off = MONITOR_NAMES.filter((name) => states[name]?.state === 'unavailable');
  if (off.length === 0) return null;
  let names: string[] = [];
  const cameraOff = off.includes('camera');
  const microphoneOff = ON_THE_MICROPHONE.every((name) => off.includes(name));
  for (const name of off) {
    if (cameraOff && ON_THE_CAMERA.includes(name)) continue;
    if (microphoneOff && ON_THE_MICROPHONE.includes(name)) {
      if (name === 'audioRecording') names.push('The microphone');
      continue;
    }
    names.push(STUDENT_NAMES[name]);
  }
  names = names.map((name, index) => (index === 0 ? name : lowerFirst(name)));
  const subject = names.length === 1 ? names[0]! : `${names.slice(0, -1).join(', ')} and ${names.at(-1)!}`;
  const verb = names.length > 1 || names[0] === STUDENT_NAMES.cameraThumbnails ? 'are' : 'is';
  const rest = off.length === MONITOR_NAMES.length ? '' : "; the rest of the exam's monitoring is running";
  return `${subject} ${verb} not available on this computer${rest}.`;
}

function lowerFirst(text: string): string {
  return text.startsWith('The ') ? `the ${text.slice(4)}` : text.charAt(0).toLowerCase() + text.slice(1);
}
