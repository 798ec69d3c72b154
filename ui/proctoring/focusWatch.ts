// The focus watch: the client's page becoming hidden ("tab_switch", 1) or its window losing focus (0.9),
// under one shared 30 s wall-clock throttle. The student moving the focus into the exam frame (a click or a
// key there) is a lost focus too; the exam page moving it there by itself (`input.focus()` with no student
// action), or the client handing it back after one of its own dialogs, is not. While the focus sits in the
// frame the window's own blur cannot fire, so the watch then looks every second whether the window still
// has the focus.
//
// The engine tells the page only that some frame had a click or key in the last few seconds (transient
// activation, which lasts 5 s), not which frame. So an activation counts as the student's action in the
// exam frame only when the client's own page had no click or key for that long: a student's click on
// one of our buttons must not turn the exam page's own focus() a moment later into a flag.
import { WallClockThrottle, type FlagSender } from './flags';
import { STOP_RANK, type DisposableScope } from './scope';

export const TAB_SWITCH_THROTTLE_MS = 30_000;
export const FRAME_FOCUS_POLL_MS = 1000;
// A hand-over's blur arrives inside the focus() call; this bounds it on a slow machine.
const HANDOVER_MS = 500;
// How long the engine keeps a click or key as the page's transient activation.
export const ACTIVATION_LIFESPAN_MS = 5000;

let handedAt = -Infinity;
// The last click or key on the client's own page (the exam frame's never reach it), watched from the page's
// start for its whole life: the click that opened the exam comes before any watch starts.
let ownInputAt = -Infinity;
const noteOwnInput = () => {
  ownInputAt = Date.now();
};
for (const type of ['pointerdown', 'keydown']) window.addEventListener(type, noteOwnInput, { capture: true });

// Moves the focus into the exam frame for the client's own reason (a closed dialog gives it back).
export function handFocusToFrame(frame: HTMLIFrameElement, now: () => number = Date.now): void {
  handedAt = now();
  frame.focus();
}

function activationActive(): boolean {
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
  const studentActedInFrame = () => activationActive() && now() - ownInputAt >= ACTIVATION_LIFESPAN_MS;
  scope.listen(STOP_RANK.focusWatch, document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden' && throttle.tryPass()) void sendFlag('tab_switch', 1);
  });
  scope.listen(STOP_RANK.focusWatch, window, 'blur', () => {
    // Still focused: the focus went into a frame of the page, which is the exam page's.
    if (document.hasFocus()) {
      focusedInFrame = true;
      if (now() - handedAt > HANDOVER_MS && studentActedInFrame()) lostFocus();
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
