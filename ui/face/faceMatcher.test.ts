import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeService, json, text } from '../service/testSupport';
import type * as BackendModule from './backend';
import type * as FaceMatcherModule from './faceMatcher';

// face-api behind a fake with the same surface: the detector answers per input from `faces` (a canvas
// answers for what was drawn on it), and like the real kit it waits for a "load" event before it reads a
// <video> below HAVE_FUTURE_DATA; the backends start or not as `backends` says, and every operation the
// warm-up runs is recorded, with the tensors it would hold while it runs.
const kit = vi.hoisted(() => ({
  faces: new Map<unknown, Float32Array[]>(),
  drawnOn: new WeakMap<object, unknown>(),
  backends: { webgl: true, wasm: true, cpu: true } as Record<string, boolean | 'throws' | 'hangs'>,
  report: { webglRenderer: 'ANGLE (NVIDIA GeForce RTX 3060)', wasm: true } as { webglRenderer: string | null; wasm: boolean },
  chosen: [] as string[],
  wasmPaths: [] as string[],
  imports: 0,
  options: [] as unknown[],
  landmarkArgs: [] as unknown[][],
  loadedNets: [] as string[],
  warmUpRuns: [] as string[],
  // Runs of the warm-up wait on this when set, so a test can leave while one is under way.
  warmUpGate: null as Promise<void> | null,
  tensors: 0,
}));

vi.mock('@vladmandic/face-api/dist/face-api.esm-nobundle.js', () => {
  kit.imports++;
  const warmUpRun = (name: string, answer: unknown) => async () => {
    kit.warmUpRuns.push(name);
    kit.tensors += 5;
    try {
      if (kit.warmUpGate) await kit.warmUpGate;
      return answer;
    } finally {
      kit.tensors -= 5;
    }
  };
  const net = (name: string, run: Record<string, unknown> = {}) => ({
    loadFromWeightMap: () => {
      kit.loadedNets.push(name);
      kit.tensors += 10;
    },
    ...run,
  });
  return {
    tf: {
      setBackend: async (name: string) => {
        kit.chosen.push(name);
        const answer = kit.backends[name];
        if (answer === 'throws') throw new Error(`${name} broke`);
        if (answer === 'hangs') return new Promise(() => undefined);
        return answer;
      },
      ready: async () => undefined,
      setWasmPaths: (prefix: string) => kit.wasmPaths.push(prefix),
      memory: () => ({ numTensors: kit.tensors }),
      io: { weightsLoaderFactory: () => async () => ({}) },
    },
    nets: {
      ssdMobilenetv1: net('detector', { locateFaces: warmUpRun('detector', []) }),
      faceLandmark68Net: net('landmarks', { detectLandmarks: warmUpRun('landmarks', {}) }),
      faceRecognitionNet: net('recognition', { computeFaceDescriptor: warmUpRun('recognition', new Float32Array(128)) }),
    },
    SsdMobilenetv1Options: class {
      constructor(readonly options: unknown) {}
    },
    detectAllFaces: (input: unknown, options: unknown) => {
      kit.options.push(options);
      return {
        withFaceLandmarks: (...args: unknown[]) => {
          kit.landmarkArgs.push(args);
          return {
            withFaceDescriptors: async () => {
              if (input instanceof HTMLVideoElement && input.readyState < 3) await new Promise(() => undefined);
              const source = (input instanceof HTMLCanvasElement && kit.drawnOn.get(input)) || input;
              return (kit.faces.get(source) ?? []).map((descriptor) => ({ descriptor }));
            },
          };
        },
      };
    },
  };
});

vi.mock('./backend', async (importOriginal) => ({
  ...(await importOriginal<typeof BackendModule>()),
  engineReport: () => kit.report,
}));

// The weights behind a fake download that reports its bytes in two steps.
const transport = vi.hoisted(() => ({
  requests: [] as string[],
  fail: null as string | null,
  progress: [] as [number, number][],
}));
vi.mock('./weights', () => ({
  fetchWeights: async (base: URL, names: string[], onProgress: (loaded: number, total: number) => void) => {
    transport.requests.push(...names.map((name) => new URL(`${name}-weights_manifest.json`, base).href));
    if (transport.fail) throw new Error(transport.fail);
    for (const loaded of [0, 600, 1200]) {
      transport.progress.push([loaded, 1200]);
      onProgress(loaded, 1200);
    }
    return names.map((name) => ({ manifest: [{ paths: [`${name}.bin`], weights: [] }], shards: [new ArrayBuffer(4)] }));
  },
}));

type Matcher = typeof FaceMatcherModule;

// Each test gets a page of its own: the loader's state lives for the life of the module.
async function freshMatcher(): Promise<Matcher> {
  vi.resetModules();
  return import('./faceMatcher');
}

function vector(...values: number[]): Float32Array {
  const descriptor = new Float32Array(128);
  descriptor.set(values);
  return descriptor;
}

// A camera view that plays (HAVE_ENOUGH_DATA, 640 x 480) unless a test redefines it.
function fakeVideo(fields: Partial<HTMLVideoElement> = {}): HTMLVideoElement {
  const video = Object.assign(document.createElement('video'), fields);
  Object.defineProperties(video, {
    readyState: { value: 4, configurable: true },
    videoWidth: { value: 640, configurable: true },
    videoHeight: { value: 480, configurable: true },
  });
  return video;
}

beforeEach(() => {
  kit.faces.clear();
  kit.backends = { webgl: true, wasm: true, cpu: true };
  kit.report = { webglRenderer: 'ANGLE (NVIDIA GeForce RTX 3060)', wasm: true };
  kit.chosen = [];
  kit.wasmPaths = [];
  kit.imports = 0;
  kit.options = [];
  kit.landmarkArgs = [];
  kit.loadedNets = [];
  kit.warmUpRuns = [];
  kit.warmUpGate = null;
  kit.tensors = 0;
  transport.requests = [];
  transport.fail = null;
  transport.progress = [];
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  // jsdom draws nothing: a canvas remembers what was drawn on it, for the fake kit.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    return { drawImage: (source: unknown) => kit.drawnOn.set(this, source) } as unknown as RenderingContext;
  } as HTMLCanvasElement['getContext']);
});
afterEach(() => {
  delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('classifyMatch', () => {
  it.each<[number, string]>([
    [0, 'auto_approved'],
    [0.449, 'auto_approved'],
    [0.45, 'needs_review'],
    [0.55, 'needs_review'],
    [0.65, 'needs_review'],
    [0.651, 'auto_rejected'],
    [1.2, 'auto_rejected'],
    [Number.NaN, 'needs_review'],
  ])('%s gives %s', async (distance, verdict) => {
    const { classifyMatch } = await import('./faceMatcher');
    expect(classifyMatch(distance)).toBe(verdict);
  });
});

describe('descriptorDistance', () => {
  it('is the Euclidean distance and refuses descriptors of different lengths', async () => {
    const { descriptorDistance } = await import('./faceMatcher');
    expect(descriptorDistance([0, 0, 1], [3, 4, 1])).toBe(5);
    expect(descriptorDistance(vector(0.25), vector(0.25))).toBe(0);
    expect(() => descriptorDistance([1, 2], [1, 2, 3])).toThrow('Descriptors differ in length (2 and 3)');
  });
});

describe('captureVideoSnapshot', () => {
  function fakeCanvas(dataUrl = 'data:image/jpeg;base64,QUJD', context: object | null = {}) {
    const drawImage = vi.fn();
    const toDataURL = vi.fn(() => dataUrl);
    const canvases: HTMLCanvasElement[] = [];
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      canvases.push(this);
      return (context && { ...context, drawImage }) as unknown as RenderingContext;
    } as HTMLCanvasElement['getContext']);
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(toDataURL);
    return { drawImage, toDataURL, canvases };
  }

  // [frame width, frame height, source square as left, top, side]
  it.each<[number, number, [number, number, number]]>([
    [640, 480, [80, 0, 480]],
    [480, 640, [0, 80, 480]],
    [1280, 720, [280, 0, 720]],
    [321, 320, [0.5, 0, 320]],
    [320, 320, [0, 0, 320]],
  ])('a %ix%i frame gives its centred square scaled to 320x320', async (width, height, [left, top, side]) => {
    const { captureVideoSnapshot } = await import('./faceMatcher');
    const canvas = fakeCanvas();
    const video = fakeVideo();
    Object.defineProperties(video, {
      readyState: { value: 2 },
      videoWidth: { value: width },
      videoHeight: { value: height },
    });
    expect(captureVideoSnapshot(video)).toBe('QUJD');
    expect(canvas.drawImage).toHaveBeenCalledWith(video, left, top, side, side, 0, 0, 320, 320);
    expect([canvas.canvases[0]?.width, canvas.canvases[0]?.height]).toEqual([320, 320]);
    expect(canvas.toDataURL).toHaveBeenCalledWith('image/jpeg', 0.7);
  });

  // [case, readyState, width, height, canvas answer, context]
  it.each<[string, number, number, number, string, object | null]>([
    ['a frame not yet decoded', 1, 640, 480, 'data:image/jpeg;base64,QUJD', {}],
    ['no metadata at all', 0, 0, 0, 'data:image/jpeg;base64,QUJD', {}],
    ['a frame without size', 4, 0, 0, 'data:image/jpeg;base64,QUJD', {}],
    ['no drawing context', 4, 640, 480, 'data:image/jpeg;base64,QUJD', null],
    ['a canvas that only encodes PNG', 4, 640, 480, 'data:image/png;base64,QUJD', {}],
  ])('%s gives none', async (_case, readyState, width, height, dataUrl, context) => {
    const { captureVideoSnapshot } = await import('./faceMatcher');
    const canvas = fakeCanvas(dataUrl, context);
    const video = fakeVideo();
    Object.defineProperties(video, {
      readyState: { value: readyState },
      videoWidth: { value: width },
      videoHeight: { value: height },
    });
    expect(captureVideoSnapshot(video)).toBeNull();
    if (readyState < 2) expect(canvas.drawImage).not.toHaveBeenCalled();
  });
});

describe('model loading', () => {
  const manifests = [
    '/models/face-api/ssd_mobilenetv1_model-weights_manifest.json',
    '/models/face-api/face_landmark_68_model-weights_manifest.json',
    '/models/face-api/face_recognition_model-weights_manifest.json',
  ];

  it('loads the three models once for callers that arrive together and after, telling the bytes as they come', async () => {
    const matcher = await freshMatcher();
    const phases: unknown[] = [];
    matcher.subscribeFaceModels(() => phases.push(matcher.faceModelProgress()));
    const video = fakeVideo();
    kit.faces.set(video, [vector(1)]);
    expect(matcher.faceModelStatus()).toBe('idle');
    const first = matcher.computeDescriptor(video);
    expect(matcher.faceModelsWarm()).toBe(false);
    expect(matcher.faceModelStatus()).toBe('loading');
    await Promise.all([first, matcher.computeDescriptor(video), matcher.loadFaceModels()]);
    await matcher.computeDescriptor(video);

    expect(kit.imports).toBe(1);
    expect(transport.requests.map((url) => new URL(url).pathname)).toEqual(manifests);
    expect(kit.loadedNets.sort()).toEqual(['detector', 'landmarks', 'recognition']);
    // The WASM backend is told where its binaries are before any backend starts.
    expect(kit.wasmPaths).toEqual([new URL('/face/wasm/', document.baseURI).href]);
    expect(matcher.faceModelStatus()).toBe('loaded');
    expect(matcher.faceModelsWarm()).toBe(true);
    expect(phases).toEqual([
      { phase: 'loading', loadedBytes: 0, totalBytes: 0 },
      ...transport.progress.map(([loadedBytes, totalBytes]) => ({ phase: 'loading', loadedBytes, totalBytes })),
      { phase: 'loaded' },
      { phase: 'ready' },
    ]);
    expect(console.log).toHaveBeenCalledWith('[FaceMatcher] Loading models...');
    expect(console.log).toHaveBeenCalledWith('[FaceMatcher] Models loaded');
    expect(vi.mocked(console.log).mock.calls.filter(([line]) => line === '[FaceMatcher] Loading models...')).toHaveLength(1);
  });

  it('a failed load stays failed with the same message, without loading again', async () => {
    const matcher = await freshMatcher();
    transport.fail = 'Could not load app://lumedrix/models/face-api/x (status 404)';
    const video = fakeVideo();
    kit.faces.set(video, [vector(1)]);
    const answers = [await matcher.matchFace(video, 'http://photo'), await matcher.matchFace(video, 'http://photo')];
    const requests = transport.requests.length;
    transport.fail = null;
    answers.push(await matcher.matchFace(video, 'http://photo'));

    expect(answers).toEqual(Array(3).fill({ error: 'Could not load app://lumedrix/models/face-api/x (status 404)' }));
    expect(transport.requests).toHaveLength(requests);
    expect(requests).toBeLessThanOrEqual(3);
    expect(matcher.faceModelStatus()).toBe('failed');
    expect(matcher.faceModelProgress()).toEqual({ phase: 'failed' });
    expect(console.error).toHaveBeenCalledWith('[FaceMatcher] Match failed:', expect.any(Error));
  });

  const HARDWARE = 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0)';
  const LLVMPIPE = 'llvmpipe (LLVM 15.0.6, 256 bits)';
  const SWIFTSHADER = 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)';
  type Answer = boolean | 'throws';
  // [case, renderer (null: no WebGL), engine has WASM, webgl / wasm / cpu answers, backends tried, outcome]
  it.each<[string, string | null, boolean, [Answer, Answer, Answer], string[], string]>([
    ['a hardware renderer: WebGL', HARDWARE, true, [true, true, true], ['webgl'], 'webgl'],
    ['a hardware renderer that refuses WebGL: WASM', HARDWARE, true, [false, true, true], ['webgl', 'wasm'], 'wasm'],
    ["Mesa's llvmpipe: WASM", LLVMPIPE, true, [true, true, true], ['wasm'], 'wasm'],
    ['SwiftShader: WASM', SWIFTSHADER, true, [true, true, true], ['wasm'], 'wasm'],
    ['a software renderer whose WASM fails to instantiate: WebGL after all', LLVMPIPE, true, [true, false, true], ['wasm', 'webgl'], 'webgl'],
    ['a software renderer whose WASM backend breaks: WebGL after all', SWIFTSHADER, true, [true, 'throws', true], ['wasm', 'webgl'], 'webgl'],
    ['no WebGL: WASM', null, true, [true, true, true], ['wasm'], 'wasm'],
    ['no WebGL, and WASM fails to instantiate: the CPU', null, true, [true, false, true], ['wasm', 'cpu'], 'cpu'],
    ['no WebGL and no WebAssembly: the CPU', null, false, [true, true, true], ['cpu'], 'cpu'],
    [
      'nothing that works: an error naming why',
      LLVMPIPE,
      true,
      [false, 'throws', false],
      ['wasm', 'webgl', 'cpu'],
      'No backend for face matching is available (wasm: wasm broke; webgl: refused by the engine; cpu: refused by the engine)',
    ],
  ])('%s', async (_case, webglRenderer, wasm, [webgl, wasmAnswer, cpu], tried, outcome) => {
    const matcher = await freshMatcher();
    kit.report = { webglRenderer, wasm };
    kit.backends = { webgl, wasm: wasmAnswer, cpu };
    const loaded = await matcher.loadFaceModels().then(
      () => matcher.faceModelBackend(),
      (error: Error) => error.message,
    );
    expect(kit.chosen).toEqual(tried);
    expect(loaded).toBe(outcome);
  });
});

describe('warm-up', () => {
  const controller = () => new AbortController();

  it('runs each model once on a blank frame after the load, telling how many are done, and ends warm', async () => {
    const matcher = await freshMatcher();
    const phases: unknown[] = [];
    matcher.subscribeFaceModels(() => phases.push(matcher.faceModelProgress()));
    expect(await matcher.warmUpFaceModels(controller().signal)).toBe('warm');

    expect(kit.warmUpRuns).toEqual(['detector', 'landmarks', 'recognition']);
    expect(phases.slice(-4)).toEqual([
      { phase: 'preparing', done: 0, total: 3 },
      { phase: 'preparing', done: 1, total: 3 },
      { phase: 'preparing', done: 2, total: 3 },
      { phase: 'ready' },
    ]);
    expect(matcher.faceModelsWarm()).toBe(true);
    expect(await matcher.faceKitMemory()).toEqual({ numTensors: 30, atRest: 30 });
    // Warm once per page: a later screen finds nothing to do.
    expect(await matcher.warmUpFaceModels(controller().signal)).toBe('warm');
    expect(kit.warmUpRuns).toHaveLength(3);
  });

  it('left during a model: stops before the next, holds no tensor of its own, and a later screen starts afresh', async () => {
    const matcher = await freshMatcher();
    let open!: () => void;
    kit.warmUpGate = new Promise((resolve) => (open = resolve));
    const screen = controller();
    const outcome = matcher.warmUpFaceModels(screen.signal);
    await vi.waitFor(() => expect(kit.warmUpRuns).toEqual(['detector']));
    expect(matcher.faceModelProgress()).toEqual({ phase: 'preparing', done: 0, total: 3 });
    screen.abort();
    open();
    expect(await outcome).toBe('abandoned');
    expect(kit.warmUpRuns).toEqual(['detector']);
    expect(await matcher.faceKitMemory()).toEqual({ numTensors: 30, atRest: 30 });
    expect(matcher.faceModelProgress()).toEqual({ phase: 'loaded' });
    expect(matcher.faceModelsWarm()).toBe(false);
    expect(console.error).not.toHaveBeenCalled();

    expect(await matcher.warmUpFaceModels(controller().signal)).toBe('warm');
    expect(kit.warmUpRuns).toEqual(['detector', 'detector', 'landmarks', 'recognition']);
  });

  it('two screens share one warm-up, which goes on while either still wants it', async () => {
    const matcher = await freshMatcher();
    const [first, second] = [controller(), controller()];
    const outcomes = [matcher.warmUpFaceModels(first.signal), matcher.warmUpFaceModels(second.signal)];
    first.abort();
    expect(await Promise.all(outcomes)).toEqual(['warm', 'warm']);
    expect(kit.warmUpRuns).toEqual(['detector', 'landmarks', 'recognition']);
  });

  it('after a failed load nothing runs, and the failure is left to the match to tell', async () => {
    const matcher = await freshMatcher();
    transport.fail = 'Could not load app://lumedrix/models/face-api/x (status 404)';
    expect(await matcher.warmUpFaceModels(controller().signal)).toBe('failed');
    expect(kit.warmUpRuns).toEqual([]);
    expect(matcher.faceModelProgress()).toEqual({ phase: 'failed' });
  });
});

describe('matchFace', () => {
  const PHOTO = 'http://127.0.0.1:8787/auth/headshot/u-1';

  // The registered photo decodes into an <img>; the fake kit looks faces up by the image's address.
  function servePhoto(route: () => Response, faces: Float32Array[]) {
    const service = fakeService({ 'GET /auth/headshot/u-1': route });
    let n = 0;
    vi.stubGlobal('URL', Object.assign(class extends URL {}, {
      createObjectURL: () => `blob:photo-${++n}`,
      revokeObjectURL: vi.fn(),
    }));
    // jsdom decodes no images.
    Object.defineProperty(HTMLImageElement.prototype, 'decode', {
      configurable: true,
      value: async function (this: HTMLImageElement) {
        kit.faces.set(this, faces);
      },
    });
    return service;
  }

  function photo(): Response {
    return new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } });
  }

  // [case, faces in the webcam, photo answer, faces in the photo, result]
  it.each<[string, number[][], () => Response, number[][], object]>([
    ['the same face', [[0.1]], photo, [[0.4]], { distance: expect.closeTo(0.3, 6), verdict: 'auto_approved' }],
    ['a face in between', [[0]], photo, [[0.5]], { distance: 0.5, verdict: 'needs_review' }],
    ['another face', [[0]], photo, [[0.6, 0.6]], { distance: expect.closeTo(0.8485, 3), verdict: 'auto_rejected' }],
    ['no face in the webcam', [], photo, [[0]], { error: 'Could not detect a single face in the webcam. Make sure only you are visible.' }],
    ['two faces in the webcam', [[0], [1]], photo, [[0]], { error: 'Could not detect a single face in the webcam. Make sure only you are visible.' }],
    ['a missing photo', [[0]], () => json({ error: 'No photo' }, 404), [[0]], { distance: null, verdict: 'needs_review' }],
    ['a photo that is not an image', [[0]], () => text('<html>', 200), [[0]], { distance: null, verdict: 'needs_review' }],
    ['a photo with two faces', [[0]], photo, [[0], [1]], { distance: null, verdict: 'needs_review' }],
    ['a photo with no face', [[0]], photo, [], { distance: null, verdict: 'needs_review' }],
  ])('%s', async (_case, webcamFaces, route, photoFaces, result) => {
    const matcher = await freshMatcher();
    const service = servePhoto(route, photoFaces.map((values) => vector(...values)));
    const video = fakeVideo();
    kit.faces.set(video, webcamFaces.map((values) => vector(...values)));

    expect(await matcher.matchFace(video, PHOTO)).toEqual(result);
    // A plain GET: no headers, no cookies.
    expect(service.calls.map((c) => [c.method, c.url, c.headers, c.credentials])).toEqual([['GET', PHOTO, {}, 'omit']]);
    expect(kit.options.every((o) => (o as { options: { minConfidence: number } }).options.minConfidence === 0.5)).toBe(true);
    // The full 68-point model: withFaceLandmarks(useTiny) is left at its default.
    expect(kit.landmarkArgs.every((args) => args.length === 0 || args[0] === false)).toBe(true);
  });

  it.each([
    { name: 'a view with nothing loaded', readyState: 0, videoWidth: 0 },
    { name: 'a view with metadata only', readyState: 1, videoWidth: 640 },
    { name: 'a view without a picture', readyState: 4, videoWidth: 0 },
  ])('$name answers the single-face error at once, without the kit or the photo', async ({ readyState, videoWidth }) => {
    const matcher = await freshMatcher();
    const service = servePhoto(photo, [vector(0)]);
    const video = fakeVideo();
    Object.defineProperties(video, { readyState: { value: readyState }, videoWidth: { value: videoWidth } });
    kit.faces.set(video, [vector(0)]);
    expect(await matcher.matchFace(video, PHOTO)).toEqual({ error: 'Could not detect a single face in the webcam. Make sure only you are visible.' });
    expect(await matcher.computeDescriptor(video)).toBeNull();
    expect(kit.imports).toBe(0);
    expect(service.calls).toEqual([]);
  });

  // A stream that stalls drops the view below HAVE_FUTURE_DATA, where the kit would wait on the <video> for
  // a "load" event that never comes; the match reads the frame the view had when it began.
  it.each([
    { name: 'a view with one frame and no more', before: 2, during: 2 },
    { name: 'a view that stalls while the models load', before: 4, during: 2 },
  ])('$name is matched from its frame', async ({ before, during }) => {
    const matcher = await freshMatcher();
    servePhoto(photo, [vector(0)]);
    const video = fakeVideo();
    let readyState = before;
    Object.defineProperty(video, 'readyState', { get: () => readyState });
    kit.faces.set(video, [vector(0.3)]);
    const answer = matcher.matchFace(video, PHOTO);
    readyState = during;
    expect(await answer).toEqual({ distance: expect.closeTo(0.3, 6), verdict: 'auto_approved' });
  });

  it('the reference-keeping matcher reads the photo once while it gives a face, and again until it does', async () => {
    const matcher = await freshMatcher();
    const service = servePhoto(photo, [vector(0.4)]);
    const video = fakeVideo();
    kit.faces.set(video, [vector(0.1)]);
    const keeping = matcher.referenceKeepingMatcher();
    for (let round = 0; round < 3; round++) expect(await keeping(video, PHOTO)).toEqual({ distance: expect.closeTo(0.3, 6), verdict: 'auto_approved' });
    expect(service.calls).toHaveLength(1);
    // A matcher of its own, and a photo without a face, is read every time.
    const fresh = matcher.referenceKeepingMatcher();
    const faceless = servePhoto(photo, []);
    expect(await fresh(video, PHOTO)).toEqual({ distance: null, verdict: 'needs_review' });
    await fresh(video, PHOTO);
    expect(faceless.calls).toHaveLength(2);
  });

  it('an unreachable photo warns and counts as no reference', async () => {
    const matcher = await freshMatcher();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const video = fakeVideo();
    kit.faces.set(video, [vector(0)]);
    expect(await matcher.matchFace(video, PHOTO)).toEqual({ distance: null, verdict: 'needs_review' });
    expect(console.warn).toHaveBeenCalledWith('[FaceMatcher] Could not fetch reference image:', 'Failed to fetch');
  });
});
