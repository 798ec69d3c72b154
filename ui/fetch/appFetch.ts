// The one way the interface reads its own app:// files. Qt 6.4 WebEngine refuses fetch() of an app:// URL
// ("URL scheme "app" is not supported") while XMLHttpRequest reaches it, so app:// reads go over XHR and come
// back as a real Response. Everything else goes to the engine's own fetch untouched.
//   appFetch(input, init): Promise<Response>  - fetch with app:// reads over XHR
//   installAppFetch(target): void            - makes the page's fetch appFetch, once; libraries that call
//                                               fetch themselves (the vision runtime loads its WASM and its
//                                               models that way) then read app:// too
//   fetchOk(url) / fetchJson(url)            - a 2xx answer (its body parsed as JSON), or a rejection naming
//                                               the address and the cause
// A failed XHR rejects with a TypeError, as fetch does.

type Fetch = typeof fetch;

// Statuses whose Response must not carry a body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function urlOf(input: RequestInfo | URL): URL | null {
  const raw = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
  try {
    return new URL(raw, typeof document === 'undefined' ? undefined : document.baseURI);
  } catch {
    return null;
  }
}

function methodOf(input: RequestInfo | URL, init: RequestInit | undefined): string {
  return (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
}

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

function xhrRead(url: URL, method: string, signal: AbortSignal | null | undefined): Promise<Response> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError());
      return;
    }
    const request = new XMLHttpRequest();
    const onAbort = () => request.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const settle = () => signal?.removeEventListener('abort', onAbort);
    request.open(method, url.href);
    request.responseType = 'arraybuffer';
    request.onload = () => {
      settle();
      // A status of 0 is a network failure that some engines still report through onload.
      if (request.status === 0) {
        reject(new TypeError(`Could not load ${url.href}`));
        return;
      }
      const headers = new Headers();
      const type = request.getResponseHeader('Content-Type');
      if (type) headers.set('Content-Type', type);
      const body = method === 'HEAD' || NULL_BODY_STATUSES.has(request.status) ? null : (request.response as ArrayBuffer);
      resolve(new Response(body, { status: request.status, statusText: request.statusText, headers }));
    };
    request.onerror = () => {
      settle();
      reject(new TypeError(`Could not load ${url.href}`));
    };
    request.onabort = () => {
      settle();
      reject(abortError());
    };
    request.send();
  });
}

function adapter(engineFetch: Fetch): Fetch {
  return (input, init) => {
    const url = urlOf(input);
    const method = methodOf(input, init);
    if (url?.protocol !== 'app:' || (method !== 'GET' && method !== 'HEAD')) return engineFetch(input, init);
    return xhrRead(url, method, init?.signal ?? (input instanceof Request ? input.signal : undefined));
  };
}

export const appFetch: Fetch = adapter((input, init) => globalThis.fetch(input, init));

const INSTALLED = Symbol.for('lumedrix.appFetch');

export function installAppFetch(target: { fetch: Fetch } = globalThis): void {
  const current = target.fetch as Fetch & { [INSTALLED]?: true };
  if (current[INSTALLED]) return;
  const engineFetch = current.bind(target);
  const installed = Object.assign(adapter(engineFetch), { [INSTALLED]: true as const });
  target.fetch = installed;
}

export async function fetchOk(url: string): Promise<Response> {
  let response: Response;
  try {
    response = await appFetch(url);
  } catch (error) {
    throw new Error(`Could not load ${url}`, { cause: error });
  }
  if (!response.ok) {
    // An unread body stays in the engine for the life of the page.
    void response.body?.cancel().catch(() => undefined);
    throw new Error(`Could not load ${url} (status ${response.status})`);
  }
  return response;
}

export async function fetchJson(url: string): Promise<unknown> {
  const response = await fetchOk(url);
  try {
    return (await response.json()) as unknown;
  } catch {
    throw new Error(`Could not read ${url}`);
  }
}

