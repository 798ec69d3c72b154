// The focus watch: the client's page becoming hidden ("tab_switch", 1) or its window losing focus (0.9),
// under one shared 30 s wall-clock throttle. Focus moving into the exam frame is a lost focus too.
import { WallClockThrottle, type FlagSender } from './flags';
import { STOP_RANK, type DisposableScope } from './scope';

export const TAB_SWITCH_THROTTLE_MS = 30_000;

export function startFocusWatch(scope: DisposableScope, sendFlag: FlagSender, now: () => number = Date.now): void {
  const throttle = new WallClockThrottle(TAB_SWITCH_THROTTLE_MS, now);
  scope.listen(STOP_RANK.focusWatch, document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden' && throttle.tryPass()) void sendFlag('tab_switch', 1);
  });
  scope.listen(STOP_RANK.focusWatch, window, 'blur', () => {
    if (throttle.tryPass()) void sendFlag('tab_switch', 0.9);
  });
}
