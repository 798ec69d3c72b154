import { readFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { HealthResponse } from '../../protocol/types.ts';
import { DEFAULT_LIMITS, registerApi, type Limits } from './api.ts';
import { bundle } from './bundle.ts';
import { applyCors } from './cors.ts';
import { HttpError, sendJson } from './http.ts';
import { sweepAbandoned } from './lifecycle.ts';
import { registerProctorApi } from './proctor.ts';
import { Reply, Router } from './router.ts';
import { registerUpdates, type UpdateOffer } from './updates.ts';
import { Signalling } from './signalling.ts';
import { Store } from './store.ts';

export const VERSION = '0.3.1';
const PUBLIC_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');

export interface ServiceOptions {
  /** SQLite file, or ":memory:". */
  database: string;
  now?: () => number;
  limits?: Partial<Limits>;
  tokenTtlMs?: number;
  /** Absolute URL clients reach this service at; defaults to http://127.0.0.1:{port}. */
  publicUrl?: string;
  /**
   * Base of the clip upload addresses handed out with flags, as a storage service on another origin would
   * hand them out; defaults to the public URL. The clips still land here, so it must reach this service.
   */
  clipUrl?: string;
  /** A release to offer at /updates/latest.json (tests and the demo). */
  offerUpdate?: UpdateOffer;
  /** One line per request (paths with upload capabilities redacted). Off when absent. */
  log?: (line: string) => void;
  /** How often abandoned attempts past their time are ended; 0 turns the sweep off (tests call sweep()). */
  sweepIntervalMs?: number;
}

export const SWEEP_INTERVAL_MS = 10_000;

interface StaticFile {
  contentType: string;
  /** Under public/; a .ts entry is served as its bundle. */
  file: string;
  headers: Record<string, string>;
}

// The console is a tool for one origin only: no framing, no foreign scripts.
const CONSOLE_HEADERS = {
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy':
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self' ws: wss:; style-src 'self'; script-src 'self'; frame-ancestors 'none'",
  'Referrer-Policy': 'no-referrer',
};

const STATIC_FILES: Record<string, StaticFile> = {
  '/proctor': { contentType: 'text/html; charset=utf-8', file: 'proctor/index.html', headers: CONSOLE_HEADERS },
  '/proctor/': { contentType: 'text/html; charset=utf-8', file: 'proctor/index.html', headers: CONSOLE_HEADERS },
  '/proctor/console.js': { contentType: 'text/javascript; charset=utf-8', file: 'proctor/console.ts', headers: CONSOLE_HEADERS },
  '/proctor/console.css': { contentType: 'text/css; charset=utf-8', file: 'proctor/console.css', headers: CONSOLE_HEADERS },
  // Shown inside the client's sandboxed frame, so it must stay frameable.
  '/demo-exam': { contentType: 'text/html; charset=utf-8', file: 'demo-exam/index.html', headers: {} },
};

const UUID = /([0-9a-f]{8})-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;

/**
 * Hides capabilities: a clip URL is the only key to its upload, and a session id is what the
 * media uploads and the signalling registration go by. Ids keep a prefix to stay traceable.
 */
export function redact(path: string): string {
  return path.replace(/^\/clips\/[^/]+/, '/clips/…').replace(UUID, '$1…');
}

export class Service {
  readonly store: Store;
  readonly server: Server;
  private readonly signalling: Signalling;
  private readonly router = new Router();
  private readonly now: () => number;
  private url: string | undefined;
  private sweepTimer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly options: ServiceOptions) {
    this.now = options.now ?? Date.now;
    this.store = new Store(options.database);
    this.signalling = new Signalling(this.store, this.now);
    const deps = {
      store: this.store,
      now: this.now,
      limits: { ...DEFAULT_LIMITS, ...options.limits },
      tokenTtlMs: options.tokenTtlMs ?? 12 * 60 * 60 * 1000,
      baseUrl: () => this.baseUrl,
      clipBaseUrl: () => this.options.clipUrl ?? this.baseUrl,
      onlineSessions: () => this.signalling.onlineSessions(),
    };
    this.router.add('GET', /^\/health$/, (): HealthResponse => ({ ok: true, version: VERSION }));
    registerApi(this.router, deps);
    registerProctorApi(this.router, deps);
    if (options.offerUpdate) registerUpdates(this.router, options.offerUpdate, () => this.baseUrl);
    this.server = createServer((req, res) => void this.handle(req, res));
    this.signalling.attach(this.server);
    const sweepEvery = options.sweepIntervalMs ?? SWEEP_INTERVAL_MS;
    if (sweepEvery > 0) this.sweepTimer = setInterval(() => this.sweep(), sweepEvery);
  }

  /** Ends the attempts whose client never came back in time (see rules.abandonedOutcome); how many. */
  sweep(): number {
    try {
      return sweepAbandoned(this.store, this.now());
    } catch (err) {
      this.options.log?.(`sweep failed: ${(err as Error).stack ?? String(err)}`);
      return 0;
    }
  }

  get baseUrl(): string {
    if (!this.url) throw new Error('service is not listening');
    return this.url;
  }

  /** Listens on the loopback interface; port 0 picks a free one. Resolves to the base URL. */
  listen(port: number, host = '127.0.0.1'): Promise<string> {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        const address = this.server.address() as AddressInfo;
        const shownHost = address.family === 'IPv6' ? `[${address.address}]` : address.address;
        this.url = this.options.publicUrl ?? `http://${shownHost}:${address.port}`;
        resolve(this.url);
      });
    });
  }

  async close(): Promise<void> {
    clearInterval(this.sweepTimer);
    this.sweepTimer = undefined;
    await this.signalling.close();
    await new Promise<void>((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
    this.store.close();
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = performance.now();
    const url = new URL(req.url ?? '/', 'http://service.invalid');
    res.once('finish', () => {
      this.options.log?.(`${req.method} ${redact(url.pathname)} ${res.statusCode} ${(performance.now() - started).toFixed(1)}ms`);
    });
    try {
      if (applyCors(req, res)) return;
      const file = STATIC_FILES[url.pathname];
      if (file && (req.method === 'GET' || req.method === 'HEAD')) {
        await this.serveStatic(res, file);
        return;
      }
      const match = this.router.match(req.method ?? 'GET', url.pathname);
      if (match instanceof HttpError) throw match;
      const result = await match.handler({ req, res, url, params: match.params });
      if (res.headersSent) return;
      if (result instanceof Reply) sendJson(res, result.status, result.body);
      else sendJson(res, 200, result ?? { ok: true });
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
      } else if (err instanceof HttpError) {
        sendJson(res, err.status, { error: err.message }, err.headers);
      } else {
        // Never echo internals; the details go to our own log only.
        this.options.log?.(`internal error on ${req.method} ${redact(url.pathname)}: ${(err as Error).stack ?? String(err)}`);
        sendJson(res, 500, { error: 'Internal server error' });
      }
    }
  }

  private async serveStatic(res: ServerResponse, file: StaticFile): Promise<void> {
    const path = join(PUBLIC_DIR, file.file);
    const body = path.endsWith('.ts') ? await bundle(path) : readFileSync(path);
    res.writeHead(200, {
      ...file.headers,
      'Content-Type': file.contentType,
      'Content-Length': body.length,
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(body);
  }
}
