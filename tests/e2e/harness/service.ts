// The local exam service with its demo data, as the peer of a real-binary test. The test build's service
// URL is compiled in: http://127.0.0.1:8787, or the port of a build configured to run beside other tests
// (LUMEDRIX_E2E_SERVICE_PORT), so this must own that port.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot } from './client.js';
import { start, waitFor, type Child } from './processes.js';

export const SERVICE_PORT = Number(process.env.LUMEDRIX_E2E_SERVICE_PORT ?? 8787);
export const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`;
export const DEMO_STUDENT = { email: 'student@lumedrix.test', password: 'lumedrix-student' };
export const DEMO_PROCTOR = { email: 'proctor@lumedrix.test', password: 'lumedrix-proctor' };

export interface Service {
  url: string;
  dataDir: string;
  child: Child;
  stop: () => Promise<void>;
}

export async function startService(options: { dataDir?: string } = {}): Promise<Service> {
  const busy = await fetch(`${SERVICE_URL}/health`).then(
    () => true,
    () => false,
  );
  if (busy) throw new Error(`port ${SERVICE_PORT} is already in use; the test build's service URL needs it`);
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'lumedrix-service-'));
  // tsx itself, not npm, so that stopping the child stops the service.
  const serviceDir = join(repoRoot, 'dev-service');
  const child = start(join(serviceDir, 'node_modules/.bin/tsx'), ['src/main.ts', '--port', String(SERVICE_PORT), '--data', dataDir, '--demo', '--quiet'], {
    cwd: serviceDir,
  });
  await waitFor('the exam service', async () => {
    if (child.process.exitCode !== null) throw new Error(`dev-service exited: ${child.output()}`);
    return (await fetch(`${SERVICE_URL}/health`)).ok || undefined;
  });
  return {
    url: SERVICE_URL,
    dataDir,
    child,
    stop: async () => {
      await child.stop();
      if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
