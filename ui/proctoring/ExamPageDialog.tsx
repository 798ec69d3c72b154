// The exam page's dialogs (alert, confirm, prompt), shown by the exam screen over the exam page as the
// client's in-window dialog. The shell's own dialogs in the exam frame wait for the student's answer here,
// holding only the exam page's renderer; where they could not be put in place the shell has answered the
// engine's call at once (a confirm "Cancel", a prompt nothing) and the student reads here what the page
// said. The dialog names the exam page's origin, never the client's: a page's "enter your password"
// must not seem to come from us. After a few in a row the student can stop them, as browsers offer.
//
// The same screen part restarts the exam page when the shell ended it for its memory, or when it stopped
// answering (examPageWatch): the student is told, monitoring goes on, and the visit counts it for the
// service.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ExamPageRestartReason } from '../../protocol/types';
import { isNativeShell, shellRequest, type ExamPageAnswer, type ExamPageDialogEvent } from '../native';
import { startExamPageWatch, type ExamPageWatch } from './examPageWatch';
import { handFocusToFrame } from './focusWatch';
import { DisposableScope } from './scope';

// Dialogs that follow each other this closely are "in a row"; from the third, stopping them is offered.
export const DIALOG_ROW_GAP_MS = 10_000;
export const DIALOGS_BEFORE_STOP_OFFER = 2;

// An exam page whose renderer the shell ended is loaded again after a pause that doubles with each end in a
// row (one that ran this long since is no longer in a row), so a page that keeps dying cannot spin.
export const FRAME_RELOAD_FIRST_MS = 2000;
export const FRAME_RELOAD_LONGEST_MS = 60_000;
export const FRAME_RELOAD_CALM_MS = 120_000;
// The least time the notice of a restart stays up.
export const RESTART_NOTICE_MS = 8000;

export function frameReloadPause(previous: { count: number; at: number }, now: number): { count: number; at: number; pauseMs: number } {
  const count = now - previous.at > FRAME_RELOAD_CALM_MS ? 1 : previous.count + 1;
  return { count, at: now, pauseMs: Math.min(FRAME_RELOAD_FIRST_MS * 2 ** (count - 1), FRAME_RELOAD_LONGEST_MS) };
}

const RESTART_NOTICES: Record<ExamPageRestartReason, string> = {
  memory: 'The exam page used too much memory and was stopped. Monitoring goes on. Lumedrix is loading the exam page again.',
  unresponsive: 'The exam page stopped responding. Monitoring goes on. Lumedrix is loading the exam page again.',
};

export interface ExamPageDialogsProps {
  now?: () => number;
  // Told of each restart of the exam page, as it begins.
  onRestart?: (reason: ExamPageRestartReason) => void;
}

export function ExamPageDialogs({ now = Date.now, onRestart }: ExamPageDialogsProps) {
  const [dialog, setDialog] = useState<ExamPageDialogEvent | null>(null);
  const row = useRef({ count: 0, lastClosed: -Infinity });
  const [offerStop, setOfferStop] = useState(false);
  const ends = useRef({ count: 0, at: -Infinity });
  const [restart, setRestart] = useState<{ reason: ExamPageRestartReason; pauseMs: number } | null>(null);
  const watch = useRef<ExamPageWatch | null>(null);
  const restarted = useRef(onRestart);
  useEffect(() => {
    restarted.current = onRestart;
  });

  const restartPage = useCallback(
    (reason: ExamPageRestartReason) => {
      const end = frameReloadPause(ends.current, now());
      ends.current = end;
      watch.current?.disarm();
      restarted.current?.(reason);
      setRestart({ reason, pauseMs: end.pauseMs });
    },
    [now],
  );

  // The frame is loaded again by setting its address anew, after the pause; the notice stays a while longer
  // than a short pause, so that a student whose page vanished can read why. Both end with the screen.
  useEffect(() => {
    if (restart === null) return;
    const reloadAt = restart.pauseMs;
    /* eslint-disable no-restricted-globals -- this effect's cleanup clears them with the screen */
    const reload = setTimeout(() => {
      const frame = document.querySelector<HTMLIFrameElement>('iframe.exam-frame');
      if (frame) frame.setAttribute('src', frame.getAttribute('src') ?? frame.src);
    }, reloadAt);
    const done = setTimeout(() => setRestart(null), Math.max(reloadAt, RESTART_NOTICE_MS));
    /* eslint-enable no-restricted-globals */
    return () => {
      clearTimeout(reload);
      clearTimeout(done);
    };
  }, [restart]);

  // A page that stops answering: its renderers are ended (a reload alone would land in the same busy
  // renderer), then it is loaded again like one ended for its memory.
  useEffect(() => {
    if (!isNativeShell()) return;
    const scope = new DisposableScope();
    watch.current = startExamPageWatch(
      scope,
      () => document.querySelector<HTMLIFrameElement>('iframe.exam-frame'),
      () => {
        void (async () => {
          const ended = await shellRequest('exam_page.restart', {});
          if (scope.disposed) return;
          if (ended.ok) console.warn(`[ExamPage] The exam page stopped responding; ended ${ended.value.ended} renderer(s)`);
          else console.error('[ExamPage] The exam page stopped responding, and its renderer could not be ended:', ended.error);
          restartPage('unresponsive');
        })();
      },
      now,
    );
    return () => {
      scope.dispose();
      watch.current = null;
    };
  }, [now, restartPage]);

  useEffect(() => {
    if (!isNativeShell() || dialog !== null) return;
    let live = true;
    void (async () => {
      while (live) {
        const next = await shellRequest('exam_page.next', {});
        if (!live) return;
        if (!next.ok) {
          // No shell to ask (its bridge is gone, which the screen says): the shell answers them unseen.
          console.error("[ExamPage] Cannot receive the exam page's dialogs:", next.error);
          return;
        }
        if (next.value?.kind === 'renderer_ended') {
          const reason = next.value.reason === 'unresponsive' ? 'unresponsive' : 'memory';
          console.warn(`[ExamPage] The shell ended the exam page (${reason}, ${next.value.megabytes} MB); loading it again`);
          restartPage(reason);
          continue;
        }
        if (next.value?.kind !== 'dialog') continue;
        const inRow = now() - row.current.lastClosed <= DIALOG_ROW_GAP_MS;
        row.current.count = inRow ? row.current.count + 1 : 1;
        setOfferStop(row.current.count > DIALOGS_BEFORE_STOP_OFFER);
        // A page that waits on its dialog sends no beat meanwhile: no verdict until it beats again.
        if (next.value.waits) watch.current?.disarm();
        setDialog(next.value);
        return;
      }
    })();
    return () => {
      live = false;
    };
  }, [dialog, now, restartPage]);

  const notice =
    restart !== null ? (
      <div className="exam-page-notice" role="alert">
        {RESTART_NOTICES[restart.reason]}
      </div>
    ) : null;
  if (!dialog) return notice;
  const answer = (choice: ExamPageAnswer, text = '') => {
    void shellRequest('exam_page.answer', { id: dialog.id, answer: choice, text });
    row.current.lastClosed = now();
    setDialog(null);
  };
  return (
    <>
      {notice}
      <ExamPageDialog dialog={dialog} offerStop={offerStop} onAnswer={answer} />
    </>
  );
}

interface DialogProps {
  dialog: ExamPageDialogEvent;
  offerStop: boolean;
  onAnswer: (choice: ExamPageAnswer, text?: string) => void;
}

const ANSWERED: Record<ExamPageDialogEvent['type'], string | null> = {
  alert: null,
  confirm: 'The exam page asked you to confirm. Lumedrix cannot hold the exam page while you answer, so it answered "Cancel" for you.',
  prompt: 'The exam page asked you to type an answer. Lumedrix cannot hold the exam page while you answer, so it gave the page no answer.',
};

// Modal over the exam page: focus starts on the text field of a prompt, else on "OK"; Tab stays inside;
// Escape is "Cancel" (an alert's "OK"), Enter "OK". A dialog the page waits on has the answers the page asks
// for; one the shell answered already has "OK" only and says what was answered. Closing gives the focus back
// to the exam page, as the engine's own dialog would.
export function ExamPageDialog({ dialog, offerStop, onAnswer }: DialogProps) {
  const boxRef = useRef<HTMLDivElement | null>(null);
  const okRef = useRef<HTMLButtonElement | null>(null);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const asks = dialog.waits === true && dialog.type !== 'alert';
  const [text, setText] = useState(dialog.defaultText);
  const answer = useRef(onAnswer);
  const typed = useRef(text);
  useEffect(() => {
    answer.current = onAnswer;
    typed.current = text;
  });

  useEffect(() => {
    (inputRef.current ?? okRef.current)?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        answer.current(asks ? 'cancel' : 'ok');
      } else if (event.key === 'Tab' && boxRef.current) {
        const stops = [...boxRef.current.querySelectorAll<HTMLElement>('input, button')];
        const index = stops.indexOf(document.activeElement as HTMLElement);
        const next = event.shiftKey ? (index <= 0 ? stops.length - 1 : index - 1) : (index + 1) % stops.length;
        event.preventDefault();
        stops[next]?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const frame = document.querySelector<HTMLIFrameElement>('iframe.exam-frame');
      if (frame) handFocusToFrame(frame);
    };
  }, [dialog, asks]);

  const answered = dialog.waits ? null : ANSWERED[dialog.type];
  return (
    <div className="exam-dialog-veil exam-page-dialog-veil">
      <div
        className="exam-dialog exam-page-dialog"
        ref={boxRef}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="exam-page-dialog-title"
        aria-describedby="exam-page-dialog-text"
      >
        <h2 id="exam-page-dialog-title">The exam page at {dialog.origin} says</h2>
        <div id="exam-page-dialog-text">
          <p className="exam-page-dialog-message">{dialog.message}</p>
          {answered ? <p>{answered}</p> : null}
        </div>
        {asks && dialog.type === 'prompt' ? (
          <input
            ref={inputRef}
            className="exam-page-dialog-input"
            type="text"
            aria-labelledby="exam-page-dialog-title"
            aria-describedby="exam-page-dialog-text"
            value={text}
            onChange={(event) => setText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                onAnswer('ok', typed.current);
              }
            }}
          />
        ) : null}
        <div className="exam-dialog-actions">
          {offerStop ? (
            <button type="button" className="exam-dialog-cancel exam-page-dialog-stop" onClick={() => onAnswer('stop')}>
              Stop dialogs from this page
            </button>
          ) : null}
          {asks ? (
            <button type="button" className="exam-dialog-cancel" onClick={() => onAnswer('cancel')}>
              Cancel
            </button>
          ) : null}
          <button type="button" className="exam-dialog-ok" ref={okRef} onClick={() => onAnswer('ok', text)}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
