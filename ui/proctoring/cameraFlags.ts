// The camera-flag report, and the camera loop's configuration from the exam.
//   cameraFlagReport(sessionId): onFlag  - POST the flag; PUT the clip when the service asks for it
//   cameraLoopConfig(exam, onFlag)       - the exam's threshold and enabled flags, with their defaults
import { isNativeShell, shellRequest } from '../native';
import { reportFlag, uploadFlagClip } from '../service/api';
import type { Exam, Id } from '../service/records';
import { DEFAULT_ENABLED_FLAGS } from '../../protocol/constants';
import type { DetectionFlag } from './detection';
import type { MonitorName, MonitorState } from '../../protocol/types';

export const DEFAULT_GAZE_THRESHOLD_SECONDS = 5;

export type OnFlag = (flag: DetectionFlag, clip: Blob) => Promise<void> | void;

// What an exam enables when it names nothing ("phone_detected" is opt-in), as the protocol declares it.
export { DEFAULT_ENABLED_FLAGS };

// A camera detector's own state: it starts, fails and stops apart from the others.
export type DetectorMonitor = Extract<MonitorName, 'faceDetection' | 'gazeDetection' | 'phoneDetection'>;
export type OnMonitorState = (monitor: DetectorMonitor, state: MonitorState) => void;

export interface CameraLoopConfig {
  gazeThresholdSeconds: number;
  enabledFlags: readonly string[];
  onFlag: OnFlag;
  // Told whenever a detector starts running or becomes unavailable; absent, nobody listens.
  onMonitorState?: OnMonitorState;
}

// A failed POST abandons the report (its answer reads as {}, so no clip goes), and a failed upload is
// ignored. An empty clip is never sent, and nothing is sent once `stopped` (the visit's stop) has fired.
// In the shell, the page reaches no address outside the exam service unless it has told the shell first
// that the service handed it out for this clip; an address the shell refuses gets no clip.
export function cameraFlagReport(sessionId: Id, stopped?: AbortSignal): OnFlag {
  return async (flag, clip) => {
    if (stopped?.aborted) return;
    const answer = await reportFlag({ sessionId, type: flag.type, confidence: flag.confidence }, { stopped });
    if (!answer.uploadUrl || clip.size === 0) return;
    if (isNativeShell()) {
      const allowed = await shellRequest('uploads.allow', { url: answer.uploadUrl });
      if (!allowed.ok) {
        console.warn(`[Orchestrator] Clip not uploaded: ${allowed.error}`);
        return;
      }
    }
    await uploadFlagClip(answer.uploadUrl, clip, { stopped });
  };
}

// A threshold of 0, absent or not a positive number gives the default; an absent list gives the defaults.
export function cameraLoopConfig(exam: Exam, onFlag: OnFlag): CameraLoopConfig {
  const threshold = exam.gazeThresholdSeconds;
  return {
    gazeThresholdSeconds:
      typeof threshold === 'number' && Number.isFinite(threshold) && threshold > 0 ? threshold : DEFAULT_GAZE_THRESHOLD_SECONDS,
    enabledFlags: Array.isArray(exam.enabledFlags) ? exam.enabledFlags : DEFAULT_ENABLED_FLAGS,
    onFlag,
  };
}
