// The processes of a program and their CPU time, read from /proc, for the benchmarks that measure what a
// client costs.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { setPriority } from 'node:os';

export const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// Each process's children, from /proc's parent links.
export function childrenByParent(): Map<number, number[]> {
  const children = new Map<number, number[]>();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(name)]);
    } catch {
      // Gone meanwhile.
    }
  }
  return children;
}

// Every process under `root`, the root included.
export function processTree(root: number): number[] {
  const children = childrenByParent();
  const out: number[] = [];
  const walk = (pid: number) => {
    out.push(pid);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

// CPU ticks (user + system) of each process.
export function cpuTicks(pids: number[]): Map<number, number> {
  const out = new Map<number, number>();
  for (const pid of pids) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]!.split(' ');
      out.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// The thread ids of `pid`; none when it has ended.
function threadIds(pid: number): string[] {
  try {
    return readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
}

// CPU ticks (user + system) of each thread of `pids`, keyed "<pid>/<tid>", with the thread's name.
export function threadTicks(pids: number[]): Map<string, { name: string; ticks: number }> {
  const out = new Map<string, { name: string; ticks: number }>();
  for (const pid of pids) {
    for (const tid of threadIds(pid)) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.set(`${pid}/${tid}`, { name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), ticks: Number(fields[11]) + Number(fields[12]) });
      } catch {
        // Gone meanwhile.
      }
    }
  }
  return out;
}

// Every thread of `pid` at nice `nice` (on Linux a thread id's nice is that thread's own), again every second
// for threads started meanwhile, until the answer is called.
export function holdNice(pid: number, nice: number): () => void {
  const apply = () => {
    for (const tid of threadIds(pid)) {
      try {
        setPriority(Number(tid), nice);
      } catch {
        // Ended meanwhile.
      }
    }
  };
  apply();
  const timer = setInterval(apply, 1000);
  return () => clearInterval(timer);
}

// Every thread of every process under `root` (and `root`) to the cores `cpus` (taskset's list), when given.
// Processes started later are not pinned: call it again after they start.
export function pinTree(root: number, cpus: string | undefined): void {
  if (!cpus) return;
  for (const pid of processTree(root)) {
    try {
      execFileSync('taskset', ['-a', '-p', '-c', cpus, String(pid)], { stdio: 'ignore' });
    } catch {
      // Gone meanwhile.
    }
  }
}

// A process's mappings from /proc/<pid>/smaps: permissions, name (empty for anonymous memory), size in bytes
// and PSS in kB; none when it has ended.
interface Mapping {
  perms: string;
  name: string;
  bytes: number;
  pss: number;
}
function mappings(pid: number): Mapping[] {
  let text: string;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return [];
  }
  const out: Mapping[] = [];
  for (const line of text.split('\n')) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      out.push({ perms: header[3]!, name: header[4]!.trim(), bytes: parseInt(header[2]!, 16) - parseInt(header[1]!, 16), pss: 0 });
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss && out.length > 0) out[out.length - 1]!.pss = Number(pss[1]);
  }
  return out;
}

// What kind of memory a mapping is. Anonymous mappings are told apart by size, since the C library's arenas
// (64 MiB reservations) and the engine's own pools look alike otherwise.
function mappingKind({ name, bytes }: Mapping): string {
  if (name === '') return bytes >= 64 << 20 ? 'anon ≥64 MiB' : bytes >= 4 << 20 ? 'anon 4–64 MiB' : bytes >= 1 << 20 ? 'anon 1–4 MiB' : 'anon <1 MiB';
  if (name.startsWith('[')) return name;
  if (/\.so(\.|$)/.test(name)) return 'libraries';
  if (/memfd:|\/dev\/shm|SYSV|shmem/.test(name)) return `shared ${name.replace(/^.*\//, '').replace(/\(deleted\)/, '').replace(/[0-9a-f]{6,}|\d+/g, '#').trim()}`;
  return `file ${name.replace(/^.*\//, '')}`;
}

// A process's PSS by kind of mapping, in kB: what grows when a process grows.
export function pssByMapping(pid: number): Map<string, number> {
  const out = new Map<string, number>();
  for (const mapping of mappings(pid)) {
    const kind = mappingKind(mapping);
    out.set(kind, (out.get(kind) ?? 0) + mapping.pss);
  }
  return out;
}

// The mappings that grew most from `before` to `after` (kB), as "kind +N MB (M MB)".
export function mappingGrowth(before: Map<string, number>, after: Map<string, number>, top = 8): string {
  return [...after.entries()]
    .map(([kind, kb]) => ({ kind, kb, grew: kb - (before.get(kind) ?? 0) }))
    .sort((a, b) => b.grew - a.grew)
    .slice(0, top)
    .map(({ kind, kb, grew }) => `${kind} ${grew >= 0 ? '+' : ''}${(grew / 1024).toFixed(1)} MB (${(kb / 1024).toFixed(1)} MB)`)
    .join('; ');
}

// A process's largest mappings by PSS, as "size perms name: PSS", for telling one pool from another.
export function largestMappings(pid: number, top = 15): string {
  return mappings(pid)
    .sort((a, b) => b.pss - a.pss)
    .slice(0, top)
    .map((m) => `${(m.bytes / 1048576).toFixed(1)} MiB ${m.perms} ${m.name.replace(/^.*\//, '') || 'anon'}: ${(m.pss / 1024).toFixed(1)} MB`)
    .join('; ');
}
