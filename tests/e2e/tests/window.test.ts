// The window under a window manager, driven with real X input events (xdotool's XTEST) and the window manager's
// own requests (wmctrl): no menu, key or mouse button leaves the page or zooms it, and a locked-down window
// cannot be restored or resized.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { promisify } from 'node:util';
import { invoke, startClient, type Client } from '../harness/client.js';
import { startDisplay, waitFor, type Display } from '../harness/processes.js';

const run = promisify(execFile);
const SCREEN = { width: 1600, height: 1000 };

let display: Display;
let client: Client;
let windowId: string;

const x = async (command: string, ...args: string[]) =>
  (await run(command, args, { env: { ...process.env, DISPLAY: display.name } })).stdout.trim();

// The client's mapped top-level windows: the main window, plus any menu or popup it has open.
const visibleWindows = async () =>
  (await x('xdotool', 'search', '--onlyvisible', '--pid', String(client.child.process.pid)).catch(() => ''))
    .split('\n')
    .filter(Boolean);

const viewport = () =>
  client.page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight, zoom: window.devicePixelRatio }));

beforeAll(async () => {
  display = await startDisplay({ ...SCREEN, windowManager: true });
  client = await startClient({ display: display.name });
  const windows = await waitFor('the main window', async () => ((await visibleWindows()).length === 1 ? visibleWindows() : undefined), 15000);
  windowId = windows[0]!;
});
afterAll(async () => {
  await client?.stop();
  await display?.stop();
});

describe('no way off the page through the web view', () => {
  // What the page saw: proof that each input really reached it (or was held back before it).
  const installRecorder = () =>
    client.page.evaluate(() => {
      const w = window as unknown as { __seen: string[]; __stayed: boolean };
      w.__seen = [];
      w.__stayed = true;
      addEventListener('keydown', (e) => w.__seen.push(`key:${e.key}`), true);
      addEventListener('mousedown', (e) => w.__seen.push(`mouse:${e.button}`), true);
      addEventListener('wheel', (e) => w.__seen.push(`wheel:${e.ctrlKey ? 'ctrl' : 'plain'}`), { capture: true, passive: true });
    });
  // A history entry behind and one ahead, so that both Back and Forward would have somewhere to go. The
  // path stays the same so that the router has nothing to redirect.
  const arm = async () => {
    await client.page.evaluate(() => {
      history.pushState({ lmx: 'behind' }, '', location.pathname);
      history.pushState({ lmx: 'here' }, '', location.pathname);
      history.pushState({ lmx: 'ahead' }, '', location.pathname);
      history.back();
    });
    await waitFor('the entry in the middle', async () => ((await where()).entry === 'here' ? true : undefined), 5000);
  };
  const seen = () => client.page.evaluate(() => (window as unknown as { __seen: string[] }).__seen.splice(0));
  // A reload would lose the marker; history moves would change the entry.
  const where = () =>
    client.page.evaluate(() => ({
      entry: (history.state as { lmx?: string } | null)?.lmx,
      stayed: (window as unknown as { __stayed?: boolean }).__stayed === true,
    }));

  // A harmless key after each input proves that the keyboard still reaches the page (an open menu would
  // take it), and that the history, the document and the zoom are as they were.
  async function assertStillHere(what: string) {
    await x('xdotool', 'key', 'a');
    await waitFor(`${what}: the keyboard to reach the page again`, async () => ((await seen()).includes('key:a') ? true : undefined), 5000);
    assert.deepEqual(await where(), { entry: 'here', stayed: true }, what);
    assert.deepEqual(await visibleWindows(), [windowId], `${what} opened a window or menu`);
    assert.equal((await viewport()).zoom, 1, `${what} zoomed the page`);
  }

  beforeAll(async () => {
    await x('xdotool', 'windowactivate', '--sync', windowId);
    await installRecorder();
    await x('xdotool', 'mousemove', '--window', windowId, '640', '360');
  });

  test('a right-click or the menu keys show no menu', async () => {
    for (const input of [['click', '3'], ['key', 'Menu'], ['key', 'shift+F10']]) {
      await arm();
      await x('xdotool', input[0]!, input[1]!);
      await assertStillHere(input.join(' '));
    }
  });

  test('history, reload and zoom keys change neither the route nor the zoom', async () => {
    const keys = [
      'alt+Left', 'alt+Right', 'XF86Back', 'XF86Forward',
      'F5', 'ctrl+r', 'shift+F5', 'ctrl+F5', 'ctrl+shift+r', 'XF86Reload', 'XF86Refresh',
      'ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+0', 'ctrl+KP_Add', 'ctrl+KP_Subtract', 'ctrl+shift+plus',
      'XF86ZoomIn', 'XF86ZoomOut',
    ];
    for (const key of keys) {
      await arm();
      await x('xdotool', 'key', key);
      await assertStillHere(key);
    }
  });

  test('the mouse back and forward buttons and Ctrl + wheel do nothing', async () => {
    for (const input of [['click', '8'], ['click', '9'], ['ctrl', '4'], ['ctrl', '5']]) {
      await arm();
      if (input[0] === 'ctrl') {
        await x('xdotool', 'keydown', 'ctrl', 'click', '--repeat', '3', input[1]!, 'keyup', 'ctrl');
      } else {
        await x('xdotool', 'click', input[1]!);
      }
      await assertStillHere(input.join(' '));
    }
    // A plain wheel still reaches the page: only the zoom gesture is held back.
    await x('xdotool', 'click', '5');
    await waitFor('the page to see a plain wheel', async () => ((await seen()).includes('wheel:plain') ? true : undefined), 5000);
  });
});

describe('the locked-down window', () => {
  const netState = async () => x('xprop', '-id', windowId, '_NET_WM_STATE');
  const isMaximized = async () => {
    const state = await netState();
    return state.includes('_NET_WM_STATE_MAXIMIZED_VERT') && state.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
  };
  // The screen's available area less the window manager's frame: what a maximized window's page gets.
  async function availableInside() {
    const area = (await x('xprop', '-root', '_NET_WORKAREA')).split('=')[1]!.split(',').map(Number);
    const [left, right, top, bottom] = (await x('xprop', '-id', windowId, '_NET_FRAME_EXTENTS')).split('=')[1]!.split(',').map(Number);
    return { width: area[2]! - left! - right!, height: area[3]! - top! - bottom! };
  }
  // The smallest size the page has had since the last call.
  const smallest = () =>
    client.page.evaluate(() => {
      const w = window as unknown as { __smallest?: { width: number; height: number } };
      const out = w.__smallest ?? { width: innerWidth, height: innerHeight };
      w.__smallest = { width: innerWidth, height: innerHeight };
      if (!(w as { __watching?: boolean }).__watching) {
        (w as { __watching?: boolean }).__watching = true;
        addEventListener('resize', () => {
          const s = w.__smallest!;
          w.__smallest = { width: Math.min(s.width, innerWidth), height: Math.min(s.height, innerHeight) };
        });
      }
      return out;
    });

  let locked: { width: number; height: number };

  test('engage fills the available area', async () => {
    assert.ok((await invoke(client.page, 'engage_lockdown', { blockedApps: [] })).ok);
    locked = await waitFor('the window to be maximized', async () => {
      if (!(await isMaximized())) return undefined;
      const { width, height } = await viewport();
      const inside = await availableInside();
      return width === inside.width && height === inside.height ? inside : undefined;
    }, 10000);
    assert.equal(locked.width, SCREEN.width);
    await smallest();
  });

  test("the window manager's restore and resize requests do not shrink it", async () => {
    const requests: [string, string[]][] = [
      ['restore', ['wmctrl', '-i', '-r', windowId, '-b', 'remove,maximized_vert,maximized_horz']],
      ['toggle', ['wmctrl', '-i', '-r', windowId, '-b', 'toggle,maximized_vert,maximized_horz']],
      ['restore and resize', ['sh', '-c', `wmctrl -i -r ${windowId} -b remove,maximized_vert,maximized_horz && wmctrl -i -r ${windowId} -e 0,100,100,800,600`]],
      ['restore and configure', ['sh', '-c', `wmctrl -i -r ${windowId} -b remove,maximized_vert,maximized_horz && xdotool windowsize ${windowId} 640 480`]],
    ];
    for (const [what, [command, ...args]] of requests) {
      await x(command!, ...args);
      // Let the window manager act, then the window must be maximized at the locked size again.
      await new Promise((r) => setTimeout(r, 1000));
      await waitFor(`the window to be maximized again after ${what}`, async () => {
        if (!(await isMaximized())) return undefined;
        const { width, height } = await viewport();
        return width === locked.width && height === locked.height ? true : undefined;
      }, 10000);
      assert.deepEqual(await smallest(), locked, `${what} made the page smaller`);
    }
  });

  test('disengage gives back the fixed 1280x720 window', async () => {
    assert.deepEqual(await invoke(client.page, 'disengage_lockdown'), { ok: true, value: null });
    await waitFor('the window to be 1280x720 and restored', async () => {
      const { width, height } = await viewport();
      return width === 1280 && height === 720 && !(await isMaximized()) ? true : undefined;
    }, 10000);
    // Fixed again: the window manager's resize does nothing.
    await x('wmctrl', '-i', '-r', windowId, '-e', '0,0,0,900,500');
    await new Promise((r) => setTimeout(r, 1000));
    const { width, height } = await viewport();
    assert.deepEqual({ width, height }, { width: 1280, height: 720 });
  });
});
