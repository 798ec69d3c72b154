import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { errors, sendBytes } from './http.ts';
import type { Router } from './router.ts';

/** A release offered to clients: artifacts named "lumedrix-{version}-{platform}.tar.gz" in `dir`, each with its
 * minisign signature beside it ("….tar.gz.minisig", made by the release step). */
export interface UpdateOffer {
  version: string;
  dir: string;
}

export const UPDATE_PLATFORMS = ['linux-x86_64', 'darwin-aarch64', 'darwin-x86_64'] as const;

export function artifactName(version: string, platform: string): string {
  return `lumedrix-${version}-${platform}.tar.gz`;
}

const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$/;

export function isSemver(text: string): boolean {
  return SEMVER.test(text);
}

function isFile(path: string): boolean {
  return statSync(path, { throwIfNoEntry: false })?.isFile() ?? false;
}

/** GET /updates/latest.json (read from the folder at every request, so a test can swap an artifact) and
 * GET /updates/files/{name} for exactly the offered artifacts. */
export function registerUpdates(router: Router, offer: UpdateOffer, baseUrl: () => string): void {
  const offered = () =>
    UPDATE_PLATFORMS.map((platform) => ({ platform, name: artifactName(offer.version, platform) })).filter(
      ({ name }) => isFile(join(offer.dir, name)) && isFile(join(offer.dir, `${name}.minisig`)),
    );

  router.add('GET', /^\/updates\/latest\.json$/, () => ({
    version: offer.version,
    notes: `Lumedrix ${offer.version}`,
    pub_date: statSync(offer.dir).mtime.toISOString(),
    platforms: Object.fromEntries(
      offered().map(({ platform, name }) => [
        platform,
        {
          url: `${baseUrl()}/updates/files/${name}`,
          signature: readFileSync(join(offer.dir, `${name}.minisig`), 'utf8'),
        },
      ]),
    ),
  }));

  router.add('GET', /^\/updates\/files\/([^/]+)$/, ({ res, params }) => {
    // Only names the manifest offers: nothing else in (or outside) the folder can be fetched.
    const artifact = offered().find(({ name }) => name === params[0]);
    if (!artifact) throw errors.notFound();
    sendBytes(res, 'application/gzip', readFileSync(join(offer.dir, artifact.name)));
  });
}
