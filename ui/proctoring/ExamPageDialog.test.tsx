// The exam page's dialogs as the student meets them: named by the exam page's origin, closed by keyboard, saying
// what the shell answered for a confirm or a prompt, and after a few in a row the way to stop them.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ExamPageDialogEvent } from '../native';
import { ExamPageDialogs, FRAME_RELOAD_FIRST_MS, frameReloadPause, RESTART_NOTICE_MS } from './ExamPageDialog';
import { EXAM_PAGE_BEAT, EXAM_PAGE_SILENCE_MS } from './examPageWatch';

const native = vi.hoisted(() => ({
  isNativeShell: () => true,
  invoke: () => Promise.resolve(null),
  shellRequest: (() => Promise.resolve(null)) as (name: string, args: unknown) => Promise<unknown>,
}));
vi.mock('../native', async () => (await import('../native/testSupport')).mockNative(native));

let events: ExamPageDialogEvent[];
let waiting: ((event: ExamPageDialogEvent) => void) | null;
let answers: unknown[];
let restartRequests: number;

beforeEach(() => {
  events = [];
  waiting = null;
  answers = [];
  restartRequests = 0;
  native.shellRequest = (name, args) => {
    if (name === 'exam_page.restart') {
      restartRequests++;
      return Promise.resolve({ ended: 1 });
    }
    if (name === 'exam_page.answer') {
      answers.push(args);
      return Promise.resolve(true);
    }
    const next = events.shift();
    return next ? Promise.resolve(next) : new Promise((resolve) => (waiting = resolve));
  };
});
afterEach(cleanup);

const dialog = (id: number, type: ExamPageDialogEvent['type'], message = 'Sure?', defaultText = ''): ExamPageDialogEvent => ({
  kind: 'dialog',
  id,
  type,
  origin: 'http://quiz.example.org',
  message,
  defaultText,
});

async function open(event: ExamPageDialogEvent) {
  await act(async () => {
    if (waiting) waiting(event);
    else events.push(event);
  });
  return screen.findByRole('alertdialog');
}

const key = (name: string) => fireEvent.keyDown(document.activeElement ?? document.body, { key: name });

describe('exam page dialogs', () => {
  it.each([
    { name: 'an alert, closed by Enter on OK', event: dialog(1, 'alert', 'Time is short'), act: () => fireEvent.click(document.activeElement!), said: null },
    { name: 'a confirm, closed by Escape, says it was answered Cancel', event: dialog(2, 'confirm'), act: () => key('Escape'), said: 'answered "Cancel" for you' },
    { name: 'a prompt says it got no answer', event: dialog(3, 'prompt', 'Your password?', 'x'), act: () => key('Escape'), said: 'gave the page no answer' },
  ])('$name', async ({ event, act: close, said }) => {
    render(<ExamPageDialogs />);
    const shown = await open(event);
    expect(shown.textContent).toContain(`The exam page at http://quiz.example.org says${event.message}`);
    expect(shown.textContent).not.toMatch(/lumedrix:|app:\/\//);
    if (said) expect(shown.textContent).toContain(said);
    expect(document.activeElement?.textContent).toBe('OK');
    close();
    expect(answers).toEqual([{ id: event.id, answer: 'ok', text: '' }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  // The page waits on these: the student's own answer goes back, by keyboard.
  it.each([
    { name: 'a waiting confirm, Enter on OK', event: { ...dialog(4, 'confirm'), waits: true }, type: null, close: () => fireEvent.click(document.activeElement!), sent: { answer: 'ok', text: '' } },
    { name: 'a waiting confirm, Escape', event: { ...dialog(5, 'confirm'), waits: true }, type: null, close: () => key('Escape'), sent: { answer: 'cancel', text: '' } },
    { name: 'a waiting prompt, typed and Enter', event: { ...dialog(6, 'prompt', 'Your name?', 'x'), waits: true }, type: 'Ada', close: () => fireEvent.keyDown(document.activeElement!, { key: 'Enter' }), sent: { answer: 'ok', text: 'Ada' } },
    { name: 'a waiting prompt, Escape', event: { ...dialog(7, 'prompt', 'Your name?', 'x'), waits: true }, type: 'Ada', close: () => key('Escape'), sent: { answer: 'cancel', text: '' } },
  ])('$name', async ({ event, type, close, sent }) => {
    render(<ExamPageDialogs />);
    const shown = await open(event);
    expect(shown.textContent).not.toMatch(/for you|no answer/);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Cancel', 'OK']);
    if (type !== null) {
      const input = screen.getByRole('textbox');
      expect([document.activeElement, (input as HTMLInputElement).value]).toEqual([input, 'x']);
      fireEvent.change(input, { target: { value: type } });
    } else {
      expect(document.activeElement?.textContent).toBe('OK');
    }
    close();
    expect(answers).toEqual([{ id: event.id, ...sent }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('keeps Tab inside, and from the third in a row offers to stop them', async () => {
    let t = 0;
    render(<ExamPageDialogs now={() => t} />);
    for (const id of [1, 2]) {
      await open(dialog(id, 'confirm'));
      expect(screen.queryByRole('button', { name: 'Stop dialogs from this page' })).toBeNull();
      key('Escape');
      t += 1000;
    }
    await open(dialog(3, 'confirm'));
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Stop dialogs from this page', 'OK']);
    for (let i = 0; i < 3; i++) key('Tab');
    expect(document.activeElement?.textContent).toBe('Stop dialogs from this page');
    fireEvent.click(document.activeElement!);
    expect(answers.at(-1)).toEqual({ id: 3, answer: 'stop', text: '' });
    // A dialog long after the last one is no longer "in a row".
    t += 60_000;
    await open(dialog(4, 'confirm'));
    expect(screen.queryByRole('button', { name: 'Stop dialogs from this page' })).toBeNull();
  });
});

it('an exam page that keeps dying is loaded again after a pause that doubles, and calm starts it over', () => {
  let state = { count: 0, at: -Infinity };
  const pauses = [0, 5000, 15_000, 40_000, 100_000, 200_000, 500_000].map((at) => {
    const next = frameReloadPause(state, at);
    state = next;
    return next.pauseMs;
  });
  expect(pauses).toEqual([2000, 4000, 8000, 16_000, 32_000, 60_000, 2000]);
});

// A page ended for its memory (the shell says so) or one that stopped answering (its beats stop): the student
// is told, the visit counts it, the renderer of a silent page is ended first, and the frame is loaded again
// after the pause; the silence of the page being reloaded is no second verdict.
describe('restarting the exam page', () => {
  afterEach(() => {
    vi.useRealTimers();
    document.querySelector('iframe.exam-frame')?.remove();
  });

  it.each([
    { reason: 'memory', notice: 'The exam page used too much memory and was stopped. Monitoring goes on.', restartRequests: 0 },
    { reason: 'unresponsive', notice: 'The exam page stopped responding. Monitoring goes on.', restartRequests: 1 },
  ])('$reason', async ({ reason, notice, restartRequests: expectedRequests }) => {
    vi.useFakeTimers();
    const frame = document.createElement('iframe');
    frame.className = 'exam-frame';
    frame.setAttribute('src', 'https://quiz.example.org/q');
    document.body.append(frame);
    const reloads = vi.spyOn(frame, 'setAttribute');
    const restarts: string[] = [];
    render(<ExamPageDialogs onRestart={(r) => restarts.push(r)} />);
    await act(async () => {
      window.dispatchEvent(new MessageEvent('message', { data: { lumedrix: EXAM_PAGE_BEAT }, source: frame.contentWindow }));
      if (reason === 'memory') waiting?.({ kind: 'renderer_ended', reason: 'memory', megabytes: 2100 } as unknown as ExamPageDialogEvent);
      await vi.advanceTimersByTimeAsync(reason === 'memory' ? 10 : EXAM_PAGE_SILENCE_MS + 1000);
    });
    expect(screen.getByRole('alert').textContent).toContain(notice);
    expect([restarts, restartRequests]).toEqual([[reason], expectedRequests]);
    expect(reloads).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(FRAME_RELOAD_FIRST_MS));
    expect(reloads).toHaveBeenCalledWith('src', 'https://quiz.example.org/q');
    // Read after the page is back, for a while.
    expect(screen.getByRole('alert').textContent).toContain(notice);
    await act(() => vi.advanceTimersByTimeAsync(RESTART_NOTICE_MS - FRAME_RELOAD_FIRST_MS));
    expect(screen.queryByRole('alert')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(3 * EXAM_PAGE_SILENCE_MS));
    expect(restarts).toEqual([reason]);
  });
});
