import { afterEach, describe, expect, it, vi } from 'vitest';
import { firstWorkingBackend, isSoftwareRenderer, readEngineReport } from './backend';

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('isSoftwareRenderer', () => {
  // What engines report, unmasked, on the machines we have seen or expect.
  it.each<[string, boolean]>([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Google SwiftShader', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['Mesa/X.org, llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['softpipe', true],
    ['Apple Software Renderer', true],
    ['ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)', true],
    ['ANGLE (Apple, ANGLE Metal Renderer: Apple M2, Unspecified Version)', false],
    ['Apple M1', false],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['AMD Radeon RX 6700 XT (radeonsi, navi22, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', false],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', false],
    // The masked name an engine gives without WEBGL_debug_renderer_info says nothing of software.
    ['WebKit WebGL', false],
  ])('%s: %s', (renderer, software) => {
    expect(isSoftwareRenderer(renderer)).toBe(software);
  });
});

describe('firstWorkingBackend', () => {
  it('passes over a candidate that does not start in its time, and says so', async () => {
    vi.useFakeTimers();
    const attempt = vi.fn((backend: string) => (backend === 'wasm' ? new Promise<boolean>(() => undefined) : Promise.resolve(true)));
    const choice = firstWorkingBackend(['wasm', 'webgl', 'cpu'], attempt, 1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await choice).toEqual({ backend: 'webgl', passedOver: [{ backend: 'wasm', reason: 'did not start within 1000 ms' }] });
    expect(attempt.mock.calls.map(([name]) => name)).toEqual(['wasm', 'webgl']);
  });

  it('takes the reason from what TensorFlow.js rejects with, an Error or a bare object with a message', async () => {
    const reasons: Record<string, unknown> = { webgl: new Error('context lost'), wasm: { message: 'Make sure the server can serve the `.wasm` file' } };
    await expect(
      firstWorkingBackend(['webgl', 'wasm', 'cpu'], async (backend) => {
        if (reasons[backend]) throw reasons[backend];
        return false;
      }),
    ).rejects.toThrow(
      'No backend for face matching is available (webgl: context lost; wasm: Make sure the server can serve the `.wasm` file; cpu: refused by the engine)',
    );
  });
});

describe('readEngineReport', () => {
  function fakeContext(extension: boolean) {
    const loseContext = vi.fn();
    const context = {
      RENDERER: 0x1f01,
      getExtension: (name: string) =>
        name === 'WEBGL_lose_context' ? { loseContext } : name === 'WEBGL_debug_renderer_info' && extension ? {} : null,
      getParameter: (parameter: number) => (parameter === 0x9246 ? 'llvmpipe (LLVM 15.0.6, 256 bits)' : parameter === 0x1f01 ? 'WebKit WebGL' : null),
    };
    return { context, loseContext };
  }

  // [case, context the canvas gives, renderer reported]
  it.each<[string, 'with extension' | 'without extension' | 'none', string | null]>([
    ['the unmasked renderer when the engine names it', 'with extension', 'llvmpipe (LLVM 15.0.6, 256 bits)'],
    ['the masked one when it does not', 'without extension', 'WebKit WebGL'],
    ['null without a WebGL context', 'none', null],
  ])('%s', (_case, kind, renderer) => {
    const fake = fakeContext(kind === 'with extension');
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
      (() => (kind === 'none' ? null : fake.context)) as unknown as HTMLCanvasElement['getContext'],
    );
    expect(readEngineReport()).toEqual({ webglRenderer: renderer, wasm: true });
    // The probe's context is given back at once.
    expect(fake.loseContext).toHaveBeenCalledTimes(kind === 'none' ? 0 : 1);
  });
});
