// Test helpers: a fake exam service behind `fetch`, and answers for it. Used by the portal's tests only.
import { vi } from 'vitest';

export const BASE = __LUMEDRIX_SERVICE_URL__;

export interface Call {
  method: string;
  path: string;
  search: string;
  url: string;
  headers: Record<string, string>;
  credentials: RequestCredentials | undefined;
  body: BodyInit | null | undefined;
  signal: AbortSignal | null | undefined;
}

export type Handler = (call: Call) => Response | Promise<Response>;

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function text(body: string, status: number): Response {
  return new Response(body, { status, headers: { 'Content-Type': 'text/html' } });
}

export function unreachable(): never {
  throw new TypeError('Failed to fetch');
}

// Routes are "METHOD /path"; a path not listed answers 404 with a JSON error.
export function fakeService(routes: Record<string, Handler>) {
  const calls: Call[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const parsed = new URL(url);
    const call: Call = {
      method: init?.method ?? 'GET',
      path: parsed.pathname,
      search: parsed.search,
      url,
      headers: { ...(init?.headers as Record<string, string> | undefined) },
      credentials: init?.credentials,
      body: init?.body,
      signal: init?.signal,
    };
    calls.push(call);
    const handler = routes[`${call.method} ${call.path}`];
    if (!handler) return json({ error: `No route ${call.method} ${call.path}` }, 404);
    return handler(call);
  });
  vi.stubGlobal('fetch', fetchMock);
  return { calls, fetchMock, routes, callsTo: (key: string) => calls.filter((c) => `${c.method} ${c.path}` === key) };
}

// A service that took the request and never answers: only the request's own abort ends the wait, as in a
// browser.
export function neverAnswers(call: Call): Promise<Response> {
  return new Promise((_resolve, reject) => {
    call.signal?.addEventListener('abort', () => reject(new DOMException('The user aborted a request.', 'AbortError')));
  });
}

// An answer whose headers arrive and whose body never ends.
export function bodyNeverEnds(): Response {
  return new Response(new ReadableStream({ start: () => undefined }), { status: 200, headers: { 'Content-Type': 'application/json' } });
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}
