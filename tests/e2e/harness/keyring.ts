// A private D-Bus session with an unlocked gnome-keyring (Secret Service) for one test file.
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { start, waitFor, type Child } from './processes.js';

const run = promisify(execFile);

export interface Keyring {
  env: Record<string, string>;
  lookup: (attributes: Record<string, string>) => Promise<string | null>;
  stop: () => Promise<void>;
}

export async function startKeyring(): Promise<Keyring> {
  const home = mkdtempSync(join(tmpdir(), 'lumedrix-keyring-'));
  const bus = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
  const address = await waitFor('the session bus', () => bus.output().split('\n')[0]?.trim() || undefined, 10000);
  const env: Record<string, string> = {
    DBUS_SESSION_BUS_ADDRESS: address,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: home,
    HOME: home,
  };
  const daemonEnv = { ...(process.env as Record<string, string>), ...env };
  // A login password on stdin creates and unlocks the login keyring (an empty one creates none).
  const keyring: Child = start('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: daemonEnv,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  keyring.process.stdin?.end('lumedrix-test');
  await waitFor('the Secret Service', async () => {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { env: daemonEnv });
    return stdout.includes('org.freedesktop.secrets') || undefined;
  }, 15000);
  return {
    env,
    lookup: async (attributes) => {
      try {
        const { stdout } = await run('secret-tool', ['lookup', ...Object.entries(attributes).flat()], { env: daemonEnv });
        return stdout;
      } catch {
        return null;
      }
    },
    stop: async () => {
      await keyring.stop();
      await bus.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}
