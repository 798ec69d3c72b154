// Closing the window ends the program, even while a native command waits on a child process that never
// returns: here the environment check's `ifconfig` is such a stand-in. (The executor's own bound on that wait
// is tested in the shell tests; ifconfig's time limit ends this one on its own.)
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, test } from 'vitest';
import { promisify } from 'node:util';
import { invoke, startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

const run = promisify(execFile);

let display: Display;
let client: Client;
let bin: string;

beforeAll(async () => {
  bin = mkdtempSync(join(tmpdir(), 'lumedrix-hang-'));
  writeFileSync(join(bin, 'ifconfig'), `#!/bin/sh\necho $$ > ${join(bin, 'pid')}\nexec sleep 600\n`);
  chmodSync(join(bin, 'ifconfig'), 0o755);
  display = await startDisplay({ windowManager: true });
  client = await startClient({ display: display.name, env: { PATH: `${bin}:${process.env.PATH}` } });
});
afterAll(async () => {
  await client?.stop();
  await display?.stop();
  // The stand-in outlives a client that ended without waiting for it.
  const pidFile = join(bin, 'pid');
  if (existsSync(pidFile)) {
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
    } catch {
      // already gone
    }
  }
  rmSync(bin, { recursive: true, force: true });
});

test('the window manager closes the window while a command hangs, and the program ends', async () => {
  // Not awaited: it answers only once ifconfig returns.
  void invoke(client.page, 'run_environment_check', { blockedApps: [] }).catch(() => undefined);
  await waitFor('the hanging ifconfig to start', () => existsSync(join(bin, 'pid')) || undefined, 10000);
  const exited = new Promise<number | null>((resolve) => client.child.process.once('exit', (code) => resolve(code)));
  const windowId = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(client.child.process.pid)], {
    env: { ...process.env, DISPLAY: display.name },
  })).stdout.trim().split('\n')[0]!;
  await run('wmctrl', ['-i', '-c', windowId], { env: { ...process.env, DISPLAY: display.name } });
  const ended = await Promise.race([exited.then((code) => ({ code })), new Promise<null>((r) => setTimeout(() => r(null), 30000))]);
  assert.deepEqual(ended, { code: 0 }, `the client did not end: ${client.child.output().slice(-2000)}`);
});
