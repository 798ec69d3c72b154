// Signing out: remove the token and the user record (the active entries stay), then replace the route by
// "/login". Nothing is sent to the service. A sign-out that the service forced (it answered 401: the
// session expired) tells the sign-in screen why, so the student is not dropped there without a word.
import type { NavigateFunction } from 'react-router';
import { clearSignIn } from '../service/storage';

export type SignOutReason = 'expired';

export interface SignInRouteState {
  signedOut?: SignOutReason;
}

export const SESSION_EXPIRED_TEXT = 'Your session has expired. Please sign in again.';

export async function signOut(navigate: NavigateFunction, reason?: SignOutReason): Promise<void> {
  await clearSignIn();
  const state: SignInRouteState | undefined = reason ? { signedOut: reason } : undefined;
  void navigate('/login', { replace: true, state });
}
