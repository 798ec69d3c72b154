import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { installAppFetch } from './fetch/appFetch';
import { installTestHooks } from './native';
import { checkForUpdate } from './portal/updateCheck';
import './assets/styles.css';

// Qt 6.4 cannot fetch() the app's own app:// files; libraries that load their files with fetch (the vision
// runtime) read them through the adapter like the rest of the interface.
installAppFetch();
installTestHooks();
if (__LUMEDRIX_TEST_HOOKS__) {
  // The camera loop's benchmark (tests/e2e/bench/camera-loop.ts); test builds only.
  (window as unknown as { __lumedrixVisionBench: () => Promise<unknown> }).__lumedrixVisionBench = () => import('./proctoring/visionBench');
  // The face kit for the end-to-end tests (tests/e2e/chromium/face-backends.test.ts); test builds only.
  (window as unknown as { __lumedrixFaceKit: () => Promise<unknown> }).__lumedrixFaceKit = () => import('./face/testDoor');
}
// Once per start of the interface, before the first screen, so no later render can ask again.
const updateCheck = checkForUpdate();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App updateCheck={updateCheck} />
    </StrictMode>,
  );
}
