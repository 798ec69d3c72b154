// Sign-in guard: reads "lumedrix_token" before the wrapped screen is shown; without it, nothing is shown and
// the route is replaced by "/login". Only the token's presence is tested.
import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, useLocation } from 'react-router';
import { hasToken } from '../service/storage';

export function RequireSignIn({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  // The answer belongs to the path it was read for, so moving between guarded routes reads the token again.
  const [checked, setChecked] = useState<{ path: string; signedIn: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    void hasToken().then((signedIn) => {
      if (live) setChecked({ path: pathname, signedIn });
    });
    return () => {
      live = false;
    };
  }, [pathname]);

  if (checked?.path !== pathname) return null;
  if (!checked.signedIn) return <Navigate to="/login" replace />;
  return children;
}
