// Where the exam service lives. The base URL is fixed at build time (__LUMEDRIX_SERVICE_URL__, from the CMake
// option LUMEDRIX_SERVICE_URL).
//   resolveServiceBaseUrl(raw): Result<string>  - checks and normalises a base URL (no trailing slash)
//   serviceBaseUrl(): Result<string>             - the build's base URL, checked once
//   signallingUrl(base): string                  - the live-audio socket: "http"→"ws", plus "/ws"
//   iceServers(): RTCIceServer[]                 - live audio's STUN servers (__LUMEDRIX_ICE_SERVERS__)
import { fail, ok, type Result } from './result';

// Plain http would expose the bearer token on the wire; it is only acceptable when the service is on this
// machine (development and tests).
function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  if (host === 'localhost' || host === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

export function resolveServiceBaseUrl(raw: string): Result<string> {
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return fail(`The exam service address "${raw}" is not a valid absolute URL.`, 'config');
  }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopbackHost(url.hostname))) {
    return fail(
      `The exam service address "${raw}" is not allowed: it must use https (plain http only on this computer).`,
      'config',
    );
  }
  if (url.search || url.hash || url.username || url.password) {
    return fail(`The exam service address "${raw}" must not carry credentials, a query or a fragment.`, 'config');
  }
  // Paths are appended to the base unchanged, so the base must not end in "/".
  return ok(`${url.origin}${url.pathname}`.replace(/\/+$/, ''));
}

let cached: Result<string> | undefined;

export function serviceBaseUrl(): Result<string> {
  cached ??= resolveServiceBaseUrl(__LUMEDRIX_SERVICE_URL__);
  return cached;
}

export function signallingUrl(base: string): string {
  return `${base.replace(/^http/, 'ws')}/ws`;
}

export function iceServers(): RTCIceServer[] {
  return __LUMEDRIX_ICE_SERVERS__.map((urls) => ({ urls }));
}
