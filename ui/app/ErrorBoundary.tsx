// A screen that fails while drawing (a record of an unexpected shape, a bug) must not blank the whole
// interface: the routed frame shows a plain error screen instead, with the way back to the exam list.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';

// The failure itself (an exception text) is for the console: the student reads what to do.
export const SCREEN_FAILED_TEXT =
  'This screen could not be shown. Go back to My Exams and try again; if this keeps happening, ask your proctor for help.';

interface BoundaryProps {
  children: ReactNode;
  onBack: () => void;
}

interface BoundaryState {
  failed: boolean;
}

class ScreenErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  override state: BoundaryState = { failed: false };

  static getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[App] A screen failed:', error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="dark-page">
        <div className="dark-card error-screen" role="alert">
          <h1>Something went wrong</h1>
          <p className="dark-muted">{SCREEN_FAILED_TEXT}</p>
          <button type="button" className="button button-primary" autoFocus onClick={this.props.onBack}>
            Back to My Exams
          </button>
        </div>
      </main>
    );
  }
}

export function ErrorBoundary({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // One boundary per route: moving on gives the next screen a fresh start.
  return (
    <ScreenErrorBoundary key={pathname} onBack={() => void navigate('/exams', { replace: true })}>
      {children}
    </ScreenErrorBoundary>
  );
}
