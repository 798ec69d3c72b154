import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigate, useNavigationType } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Exam, Session } from '../service/records';
import { fakeService, json } from '../service/testSupport';
import { EXAM_FRAME_SANDBOX, ExamScreen } from './ExamScreen';
import { bodyOf, fakeCameraStream, flush, memoryStorage, stubCamera, type FakeTrack } from './testSupport';

vi.mock('../native', () => ({ isNativeShell: () => false, invoke: vi.fn(), shellRequest: vi.fn() }));

const T0 = Date.parse('2026-03-02T09:00:00.000Z');
const frameExam: Exam = {
  id: 'e-1',
  title: 'Psychology Quiz',
  durationMinutes: 30,
  timeLimitBehavior: 'warn_and_submit',
  examUrl: ' https://exams.example.edu/quiz ',
};
const session: Session = { id: 's-1', status: 'active', exam: frameExam, flagCount: 0, startedAt: new Date(T0).toISOString() };

let tracks: FakeTrack[];
let service: ReturnType<typeof fakeService>;

function Where() {
  const location = useLocation();
  const type = useNavigationType();
  const navigate = useNavigate();
  return (
    <>
      <output data-testid="where">{`${location.pathname} ${type}`}</output>
      <button type="button" onClick={() => void navigate('/history')}>
        elsewhere
      </button>
    </>
  );
}

function store(exam: Exam | null, stored: Session | null = session) {
  if (stored) localStorage.setItem('lumedrix_active_session', JSON.stringify(stored));
  if (exam) localStorage.setItem('lumedrix_active_exam', JSON.stringify(exam));
}

async function openScreen() {
  render(
    <MemoryRouter initialEntries={['/exams', '/exam']} initialIndex={1}>
      <Routes>
        <Route path="/exam" element={<ExamScreen />} />
        <Route path="*" element={<p>other screen</p>} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
  await act(flush);
}

const where = () => screen.getByTestId('where').textContent;

beforeEach(() => {
  vi.stubGlobal('localStorage', memoryStorage());
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  tracks = [];
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
  stubCamera(async () => {
    const camera = fakeCameraStream();
    tracks.push(...camera.tracks);
    return camera.stream;
  });
  service = fakeService({
    'POST /sessions/s-1/heartbeat': () => json({ ok: true }),
    'POST /sessions/s-1/status': () => json({ session: {} }),
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('opening', () => {
  it.each([
    { name: 'no active session', exam: frameExam, stored: null },
    { name: 'no active exam', exam: null, stored: session },
    { name: 'a session that does not parse', exam: frameExam, stored: null, raw: '{not json' },
  ])('$name: back to "/exams", replacing, with nothing started', async ({ exam, stored, raw }) => {
    store(exam, stored);
    if (raw) localStorage.setItem('lumedrix_active_session', raw);
    await openScreen();
    expect(where()).toBe('/exams REPLACE');
    expect(navigator.mediaDevices.getUserMedia).not.toHaveBeenCalled();
    expect(service.calls).toEqual([]);
  });

  it('shows "Loading exam..." until the records are read', async () => {
    store(frameExam);
    render(
      <MemoryRouter initialEntries={['/exam']}>
        <ExamScreen />
      </MemoryRouter>,
    );
    expect(screen.getByText('Loading exam...')).toBeTruthy();
    await act(flush);
    expect(screen.queryByText('Loading exam...')).toBeNull();
  });
});

describe('frame mode', () => {
  it('loads the trimmed page in a frame with exactly the sandbox and no camera or microphone', async () => {
    store(frameExam);
    await openScreen();
    const frame = document.querySelector('iframe')!;
    expect(frame.getAttribute('src')).toBe('https://exams.example.edu/quiz');
    expect(frame.getAttribute('sandbox')).toBe(EXAM_FRAME_SANDBOX);
    expect(EXAM_FRAME_SANDBOX).toBe('allow-same-origin allow-scripts allow-forms allow-popups allow-modals');
    expect(frame.hasAttribute('allow')).toBe(false);
    expect(screen.getByText('Psychology Quiz')).toBeTruthy();
    expect(screen.getByRole('timer').textContent).toBe('00:00');
    const view = document.querySelector('video')!;
    expect(view.muted).toBe(true);
    // The camera view is read, never drawn: the student sees a small canvas redrawn a few times a second.
    expect(view.hidden).toBe(true);
    expect(screen.getByRole('img', { name: 'Live camera' }).tagName).toBe('CANVAS');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole('timer').textContent).toBe('29:59');
  });

  it.each(['javascript:alert(1)', 'data:text/html,<script>1</script>', 'not a url'])(
    'refuses to frame %s',
    async (examUrl) => {
      store({ ...frameExam, examUrl });
      await openScreen();
      expect(document.querySelector('iframe')).toBeNull();
      expect(screen.getByRole('alert').textContent).toMatch(/^Error: /);
    },
  );

  it('turns the clock red below 300 s and shows the warning at exactly 300', async () => {
    store(frameExam, { ...session, startedAt: new Date(T0 - (30 * 60 - 302) * 1000).toISOString() });
    await openScreen();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole('timer').className).not.toContain('exam-clock-low');
    // The polite region is there, empty, before the warning comes.
    const announcement = document.querySelector('.exam-screen .visually-hidden[role=status]');
    expect(announcement?.textContent).toBe('');
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByRole('timer').textContent).toBe('04:59');
    expect(screen.getByRole('timer').className).toContain('exam-clock-low');
    // Shown in the banner, and read out politely.
    expect(document.querySelector('.exam-time-banner')?.textContent).toBe('5 minutes remaining');
    expect(document.querySelector('.exam-screen .visually-hidden[role=status]')?.textContent).toBe('5 minutes remaining');
  });
});

describe('no-frame mode', () => {
  it('an examUrl of only spaces shows the active screen with remaining time and "Submit Exam"', async () => {
    store({ ...frameExam, examUrl: '   ' });
    await openScreen();
    expect(document.querySelector('iframe')).toBeNull();
    expect(screen.getByText('Your exam is now active')).toBeTruthy();
    expect(screen.getByText('Examination in progress')).toBeTruthy();
    expect(screen.queryByText('Remaining')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(65_000));
    expect(screen.getByText('Remaining')).toBeTruthy();
    expect(screen.getByText('Exam duration: 30 minutes · Elapsed: 01:05')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Submit Exam' })).toBeTruthy();
  });

});

describe('monitors that cannot run', () => {
  it.each([
    { mode: 'frame mode', exam: frameExam },
    { mode: 'no-frame mode', exam: { ...frameExam, examUrl: undefined } },
  ])('in $mode: one quiet line, announced politely, beside the exam and never over it', async ({ exam }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    stubCamera(async () => {
      throw new DOMException('Requested device not found', 'NotFoundError');
    });
    store(exam);
    await openScreen();
    const line = document.querySelector<HTMLElement>('.exam-monitor-notice')!;
    expect(line.getAttribute('role')).toBe('status');
    // jsdom has no MediaRecorder: the microphone's recording cannot start either.
    expect(line.textContent).toBe("The camera and the microphone are not available on this computer; the rest of the exam's monitoring is running.");
    // No error panel, no raw message, and the exam goes on.
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.body.textContent).not.toContain('NotFoundError');
    const frame = document.querySelector('iframe');
    if (frame) {
      // The line and the frame share one column: the line pushes the page down instead of covering it.
      expect(line.parentElement).toBe(frame.parentElement);
      expect(line.compareDocumentPosition(frame) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    } else {
      expect(screen.getByText('Your exam is now active')).toBeTruthy();
    }
  });

  it('the line\'s region is there, empty, before anything has failed', async () => {
    let refuse: (error: unknown) => void = () => undefined;
    stubCamera(() => new Promise<MediaStream>((_, reject) => (refuse = reject)));
    store(frameExam);
    await openScreen();
    const region = document.querySelector('.exam-monitor-notice')!;
    expect(region.getAttribute('role')).toBe('status');
    expect(region.textContent).toBe('');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(async () => {
      refuse(new DOMException('Permission denied', 'NotAllowedError'));
      await flush();
    });
    expect(document.querySelector('.exam-monitor-notice')).toBe(region);
    expect(region.textContent).toMatch(/^The camera .*not available on this computer; the rest of the exam's monitoring is running\.$/);
  });
});

describe('ending and leaving', () => {
  function live() {
    return tracks.filter((t) => t.readyState === 'live').length;
  }

  it('"End Exam" asks first; Cancel keeps the exam, Submit ends it "completed" and adds "/complete"', async () => {
    store(frameExam);
    await openScreen();
    fireEvent.click(screen.getByRole('button', { name: 'End Exam' }));
    expect(screen.getByRole('dialog').textContent).toContain('Submit exam?');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(live()).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'End Exam' }));
    fireEvent.click(screen.getByRole('button', { name: 'Submit' }));
    await act(flush);
    expect(where()).toBe('/complete PUSH');
    expect(service.callsTo('POST /sessions/s-1/status').map(bodyOf)).toEqual([{ status: 'completed' }]);
    expect(localStorage.getItem('lumedrix_active_session')).toBeNull();
    expect(live()).toBe(0);
    // jsdom queues a zero-delay "selectionchange" for every focus(); nothing of the exam's runs that soon.
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    { mode: 'frame mode', exam: frameExam, opener: 'End Exam' },
    { mode: 'no-frame mode', exam: { ...frameExam, examUrl: undefined }, opener: 'Submit Exam' },
  ])('in $mode the dialog takes focus on "Cancel", makes the screen inert, and gives focus back', async ({ exam, opener }) => {
    store(exam);
    await openScreen();
    const openButton = screen.getByRole('button', { name: opener });
    for (const close of [() => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }), () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))]) {
      openButton.focus();
      fireEvent.click(openButton);
      const dialog = screen.getByRole('dialog');
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
      // Everything but the dialog is inert: the frame, the bar and its buttons, the camera view.
      expect(openButton.closest('[inert]')).not.toBeNull();
      expect(document.querySelector('video')!.closest('[inert]')).not.toBeNull();
      expect(dialog.closest('[inert]')).toBeNull();
      close();
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(openButton);
      expect(openButton.closest('[inert]')).toBeNull();
    }
    // Escape with the dialog closed does nothing; the exam goes on.
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(service.callsTo('POST /sessions/s-1/status')).toEqual([]);
  });

  it('Tab and Shift+Tab go round the dialog both ways, whoever holds focus', async () => {
    store(frameExam);
    await openScreen();
    fireEvent.click(screen.getByRole('button', { name: 'End Exam' }));
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    const submit = screen.getByRole('button', { name: 'Submit' });
    // [focused before, key, focused after]: only the wrapping presses are the dialog's; the browser moves
    // focus between its two buttons itself.
    const presses: [HTMLElement, boolean, HTMLElement][] = [
      [submit, false, cancel],
      [cancel, true, submit],
      [document.body, false, cancel],
      [document.body, true, submit],
    ];
    for (const [from, shiftKey, to] of presses) {
      if (from === document.body) (document.activeElement as HTMLElement | null)?.blur();
      else from.focus();
      const event = fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });
      expect(event, `${from.textContent} ${shiftKey ? 'Shift+Tab' : 'Tab'}`).toBe(false);
      expect(document.activeElement).toBe(to);
    }
    // A Tab between the two is the browser's own: not taken.
    cancel.focus();
    expect(fireEvent.keyDown(cancel, { key: 'Tab' })).toBe(true);
  });

  it.each([
    { mode: 'frame mode', exam: frameExam, order: ['Monitoring', 'End Exam', 'IFRAME'] },
    { mode: 'no-frame mode', exam: { ...frameExam, examUrl: undefined }, order: ['Monitoring', 'Submit Exam'] },
  ])('in $mode the title heading has focus and the title names the page; Tab follows the bar', async ({ exam, order }) => {
    store(exam);
    await openScreen();
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Psychology Quiz' }));
    expect(document.title).toBe('Psychology Quiz - Lumedrix');
    const tabbable = [...document.querySelectorAll<HTMLElement>('button, iframe, [tabindex="0"]')]
      .filter((el) => !el.closest('[hidden]') && el.textContent !== 'elsewhere')
      .map((el) => (el.tagName === 'IFRAME' ? 'IFRAME' : el.textContent?.replace(/ \(.*\)$/, '')));
    // The Monitoring button may carry a count of what is unavailable: only the order matters here.
    expect(tabbable).toEqual(order);
  });

  it('the clock ends the exam while the dialog is open', async () => {
    store({ ...frameExam, timeLimitBehavior: 'hard_stop' }, { ...session, startedAt: new Date(T0 - (30 * 60 - 2) * 1000).toISOString() });
    await openScreen();
    fireEvent.click(screen.getByRole('button', { name: 'End Exam' }));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    await act(flush);
    expect(where()).toBe('/complete PUSH');
    expect(service.callsTo('POST /sessions/s-1/status').map(bodyOf)).toEqual([{ status: 'terminated' }]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a route change closes the camera and every timer', async () => {
    store(frameExam);
    await openScreen();
    // jsdom's own "selectionchange" once the heading has taken focus, which is not the screen's.
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(live()).toBe(1);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole('button', { name: 'elsewhere' }));
    await act(flush);
    expect(where()).toBe('/history PUSH');
    expect(live()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    // Nothing was ended: the service was not told and the entries stay.
    expect(service.callsTo('POST /sessions/s-1/status')).toEqual([]);
    expect(localStorage.getItem('lumedrix_active_exam')).not.toBeNull();
  });
});
