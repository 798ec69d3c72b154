// What the camera detectors report, and what they read frames from.
import type { CameraFlagType } from '../../protocol/types';

// One observation. `timestamp` is the page clock of the frame that produced it; it is used for cooldowns
// and never sent.
export interface DetectionFlag {
  type: CameraFlagType;
  confidence: number;
  timestamp: number;
}

// A live camera view; MediaPipe reads the current frame straight from it.
export type FrameSource = HTMLVideoElement;

// Loads a task's runtime and answers a maker for the task itself (see createVisionTask).
export interface TaskSource<T> {
  load(): Promise<(delegate: 'GPU' | undefined) => Promise<T>>;
}

// Guards a detector against a close() that comes while it is still initialising: the task that arrives
// afterwards is closed at once instead of being kept.
export class TaskSlot<T extends { close(): void }> {
  task: T | null = null;
  #generation = 0;

  begin(): number {
    return ++this.#generation;
  }

  // Keeps the task when no close() came since begin(); otherwise closes it. Returns whether it was kept.
  settle(generation: number, task: T): boolean {
    if (generation !== this.#generation) {
      closeQuietly(task);
      return false;
    }
    this.task = task;
    return true;
  }

  close(): void {
    this.#generation++;
    const task = this.task;
    this.task = null;
    if (task) closeQuietly(task);
  }
}

function closeQuietly(task: { close(): void }): void {
  try {
    task.close();
  } catch (error) {
    console.error('[Vision] Closing a task failed:', error);
  }
}
