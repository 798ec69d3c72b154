// Typed results for everything that crosses the portal's module boundaries; nothing here throws.
//   Result<T>: { ok: true, value } | { ok: false, error, cause }
//   `error` is the text to show the student as it is; `cause` says where it came from, for the few screens
//   that frame a transport failure differently from a refusal (identity: "Verification error: ...").

// 'unauthorized': the service answered 401 to a signed-in request: the sign-in has expired.
export type FailureCause = 'status' | 'unauthorized' | 'transport' | 'body' | 'config' | 'native';

export type Result<T> = { ok: true; value: T } | { ok: false; error: string; cause: FailureCause };

export function ok<T>(value: T): Result<T> {
  return { ok: true, value };
}

export function fail<T = never>(error: string, cause: FailureCause): Result<T> {
  return { ok: false, error, cause };
}

// A thrown value's own message, as the student should see it. A DOMException (the camera's failures) is not
// an Error in every engine, so any value carrying a string `message` counts.
export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}
