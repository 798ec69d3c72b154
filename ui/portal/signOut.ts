// Signing out: remove the token and the user record (the active entries stay), then replace the route by
// "/login". Nothing is sent to the service.
import type { NavigateFunction } from 'react-router';
import { clearSignIn } from '../service/storage';

export async function signOut(navigate: NavigateFunction): Promise<void> {
  await clearSignIn();
  void navigate('/login', { replace: true });
}
