// Child processes of a test, each stopped by the test that started it.
import { spawn, type ChildProcess, type SpawnOptions } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';

export interface Child {
  process: ChildProcess;
  output: () => string;
  stop: () => Promise<void>;
}

// With `group`, the child leads a process group of its own and stop() signals the whole group, for
// commands that start children of their own (tsx, npm).
export function start(command: string, args: string[], options: SpawnOptions & { group?: boolean } = {}): Child {
  const { group, ...spawnOptions } = options;
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...spawnOptions, detached: group === true });
  const signal = (name: NodeJS.Signals) => {
    if (group && child.pid !== undefined) {
      try {
        process.kill(-child.pid, name);
      } catch {
        // the group is already gone
      }
    } else child.kill(name);
  };
  let output = '';
  child.stdout?.on('data', (d: Buffer) => (output += d.toString()));
  child.stderr?.on('data', (d: Buffer) => (output += d.toString()));
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  return {
    process: child,
    output: () => output,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      signal('SIGTERM');
      const timer = setTimeout(() => signal('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))));
    });
  });
}

// Thrown by a waitFor probe that knows the wait is hopeless (the awaited process has exited); any other
// error means "not yet".
export class GiveUp extends Error {}

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs = 30000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (error) {
      if (error instanceof GiveUp) throw error;
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export interface Display {
  name: string;
  stop: () => Promise<void>;
}

// An Xvfb display of its own (and optionally a window manager), for one test file.
export async function startDisplay(options: { width?: number; height?: number; windowManager?: boolean } = {}): Promise<Display> {
  const width = options.width ?? 1600;
  const height = options.height ?? 1000;
  let number = 100 + Math.floor(Math.random() * 400);
  while (existsSync(`/tmp/.X11-unix/X${number}`) || existsSync(`/tmp/.X${number}-lock`)) number++;
  const name = `:${number}`;
  const xvfb = start('Xvfb', [name, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset']);
  await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${number}`) || undefined, 15000);
  let wm: Child | undefined;
  if (options.windowManager) {
    wm = start('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: name } });
    await new Promise((r) => setTimeout(r, 500));
  }
  return {
    name,
    stop: async () => {
      await wm?.stop();
      await xvfb.stop();
    },
  };
}
