// The local exam service with its demo data, as the peer of an end-to-end test. The test build's service
// URL is compiled in: http://127.0.0.1:8787, or the port of a build configured to run beside other tests
// (LUMEDRIX_E2E_SERVICE_PORT), so a real-binary test must own that port. Chromium tests build the UI against
// whatever URL the service got, so they ask for port 0 (a free one).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import type { DemoData } from '../../../dev-service/src/demo.ts';
import type { Service as DevService } from '../../../dev-service/src/service.ts';
import { repoRoot } from './client.js';
import { GiveUp, start, waitFor, type Child } from './processes.js';

export const SERVICE_PORT = Number(process.env.LUMEDRIX_E2E_SERVICE_PORT ?? 8787);
export const SERVICE_URL = `http://127.0.0.1:${SERVICE_PORT}`;
export const DEMO_STUDENT = { email: 'student@lumedrix.test', password: 'lumedrix-student' };
export const DEMO_PROCTOR = { email: 'proctor@lumedrix.test', password: 'lumedrix-proctor' };

export interface Account {
  email: string;
  password: string;
}

// One line of the demo exam list in the service's start-up report.
export interface DemoExamLine {
  title: string;
  card: string;
}

export interface Service {
  url: string;
  dataDir: string;
  child: Child;
  // Read from the start-up report, not assumed.
  student: Account;
  proctor: Account;
  exams: DemoExamLine[];
  // A launch token for the first ready exam, and that exam's title.
  launch: { token: string; title: string };
  stop: () => Promise<void>;
}

export interface ServiceOptions {
  // SERVICE_PORT unless told; 0 for a free one.
  port?: number;
  dataDir?: string;
  // More dev-service options (--offer-update ...).
  args?: string[];
}

function account(report: string, role: 'student' | 'proctor'): Account {
  const match = new RegExp(`${role}\\s+(\\S+@\\S+) / (\\S+)`).exec(report);
  if (!match?.[1] || !match[2]) throw new Error(`No ${role} credentials in the dev-service report:\n${report}`);
  return { email: match[1], password: match[2] };
}

function launchToken(report: string) {
  const match = /launch token for "(.+?)": (\S+)/.exec(report);
  if (!match?.[1] || !match[2]) throw new Error(`No launch token in the dev-service report:\n${report}`);
  return { title: match[1], token: match[2] };
}

function examLines(report: string): DemoExamLine[] {
  return [...report.matchAll(/^ {4}- (.+?) {2}\[(.+?)\]/gm)].map((m) => ({ title: m[1]!, card: m[2]! }));
}

// The report is written in one piece once the service listens; the demo exam list is its last part.
const REPORT_END = / {2}exams:\n(?: {4}- .*\n)+$/;

export async function startService(options: ServiceOptions = {}): Promise<Service> {
  const port = options.port ?? SERVICE_PORT;
  if (port !== 0) {
    const busy = await fetch(`http://127.0.0.1:${port}/health`).then(
      () => true,
      () => false,
    );
    if (busy) throw new Error(`port ${port} is already in use; the test build's service URL needs it`);
  }
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'lumedrix-service-'));
  const removeData = () => {
    if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
  };
  const serviceDir = join(repoRoot, 'dev-service');
  // tsx itself, not npm; it starts a node of its own, so the service gets a process group.
  const child = start(
    process.execPath,
    [join(serviceDir, 'node_modules/tsx/dist/cli.mjs'), 'src/main.ts', '--port', String(port), '--data', dataDir, '--demo', '--quiet', ...(options.args ?? [])],
    { cwd: serviceDir, group: true },
  );
  try {
    const report = await waitFor('the exam service', () => {
      if (child.process.exitCode !== null || child.process.signalCode !== null) throw new GiveUp(`dev-service exited: ${child.output()}`);
      return REPORT_END.test(child.output()) ? child.output() : undefined;
    });
    const url = /listening on (http:\/\/\S+)/.exec(report)?.[1];
    if (!url) throw new Error(`dev-service report without URL:\n${report}`);
    return {
      url,
      dataDir,
      child,
      student: account(report, 'student'),
      proctor: account(report, 'proctor'),
      exams: examLines(report),
      launch: launchToken(report),
      stop: async () => {
        await child.stop();
        removeData();
      },
    };
  } catch (error) {
    await child.stop();
    removeData();
    throw new Error(`dev-service did not start:\n${child.output()}`, { cause: error });
  }
}

export interface InProcessService {
  url: string;
  // The service object and its store, for a test that watches or changes what it records.
  service: DevService;
  store: DevService['store'];
  demo: DemoData;
  stop: () => Promise<void>;
}

// dev-service inside the test's own process, with an in-memory database and the demo data, for a test that
// needs to see what the service records as it happens.
export async function startInProcessService(options: { port?: number; headshotPath?: string } = {}): Promise<InProcessService> {
  const load = <T>(file: string) => import(pathToFileURL(join(repoRoot, 'dev-service/src', file)).href) as Promise<T>;
  const { Service } = await load<typeof import('../../../dev-service/src/service.ts')>('service.ts');
  const { seedDemo } = await load<typeof import('../../../dev-service/src/demo.ts')>('demo.ts');
  const service = new Service({ database: ':memory:' });
  try {
    const url = await service.listen(options.port ?? SERVICE_PORT, '127.0.0.1');
    const demo = await seedDemo(service.store, { now: Date.now(), baseUrl: url, ...(options.headshotPath ? { headshotPath: options.headshotPath } : {}) });
    return { url, service, store: service.store, demo, stop: () => service.close() };
  } catch (error) {
    await service.close().catch(() => undefined);
    throw error;
  }
}
