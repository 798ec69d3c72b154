// The exam page's sign of life. The shell runs a script of its own in the exam frame, in a world the page
// cannot reach, that posts a beat to our page when each document starts and once a second after. When the
// beats stop for EXAM_PAGE_SILENCE_MS while our page is visible, the exam page's renderer is hung (an
// endless loop) or gone, and the screen restarts it. The page can imitate the beat, but only while it runs.
// A renderer the engine starts in place of one just ended may come up without the shell's scripts, and so
// never beat: the watch then waits for a beat that does not come, and the shell's own look at the page's
// thread is what still notices a hang.
//
// The watch is armed by a beat and disarmed by a restart: a frame that is being loaded again is silent for
// a while, and an address that never answers leaves the frame's first, empty document (which does beat).
import { STOP_RANK, type DisposableScope } from './scope';

export const EXAM_PAGE_BEAT = 'exam-page-beat';
// A page can hold its thread for a few seconds (a large quiz loading); this is well past that, and short
// enough that a student is not left in front of a dead page for long. Where the shell watches the page's
// thread itself (15 s busy), that comes first; the beat then covers a renderer that died.
export const EXAM_PAGE_SILENCE_MS = 20_000;
export const EXAM_PAGE_LOOK_MS = 1000;

export interface ExamPageWatch {
  // Until the next beat: the exam page is being restarted.
  disarm(): void;
}

export function startExamPageWatch(
  scope: DisposableScope,
  frame: () => HTMLIFrameElement | null,
  onSilent: () => void,
  now: () => number = Date.now,
): ExamPageWatch {
  let lastBeat: number | null = null;
  scope.listen(STOP_RANK.examPageWatch, window, 'message', (event) => {
    const source = frame()?.contentWindow;
    if (!source || event.source !== source) return;
    const data: unknown = event.data;
    if (typeof data !== 'object' || data === null || (data as { lumedrix?: unknown }).lumedrix !== EXAM_PAGE_BEAT) return;
    lastBeat = now();
  });
  scope.every(STOP_RANK.examPageWatch, EXAM_PAGE_LOOK_MS, () => {
    if (lastBeat === null) return;
    // A hidden page's timers, the frame's beat among them, are slowed to once a minute: no verdict then,
    // and the bound starts again when the page is shown.
    if (document.visibilityState === 'hidden') {
      lastBeat = now();
      return;
    }
    if (now() - lastBeat < EXAM_PAGE_SILENCE_MS) return;
    lastBeat = null;
    onSilent();
  });
  return {
    disarm: () => {
      lastBeat = null;
    },
  };
}
