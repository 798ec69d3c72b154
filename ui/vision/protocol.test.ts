// The page's vision client against the worker's host through a fake worker (messages go across as they
// would, asynchronously), with a fake TFLite runtime and canvas: each detector starts and fails on its own
// with a plain reason, one failing detector leaves the others' findings, every frame is released, a frame
// in flight refuses a second, and a worker that stops answering or dies answers every call still waiting.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUNDLE_DETECTOR, BUNDLE_LANDMARKS, VisionHost, type ModelRunner, type Pixels, type Runtime, type Square, type TensorInfo } from './visionHost';
import { VisionClient, type WorkerLike } from './visionClient';
import type { DetectorModels, FromWorker, ToWorker } from './types';

const MODELS: DetectorModels = {
  face: { model: 'app://lumedrix/face.tflite' },
  gaze: { bundle: 'app://lumedrix/landmarker.task' },
  objects: { model: 'app://lumedrix/ssd.tflite', labels: 'app://lumedrix/labels.txt' },
};

function tensor(dataType: string, shape: number[], data: ArrayLike<number> = []): TensorInfo {
  const size = shape.reduce((a, b) => a * b, 1);
  const array = dataType === 'uint8' ? new Uint8Array(size) : new Float32Array(size);
  array.set(Array.from(data).slice(0, size));
  return { dataType, shape: shape.join(','), data: () => array };
}

// Runners by model name: the byte content of each fake model file is its name.
function runnerFor(name: string, fail: { infer?: boolean }, inputs: Map<string, TensorInfo[]>): ModelRunner {
  const outputs: Record<string, TensorInfo[]> = {
    face: [tensor('float32', [1, 896, 16]), tensor('float32', [1, 896, 1], (() => {
      const scores = new Float32Array(896).fill(-10);
      scores[600] = 5;
      return scores;
    })())],
    landmarks: [tensor('float32', [1, 1, 1, 1434]), tensor('float32', [1, 1, 1, 1], [6]), tensor('float32', [1, 1])],
    ssd: [tensor('float32', [1, 20, 4]), tensor('float32', [1, 20], [76]), tensor('float32', [1, 20], [0.8]), tensor('float32', [1], [1])],
  };
  const input = name === 'ssd' ? tensor('uint8', [1, 300, 300, 3]) : tensor('float32', name === 'landmarks' ? [1, 256, 256, 3] : [1, 128, 128, 3]);
  if (!outputs[name]) throw new Error(`Unsupported model ${name}`);
  inputs.set(name, [...(inputs.get(name) ?? []), input]);
  return {
    getInputs: () => [input],
    getOutputs: () => outputs[name]!,
    infer: () => {
      if (fail.infer) throw new Error(`${name} failed`);
      return true;
    },
    cleanUp: vi.fn(),
  };
}

// A stored zip of the landmarker's two members, each holding its runner's name.
function landmarkerBundle(): ArrayBuffer {
  const members = [
    [BUNDLE_DETECTOR, 'face'],
    [BUNDLE_LANDMARKS, 'landmarks'],
  ] as const;
  const encoder = new TextEncoder();
  const parts: Uint8Array[] = [];
  const directory: Uint8Array[] = [];
  let offset = 0;
  for (const [name, content] of members) {
    const n = encoder.encode(name);
    const data = encoder.encode(content);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(26, n.length, true);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint32(20, data.length, true);
    entry.setUint16(28, n.length, true);
    entry.setUint32(42, offset, true);
    parts.push(new Uint8Array(local.buffer), n, data);
    directory.push(new Uint8Array(entry.buffer), n);
    offset += 30 + n.length + data.length;
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(10, members.length, true);
  end.setUint32(16, offset, true);
  const blob = [...parts, ...directory, new Uint8Array(end.buffer)];
  const out = new Uint8Array(blob.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of blob) {
    out.set(p, at);
    at += p.length;
  }
  return out.buffer;
}

interface Options {
  files?: Record<string, ArrayBuffer | string | null>;
  runtimeFails?: boolean;
  failInfer?: string[];
  // The host never answers frames.
  silent?: boolean;
  // Every pixel of every square the canvas gives: its four bytes, and where red is in them.
  pixel?: { bytes: [number, number, number, number]; red: 0 | 2 };
}

function setUp(options: Options = {}) {
  const encoder = new TextEncoder();
  const files: Record<string, ArrayBuffer | string | null> = {
    [MODELS.face.model]: 'face',
    [MODELS.gaze.bundle]: landmarkerBundle(),
    [MODELS.objects.model]: 'ssd',
    [MODELS.objects.labels]: '0  person\n76  cell phone\n',
    ...options.files,
  };
  const inputs = new Map<string, TensorInfo[]>();
  const runtime: Runtime = {
    create: async (bytes) => runnerFor(new TextDecoder().decode(bytes), { infer: options.failInfer?.includes(new TextDecoder().decode(bytes)) }, inputs),
  };
  const square = async (size: number): Promise<Square> => {
    const data = new Uint8ClampedArray(size * size * 4);
    if (options.pixel) for (let i = 0; i < data.length; i += 4) data.set(options.pixel.bytes, i);
    return { data, red: options.pixel?.red ?? 0 };
  };
  const pixels: Pixels = {
    letterbox: (_f, box) => square(box.size),
    crop: (_f, _t, size) => square(size),
    stretch: (_f, size) => square(size),
  };
  const worker: WorkerLike & { terminated: number; sent: ToWorker[] } = {
    terminated: 0,
    sent: [],
    onmessage: null,
    onerror: null,
    postMessage(message) {
      worker.sent.push(message);
      if (options.silent && message.kind === 'frame') return;
      setTimeout(() => void host.handle(message), 0);
    },
    terminate() {
      worker.terminated++;
    },
  };
  const host = new VisionHost(
    {
      loadRuntime: async () => {
        if (options.runtimeFails) throw new Error('WebAssembly.instantiate(): out of memory');
        return runtime;
      },
      read: async (url) => {
        const file = files[url];
        if (file === undefined || file === null) throw new Error(`Could not load ${url}`);
        return typeof file === 'string' ? encoder.encode(file).buffer : file;
      },
      pixels,
      now: () => 0,
    },
    (message: FromWorker) => setTimeout(() => worker.onmessage?.({ data: message } as MessageEvent<FromWorker>), 0),
  );
  const client = new VisionClient(() => worker);
  return { client, worker, inputs };
}

const frame = () => ({ width: 640, height: 480, close: vi.fn() }) as unknown as ImageBitmap & { close: ReturnType<typeof vi.fn> };
const ALL = { face: true, gaze: true, objects: true };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function settle<T>(promise: Promise<T>): Promise<T> {
  await vi.advanceTimersByTimeAsync(10);
  return promise;
}

describe('starting', () => {
  it.each([
    { name: 'everything there', options: {}, results: [true, true, true] },
    { name: 'no phone model', options: { files: { [MODELS.objects.model]: null } }, results: [true, true, 'model missing'] },
    { name: 'no labels for it', options: { files: { [MODELS.objects.labels]: null } }, results: [true, true, 'model missing'] },
    { name: 'a bundle that is no zip', options: { files: { [MODELS.gaze.bundle]: 'garbage' } }, results: [true, 'model damaged', true] },
    { name: 'a face model the runtime refuses', options: { files: { [MODELS.face.model]: 'not a model' } }, results: ['model damaged', true, true] },
    { name: 'a runtime that will not start', options: { runtimeFails: true }, results: Array(3).fill('could not start on this computer') },
  ])('$name', async ({ options, results }) => {
    const { client } = setUp(options as Options);
    const answers = await settle(Promise.all((['face', 'gaze', 'objects'] as const).map((name) => client.start(name, 'app://lumedrix/vision/tflite', MODELS))));
    expect(answers.map((answer) => (answer.ok ? true : answer.reason))).toEqual(results);
  });
});

describe('frames', () => {
  async function started(options: Options = {}) {
    const set = setUp(options);
    await settle(Promise.all((['face', 'gaze', 'objects'] as const).map((name) => set.client.start(name, 'app://lumedrix/vision/tflite', MODELS))));
    return set;
  }

  it('answers each wanted detector\'s findings, and the frame is released', async () => {
    const { client } = await started();
    const image = frame();
    const answer = await settle(client.analyse(image, ALL));
    expect(answer.ok).toBe(true);
    if (!answer.ok) return;
    expect(answer.findings.face).toMatchObject({ ok: true, value: [{ score: expect.closeTo(1 / (1 + Math.exp(-5)), 5) }] });
    expect(answer.findings.gaze).toMatchObject({ ok: true });
    expect((answer.findings.gaze as { value: unknown[] }).value).toHaveLength(478);
    expect(answer.findings.objects).toEqual({ ok: true, value: [{ label: 'cell phone', score: expect.closeTo(0.8, 5) }] });
    expect(image.close).toHaveBeenCalled();
  });

  it.each([
    { order: 'RGBA', pixel: { bytes: [255, 0, 51, 255], red: 0 } },
    { order: 'BGRA', pixel: { bytes: [51, 0, 255, 255], red: 2 } },
  ] as const)('each model takes red, green, blue in that order from $order pixels', async ({ pixel }) => {
    const { client, inputs } = await started({ pixel: { bytes: [...pixel.bytes], red: pixel.red } });
    expect((await settle(client.analyse(frame(), ALL))).ok).toBe(true);
    // The first two pixels of each runner's input by model (the face detector is loaded twice: gaze has its own).
    const first = (name: string) => inputs.get(name)!.map((input) => Array.from(input.data().slice(0, 6), (value) => Number(value.toFixed(3))));
    // The face detector's input is [-1, 1], the landmarks' [0, 1], the object model's the bytes.
    expect(first('face')).toContainEqual([1, -1, -0.6, 1, -1, -0.6]);
    expect(first('landmarks')).toEqual([[1, 0, 0.2, 1, 0, 0.2]]);
    expect(first('ssd')).toEqual([[255, 0, 51, 255, 0, 51]]);
  });

  it('one detector failing leaves the others\' findings', async () => {
    const { client } = await started({ failInfer: ['ssd'] });
    const answer = await settle(client.analyse(frame(), ALL));
    expect(answer.ok && answer.findings.objects).toEqual({ ok: false, error: 'ssd failed' });
    expect(answer.ok && answer.findings.face?.ok).toBe(true);
  });

  it('only what was asked for, and nothing for a closed detector', async () => {
    const { client } = await started();
    client.close('face');
    const answer = await settle(client.analyse(frame(), { face: true, gaze: false, objects: false }));
    expect(answer.ok && answer.findings).toEqual({});
  });

  it('refuses a second frame while one is in flight, and releases it', async () => {
    const { client } = await started();
    const first = client.analyse(frame(), ALL);
    const second = frame();
    expect(await client.analyse(second, ALL)).toMatchObject({ ok: false });
    expect(second.close).toHaveBeenCalled();
    expect((await settle(first)).ok).toBe(true);
  });

  it('a worker that does not answer within 10 s is ended; every later call answers at once', async () => {
    const { client, worker } = await started({ silent: true });
    const pending = client.analyse(frame(), ALL);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await pending).toMatchObject({ ok: false, reason: 'stopped responding' });
    expect(worker.terminated).toBe(1);
    expect(await client.analyse(frame(), ALL)).toMatchObject({ ok: false, reason: 'stopped responding' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a worker that dies answers the calls still waiting', async () => {
    const { client, worker } = await started({ silent: true });
    const pending = client.analyse(frame(), ALL);
    worker.onerror?.(Object.assign(new Event('error'), { message: 'out of memory' }));
    expect(await pending).toMatchObject({ ok: false, reason: 'could not start on this computer', error: 'out of memory' });
    expect(worker.terminated).toBe(1);
  });
});
