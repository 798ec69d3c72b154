// What the camera detectors report, and what they read frames from.
import type { CameraFlagType } from '../../protocol/types';

// One observation. `timestamp` is the page clock of the frame that produced it; it is used for cooldowns
// and never sent.
export interface DetectionFlag {
  type: CameraFlagType;
  confidence: number;
  timestamp: number;
}

// A live camera view; the loop takes each frame it analyses from it as an ImageBitmap.
export type FrameSource = HTMLVideoElement;
