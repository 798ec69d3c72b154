// What every screen does for keyboard and screen-reader users: on arrival, focus goes to the screen's heading
// and the page title names the screen, so that the new screen is announced and Tab starts from its top; when a
// focused control leaves the page (a busy button replaced by its result), focus goes to a chosen element of
// the screen instead of dropping to the page body.
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type ComponentProps,
  type MouseEvent,
  type ReactNode,
  type RefObject,
} from 'react';

export const APP_TITLE = 'Lumedrix';

export function pageTitle(screen: string): string {
  return screen ? `${screen} - ${APP_TITLE}` : APP_TITLE;
}

// A callback ref for the screen's heading: the first time the heading is on the page during this visit of the
// screen, it takes focus and names the page. Screens that first show a loading text get their heading later;
// focus moves then.
export function useScreenHeading(title: string): (heading: HTMLElement | null) => void {
  const done = useRef(false);
  return useCallback(
    (heading: HTMLElement | null) => {
      if (!heading || done.current) return;
      done.current = true;
      document.title = pageTitle(title);
      heading.focus({ preventScroll: true });
    },
    [title],
  );
}

interface ScreenHeadingProps {
  // The screen's name, used for the page title; the heading shows `children` when given, else this.
  title: string;
  className?: string;
  children?: ReactNode;
}

// The screen's one h1. It can take focus from the script (tabIndex -1) but is no Tab stop.
export function ScreenHeading({ title, className, children }: ScreenHeadingProps) {
  const ref = useScreenHeading(title);
  return (
    <h1 ref={ref} tabIndex={-1} className={className ? `${className} screen-heading` : 'screen-heading'}>
      {children ?? title}
    </h1>
  );
}

// Where focus was last inside `area`. When the element holding it leaves the page (no focusout reaches a
// listener for that in every engine), the next render sends focus to `fallback()`.
export function useFocusRescue(area: RefObject<HTMLElement | null>, fallback: () => HTMLElement | null): void {
  const inside = useRef(false);
  const fallbackRef = useRef(fallback);
  useEffect(() => {
    fallbackRef.current = fallback;
  });

  useEffect(() => {
    const root = area.current;
    if (!root) return;
    const onIn = () => {
      inside.current = true;
    };
    // Focus moving to somewhere else on the page is the student's choice; a null target may be a removal.
    const onOut = (event: FocusEvent) => {
      const next = event.relatedTarget;
      if (next instanceof Node && !root.contains(next)) inside.current = false;
    };
    root.addEventListener('focusin', onIn);
    root.addEventListener('focusout', onOut);
    return () => {
      root.removeEventListener('focusin', onIn);
      root.removeEventListener('focusout', onOut);
    };
  }, [area]);

  useEffect(() => {
    if (!inside.current) return;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const target = fallbackRef.current();
    if (target?.isConnected) target.focus({ preventScroll: true });
  });
}

type BusyButtonProps = Omit<ComponentProps<'button'>, 'disabled'> & { busy: boolean };

// A button that is busy keeps its place in the Tab order and its focus: it is marked aria-disabled, not
// disabled (a disabled button drops focus to the page body), and a click on it while busy does nothing,
// including submitting its form.
export function BusyButton({ busy, onClick, className, ...rest }: BusyButtonProps) {
  const click = (event: MouseEvent<HTMLButtonElement>) => {
    if (busy) {
      event.preventDefault();
      return;
    }
    onClick?.(event);
  };
  return (
    <button
      {...rest}
      className={className}
      aria-disabled={busy ? true : undefined}
      onClick={click}
    />
  );
}

// A value that changes at most once per `intervalMs`: a live region reading a fast counter would otherwise
// be cut off by its own next change. The latest value always shows in the end.
export function useThrottled<T>(value: T, intervalMs: number): T {
  const [shown, setShown] = useState(value);
  const last = useRef(0);
  const timer = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (Object.is(value, shown)) return;
    window.clearTimeout(timer.current);
    const wait = last.current + intervalMs - Date.now();
    timer.current = window.setTimeout(
      () => {
        last.current = Date.now();
        setShown(value);
      },
      Math.max(0, wait),
    );
    return () => window.clearTimeout(timer.current);
  }, [value, shown, intervalMs]);

  return shown;
}
