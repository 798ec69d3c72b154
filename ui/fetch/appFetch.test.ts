// The app:// reader: what goes over XHR, what reaches the engine's fetch, and what each answer becomes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appFetch, fetchJson, fetchOk, installAppFetch } from './appFetch';

// One scripted XMLHttpRequest: the test says how the next request ends.
type Outcome = { status: number; body?: string; type?: string } | 'network-error' | 'hang';
const xhr = { next: 'hang' as Outcome, opened: [] as { method: string; url: string }[], aborted: 0 };

class FakeXhr {
  status = 0;
  statusText = '';
  response: ArrayBuffer | null = null;
  responseType = '';
  #type: string | null = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  open(method: string, url: string) {
    xhr.opened.push({ method, url });
  }
  getResponseHeader(name: string) {
    return name.toLowerCase() === 'content-type' ? this.#type : null;
  }
  abort() {
    xhr.aborted++;
    this.onabort?.();
  }
  send() {
    const outcome = xhr.next;
    queueMicrotask(() => {
      if (outcome === 'hang') return;
      if (outcome === 'network-error') return this.onerror?.();
      this.status = outcome.status;
      this.#type = outcome.type ?? null;
      this.response = new TextEncoder().encode(outcome.body ?? '').buffer as ArrayBuffer;
      this.onload?.();
    });
  }
}

const engineFetch = vi.fn(async () => new Response('from the engine'));

beforeEach(() => {
  xhr.next = 'hang';
  xhr.opened = [];
  xhr.aborted = 0;
  engineFetch.mockClear();
  vi.stubGlobal('XMLHttpRequest', FakeXhr);
  vi.stubGlobal('fetch', engineFetch);
});
afterEach(() => vi.unstubAllGlobals());

describe('appFetch', () => {
  it.each([
    { name: 'an app:// GET', input: 'app://lumedrix/vision/wasm/x.wasm', init: undefined, viaXhr: true },
    { name: 'an app:// HEAD', input: 'app://lumedrix/a.task', init: { method: 'head' }, viaXhr: true },
    { name: 'an app:// URL object', input: new URL('app://lumedrix/a.json'), init: undefined, viaXhr: true },
    { name: 'an app:// PUT goes to the engine (and fails there)', input: 'app://lumedrix/a', init: { method: 'PUT' }, viaXhr: false },
    { name: 'the exam service', input: 'http://127.0.0.1:8787/flags', init: { method: 'POST' }, viaXhr: false },
    { name: 'an address that does not parse', input: 'http://[oops', init: undefined, viaXhr: false },
  ])('$name', async ({ input, init, viaXhr }) => {
    xhr.next = { status: 200, body: 'bytes' };
    const response = await appFetch(input, init);
    expect(xhr.opened.length).toBe(viaXhr ? 1 : 0);
    expect(engineFetch).toHaveBeenCalledTimes(viaXhr ? 0 : 1);
    if (viaXhr) expect(xhr.opened[0]!.method).toBe(init?.method?.toUpperCase() ?? 'GET');
    if (!viaXhr) expect(await response.text()).toBe('from the engine');
  });

  it('turns the XHR answer into a Response with its status, type and bytes', async () => {
    xhr.next = { status: 200, body: '\u0000asm', type: 'application/wasm' };
    const response = await appFetch('app://lumedrix/vision/wasm/vision_wasm_internal.wasm');
    expect(response.ok).toBe(true);
    expect(response.headers.get('Content-Type')).toBe('application/wasm');
    expect([...new Uint8Array(await response.arrayBuffer())]).toEqual([0, 97, 115, 109]);

    xhr.next = { status: 404, body: 'missing' };
    expect((await appFetch('app://lumedrix/nothing.tflite')).status).toBe(404);
    // A HEAD and a 204 carry no body, which the Response constructor insists on.
    xhr.next = { status: 204, body: '' };
    expect((await appFetch('app://lumedrix/x')).status).toBe(204);
  });

  it.each([
    { name: 'a network error', outcome: 'network-error' as const },
    { name: 'a status of 0 through onload', outcome: { status: 0 } },
  ])('rejects with a TypeError naming the address on $name', async ({ outcome }) => {
    xhr.next = outcome;
    await expect(appFetch('app://lumedrix/vision/models/x.tflite')).rejects.toThrow(
      new TypeError('Could not load app://lumedrix/vision/models/x.tflite'),
    );
  });

  it('aborts the XHR through the signal, before and during the read', async () => {
    const early = new AbortController();
    early.abort();
    await expect(appFetch('app://lumedrix/a', { signal: early.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(xhr.opened).toEqual([]);

    const late = new AbortController();
    const read = appFetch('app://lumedrix/a', { signal: late.signal });
    late.abort();
    await expect(read).rejects.toMatchObject({ name: 'AbortError' });
    expect(xhr.aborted).toBe(1);
  });
});

describe('installAppFetch', () => {
  it('routes the page fetch through the adapter once, keeping the engine fetch for the rest', async () => {
    const target = { fetch: engineFetch as unknown as typeof fetch };
    installAppFetch(target);
    const installed = target.fetch;
    installAppFetch(target);
    expect(target.fetch).toBe(installed);

    xhr.next = { status: 200, body: '{}' };
    await target.fetch('app://lumedrix/models/face-api/m.json');
    await target.fetch('http://127.0.0.1:8787/auth/me');
    expect(xhr.opened.map((r) => r.url)).toEqual(['app://lumedrix/models/face-api/m.json']);
    expect(engineFetch).toHaveBeenCalledTimes(1);
  });
});

describe('fetchOk and fetchJson', () => {
  it.each([
    { name: 'a 2xx JSON body', outcome: { status: 200, body: '[1]' }, json: [1], error: null },
    { name: 'a 404', outcome: { status: 404 }, json: null, error: 'Could not load app://lumedrix/m.json (status 404)' },
    { name: 'a body that is not JSON', outcome: { status: 200, body: '<html>' }, json: null, error: 'Could not read app://lumedrix/m.json' },
    { name: 'no answer', outcome: 'network-error' as const, json: null, error: 'Could not load app://lumedrix/m.json' },
  ])('$name', async ({ outcome, json, error }) => {
    xhr.next = outcome;
    const read = fetchJson('app://lumedrix/m.json');
    if (error) await expect(read).rejects.toThrow(error);
    else expect(await read).toEqual(json);
  });

  it('gives the bytes of a 2xx body', async () => {
    xhr.next = { status: 200, body: 'abc' };
    expect([...new Uint8Array(await (await fetchOk('app://lumedrix/s.bin')).arrayBuffer())]).toEqual([97, 98, 99]);
  });
});
