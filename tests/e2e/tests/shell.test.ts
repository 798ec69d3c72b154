// The real binary: embedded page, bridge, asset table and the frames that must not reach native code.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join, relative } from 'node:path';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { invoke, repoRoot, shellRequest, startClient, type Client } from '../harness/client.js';
import { startDisplay, type Display } from '../harness/processes.js';
import { engineProcesses } from '../harness/renderers.js';

const distDir = process.env.LUMEDRIX_UI_DIST ?? join(repoRoot, 'build/test/ui-dist');

function distFiles(dir = distDir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? distFiles(full) : ['/' + relative(distDir, full)];
  });
}

const sha256 = (data: Buffer) => createHash('sha256').update(data).digest('hex');

let display: Display;
let client: Client;
let hostile: Server;
let hostileOrigin: string;
const hostileHits: string[] = [];

// A page on another origin whose script tries every way it can see into the app.
const hostilePage = `<!doctype html><script>
  const attempts = [];
  const call = { lumedrix: 'call', id: 'evil', kind: 'command', name: 'get_lockdown_state', args: {} };
  try { attempts.push(typeof qt); } catch (e) {}
  try { parent.postMessage(call, '*'); } catch (e) {}
  try { top.postMessage(call, 'app://lumedrix'); } catch (e) {}
  try { parent.__lumedrixHost.call('command', 'get_lockdown_state', {}); } catch (e) {}
  try { parent.postMessage({ ...call, kind: 'shell', name: 'process.exit' }, '*'); } catch (e) {}
</script>`;

beforeAll(async () => {
  display = await startDisplay();
  hostile = createServer((req, res) => {
    hostileHits.push(req.url ?? '');
    res.setHeader('Content-Type', 'text/html');
    res.end(hostilePage);
  });
  await new Promise<void>((r) => hostile.listen(0, '127.0.0.1', r));
  const address = hostile.address();
  hostileOrigin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  client = await startClient({ display: display.name });
});

afterAll(async () => {
  await client?.stop();
  await display?.stop();
  hostile?.close();
});

describe('embedded page', () => {
  test('loads from the embedded table with its title, background and version label', async () => {
    const { page } = client;
    assert.ok(page.url().startsWith('app://lumedrix/'), page.url());
    // The document is complete before React has drawn the first screen; wait for its heading.
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Sign in', { timeout: 15_000 });
    // Each screen names itself before the product's name.
    assert.equal(await page.title(), 'Sign in - Lumedrix');
    const look = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      background: getComputedStyle(document.body).backgroundColor,
      margin: getComputedStyle(document.body).margin,
      label: document.querySelector('.version-label')?.textContent ?? '',
    }));
    assert.deepEqual({ ...look, label: undefined }, { lang: 'en', background: 'rgb(15, 23, 42)', margin: '0px', label: undefined });
    assert.match(look.label, /^v0\.3\.1\+[0-9a-z]+$/);
  });

  test('every built file is served byte-identical under app://, and an unknown path is not found', async () => {
    const files = distFiles();
    assert.ok(files.includes('/index.html') && files.includes('/logo.png') && files.includes('/logo-light.png'));
    const served = await client.page.evaluate(async (paths: string[]) => {
      // fetch() of app:// is not supported by this engine; XHR is.
      const get = (path: string) =>
        new Promise<{ status: number; bytes: number[] } | { error: true }>((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open('GET', path);
          xhr.responseType = 'arraybuffer';
          xhr.onload = () => resolve({ status: xhr.status, bytes: Array.from(new Uint8Array(xhr.response as ArrayBuffer)) });
          xhr.onerror = () => resolve({ error: true });
          xhr.send();
        });
      const out: Record<string, unknown> = {};
      for (const p of [...paths, '/no-such-file.js']) out[p] = await get(p);
      return out;
    }, files);
    for (const path of files) {
      const got = served[path] as { bytes?: number[] };
      assert.ok(got.bytes, `${path} was not served`);
      assert.equal(sha256(Buffer.from(got.bytes)), sha256(readFileSync(join(distDir, path))), path);
    }
    assert.deepEqual(served['/no-such-file.js'], { error: true });
  });

  test('the loopback asset server serves the same table, GET and HEAD only, 404 for unknown paths, 413 for a body', async () => {
    const port = (await shellRequest(client.page, 'test.asset_port')) as number;
    const base = `http://127.0.0.1:${port}`;
    const index = await fetch(`${base}/index.html`);
    assert.equal(index.status, 200);
    assert.equal(index.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(sha256(Buffer.from(await index.arrayBuffer())), sha256(readFileSync(join(distDir, 'index.html'))));
    assert.equal((await fetch(`${base}/logo.png`, { method: 'HEAD' })).status, 200);
    assert.equal((await fetch(`${base}/missing.png`)).status, 404);
    assert.equal((await fetch(`${base}/missing.png`, { method: 'HEAD' })).status, 404);
    // Never the file system: a real file's path is just an unknown path.
    assert.equal((await fetch(`${base}/../../etc/ld.so.conf`)).status, 404);
    // The interface's routes are the page itself, so a reload on a route works.
    assert.equal(sha256(Buffer.from(await (await fetch(`${base}/exams`)).arrayBuffer())), sha256(readFileSync(join(distDir, 'index.html'))));
    assert.equal((await fetch(`${base}/index.html`, { method: 'POST' })).status, 405);
    // A body is refused before it is read.
    assert.equal((await fetch(`${base}/index.html`, { method: 'POST', body: 'x' })).status, 413);
  });
});

describe('engine processes', () => {
  // The engine's renderers allocate their encoders' frames through glibc; without these its pools keep them.
  test('every engine process runs with the allocator settings the shell puts into its environment', async () => {
    const environ = (pid: number) => new Map(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
    assert.equal(environ(client.child.process.pid!).get('MALLOC_ARENA_MAX'), undefined, 'the test started the client without them');
    const pids = engineProcesses(client.child.process.pid!);
    // Two zygotes and at least the app page's renderer.
    assert.ok(pids.length >= 3, `engine processes: ${pids.join(' ')}`);
    for (const pid of pids) {
      const env = environ(pid);
      assert.deepEqual([env.get('MALLOC_ARENA_MAX'), env.get('MALLOC_MMAP_THRESHOLD_')], ['1', '131072'], `engine process ${pid}`);
    }
  });
});

describe('command bridge', () => {
  test('get_lockdown_state answers four false fields in order', async () => {
    const answer = await invoke(client.page, 'get_lockdown_state');
    assert.ok(answer.ok);
    assert.equal(
      JSON.stringify(answer.value),
      '{"process_monitor_active":false,"screenshot_blocked":false,"keyboard_intercepted":false,"webcam_active":false}',
    );
  });

  test('unknown names get the exact not-found text; refused shell requests do nothing', async () => {
    for (const name of ['Get_lockdown_state', 'get_lockdown_state ', 'launch_missiles']) {
      assert.deepEqual(await invoke(client.page, name), { ok: false, error: `Command ${name} not found` });
    }
    const refused = await client.page.evaluate(() =>
      window.__lumedrixHost!.call('shell', 'window.set_size', { width: 10, height: 10 }).catch((e: unknown) => e),
    );
    assert.equal(refused, 'Shell request window.set_size is not allowed');
    const size = await client.page.evaluate(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(size, [1280, 720]);
  });

  test('the open-link facility takes only web links', async () => {
    const answer = await client.page.evaluate(() =>
      window.__lumedrixHost!.call('shell', 'opener.open_url', { url: 'file:///etc/passwd' }).catch((e: unknown) => e),
    );
    assert.equal(answer, 'Only http and https links can be opened');
  });
});

describe('network guard', () => {
  test('the app page cannot send anything to hosts other than the exam service', async () => {
    const outcome = await client.page.evaluate(async (origin: string) => {
      const xhr = (url: string) =>
        new Promise<string>((resolve) => {
          const request = new XMLHttpRequest();
          request.open('GET', url);
          request.onload = () => resolve(`status ${request.status}`);
          request.onerror = () => resolve('error');
          request.send();
        });
      const beacon = await xhr(`${origin}/beacon?secret=1`);
      const image = await new Promise<string>((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('error');
        img.src = `${origin}/pixel.png`;
      });
      const local = await xhr('data:text/plain,ok');
      return { beacon, image, local };
    }, hostileOrigin);
    assert.deepEqual(outcome, { beacon: 'error', image: 'error', local: 'status 200' });
    assert.deepEqual(hostileHits.filter((u) => u.startsWith('/beacon') || u.startsWith('/pixel')), []);
  });
});

describe('hostile frames', () => {
  test('cross-origin, sandboxed srcdoc and data: frames reach nothing native', async () => {
    const { page } = client;
    const count = async () => (await shellRequest(page, 'test.dispatch_count')) as number;
    const before = await count();
    await page.evaluate(
      async (origin: string, source: string) => {
        const frames = [
          Object.assign(document.createElement('iframe'), { src: `${origin}/hostile.html` }),
          Object.assign(document.createElement('iframe'), { srcdoc: source }),
          Object.assign(document.createElement('iframe'), { src: `data:text/html,${encodeURIComponent(source)}` }),
        ];
        frames[1]!.setAttribute('sandbox', 'allow-scripts');
        await Promise.all(
          frames.map(
            (f) =>
              new Promise<void>((resolve) => {
                f.onload = () => resolve();
                document.body.appendChild(f);
              }),
          ),
        );
        // Navigate the cross-origin frame once more and let it run again.
        await new Promise<void>((resolve) => {
          frames[0]!.onload = () => resolve();
          frames[0]!.src = `${origin}/hostile.html?again`;
        });
        await new Promise((r) => setTimeout(r, 500));
      },
      hostileOrigin,
      hostilePage.replace('<!doctype html>', ''),
    );
    assert.equal(await count(), before, 'a frame reached the dispatcher');
    // The channel exists in no frame's main world.
    for (const frame of page.frames().filter((f) => f !== page.mainFrame())) {
      const seen = await frame.evaluate(() => [typeof (window as { qt?: unknown }).qt, typeof window.__lumedrixHost]).catch(() => null);
      if (seen) assert.deepEqual(seen, ['undefined', 'undefined']);
    }
    // The page itself still works.
    assert.ok((await invoke(page, 'get_lockdown_state')).ok);
    assert.equal(await count(), before + 1);
    await page.evaluate(() => document.querySelectorAll('iframe').forEach((f) => f.remove()));
  });

  test('the top page cannot be navigated to another origin, nor to another document of its own', async () => {
    const { page } = client;
    const before = page.url();
    // The engine opens a dropped link or image as a navigation of the top page, as it does these.
    const cdp = await page.createCDPSession();
    for (const target of [`${hostileOrigin}/hostile.html`, 'app://lumedrix/logo.png', 'app://lumedrix/index.html']) {
      await page.evaluate((url: string) => {
        window.location.href = url;
      }, target);
      await cdp.send('Page.navigate', { url: target }).catch(() => undefined);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(page.url(), before, target);
      assert.equal(await page.evaluate(() => typeof window.__lumedrixHost), 'object', target);
    }
    await cdp.detach();
  });
});

describe('a renderer that dies', () => {
  // Last in this file: it takes the page's renderer down.
  test('the page loads again on its route, with the bridge; a reload still works', { timeout: 60_000 }, async () => {
    const { page } = client;
    await page.evaluate(() => history.replaceState(null, '', '/login'));
    const loads = () => page.evaluate(() => performance.timeOrigin);
    const first = await loads();
    await page.reload();
    await page.waitForFunction(() => typeof window.__lumedrixHost === 'object');
    const reloaded = await loads();
    assert.ok(reloaded > first, 'a reload is still a real load');

    const cdp = await page.createCDPSession();
    await cdp.send('Page.crash').catch(() => undefined);
    await cdp.detach().catch(() => undefined);
    await page.waitForFunction(() => typeof window.__lumedrixHost === 'object' && document.querySelector('#signin-email'), { timeout: 30_000 });
    assert.ok((await loads()) > reloaded);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.ok((await invoke(page, 'get_lockdown_state')).ok);
    assert.match(client.child.output(), /the page's renderer ended \(status \d, code -?\d+\); loading the page again/);
  });
});
