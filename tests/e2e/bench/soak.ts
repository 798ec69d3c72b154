// Memory of the real binary through a long exam: signs in, launches an exam that runs for hours (frame mode
// on dev-service's quiz page, one blocked name so the scan timer runs, the fake camera showing the demo
// student), passes the checks and sits on "/exam", sampling the client and every web-engine helper (GPU,
// utility, zygote and the renderer, which is the zygote's child) from /proc. Prints a table of samples and
// the drift after the warm-up; ends the exam with "Submit" at the end.
//
//   npx tsx bench/soak.ts [minutes=30] [sample-seconds=60] [warm-up-minutes=10]
//     LUMEDRIX_BINARY defaults to build/test/lumedrix; needs port 8787, or LUMEDRIX_E2E_SERVICE_PORT for a
//     build configured with another port.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { repoRoot, startClient } from '../harness/client.js';
import { startKeyring } from '../harness/keyring.js';
import { clickButton, signIn, waitForPath } from '../harness/page.js';
import { startDisplay } from '../harness/processes.js';
import { SERVICE_PORT } from '../harness/service.js';

const MINUTES = Number(process.argv[2] ?? 30);
const SAMPLE_S = Number(process.argv[3] ?? 60);
const WARM_UP_MIN = Number(process.argv[4] ?? 10);
const HEADSHOT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
const EXAM = 'Soak: long quiz';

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

function printTable(samples: Sample[]): void {
  const roles = [...new Set(samples.flatMap((s) => [...s.byRole.keys()]))].sort((a, b) => (a === 'client' ? -1 : b === 'client' ? 1 : a.localeCompare(b)));
  console.log(`| minute | ${roles.map((r) => `${r} RSS`).join(' | ')} | all PSS | JS heap |`);
  console.log(`|---:|${roles.map(() => '---:').join('|')}|---:|---:|`);
  for (const s of samples) {
    const cells = roles.map((r) => (s.byRole.has(r) ? mb(s.byRole.get(r)!.rssKb) : '–'));
    console.log(`| ${s.minute.toFixed(1)} | ${cells.join(' | ')} | ${mb(s.pssKb)} | ${s.jsHeapMb.toFixed(1)} |`);
  }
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
  const examId = service.store.createExam({
    title: EXAM,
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
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! },
    chromiumFlags: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-video-capture=${camera}`,
      '--ignore-gpu-blocklist',
    ],
  });
  const errors: string[] = [];
  client.page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const root = client.child.process.pid!;
  try {
    const { page } = client;
    await signIn(page, demo.student);
    await new Promise((r) => setTimeout(r, 5000));
    const atSignIn = summarise(processTree(root));
    console.log(`At sign-in ("/exams"): all PSS ${mb(atSignIn.pssKb)} MB; ${[...atSignIn.byRole].map(([r, m]) => `${r} ${mb(m.rssKb)} MB RSS / ${mb(m.pssKb)} MB PSS`).join(', ')}`);

    await page.waitForFunction((t) => [...document.querySelectorAll('.exam-card-title')].some((h) => h.textContent === t), {}, EXAM);
    await page.evaluate((t) => {
      [...document.querySelectorAll('.exam-card')].find((c) => c.querySelector('.exam-card-title')?.textContent === t)!.querySelector('button')!.click();
    }, EXAM);
    await waitForPath(page, '/environment-check');
    await clickButton(page, 'Start Environment Check');
    await clickButton(page, 'Continue to Identity Verification');
    await clickButton(page, 'Verify and Continue');
    await waitForPath(page, '/exam', 180_000);
    const started = Date.now();
    console.log(`On "/exam"; sampling every ${SAMPLE_S} s for ${MINUTES} min (warm-up ${WARM_UP_MIN} min)`);

    const samples: Sample[] = [];
    for (;;) {
      const minute = (Date.now() - started) / 60_000;
      const metrics = await page.metrics();
      const sample = { minute, ...summarise(processTree(root)), jsHeapMb: (metrics.JSHeapUsedSize ?? 0) / 1048576 };
      samples.push(sample);
      console.log(`  ${minute.toFixed(1)} min: all PSS ${mb(sample.pssKb)} MB, client RSS ${mb(sample.byRole.get('client')?.rssKb ?? 0)} MB, renderer RSS ${mb(sample.byRole.get('renderer')?.rssKb ?? 0)} MB, JS heap ${sample.jsHeapMb.toFixed(1)} MB`);
      if (minute >= MINUTES) break;
      await new Promise((r) => setTimeout(r, SAMPLE_S * 1000));
    }
    if ((await page.evaluate(() => location.pathname)) !== '/exam') throw new Error('the exam screen was left during the soak');
    printTable(samples);
    const after = samples.filter((s) => s.minute >= WARM_UP_MIN);
    if (after.length >= 2) {
      const series = (pick: (s: Sample) => number) => after.map(pick);
      const report = (name: string, values: number[]) =>
        `${name}: ${mb(values[0]!)} → ${mb(values.at(-1)!)} MB (Δ ${mb(values.at(-1)! - values[0]!)} MB, range ${mb(Math.max(...values) - Math.min(...values))} MB)`;
      console.log(`After the warm-up (minute ${after[0]!.minute.toFixed(1)} to ${after.at(-1)!.minute.toFixed(1)}):`);
      console.log(`  ${report('all PSS', series((s) => s.pssKb))}`);
      for (const role of ['client', 'renderer']) console.log(`  ${report(`${role} RSS`, series((s) => s.byRole.get(role)?.rssKb ?? 0))}`);
    }
    if (errors.length) console.log(`Console errors during the run (${errors.length}), first: ${errors[0]}`);
    await clickButton(page, 'End Exam');
    await clickButton(page, 'Submit');
    await waitForPath(page, '/complete');
  } finally {
    await client.stop();
    await keyring.stop();
    await display.stop();
    await service.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
