// The shell's build without its bridge shows no screen at all (no sign-in, no check, no exam) and says why;
// a bridge that the shell puts in place while the gate waits lets the screens start as usual, and one lost
// later stops them.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '.';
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
    { name: 'the shell build whose bridge is lost later stops its screens and says why', shellBuild: true, host: true, late: false, lost: true, screens: false },
  ])('$name', async ({ shellBuild, host, late, lost, screens }) => {
    build.SHELL_BUILD = shellBuild;
    if (host) putHostInPlace();
    render(
      <BridgeGate waitMs={200}>
        <button type="button">Start Environment Check</button>
      </BridgeGate>,
    );
    if (late) await act(async () => putHostInPlace());
    if (lost) {
      await screen.findByRole('button', { name: 'Start Environment Check' });
      // What a call answers when the relay's channel never came up.
      window.__lumedrixHost = { testHooks: false, call: () => Promise.reject('lumedrix:bridge-unavailable') };
      expect(await act(() => invoke('monitor_count'))).toEqual({ ok: false, error: BRIDGE_MISSING, cause: 'native' });
    }
    if (screens) {
      expect(await screen.findByRole('button', { name: 'Start Environment Check' })).toBeTruthy();
    } else {
      expect((await screen.findByRole('alert')).textContent).toContain(BRIDGE_MISSING);
      expect(screen.queryByRole('button')).toBeNull();
    }
  });
});
