// Lockdown in the real binary under a window manager: the window fills the screen and comes back, the
// state record is honest about this platform, and a real blocked process is found and ended. The client runs
// confined to a process namespace of its own, so its kills reach nothing but the test's own processes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { invoke, startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

const SCREEN = { width: 1600, height: 1000 };
const SELF_NAME = `lmxself${process.pid}`;

let display: Display;
let client: Client;
let dir: string;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'lumedrix-blocked-'));
  copyFileSync('/bin/sleep', join(dir, 'FakeTeamViewer'));
  // Named like a remote-access tool, which the kill command ends whatever the list says; outside the
  // client's namespace it must survive.
  copyFileSync('/bin/sleep', join(dir, 'lmx-outside-rdp'));
  display = await startDisplay({ ...SCREEN, windowManager: true });
  client = await startClient({ display: display.name, binaryName: SELF_NAME, confined: { programs: [join(dir, 'FakeTeamViewer')] } });
});
afterAll(async () => {
  await client?.stop();
  await display?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const viewport = () => client.page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));

describe('engage and disengage', () => {
  test('engage maximizes the window and reports what this platform really does', async () => {
    const engaged = await invoke(client.page, 'engage_lockdown', { blockedApps: ['lumedrix-no-such-app'] });
    // X11 cannot hide a window from capture, so the record must not claim it.
    const expected = '{"process_monitor_active":true,"screenshot_blocked":false,"keyboard_intercepted":true,"webcam_active":false}';
    assert.ok(engaged.ok, JSON.stringify(engaged));
    assert.equal(JSON.stringify(engaged.value), expected);
    await waitFor('the window to fill the screen', async () => {
      const { width, height } = await viewport();
      return width === SCREEN.width && height > 720 ? true : undefined;
    }, 10000);
    const state = await invoke(client.page, 'get_lockdown_state');
    assert.ok(state.ok);
    assert.equal(JSON.stringify(state.value), expected);
  });

  test('disengage answers null and puts the window back to 1280x720', async () => {
    assert.deepEqual(await invoke(client.page, 'disengage_lockdown'), { ok: true, value: null });
    await waitFor('the window to be 1280x720 again', async () => {
      const { width, height } = await viewport();
      return width === 1280 && height === 720 ? true : undefined;
    }, 10000);
    const state = await invoke(client.page, 'get_lockdown_state');
    assert.equal(
      JSON.stringify(state.ok && state.value),
      '{"process_monitor_active":false,"screenshot_blocked":false,"keyboard_intercepted":false,"webcam_active":false}',
    );
  });

  test('a wrong argument type engages nothing', async () => {
    const answer = await invoke(client.page, 'engage_lockdown', { blockedApps: 'zoom' });
    assert.deepEqual(answer, {
      ok: false,
      error: 'invalid args `blockedApps` for command `engage_lockdown`: invalid type: string, expected an array of strings',
    });
    const state = await invoke(client.page, 'get_lockdown_state');
    assert.equal((state.ok && (state.value as { process_monitor_active: boolean }).process_monitor_active), false);
  });
});

describe('blocked applications', () => {
  test('scan finds a real process by name and kill ends it, and nothing outside the client is touched', async () => {
    const outsider = spawn(join(dir, 'lmx-outside-rdp'), ['600'], { stdio: 'ignore' });
    try {
      const found = await waitFor('the scan to see it', async () => {
        const answer = await invoke(client.page, 'scan_blocked_apps', { blockedApps: ['faketeamviewer', SELF_NAME] });
        return answer.ok && (answer.value as string[]).includes('FakeTeamViewer') ? answer.value : undefined;
      }, 10000);
      // The client's own process matches its name but is never reported.
      assert.deepEqual(found, ['FakeTeamViewer']);
      const killed = await invoke(client.page, 'kill_blocked_apps', { blockedApps: ['FAKETEAMVIEWER', SELF_NAME] });
      assert.ok(killed.ok);
      assert.ok((killed.value as string[]).includes('FakeTeamViewer'));
      const status = await waitFor('the blocked process to end', async () => client.programExits().get('FakeTeamViewer'), 10000);
      assert.equal(status, 128 + 9, 'ended by SIGKILL');
      // The client survived a list naming itself, and the remote-access pass did not reach outside.
      assert.ok((await invoke(client.page, 'get_lockdown_state')).ok);
      assert.equal(outsider.exitCode, null);
      assert.equal(outsider.signalCode, null);
    } finally {
      outsider.kill('SIGKILL');
    }
  });
});
