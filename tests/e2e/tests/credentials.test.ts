// The credential facility against a real Secret Service, and without one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, test } from 'vitest';
import { shellRequest, startClient, type Client } from '../harness/client.js';
import { startKeyring, type Keyring } from '../harness/keyring.js';
import { startDisplay, type Display } from '../harness/processes.js';

const entry = { service: 'com.lumedrix.desktop', server: 'com.lumedrix.desktop', user: 'lumedrix_token' };

let display: Display;
beforeAll(async () => {
  display = await startDisplay();
});
afterAll(async () => {
  await display?.stop();
});

function grepTree(dir: string, needle: string): string {
  try {
    return execFileSync('grep', ['-rla', '--', needle, dir]).toString();
  } catch {
    return '';
  }
}

describe('with a Secret Service', () => {
  let keyring: Keyring;
  let client: Client;
  beforeAll(async () => {
    keyring = await startKeyring();
    client = await startClient({ display: display.name, env: { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS! } });
  });
  afterAll(async () => {
    await client?.stop();
    await keyring?.stop();
  });

  test('set, get and delete reach the keyring, and the profile never holds the token', async () => {
    const token = `tok-${Date.now()}-secret`;
    assert.deepEqual(await shellRequest(client.page, 'credentials.set', { value: token }), { persistent: true, warning: null });
    assert.equal(await shellRequest(client.page, 'credentials.get'), token);
    assert.equal(await keyring.lookup({ server: entry.server, user: entry.user }), token);
    assert.equal(await client.page.evaluate(() => JSON.stringify(localStorage)).then((s) => s.includes(token)), false);
    assert.equal(grepTree(client.dataHome, token), '', 'the token was written under the data directory');

    assert.equal(await shellRequest(client.page, 'credentials.delete'), null);
    assert.equal(await shellRequest(client.page, 'credentials.get'), null);
    assert.equal(await keyring.lookup({ server: entry.server, user: entry.user }), null);
  });
});

for (const [name, bus] of [
  ['an unreachable session bus', { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } }],
  // Here the store's jobs never answer; the facility must not freeze sign-in.
  ['no session bus at all', { unsetEnv: ['DBUS_SESSION_BUS_ADDRESS'] }],
] as const)
describe(`without any credential store: ${name}`, () => {
  let client: Client;
  beforeAll(async () => {
    client = await startClient({ display: display.name, ...bus });
  });
  afterAll(async () => {
    await client?.stop();
  });

  test('the token lives in native memory for this run only, with a warning, and never on disk', async () => {
    const token = `mem-${Date.now()}-secret`;
    const written = (await shellRequest(client.page, 'credentials.set', { value: token })) as { persistent: boolean; warning: string };
    assert.equal(written.persistent, false);
    assert.match(written.warning, /kept in memory/);
    assert.equal(await shellRequest(client.page, 'credentials.get'), token);
    assert.equal(grepTree(client.dataHome, token), '');
    await shellRequest(client.page, 'credentials.delete');
    assert.equal(await shellRequest(client.page, 'credentials.get'), null);
  });
});
