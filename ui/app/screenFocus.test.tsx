import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BusyButton, ScreenHeading, useFocusRescue, useThrottled } from './screenFocus';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Screen({ title, next, loadsFirst = false }: { title: string; next?: string; loadsFirst?: boolean }) {
  const navigate = useNavigate();
  const [loaded, setLoaded] = useState(!loadsFirst);
  if (!loaded) {
    return (
      <button type="button" onClick={() => setLoaded(true)}>
        finish loading
      </button>
    );
  }
  return (
    <main>
      <ScreenHeading title={title} />
      {next && (
        <button type="button" onClick={() => void navigate(next)}>
          go on
        </button>
      )}
    </main>
  );
}

describe('a new screen', () => {
  it('takes focus on its heading and names the page at every route change, also when it loads first', () => {
    render(
      <MemoryRouter initialEntries={['/a']}>
        <Routes>
          <Route path="/a" element={<Screen key="a" title="First" next="/b" />} />
          <Route path="/b" element={<Screen key="b" title="Second" next="/c" loadsFirst />} />
          <Route path="/c" element={<Screen key="c" title="Third" />} />
        </Routes>
      </MemoryRouter>,
    );
    const heading = (name: string) => screen.getByRole('heading', { level: 1, name });
    expect(document.activeElement).toBe(heading('First'));
    expect(document.title).toBe('First - Lumedrix');
    // Focusable by script only: no Tab stop of its own.
    expect(heading('First').tabIndex).toBe(-1);

    screen.getByRole('button', { name: 'go on' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'go on' }));
    // "Second" shows a loading state first: focus and title wait for its heading.
    expect(document.title).toBe('First - Lumedrix');
    fireEvent.click(screen.getByRole('button', { name: 'finish loading' }));
    expect(document.activeElement).toBe(heading('Second'));
    expect(document.title).toBe('Second - Lumedrix');

    // Focus moved on within the screen stays where the student put it when the screen renders again.
    const goOn = screen.getByRole('button', { name: 'go on' });
    goOn.focus();
    fireEvent.click(goOn);
    expect(document.activeElement).toBe(heading('Third'));
  });
});

function BusyForm({ onSubmit }: { onSubmit: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
        setBusy(true);
      }}
    >
      <BusyButton type="submit" busy={busy}>
        {busy ? 'Saving...' : 'Save'}
      </BusyButton>
      <button type="button" onClick={() => setBusy(false)}>
        done
      </button>
    </form>
  );
}

describe('a busy button', () => {
  it('is aria-disabled, not disabled, keeps its focus, and its clicks do nothing until it is idle again', () => {
    const onSubmit = vi.fn();
    render(<BusyForm onSubmit={onSubmit} />);
    const button = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    button.focus();
    fireEvent.click(button);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(button.textContent).toBe('Saving...');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.disabled).toBe(false);
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.click(button);
    expect(onSubmit).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole('button', { name: 'done' }));
    expect(button.hasAttribute('aria-disabled')).toBe(false);
    fireEvent.click(button);
    expect(onSubmit).toHaveBeenCalledTimes(2);
  });
});

function Rescued() {
  const [done, setDone] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const result = useRef<HTMLParagraphElement>(null);
  useFocusRescue(area, () => result.current);
  return (
    <>
      <div ref={area}>
        {done ? (
          <p tabIndex={-1} ref={result}>
            All done
          </p>
        ) : (
          <button type="button" onClick={() => setDone(true)}>
            Start
          </button>
        )}
      </div>
      <button type="button">elsewhere</button>
    </>
  );
}

describe('focus rescue', () => {
  it('moves focus to the fallback when the focused control leaves the page, and only then', () => {
    render(<Rescued />);
    const start = screen.getByRole('button', { name: 'Start' });
    start.focus();
    fireEvent.click(start);
    expect(document.activeElement).toBe(screen.getByText('All done'));
  });

  it('leaves focus alone once the student has moved it out of the area', () => {
    render(<Rescued />);
    const start = screen.getByRole('button', { name: 'Start' });
    start.focus();
    screen.getByRole('button', { name: 'elsewhere' }).focus();
    fireEvent.click(start);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'elsewhere' }));
  });
});

function Counter({ value }: { value: number }) {
  const shown = useThrottled(value, 1000);
  return <output>{shown}</output>;
}

describe('a throttled value', () => {
  it('changes at most once a second, and ends on the latest value', async () => {
    vi.useFakeTimers();
    const { rerender } = render(<Counter value={0} />);
    const seen: string[] = [];
    const record = () => {
      const text = screen.getByRole('status').textContent ?? '';
      if (seen[seen.length - 1] !== text) seen.push(text);
    };
    record();
    // Twelve changes in one second, as the model progress once made.
    for (let i = 1; i <= 12; i++) {
      rerender(<Counter value={i} />);
      await act(() => vi.advanceTimersByTimeAsync(1000 / 12));
      vi.setSystemTime(Date.now());
      record();
    }
    await act(() => vi.advanceTimersByTimeAsync(1000));
    record();
    expect(seen.length).toBeLessThanOrEqual(3);
    expect(seen[seen.length - 1]).toBe('12');
  });
});
