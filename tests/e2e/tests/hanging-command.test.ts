// A native command that waits on a child process that never returns (here the environment check's
// `ifconfig`, a stand-in that sleeps until ifconfig's time limit kills it): its late answer reaches no call
// of a reloaded page, and closing the window still ends the program.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { invoke, startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

const run = promisify(execFile);

let display: Display;
let client: Client;
let bin: string;
const pidFile = () => join(bin, 'pid');

beforeAll(async () => {
  bin = mkdtempSync(join(tmpdir(), 'lumedrix-hang-'));
  writeFileSync(join(bin, 'ifconfig'), `#!/bin/sh\necho $$ > ${pidFile()}\nexec sleep 600\n`);
  chmodSync(join(bin, 'ifconfig'), 0o755);
  display = await startDisplay({ windowManager: true });
  client = await startClient({ display: display.name, env: { PATH: `${bin}:${process.env.PATH}` } });
});
afterAll(async () => {
  await client?.stop();
  await display?.stop();
  // The stand-in may outlive a client that ended without waiting for it.
  if (existsSync(pidFile())) {
    try {
      process.kill(Number(readFileSync(pidFile(), 'utf8')), 'SIGKILL');
    } catch {
      // already gone
    }
  }
  rmSync(bin, { recursive: true, force: true });
});

// Starts the environment check and does not wait for it: it answers only once ifconfig is ended.
async function startHangingCommand() {
  rmSync(pidFile(), { force: true });
  void invoke(client.page, 'run_environment_check', { blockedApps: [] }).catch(() => undefined);
  await waitFor('the hanging ifconfig to start', () => existsSync(pidFile()) || undefined, 10000);
}

describe('bridge answers across a reload', () => {
  // The bridge's messages in the page's main world, as the relay and the page's transport exchange them.
  const recordMessages = () => {
    const w = window as unknown as { __bridge: { kind: string; id: string; name?: string }[] };
    w.__bridge = [];
    addEventListener('message', (event) => {
      const m = event.data as { lumedrix?: string; id?: string; name?: string } | null;
      if (m && (m.lumedrix === 'call' || m.lumedrix === 'answer')) w.__bridge.push({ kind: m.lumedrix, id: String(m.id), name: m.name });
    });
  };
  const messages = () => client.page.evaluate(() => (window as unknown as { __bridge: { kind: string; id: string; name?: string }[] }).__bridge);

  test('an answer to a call made before the reload matches no call made after it', async () => {
    await client.page.evaluate(recordMessages);
    await startHangingCommand();
    const before = await messages();
    const pending = before.find((m) => m.kind === 'call' && m.name === 'run_environment_check');
    assert.ok(pending, JSON.stringify(before));

    await client.page.evaluateOnNewDocument(recordMessages);
    await client.page.reload({ waitUntil: 'load' });
    // The reloaded page makes its own calls (the interface's own, and these) while the old one is pending.
    for (let i = 0; i < 5; i++) assert.ok((await invoke(client.page, 'get_lockdown_state')).ok);
    await waitFor('the old answer to reach the reloaded page', async () =>
      (await messages()).some((m) => m.kind === 'answer' && m.id === pending.id) || undefined, 20000);

    const after = await messages();
    const callsAfter = after.filter((m) => m.kind === 'call').map((m) => m.id);
    assert.ok(callsAfter.length >= 5);
    assert.ok(!callsAfter.includes(pending.id), `the reloaded page reused the id ${pending.id}`);
    const callsBefore = new Set(before.filter((m) => m.kind === 'call').map((m) => m.id));
    assert.deepEqual(callsAfter.filter((id) => callsBefore.has(id)), []);
    assert.equal(new Set(callsAfter).size, callsAfter.length);
  });
});

describe('closing the window', () => {
  test('the window manager closes the window while a command hangs, and the program ends', async () => {
    await startHangingCommand();
    const exited = new Promise<number | null>((resolve) => client.child.process.once('exit', (code) => resolve(code)));
    const windowId = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(client.child.process.pid)], {
      env: { ...process.env, DISPLAY: display.name },
    })).stdout.trim().split('\n')[0]!;
    await run('wmctrl', ['-i', '-c', windowId], { env: { ...process.env, DISPLAY: display.name } });
    const ended = await Promise.race([exited.then((code) => ({ code })), new Promise<null>((r) => setTimeout(() => r(null), 30000))]);
    assert.deepEqual(ended, { code: 0 }, `the client did not end: ${client.child.output().slice(-2000)}`);
  });
});
