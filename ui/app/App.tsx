import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { Complete } from '../portal/Complete';
import { EnvironmentCheck } from '../portal/EnvironmentCheck';
import { ExamList } from '../portal/ExamList';
import { History } from '../portal/History';
import { IdentityCheck } from '../portal/IdentityCheck';
import { LaunchByToken } from '../portal/LaunchByToken';
import { Profile } from '../portal/Profile';
import { RequireSignIn } from '../portal/RequireSignIn';
import { SignIn } from '../portal/SignIn';
import { UpdateGate } from '../portal/UpdateGate';
import type { PendingUpdate } from '../portal/updateCheck';
import { BridgeGate } from '../native/BridgeGate';
import { ExamScreen } from '../proctoring/ExamScreen';
import { ErrorBoundary } from './ErrorBoundary';
import { VersionLabel } from './VersionLabel';

// The route table. "/" and every unknown path replace themselves by "/login".
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Navigate to="/login" replace />} />
      <Route path="/login" element={<SignIn />} />
      <Route path="/exams" element={<RequireSignIn><ExamList /></RequireSignIn>} />
      <Route path="/history" element={<RequireSignIn><History /></RequireSignIn>} />
      <Route path="/profile" element={<RequireSignIn><Profile /></RequireSignIn>} />
      <Route path="/environment-check" element={<RequireSignIn><EnvironmentCheck /></RequireSignIn>} />
      <Route path="/identity-check" element={<RequireSignIn><IdentityCheck /></RequireSignIn>} />
      <Route path="/exam" element={<RequireSignIn><ExamScreen /></RequireSignIn>} />
      <Route path="/complete" element={<RequireSignIn><Complete /></RequireSignIn>} />
      <Route path="/launch" element={<LaunchByToken />} />
      <Route path="*" element={<Navigate to="/login" replace />} />
    </Routes>
  );
}

const NO_UPDATE: Promise<PendingUpdate | null> = Promise.resolve(null);

// The routed frame: every screen plus the version label above it, until the start's update check finds an
// update; then the update screen alone.
export function App({ updateCheck = NO_UPDATE }: { updateCheck?: Promise<PendingUpdate | null> }) {
  return (
    <UpdateGate check={updateCheck}>
      <BrowserRouter>
        <div className="frame">
          <ErrorBoundary>
            <BridgeGate>
              <AppRoutes />
            </BridgeGate>
          </ErrorBoundary>
        </div>
        <VersionLabel />
      </BrowserRouter>
    </UpdateGate>
  );
}
