import type { IncomingMessage, ServerResponse } from 'node:http';

/** A failure that becomes a JSON `{error}` answer; thrown only inside a request handler. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly headers: Record<string, string> = {},
  ) {
    super(message);
  }
}

export const errors = {
  badJson: () => new HttpError(400, 'Request body must be valid JSON'),
  badField: (name: string) => new HttpError(400, `Missing or invalid field: ${name}`),
  unauthorized: () => new HttpError(401, 'Unauthorized'),
  forbidden: () => new HttpError(403, 'Forbidden'),
  proctorOnly: () => new HttpError(403, 'Proctor access required'),
  notFound: (what = 'Not found') => new HttpError(404, what),
  tooLarge: () => new HttpError(413, 'Upload too large'),
  unsupportedType: (expected: string) => new HttpError(415, `Unsupported content type; expected ${expected}`),
} as const;

export function sendJson(res: ServerResponse, status: number, body: unknown, headers: Record<string, string> = {}): void {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

export function sendBytes(res: ServerResponse, contentType: string, data: Buffer, headers: Record<string, string> = {}): void {
  res.writeHead(200, {
    ...headers,
    'Content-Type': contentType,
    'Content-Length': data.length,
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(data);
}

/** Beyond this many bytes past the cap we stop draining and drop the connection. */
const DRAIN_SLACK_BYTES = 8 * 1024 * 1024;

/**
 * Reads the whole body, refusing more than `cap` bytes. Over the cap nothing is kept: the rest
 * is drained (so the client can read our 413) up to a slack, after which the socket is closed.
 */
export function readBody(req: IncomingMessage, cap: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    let chunks: Buffer[] = [];
    let total = 0;
    let overflow = Number.isFinite(declared) && declared > cap;
    const fail = (err: HttpError) => {
      chunks = [];
      reject(err);
    };
    if (overflow && declared > cap + DRAIN_SLACK_BYTES) {
      // Not worth draining: answer at once and let the server close the connection.
      req.resume();
      fail(new HttpError(413, 'Upload too large', { Connection: 'close' }));
      return;
    }
    req.on('data', (chunk: Buffer) => {
      total += chunk.length;
      if (overflow) {
        if (total > cap + DRAIN_SLACK_BYTES) {
          req.destroy();
        }
        return;
      }
      if (total > cap) {
        overflow = true;
        chunks = [];
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (overflow) fail(errors.tooLarge());
      else resolve(Buffer.concat(chunks, total));
    });
    req.on('error', (err) => fail(new HttpError(400, `Could not read request body: ${err.message}`)));
    req.on('close', () => {
      if (overflow) fail(new HttpError(413, 'Upload too large', { Connection: 'close' }));
    });
  });
}

export async function readJsonObject(req: IncomingMessage, cap: number): Promise<Record<string, unknown>> {
  const raw = await readBody(req, cap);
  let value: unknown;
  try {
    value = JSON.parse(raw.toString('utf8'));
  } catch {
    throw errors.badJson();
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new HttpError(400, 'Request body must be a JSON object');
  }
  return value as Record<string, unknown>;
}

export function requireString(body: Record<string, unknown>, name: string, maxLength = 1000): string {
  const value = body[name];
  if (typeof value !== 'string' || value.length === 0 || value.length > maxLength) throw errors.badField(name);
  return value;
}

/** The media type without parameters, lower-cased: "Video/WebM; codecs=vp9" gives "video/webm". */
export function mediaType(req: IncomingMessage): string {
  return (req.headers['content-type'] ?? '').split(';')[0]!.trim().toLowerCase();
}

export function bearerToken(req: IncomingMessage): string | undefined {
  const header = req.headers.authorization;
  if (!header) return undefined;
  const match = /^Bearer ([^\s]+)$/.exec(header);
  return match?.[1];
}
