import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { installTestHooks } from './native';
import { checkForUpdate } from './portal/updateCheck';
import './assets/styles.css';

installTestHooks();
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
