// A vitest reporter that names the test file which stops making progress, and ends the run. Vitest's own
// time limits cover a test or a hook that runs too long, but nothing covers a worker that was handed a file
// and never imports it (seen once on a fresh machine: dev-service's worker for one file evaluated no module
// and both processes sat idle until ended by hand). Every file in flight has a phase and a bound: importing
// (`importMs`), a hook (`hookMs`), a test (its own timeout, else `testMs`), and past the bound plus `graceMs`
// (vitest's own limit answers first when it can) the reporter prints "STALLED: <file> ..." and ends the run.
// An outer time limit that sends SIGTERM gets the files in flight printed too.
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
}

interface InFlight {
  phase: string;
  since: number;
  limitMs: number;
}

const CHECK_MS = 5000;

export class StallReporter {
  readonly #limits: Required<StallLimits>;
  readonly #inFlight = new Map<string, InFlight>();
  #timer: ReturnType<typeof setInterval> | undefined;
  #root = '';
  readonly #onTerm = () => {
    this.#print('TERMINATED while in flight');
    process.exit(143);
  };

  constructor(limits: StallLimits) {
    this.#limits = { graceMs: 30_000, ...limits };
  }

  onInit(vitest: { config: { root: string } }): void {
    this.#root = vitest.config.root;
  }

  onTestRunStart(): void {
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
  }

  onTestRunEnd(): void {
    clearInterval(this.#timer);
    process.off('SIGTERM', this.#onTerm);
  }

  #set(module: ModuleLike, phase: string, limitMs: number): void {
    this.#inFlight.set(module.moduleId, { phase, since: Date.now(), limitMs });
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
    if (stalled.length === 0) return;
    for (const [id, file] of stalled) {
      process.stderr.write(`STALLED: ${this.#name(id)}: ${file.phase}, no progress for ${Math.round((now - file.since) / 1000)} s\n`);
    }
    // Vitest would wait for the worker for ever; nothing left to report but the names. Its workers are this
    // process's children, and a wedged one would outlive it.
    clearInterval(this.#timer);
    killChildren();
    process.exit(1);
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
