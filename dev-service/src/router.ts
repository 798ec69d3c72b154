import type { IncomingMessage, ServerResponse } from 'node:http';
import { HttpError } from './http.ts';

export interface RequestContext {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  /** Path parameters, in the order of the pattern's groups, already URI-decoded. */
  params: string[];
}

/** A handler answers itself, or returns a body for a 200 JSON answer (or `{status, body}`). */
export type Handler = (ctx: RequestContext) => unknown | Promise<unknown>;

export class Reply {
  constructor(
    readonly status: number,
    readonly body: unknown,
  ) {}
}

export function reply(status: number, body: unknown): Reply {
  return new Reply(status, body);
}

interface Route {
  method: string;
  pattern: RegExp;
  handler: Handler;
}

/** Path segments match `[^/]+`; a pattern is a RegExp anchored on the whole path. */
export class Router {
  private readonly routes: Route[] = [];

  add(method: string, pattern: RegExp, handler: Handler): this {
    this.routes.push({ method, pattern, handler });
    return this;
  }

  /** The handler for the request, or an HttpError to answer with (404 or 405). */
  match(method: string, path: string): { handler: Handler; params: string[] } | HttpError {
    let pathMatched = false;
    for (const route of this.routes) {
      const m = route.pattern.exec(path);
      if (!m) continue;
      pathMatched = true;
      if (route.method !== method && !(method === 'HEAD' && route.method === 'GET')) continue;
      try {
        return { handler: route.handler, params: m.slice(1).map((p) => decodeURIComponent(p ?? '')) };
      } catch {
        return new HttpError(400, 'Malformed path');
      }
    }
    return pathMatched ? new HttpError(405, 'Method not allowed') : new HttpError(404, 'Not found');
  }
}
