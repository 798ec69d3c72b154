// One running program per user: a second start (as a "corvelleapp" link from the desktop makes one) hands
// over to the running client and ends. It brings the window forward, but not during a lockdown, and the link
// changes nothing that the page observes.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { promisify } from 'node:util';
import { clientBinary, invoke, startClient, type Client } from '../harness/client.js';
import { start, startDisplay, waitFor, type Child, type Display } from '../harness/processes.js';

const run = promisify(execFile);
const LINK = 'corvelleapp://launch?token=from-a-link#exam';

let display: Display;
let runtimeDir: string;
let client: Client;
let windowId: string;
let other: Child;
let otherId: string;

const x = async (command: string, ...args: string[]) =>
  (await run(command, args, { env: { ...process.env, DISPLAY: display.name } })).stdout.trim();
const activeWindow = async () => Number((await x('xprop', '-root', '_NET_ACTIVE_WINDOW')).split('#')[1]);

// A second start of the program, as the desktop makes it, with the running client's user and data.
async function secondStart(): Promise<{ code: number | null; output: string }> {
  const env = {
    ...(process.env as Record<string, string>),
    DISPLAY: display.name,
    XDG_RUNTIME_DIR: runtimeDir,
    XDG_DATA_HOME: client.dataHome,
    XDG_CACHE_HOME: join(client.dataHome, 'cache'),
    XDG_CONFIG_HOME: join(client.dataHome, 'config'),
  };
  const child = spawn(clientBinary, [LINK], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d: Buffer) => (output += d.toString()));
  child.stderr.on('data', (d: Buffer) => (output += d.toString()));
  const code = await new Promise<number | null>((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.once('exit', (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  return { code, output };
}

// Everything the page could notice of a hand-over.
const pageState = () =>
  client.page.evaluate(() => {
    const w = window as unknown as { __marker?: boolean; __events?: string[] };
    if (!w.__marker) {
      w.__marker = true;
      w.__events = [];
      for (const name of ['focus', 'blur', 'hashchange', 'popstate', 'message', 'pageshow', 'pagehide'])
        addEventListener(name, () => w.__events!.push(name));
      document.addEventListener('visibilitychange', () => w.__events!.push('visibilitychange'));
    }
    return { href: location.href, historyLength: history.length, events: w.__events!.splice(0), storage: JSON.stringify({ ...localStorage }) };
  });

const withoutFocus = (state: Awaited<ReturnType<typeof pageState>>) => ({
  ...state,
  events: state.events.filter((e) => e !== 'focus' && e !== 'blur'),
});

beforeAll(async () => {
  display = await startDisplay({ windowManager: true });
  runtimeDir = mkdtempSync(join(tmpdir(), 'lumedrix-runtime-'));
  client = await startClient({ display: display.name, env: { XDG_RUNTIME_DIR: runtimeDir } });
  windowId = await waitFor('the main window', async () => (await x('xdotool', 'search', '--onlyvisible', '--pid', String(client.child.process.pid))).split('\n')[0] || undefined, 15000);
  // Another program's window, to be in front when the second start comes.
  other = start('xmessage', ['-geometry', '400x200+50+50', 'another program'], { env: { ...process.env, DISPLAY: display.name } });
  otherId = await waitFor('the other window', async () => (await x('xdotool', 'search', '--onlyvisible', '--name', 'xmessage')).split('\n')[0] || undefined, 15000);
});
afterAll(async () => {
  await other?.stop();
  await client?.stop();
  await display?.stop();
  rmSync(runtimeDir, { recursive: true, force: true });
});

async function putOtherInFront() {
  await x('xdotool', 'windowactivate', '--sync', otherId);
  await waitFor('the other window to be active', async () => ((await activeWindow()) === Number(otherId) ? true : undefined), 10000);
}

describe('a second start', () => {
  test('hands over and ends; the running window comes forward; the page sees no link', async () => {
    await putOtherInFront();
    const before = await pageState();
    const second = await secondStart();
    assert.equal(second.code, 0, second.output);
    await waitFor('the client window to come forward', async () => ((await activeWindow()) === Number(windowId) ? true : undefined), 10000);
    // Focus moves, as it does whenever the window comes forward; nothing else.
    assert.deepEqual(withoutFocus(await pageState()), { ...before, events: [] });
  });

  test('during a lockdown hands over and ends, and the window stays where it is', async () => {
    assert.ok((await invoke(client.page, 'engage_lockdown', { blockedApps: [] })).ok);
    try {
      await waitFor('the window to be maximized', async () => ((await x('xprop', '-id', windowId, '_NET_WM_STATE')).includes('MAXIMIZED_HORZ') ? true : undefined), 10000);
      await putOtherInFront();
      const before = await pageState();
      const second = await secondStart();
      assert.equal(second.code, 0, second.output);
      // Time enough for the window manager to act on a raise (the test above shows one arriving).
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await activeWindow(), Number(otherId), 'the locked-down window came forward');
      // The blur of putting the other window in front may arrive late; focus must not come back.
      const afterwards = await pageState();
      assert.deepEqual({ ...afterwards, events: afterwards.events.filter((e) => e !== 'blur') }, { ...before, events: [] });
    } finally {
      await invoke(client.page, 'disengage_lockdown');
    }
  });

  test('while the running client does not answer, gives up after a bound and does not start', async () => {
    client.child.process.kill('SIGSTOP');
    try {
      const second = await secondStart();
      assert.equal(second.code, 1);
      assert.match(second.output, /lumedrix: another instance is running but did not answer/);
    } finally {
      client.child.process.kill('SIGCONT');
    }
    assert.ok((await invoke(client.page, 'get_lockdown_state')).ok);
  });
});

describe('the hand-over socket', () => {
  test("is the user's own, in the runtime directory", () => {
    const sockets = readdirSync(runtimeDir).filter((name) => name.endsWith('.socket'));
    assert.equal(sockets.length, 1);
    const info = statSync(join(runtimeDir, sockets[0]!));
    assert.ok(info.isSocket());
    assert.equal((info.mode & 0o777).toString(8), '600');
    assert.equal(info.uid, process.getuid?.());
  });

  test('left behind by a client that was killed, it does not stop the next start', async () => {
    const dataHome = client.dataHome;
    client.child.process.kill('SIGKILL');
    await client.stop({ keepData: true });
    // The harness's start waits for the page over DevTools: this one runs, it did not hand over.
    client = await startClient({ display: display.name, dataHome, env: { XDG_RUNTIME_DIR: runtimeDir } });
    assert.ok((await invoke(client.page, 'get_lockdown_state')).ok);
    const second = await secondStart();
    assert.equal(second.code, 0, second.output);
    await client.stop();
    rmSync(dataHome, { recursive: true, force: true });
  });

  // A process id means nothing across namespaces (a container, a sandboxed launcher): a client killed in a
  // namespace of its own, as the whole namespace is, leaves nothing that stops a start outside it.
  test('left behind by a client killed in a process namespace of its own, it does not stop the next start', async () => {
    const dataHome = mkdtempSync(join(tmpdir(), 'lumedrix-e2e-'));
    const confined = await startClient({ display: display.name, dataHome, env: { XDG_RUNTIME_DIR: runtimeDir }, confined: { programs: [] } });
    assert.ok((await invoke(confined.page, 'get_lockdown_state')).ok);
    process.kill(-confined.child.process.pid!, 'SIGKILL');
    await confined.stop({ keepData: true });
    client = await startClient({ display: display.name, dataHome, env: { XDG_RUNTIME_DIR: runtimeDir } });
    assert.ok((await invoke(client.page, 'get_lockdown_state')).ok);
    await client.stop();
    rmSync(dataHome, { recursive: true, force: true });
  });
});
