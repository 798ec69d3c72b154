// The shell's build without its bridge shows no screen at all (no sign-in, no check, no exam) and says why;
// a bridge that the shell puts in place while the gate waits lets the screens start as usual.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeGate } from './BridgeGate';
import { BRIDGE_MISSING } from './texts';

const build = vi.hoisted(() => ({ SHELL_BUILD: true }));
vi.mock('./build', () => build);

afterEach(() => {
  cleanup();
  delete window.__lumedrixHost;
  build.SHELL_BUILD = true;
});

function putHostInPlace() {
  window.__lumedrixHost = { testHooks: false, call: () => Promise.resolve(null) };
  window.dispatchEvent(new Event('lumedrix-host'));
}

describe('the bridge gate', () => {
  it.each([
    { name: 'the browser build without a host shows the screens', shellBuild: false, host: false, late: false, screens: true },
    { name: 'the shell build with its host shows the screens', shellBuild: true, host: true, late: false, screens: true },
    { name: 'the shell build whose host comes late shows the screens', shellBuild: true, host: false, late: true, screens: true },
    { name: 'the shell build without a host refuses and says why', shellBuild: true, host: false, late: false, screens: false },
  ])('$name', async ({ shellBuild, host, late, screens }) => {
    build.SHELL_BUILD = shellBuild;
    if (host) putHostInPlace();
    render(
      <BridgeGate waitMs={200}>
        <button type="button">Start Environment Check</button>
      </BridgeGate>,
    );
    if (late) await act(async () => putHostInPlace());
    if (screens) {
      expect(await screen.findByRole('button', { name: 'Start Environment Check' })).toBeTruthy();
    } else {
      expect((await screen.findByRole('alert')).textContent).toContain(BRIDGE_MISSING);
      expect(screen.queryByRole('button')).toBeNull();
    }
  });
});
