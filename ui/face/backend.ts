// Which TensorFlow.js backend runs the face kit, decided from what the engine reports about itself.
//   readEngineReport(): EngineReport           - the WebGL renderer's name (null without WebGL) and WASM
//   engineReport(): EngineReport               - the same, read once per page (the camera loop's delegate
//                                                choice asks for it per detector)
//   isSoftwareRenderer(renderer): boolean      - a CPU rasteriser posing as a GPU
//   backendOrder(report): FaceBackend[]        - the candidates, best first
//   firstWorkingBackend(order, attempt, ms)    - the first candidate that starts within its time, with
//                                                why each one before it did not
//
// Measured on software GL (Mesa llvmpipe under Xvfb, SwiftShader in headless Chromium), WebGL's first run
// compiles its shaders on the CPU: 10 to 40 s, with the page's main thread blocked for much of it, where the
// WASM backend is ready in well under a second and matches as fast. On a real GPU WebGL is the faster one
// and stays first. The CPU backend always works and is the slowest; it comes last.

export type FaceBackend = 'webgl' | 'wasm' | 'cpu';

export interface EngineReport {
  // The unmasked renderer (WEBGL_debug_renderer_info), the masked one when that extension is withheld, or
  // null when the engine gives no WebGL context at all.
  webglRenderer: string | null;
  wasm: boolean;
}

// Names that software rasterisers give: Chromium's SwiftShader (alone or behind ANGLE), Mesa's llvmpipe and
// softpipe, Apple's and Microsoft's fallbacks.
const SOFTWARE_RENDERERS = [/swiftshader/i, /llvmpipe/i, /softpipe/i, /software rasterizer/i, /apple software renderer/i, /basic render driver/i];

export function isSoftwareRenderer(renderer: string): boolean {
  return SOFTWARE_RENDERERS.some((pattern) => pattern.test(renderer));
}

export function backendOrder(report: EngineReport): FaceBackend[] {
  const order: FaceBackend[] = [];
  const gpu = report.webglRenderer !== null && !isSoftwareRenderer(report.webglRenderer);
  if (gpu) order.push('webgl');
  if (report.wasm) order.push('wasm');
  // On software GL WebGL still beats the CPU backend once its shaders are built, so it stays a candidate.
  if (report.webglRenderer !== null && !gpu) order.push('webgl');
  order.push('cpu');
  return order;
}

export interface BackendChoice {
  backend: FaceBackend;
  // Candidates tried before it, with the reason each was passed over.
  passedOver: { backend: FaceBackend; reason: string }[];
}

// The time one candidate has to start. A WASM binary that never arrives must not hold the check forever; a
// later attempt supersedes an abandoned one in TensorFlow.js's engine.
export const BACKEND_START_MS = 15_000;

function within<T>(promise: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`did not start within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function reasonOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

// `attempt` resolves true when the backend is ready, false when the engine refuses it, or rejects.
export async function firstWorkingBackend(
  order: readonly FaceBackend[],
  attempt: (backend: FaceBackend) => Promise<boolean>,
  startMs = BACKEND_START_MS,
): Promise<BackendChoice> {
  const passedOver: BackendChoice['passedOver'] = [];
  for (const backend of order) {
    try {
      if (await within(attempt(backend), startMs)) return { backend, passedOver };
      passedOver.push({ backend, reason: 'refused by the engine' });
    } catch (error) {
      passedOver.push({ backend, reason: reasonOf(error) });
    }
  }
  throw new Error(`No backend for face matching is available (${passedOver.map((p) => `${p.backend}: ${p.reason}`).join('; ')})`);
}

// WEBGL_debug_renderer_info's UNMASKED_RENDERER_WEBGL.
const UNMASKED_RENDERER = 0x9246;

function webglRenderer(): string | null {
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  let gl: WebGLRenderingContext | WebGL2RenderingContext | null;
  try {
    gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
  } catch {
    return null;
  }
  if (!gl) return null;
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name: unknown = gl.getParameter(info ? UNMASKED_RENDERER : gl.RENDERER);
    return typeof name === 'string' ? name : '';
  } finally {
    // One context less for the engine to keep; the backend makes its own.
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

export function readEngineReport(): EngineReport {
  return { webglRenderer: webglRenderer(), wasm: typeof WebAssembly === 'object' && typeof WebAssembly.instantiate === 'function' };
}

let report: EngineReport | null = null;

export function engineReport(): EngineReport {
  report ??= readEngineReport();
  return report;
}
