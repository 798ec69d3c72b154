import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeService, json, text } from '../service/testSupport';
import type * as FaceMatcherModule from './faceMatcher';

// face-api behind a fake with the same surface: the detector answers per input from `faces`, and the
// weight loader fetches every shard the manifest lists through the transport it was given.
const kit = vi.hoisted(() => ({
  faces: new Map<unknown, Float32Array[]>(),
  backends: { webgl: true as boolean | 'throws', cpu: true as boolean | 'throws' },
  chosen: [] as string[],
  imports: 0,
  options: [] as unknown[],
  landmarkArgs: [] as unknown[][],
  loadedNets: [] as string[],
}));

vi.mock('@vladmandic/face-api', () => {
  kit.imports++;
  const net = (name: string) => ({ loadFromWeightMap: () => kit.loadedNets.push(name) });
  return {
    tf: {
      setBackend: async (name: 'webgl' | 'cpu') => {
        kit.chosen.push(name);
        if (kit.backends[name] === 'throws') throw new Error(`${name} broke`);
        return kit.backends[name];
      },
      ready: async () => undefined,
      io: {
        weightsLoaderFactory:
          (fetchShards: (urls: string[]) => Promise<ArrayBuffer[]>) =>
          async (manifest: { paths: string[] }[], prefix: string) => {
            await fetchShards(manifest.flatMap((group) => group.paths.map((path) => prefix + path)));
            return {};
          },
      },
    },
    nets: {
      ssdMobilenetv1: net('detector'),
      faceLandmark68Net: net('landmarks'),
      faceRecognitionNet: net('recognition'),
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
            withFaceDescriptors: async () => (kit.faces.get(input) ?? []).map((descriptor) => ({ descriptor })),
          };
        },
      };
    },
  };
});

const transport = vi.hoisted(() => ({
  requests: [] as string[],
  fail: null as string | null,
  manifest: null as unknown,
}));
vi.mock('../fetch/appFetch', () => ({
  fetchJson: async (url: string) => {
    transport.requests.push(url);
    if (transport.fail) throw new Error(transport.fail);
    if (transport.manifest) return transport.manifest;
    const name = /([^/]+)-weights_manifest\.json$/.exec(url)?.[1];
    return [{ paths: [`${name}.bin`], weights: [] }];
  },
  fetchArrayBuffer: async (url: string) => {
    transport.requests.push(url);
    return new ArrayBuffer(4);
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
  kit.backends = { webgl: true, cpu: true };
  kit.chosen = [];
  kit.imports = 0;
  kit.options = [];
  kit.landmarkArgs = [];
  kit.loadedNets = [];
  transport.requests = [];
  transport.fail = null;
  transport.manifest = null;
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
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

  it('loads the three models once for callers that arrive together and after', async () => {
    const matcher = await freshMatcher();
    const video = fakeVideo();
    kit.faces.set(video, [vector(1)]);
    expect(matcher.faceModelStatus()).toBe('idle');
    const first = matcher.computeDescriptor(video);
    expect(matcher.faceModelsWarm()).toBe(false);
    expect(matcher.faceModelStatus()).toBe('loading');
    await Promise.all([first, matcher.computeDescriptor(video), matcher.loadFaceModels()]);
    await matcher.computeDescriptor(video);

    expect(kit.imports).toBe(1);
    const paths = transport.requests.map((url) => new URL(url).pathname);
    expect(paths.filter((p) => p.endsWith('.json')).sort()).toEqual([...manifests].sort());
    expect(paths.filter((p) => p.endsWith('.bin'))).toHaveLength(3);
    expect(kit.loadedNets.sort()).toEqual(['detector', 'landmarks', 'recognition']);
    expect(matcher.faceModelStatus()).toBe('loaded');
    expect(matcher.faceModelsWarm()).toBe(true);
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
    expect(console.error).toHaveBeenCalledWith('[FaceMatcher] Match failed:', expect.any(Error));
  });

  // [case, webgl answer, cpu answer, backends tried, outcome]
  it.each<[string, boolean | 'throws', boolean | 'throws', string[], string]>([
    ['WebGL when the engine has it', true, true, ['webgl'], 'webgl'],
    ['the CPU when WebGL is refused', false, true, ['webgl', 'cpu'], 'cpu'],
    ['the CPU when WebGL breaks', 'throws', true, ['webgl', 'cpu'], 'cpu'],
    ['an error when neither works', false, false, ['webgl', 'cpu'], 'No backend for face matching is available'],
  ])('uses %s', async (_case, webgl, cpu, tried, outcome) => {
    const matcher = await freshMatcher();
    kit.backends = { webgl, cpu };
    const loaded = await matcher.loadFaceModels().then(
      () => matcher.faceModelBackend(),
      (error: Error) => error.message,
    );
    expect(kit.chosen).toEqual(tried);
    expect(loaded).toBe(outcome);
  });

  it('a manifest of the wrong shape fails the load with its address', async () => {
    transport.manifest = { not: 'a manifest' };
    const matcher = await freshMatcher();
    await expect(matcher.loadFaceModels()).rejects.toThrow(/^The face model manifest .*-weights_manifest\.json is not valid$/);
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

  // The kit waits for a "load" event that a <video> never fires below HAVE_FUTURE_DATA.
  it.each([
    { name: 'a view with nothing loaded', readyState: 0, videoWidth: 0 },
    { name: 'a view with metadata only', readyState: 1, videoWidth: 640 },
    { name: 'a view with one frame and no more', readyState: 2, videoWidth: 640 },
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

  it('an unreachable photo warns and counts as no reference', async () => {
    const matcher = await freshMatcher();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const video = fakeVideo();
    kit.faces.set(video, [vector(0)]);
    expect(await matcher.matchFace(video, PHOTO)).toEqual({ distance: null, verdict: 'needs_review' });
    expect(console.warn).toHaveBeenCalledWith('[FaceMatcher] Could not fetch reference image:', 'Failed to fetch');
  });
});
