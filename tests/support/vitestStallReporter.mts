// A vitest reporter that names the test file which stops making progress, and ends the run. Vitest's own
// time limits cover a test or a hook that runs too long, but nothing covers a worker that was handed a file
// and never imports it (seen once on a fresh machine: dev-service's worker for one file evaluated no module
// and both processes sat idle until ended by hand). Every file in flight has a phase and a bound: importing
// (`importMs`), a hook (`hookMs`), a test (its own timeout, else `testMs`), and past the bound plus `graceMs`
// (vitest's own limit answers first when it can) the reporter prints "STALLED: <file> ..." and ends the run.
// Files that no worker has reported starting are named too, once nothing has happened for `importMs` plus the
// grace while nothing is in flight. An outer time limit that sends SIGTERM gets the files in flight printed.
//
// Structural types only, so that every package's config can import it without vitest's types in scope here.
import { readdirSync, readFileSync } from 'node:fs';

interface ModuleLike {
  moduleId: string;
}
interface CaseLike {
  fullName: string;
  module: ModuleLike;
  options?: { timeout?: number };
}
interface HookLike {
  name: string;
  entity: { module?: ModuleLike; moduleId?: string };
}

export interface StallLimits {
  importMs: number;
  hookMs: number;
  testMs: number;
  graceMs?: number;
  // What ends the run once a stall is printed; by default this process's children (vitest's workers) are
  // killed and the process exits with status 1.
  endRun?: () => void;
}

interface InFlight {
  phase: string;
  since: number;
  limitMs: number;
}

const CHECK_MS = 5000;

export class StallReporter {
  readonly #limits: Required<Omit<StallLimits, 'endRun'>>;
  readonly #endRun: () => void;
  readonly #inFlight = new Map<string, InFlight>();
  // Every file of the run not ended yet, and when anything last happened.
  readonly #unfinished = new Set<string>();
  #lastEvent = Date.now();
  #timer: ReturnType<typeof setInterval> | undefined;
  #root = '';
  readonly #onTerm = () => {
    this.#print('TERMINATED while in flight');
    process.exit(143);
  };

  constructor(limits: StallLimits) {
    const { endRun, ...bounds } = limits;
    this.#limits = { graceMs: 30_000, ...bounds };
    this.#endRun =
      endRun ??
      (() => {
        killChildren();
        process.exit(1);
      });
  }

  onInit(vitest: { config: { root: string } }): void {
    this.#root = vitest.config.root;
  }

  onTestRunStart(specifications: readonly ModuleLike[] = []): void {
    for (const spec of specifications) this.#unfinished.add(spec.moduleId);
    this.#lastEvent = Date.now();
    this.#timer = setInterval(() => this.#check(), CHECK_MS);
    this.#timer.unref();
    process.once('SIGTERM', this.#onTerm);
  }

  onTestModuleQueued(module: ModuleLike): void {
    this.#set(module, 'handed to a worker, not imported yet', this.#limits.importMs);
  }

  onTestModuleCollected(module: ModuleLike): void {
    this.#set(module, 'imported, no test started', this.#limits.hookMs);
  }

  onHookStart(hook: HookLike): void {
    const module = hook.entity.module ?? (hook.entity.moduleId ? (hook.entity as ModuleLike) : undefined);
    if (module) this.#set(module, `in ${hook.name}`, this.#limits.hookMs);
  }

  onHookEnd(hook: HookLike): void {
    const module = hook.entity.module ?? (hook.entity.moduleId ? (hook.entity as ModuleLike) : undefined);
    if (module) this.#set(module, `after ${hook.name}`, this.#limits.hookMs);
  }

  onTestCaseReady(test: CaseLike): void {
    this.#set(test.module, `running "${test.fullName}"`, test.options?.timeout ?? this.#limits.testMs);
  }

  onTestCaseResult(test: CaseLike): void {
    this.#set(test.module, `after "${test.fullName}"`, this.#limits.hookMs);
  }

  onTestModuleEnd(module: ModuleLike): void {
    this.#inFlight.delete(module.moduleId);
    this.#unfinished.delete(module.moduleId);
    this.#lastEvent = Date.now();
  }

  onTestRunEnd(): void {
    clearInterval(this.#timer);
    process.off('SIGTERM', this.#onTerm);
  }

  #set(module: ModuleLike, phase: string, limitMs: number): void {
    this.#lastEvent = Date.now();
    this.#inFlight.set(module.moduleId, { phase, since: this.#lastEvent, limitMs });
  }

  #name(moduleId: string): string {
    return this.#root && moduleId.startsWith(`${this.#root}/`) ? moduleId.slice(this.#root.length + 1) : moduleId;
  }

  #print(what: string): void {
    const now = Date.now();
    for (const [id, file] of this.#inFlight) {
      process.stderr.write(`${what}: ${this.#name(id)}: ${file.phase}, for ${Math.round((now - file.since) / 1000)} s\n`);
    }
  }

  #check(): void {
    const now = Date.now();
    const stalled = [...this.#inFlight].filter(([, file]) => now - file.since > file.limitMs + this.#limits.graceMs);
    const idle = this.#inFlight.size === 0 && this.#unfinished.size > 0 && now - this.#lastEvent > this.#limits.importMs + this.#limits.graceMs;
    if (stalled.length === 0 && !idle) return;
    for (const [id, file] of stalled) {
      process.stderr.write(`STALLED: ${this.#name(id)}: ${file.phase}, no progress for ${Math.round((now - file.since) / 1000)} s\n`);
    }
    if (idle) {
      for (const id of this.#unfinished) {
        process.stderr.write(`STALLED: ${this.#name(id)}: no worker reported starting it; nothing happened for ${Math.round((now - this.#lastEvent) / 1000)} s\n`);
      }
    }
    // Vitest would wait for the worker for ever; nothing left to report but the names. Its workers are this
    // process's children, and a wedged one would outlive it.
    clearInterval(this.#timer);
    process.off('SIGTERM', this.#onTerm);
    this.#endRun();
  }
}

// This process's own children (vitest's fork workers), from /proc; elsewhere none are found.
function killChildren(): void {
  let entries: string[] = [];
  try {
    entries = readdirSync('/proc').filter((name) => /^\d+$/.test(name));
  } catch {
    return;
  }
  for (const pid of entries) {
    try {
      // The parent id is the fourth field, after the command in parentheses.
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid) process.kill(Number(pid), 'SIGKILL');
    } catch {
      // gone already
    }
  }
}
