// Memory of the real binary through a long exam: signs in, launches an exam that runs for hours (frame mode
// on dev-service's quiz page, one blocked name so the scan timer runs, the fake camera showing the demo
// student), passes the checks and sits on "/exam", sampling the client and every web-engine helper (the
// utility processes, the zygotes and the renderer, which is a zygote's child) from /proc. DevTools is
// detached while sampling, as for a student; the JS heap is read through a short connection of its own.
// Prints a table of samples and the drift after the warm-up, then ends the exam with "Submit".
//
// Several builds can run side by side against one service, each on its own display with its own exam, so
// that a before/after comparison shares the machine's load: LUMEDRIX_SOAK_BINARIES="before=/path,after=/path".
//
// LUMEDRIX_SOAK_GC=1 collects the page's garbage before each sample.
//
//   npx tsx bench/soak.ts [minutes=30] [sample-seconds=60] [warm-up-minutes=10]
//     LUMEDRIX_BINARY defaults to build/test/lumedrix; needs port 8787, or LUMEDRIX_E2E_SERVICE_PORT for a
//     build configured with another port.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { clientBinary, repoRoot, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay, type Display } from '../harness/processes.js';
import { SERVICE_PORT } from '../harness/service.js';
import { fakeCameraFlags } from '../harness/camera.js';

const MINUTES = Number(process.argv[2] ?? 30);
const SAMPLE_S = Number(process.argv[3] ?? 60);
const WARM_UP_MIN = Number(process.argv[4] ?? 10);
const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
// Set: a full garbage collection in the page before each sample, to tell garbage the engine has not yet
// collected apart from memory that is really held.
const COLLECT_FIRST = process.env.LUMEDRIX_SOAK_GC === '1';
const BINARIES = (process.env.LUMEDRIX_SOAK_BINARIES ?? `client=${clientBinary}`).split(',').map((entry) => {
  const [label, path] = entry.split('=');
  return { label: label!, path: path! };
});

interface Proc {
  pid: number;
  role: string;
  rssKb: number;
  pssKb: number;
}

function statOf(pid: number): { ppid: number } | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

function kbField(text: string, name: string): number {
  const match = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text);
  return match ? Number(match[1]) : 0;
}

// Qt runs the GPU service inside the client. A renderer is forked by the zygote and keeps its command line, so
// a zygote's zygote child is a renderer.
function roleOf(pid: number, root: number, parentRole: string | undefined): string {
  if (pid === root) return 'client';
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice('--type='.length) ?? 'other';
    const service = args.find((a) => a.startsWith('--utility-sub-type='))?.slice('--utility-sub-type='.length);
    if (type === 'zygote' && parentRole === 'zygote') return 'renderer';
    return service ? `${type}:${service.split('.').pop()}` : type;
  } catch {
    return 'gone';
  }
}

// The client and all its descendants: the zygote is the client's child and forks the renderers.
function processTree(root: number): Proc[] {
  const children = new Map<number, number[]>();
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid)) continue;
    const stat = statOf(pid);
    if (!stat) continue;
    children.set(stat.ppid, [...(children.get(stat.ppid) ?? []), pid]);
  }
  const out: Proc[] = [];
  const roles = new Map<number, string>();
  const queue: [number, number | undefined][] = [[root, undefined]];
  while (queue.length) {
    const [pid, parent] = queue.shift()!;
    const role = roleOf(pid, root, parent === undefined ? undefined : roles.get(parent));
    roles.set(pid, role);
    queue.push(...(children.get(pid) ?? []).map((child): [number, number] => [child, pid]));
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      out.push({ pid, role, rssKb: kbField(status, 'VmRSS'), pssKb: kbField(rollup, 'Pss') });
    } catch {
      // ended between the listing and the read
    }
  }
  return out;
}

interface Sample {
  minute: number;
  byRole: Map<string, { rssKb: number; pssKb: number }>;
  pssKb: number;
  jsHeapMb: number;
}

function summarise(procs: Proc[]): Pick<Sample, 'byRole' | 'pssKb'> {
  const byRole = new Map<string, { rssKb: number; pssKb: number }>();
  for (const p of procs) {
    const seen = byRole.get(p.role) ?? { rssKb: 0, pssKb: 0 };
    byRole.set(p.role, { rssKb: seen.rssKb + p.rssKb, pssKb: seen.pssKb + p.pssKb });
  }
  return { byRole, pssKb: procs.reduce((sum, p) => sum + p.pssKb, 0) };
}

const mb = (kb: number) => (kb / 1024).toFixed(1);

function printTable(label: string, samples: Sample[]): void {
  const roles = [...new Set(samples.flatMap((s) => [...s.byRole.keys()]))].sort((a, b) => (a === 'client' ? -1 : b === 'client' ? 1 : a.localeCompare(b)));
  console.log(`\n${label}: resident sizes in MB`);
  console.log(`| minute | ${roles.map((r) => `${r} RSS`).join(' | ')} | all PSS | JS heap |`);
  console.log(`|---:|${roles.map(() => '---:').join('|')}|---:|---:|`);
  for (const s of samples) {
    const cells = roles.map((r) => (s.byRole.has(r) ? mb(s.byRole.get(r)!.rssKb) : '–'));
    console.log(`| ${s.minute.toFixed(1)} | ${cells.join(' | ')} | ${mb(s.pssKb)} | ${s.jsHeapMb.toFixed(1)} |`);
  }
  const after = samples.filter((s) => s.minute >= WARM_UP_MIN);
  if (after.length < 2) return;
  const report = (name: string, values: number[]) =>
    `${name}: ${mb(values[0]!)} → ${mb(values.at(-1)!)} MB (Δ ${mb(values.at(-1)! - values[0]!)} MB, range ${mb(Math.max(...values) - Math.min(...values))} MB)`;
  console.log(`After the warm-up (minute ${after[0]!.minute.toFixed(1)} to ${after.at(-1)!.minute.toFixed(1)}):`);
  console.log(`  ${report('all PSS', after.map((s) => s.pssKb))}`);
  for (const role of ['client', 'renderer']) console.log(`  ${report(`${role} RSS`, after.map((s) => s.byRole.get(role)?.rssKb ?? 0))}`);
}

// One DevTools call on the page, attached without the domains a driver enables (Network keeps bodies).
async function jsHeapMb(browserWSEndpoint: string): Promise<number> {
  const browser = await puppeteer.connect({ browserWSEndpoint, targetFilter: () => false, defaultViewport: null });
  try {
    const root = await browser.target().createCDPSession();
    const { targetInfos } = await root.send('Target.getTargets');
    const page = targetInfos.find((t) => t.type === 'page' && t.url.startsWith('app://'));
    if (!page) return NaN;
    const { sessionId } = await root.send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    const session = root.connection()?.session(sessionId);
    if (!session) return NaN;
    if (COLLECT_FIRST) await session.send('HeapProfiler.collectGarbage');
    const { usedSize } = await session.send('Runtime.getHeapUsage');
    return usedSize / 1048576;
  } finally {
    await browser.disconnect();
  }
}

interface Run {
  label: string;
  client: Client;
  display: Display;
  keyring: Keyring;
  endpoint: string;
  exam: string;
  samples: Sample[];
}

async function launchExam(run: Run, student: { email: string; password: string }): Promise<void> {
  const { page } = run.client;
  await signIn(page, student);
  await new Promise((r) => setTimeout(r, 5000));
  const atSignIn = summarise(processTree(run.client.child.process.pid!));
  console.log(`${run.label} at sign-in ("/exams"): all PSS ${mb(atSignIn.pssKb)} MB; ${[...atSignIn.byRole].map(([r, m]) => `${r} ${mb(m.rssKb)} MB RSS / ${mb(m.pssKb)} MB PSS`).join(', ')}`);
  await page.waitForFunction((t) => [...document.querySelectorAll('.exam-card-title')].some((h) => h.textContent === t), {}, run.exam);
  await page.evaluate((t) => {
    [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === t)!.querySelector('button')!.click();
  }, run.exam);
  await waitForPath(page, '/environment-check');
  await clickButton(page, 'Start Environment Check');
  await clickButton(page, 'Continue to Identity Verification');
  await clickButton(page, 'Verify and Continue');
  await waitForPath(page, '/exam', 180_000);
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), 'lumedrix-soak-'));
  const camera = join(work, 'grace.y4m');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-loop', '1', '-i', HEADSHOT, '-t', '3', '-r', '15', '-vf', 'scale=640:480,format=yuv420p', camera]);
  const { Service } = (await import(pathToFileURL(join(repoRoot, 'dev-service/src/service.ts')).href)) as {
    Service: new (options: { database: string }) => {
      store: { createExam(input: Record<string, unknown>): string; createSession(input: { examId: string; userId: string }): string };
      listen(port: number, host?: string): Promise<string>;
      close(): Promise<void>;
    };
  };
  const { seedDemo } = (await import(pathToFileURL(join(repoRoot, 'dev-service/src/demo.ts')).href)) as {
    seedDemo: (store: unknown, options: { now: number; baseUrl: string; headshotPath?: string }) => Promise<{ student: { id: string; email: string; password: string } }>;
  };
  const service = new Service({ database: ':memory:' });
  const url = await service.listen(SERVICE_PORT, '127.0.0.1');
  const demo = await seedDemo(service.store, { now: Date.now(), baseUrl: url, headshotPath: HEADSHOT });
  const runs: Run[] = [];
  try {
    for (const { label, path } of BINARIES) {
      const exam = `Soak: long quiz (${label})`;
      const examId = service.store.createExam({
        title: exam,
        durationMinutes: MINUTES + 60,
        maxAttempts: 1,
        examUrl: `${url}/demo-exam`,
        blockedApps: ['lumedrix-soak-never-running'],
        timeLimitBehavior: 'warn_and_submit',
      });
      service.store.createSession({ examId, userId: demo.student.id });
      const display = await startDisplay({ windowManager: true });
      const keyring = await startKeyring();
      const client = await startClient({
        display: display.name,
        binary: path,
        env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
        chromiumFlags: [...fakeCameraFlags(camera), '--ignore-gpu-blocklist'],
      });
      runs.push({ label, client, display, keyring, endpoint: client.browser.wsEndpoint(), exam, samples: [] });
    }
    // One at a time: the identity match is heavy on a software GL.
    for (const run of runs) await launchExam(run, demo.student);
    for (const run of runs) await run.client.browser.disconnect();
    const started = Date.now();
    console.log(`On "/exam"; sampling every ${SAMPLE_S} s for ${MINUTES} min (warm-up ${WARM_UP_MIN} min), DevTools detached`);
    for (;;) {
      const minute = (Date.now() - started) / 60_000;
      for (const run of runs) {
        // The heap first: with LUMEDRIX_SOAK_GC the collection must come before the processes are read.
        const jsHeap = await jsHeapMb(run.endpoint);
        if (COLLECT_FIRST) await new Promise((r) => setTimeout(r, 2000));
        const sample = { minute, ...summarise(processTree(run.client.child.process.pid!)), jsHeapMb: jsHeap };
        run.samples.push(sample);
        console.log(`  ${run.label} ${minute.toFixed(1)} min: all PSS ${mb(sample.pssKb)} MB, client RSS ${mb(sample.byRole.get('client')?.rssKb ?? 0)} MB, renderer RSS ${mb(sample.byRole.get('renderer')?.rssKb ?? 0)} MB, JS heap ${sample.jsHeapMb.toFixed(1)} MB`);
      }
      if (minute >= MINUTES) break;
      await new Promise((r) => setTimeout(r, SAMPLE_S * 1000));
    }
    for (const run of runs) printTable(run.label, run.samples);
    for (const run of runs) {
      const browser = await puppeteer.connect({ browserWSEndpoint: run.client.browser.wsEndpoint(), defaultViewport: null });
      const page = (await browser.pages()).find((p) => p.url().startsWith('app://'));
      if (!page || !page.url().endsWith('/exam')) throw new Error(`${run.label} left the exam screen during the soak`);
      await clickButton(page, 'End Exam');
      await clickButton(page, 'Submit');
      await waitForPath(page, '/complete');
      await browser.disconnect();
    }
  } finally {
    for (const run of runs) {
      await run.client.stop();
      await run.keyring.stop();
      await run.display.stop();
    }
    await service.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
