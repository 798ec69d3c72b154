import { readdirSync, readFileSync } from 'node:fs';

interface Proc { parent: number; cmd: string }

function processes(): Map<number, Proc> {
  const out = new Map<number, Proc>();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      out.set(Number(name), {
        parent: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]),
        cmd: readFileSync(`/proc/${name}/cmdline`, 'utf8'),
      });
    } catch { /* gone */ }
  }
  return out;
}

function descendants(root: number, all = processes()): [number, Proc][] {
  const under = (pid: number): boolean => { for (let p = all.get(pid)?.parent; p; p = all.get(p)?.parent) if (p === root) return true; return false; };
  return [...all].filter(([pid]) => under(pid));
}

// The engine's renderer processes under `root` (the client's pid): what a test kills to stand in for a renderer
// that crashes.
export function renderers(root: number): number[] {
  return descendants(root).filter(([, p]) => p.cmd.includes('--type=renderer')).map(([pid]) => pid);
}

// Every process of the engine under `root`, whatever title it shows (a renderer forked from the zygote may keep
// the zygote's).
export function engineProcesses(root: number): number[] {
  return descendants(root).filter(([, p]) => p.cmd.includes('QtWebEngineProcess')).map(([pid]) => pid);
}
