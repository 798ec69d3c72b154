import type { IncomingMessage, ServerResponse } from 'node:http';

/** The desktop client's own origin (custom scheme "app", host "lumedrix"). */
export const CLIENT_ORIGIN = 'app://lumedrix';

const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;

export function isAllowedOrigin(origin: string): boolean {
  return origin === CLIENT_ORIGIN || LOOPBACK_ORIGIN.test(origin);
}

const ALLOWED_METHODS = 'GET, POST, PUT, PATCH, OPTIONS';
const ALLOWED_HEADERS = 'Authorization, Content-Type';

/**
 * Adds the CORS answer headers for an allowed origin. Returns true when the request was a
 * preflight and has been answered. A secure app:// page calling a loopback address triggers
 * Chromium's private-network preflight, which needs its own allow header.
 */
export function applyCors(req: IncomingMessage, res: ServerResponse): boolean {
  const origin = req.headers.origin;
  const allowed = typeof origin === 'string' && isAllowedOrigin(origin);
  res.setHeader('Vary', 'Origin, Access-Control-Request-Private-Network');
  if (allowed) {
    res.setHeader('Access-Control-Allow-Origin', origin);
  }
  const isPreflight = req.method === 'OPTIONS' && req.headers['access-control-request-method'] !== undefined;
  if (!isPreflight) return false;
  if (!allowed) {
    res.writeHead(403, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify({ error: 'Origin not allowed' }));
    return true;
  }
  const headers: Record<string, string> = {
    'Access-Control-Allow-Methods': ALLOWED_METHODS,
    'Access-Control-Allow-Headers': ALLOWED_HEADERS,
    'Access-Control-Max-Age': '600',
  };
  if (req.headers['access-control-request-private-network'] === 'true') {
    headers['Access-Control-Allow-Private-Network'] = 'true';
  }
  res.writeHead(204, headers);
  res.end();
  return true;
}
