// The focus watch: the client's page becoming hidden ("tab_switch", 1) or its window losing focus (0.9),
// under one shared 30 s wall-clock throttle. The student moving the focus into the exam frame (a click or a
// key there) is a lost focus too; the exam page moving it there by itself (`input.focus()` with no student
// action), or the client handing it back after one of its own dialogs, is not. While the focus sits in the
// frame the window's own blur cannot fire, so the watch then looks every second whether the window still
// has the focus.
import { WallClockThrottle, type FlagSender } from './flags';
import { STOP_RANK, type DisposableScope } from './scope';

export const TAB_SWITCH_THROTTLE_MS = 30_000;
export const FRAME_FOCUS_POLL_MS = 1000;
// A hand-over's blur arrives inside the focus() call; this bounds it on a slow machine.
const HANDOVER_MS = 500;

let handedAt = -Infinity;

// Moves the focus into the exam frame for the client's own reason (a closed dialog gives it back).
export function handFocusToFrame(frame: HTMLIFrameElement, now: () => number = Date.now): void {
  handedAt = now();
  frame.focus();
}

function studentActed(): boolean {
  // A click or key in the exam frame activates the client's page too.
  const activation = (navigator as Navigator & { userActivation?: { isActive: boolean } }).userActivation;
  return activation?.isActive ?? true;
}

export function startFocusWatch(scope: DisposableScope, sendFlag: FlagSender, now: () => number = Date.now): void {
  const throttle = new WallClockThrottle(TAB_SWITCH_THROTTLE_MS, now);
  const lostFocus = () => {
    if (throttle.tryPass()) void sendFlag('tab_switch', 0.9);
  };
  // Whether the window had the focus at the last look, with the focus in the exam frame.
  let focusedInFrame = false;
  scope.listen(STOP_RANK.focusWatch, document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden' && throttle.tryPass()) void sendFlag('tab_switch', 1);
  });
  scope.listen(STOP_RANK.focusWatch, window, 'blur', () => {
    // Still focused: the focus went into a frame of the page, which is the exam page's.
    if (document.hasFocus()) {
      focusedInFrame = true;
      if (now() - handedAt > HANDOVER_MS && studentActed()) lostFocus();
      return;
    }
    lostFocus();
  });
  scope.every(STOP_RANK.focusWatch, FRAME_FOCUS_POLL_MS, () => {
    const inFrame = document.activeElement instanceof HTMLIFrameElement;
    const focused = document.hasFocus();
    if (focusedInFrame && inFrame && !focused) lostFocus();
    focusedInFrame = inFrame && focused;
  });
}
