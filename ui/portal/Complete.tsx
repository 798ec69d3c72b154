// "Exam Submitted" ("/complete"): ends every exam, whatever status was reported.
import { useNavigate } from 'react-router';
import { ScreenHeading } from '../app/screenFocus';

export function Complete() {
  const navigate = useNavigate();
  return (
    <main className="dark-page">
      <div className="dark-card complete-card">
        <div className="complete-check" aria-hidden="true">
          ✓
        </div>
        <ScreenHeading title="Exam Submitted" />
        <p className="dark-muted">Your exam has been successfully submitted. Your proctor will review the recording.</p>
        <button
          type="button"
          className="button button-primary"
          onClick={() => void navigate('/exams', { replace: true })}
        >
          Back to My Exams
        </button>
      </div>
    </main>
  );
}
