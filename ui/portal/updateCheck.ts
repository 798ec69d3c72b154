// The forced update, on the interface's side: one check per start of the interface, inside the shell only.
import { isNativeShell, shellRequest } from '../native';
import type { Result } from '../service/result';

export interface PendingUpdate {
  version: string;
  // Downloads, verifies and installs through the shell's updater, then relaunches into the new version.
  // Answers only on failure: on success the application ends with the relaunch.
  install: () => Promise<Result<null>>;
}

async function install(): Promise<Result<null>> {
  const installed = await shellRequest('updater.download_and_install', {});
  if (!installed.ok) return installed;
  return shellRequest('process.relaunch', {});
}

// Never rejects. A failed check is logged and ignored: the student goes on with the running version.
export async function checkForUpdate(): Promise<PendingUpdate | null> {
  if (!isNativeShell()) return null;
  const found = await shellRequest('updater.check', {});
  if (!found.ok) {
    console.error('[Updater] Check failed:', found.error);
    return null;
  }
  if (found.value === null) return null;
  return { version: found.value.version, install };
}
