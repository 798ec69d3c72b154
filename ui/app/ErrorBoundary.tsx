// A screen that fails while drawing (a record of an unexpected shape, a bug) must not blank the whole
// interface: the routed frame shows a plain error screen instead, with the way back to the exam list.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { messageOf } from '../service/result';

interface BoundaryProps {
  children: ReactNode;
  onBack: () => void;
}

interface BoundaryState {
  error: string | null;
}

class ScreenErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  override state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: messageOf(error) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[App] A screen failed:', error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    return (
      <main className="dark-page">
        <div className="dark-card error-screen" role="alert">
          <h1>Something went wrong</h1>
          <p className="dark-muted">This screen could not be shown: {this.state.error}</p>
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
