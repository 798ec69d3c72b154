import { build } from 'esbuild';

// Browser scripts are written in TypeScript and bundled when first asked for, once per process, so every
// way of starting the service (npm start, the tests, an end-to-end harness) serves the current source
// without a separate build step. A failed build is not kept: the next request tries again.
const bundles = new Map<string, Promise<Uint8Array>>();

export function bundle(entry: string): Promise<Uint8Array> {
  let pending = bundles.get(entry);
  if (!pending) {
    pending = build({
      entryPoints: [entry],
      bundle: true,
      write: false,
      format: 'esm',
      target: 'es2022',
      charset: 'utf8',
      legalComments: 'none',
      logLevel: 'silent',
    }).then((result) => {
      const output = result.outputFiles[0];
      if (!output) throw new Error(`esbuild wrote nothing for ${entry}`);
      return output.contents;
    });
    pending.catch(() => bundles.delete(entry));
    bundles.set(entry, pending);
  }
  return pending;
}
