import { BrowserRouter, Route, Routes } from 'react-router';
import { VersionLabel } from './VersionLabel';

// The routed frame: every screen plus the version label above it.
export function App() {
  return (
    <BrowserRouter>
      <div className="frame">
        <Routes>
          <Route path="*" element={null} />
        </Routes>
      </div>
      <VersionLabel />
    </BrowserRouter>
  );
}
