// The face-descriptor worker's protocol: the page's client against a fake worker, the matcher that the exam's
// recheck runs through it, and the worker's host against a fake kit.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeService } from '../service/testSupport';
import { DescriptorClient, FIRST_IMAGE_TIMEOUT_MS, IMAGE_TIMEOUT_MS, type DescriptorWorkerLike } from './descriptorClient';
import { DescriptorHost, imageTensorInput, type DescriptorImage } from './descriptorHost';
import type { FromDescriptorWorker, ToDescriptorWorker } from './descriptorProtocol';
import { SINGLE_FACE_ERROR, workerMatcher, type DescriptorOf } from './faceMatcher';
import type { FaceApi } from './models';

function fakeImage(tag = 'frame'): ImageBitmap & { tag: string; close: ReturnType<typeof vi.fn> } {
  return { tag, width: 2, height: 1, close: vi.fn() } as unknown as ImageBitmap & { tag: string; close: ReturnType<typeof vi.fn> };
}

class FakeWorker implements DescriptorWorkerLike {
  onmessage: ((event: MessageEvent<FromDescriptorWorker>) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly sent: { message: ToDescriptorWorker; transfer?: Transferable[] }[] = [];
  terminated = false;
  refuse = false;

  postMessage(message: ToDescriptorWorker, transfer?: Transferable[]): void {
    if (this.refuse) throw new DOMException('The object could not be cloned.', 'DataCloneError');
    this.sent.push({ message, transfer });
  }

  answer(index: number, reply: { faces: number; descriptor: Float32Array | null } | { error: string }): void {
    const id = this.sent[index]!.message.id;
    const message: FromDescriptorWorker =
      'error' in reply ? { kind: 'descriptor', id, ok: false, error: reply.error } : { kind: 'descriptor', id, ok: true, ...reply, backend: 'wasm', ms: 400 };
    this.onmessage?.({ data: message } as MessageEvent<FromDescriptorWorker>);
  }

  fail(message: string): void {
    this.onerror?.({ message, preventDefault: () => undefined } as unknown as Event);
  }

  terminate(): void {
    this.terminated = true;
  }
}

function clientWithWorkers() {
  const workers: FakeWorker[] = [];
  const client = new DescriptorClient(() => {
    const worker = new FakeWorker();
    workers.push(worker);
    return worker;
  });
  return { client, workers };
}

const A = new Float32Array(128);
const B = new Float32Array(128).fill(0.08);

describe('the page side of the face worker', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('transfers the image and answers what the worker found', async () => {
    const { client, workers } = clientWithWorkers();
    const image = fakeImage();
    const pending = client.descriptor(image);
    expect(workers).toHaveLength(1);
    expect(workers[0]!.sent[0]).toEqual({ message: { kind: 'descriptor', id: 1, image }, transfer: [image] });
    workers[0]!.answer(0, { faces: 1, descriptor: A });
    await expect(pending).resolves.toEqual({ ok: true, faces: 1, descriptor: A, backend: 'wasm' });
    // An error the kit gave is a value too, and the worker stays.
    const second = client.descriptor(fakeImage());
    workers[0]!.answer(1, { error: 'Could not load app://lumedrix/models/face-api/x.bin' });
    await expect(second).resolves.toEqual({ ok: false, error: 'Could not load app://lumedrix/models/face-api/x.bin' });
    expect(workers).toHaveLength(1);
    expect(workers[0]!.terminated).toBe(false);
  });

  it.each<{ name: string; end: (worker: FakeWorker, client: DescriptorClient) => Promise<void> | void; error: RegExp }>([
    { name: 'a worker that fails', end: (worker) => worker.fail('out of memory'), error: /failed \(out of memory\)/ },
    { name: 'a first image unanswered for its bound', end: async () => void (await vi.advanceTimersByTimeAsync(FIRST_IMAGE_TIMEOUT_MS)), error: /no answer within 90 s/ },
    { name: 'the recheck stopping', end: (_worker, client) => client.terminate(), error: /has stopped/ },
  ])('$name ends the worker, answers the waiting call and leaves the next call a new worker', async ({ end, error }) => {
    const { client, workers } = clientWithWorkers();
    const pending = client.descriptor(fakeImage());
    await end(workers[0]!, client);
    await expect(pending).resolves.toEqual({ ok: false, error: expect.stringMatching(error) });
    expect(workers[0]!.terminated).toBe(true);
    // A late answer from the ended worker reaches nobody.
    workers[0]!.answer(0, { faces: 1, descriptor: A });
    const next = client.descriptor(fakeImage());
    expect(workers).toHaveLength(2);
    workers[1]!.answer(0, { faces: 1, descriptor: B });
    await expect(next).resolves.toMatchObject({ ok: true, descriptor: B });
  });

  it('gives a warm worker the shorter bound', async () => {
    const { client, workers } = clientWithWorkers();
    const first = client.descriptor(fakeImage());
    workers[0]!.answer(0, { faces: 1, descriptor: A });
    await first;
    const second = client.descriptor(fakeImage());
    await vi.advanceTimersByTimeAsync(IMAGE_TIMEOUT_MS - 1);
    workers[0]!.answer(1, { faces: 0, descriptor: null });
    await expect(second).resolves.toMatchObject({ ok: true, faces: 0 });
    const third = client.descriptor(fakeImage());
    await vi.advanceTimersByTimeAsync(IMAGE_TIMEOUT_MS);
    await expect(third).resolves.toEqual({ ok: false, error: 'the face worker gave no answer within 30 s' });
  });

  it.each<{ name: string; make: () => DescriptorWorkerLike; error: RegExp }>([
    { name: 'a worker that cannot be made', make: (): DescriptorWorkerLike => { throw new Error('Worker is not defined'); }, error: /could not start \(Worker is not defined\)/ },
    { name: 'an image the worker cannot take', make: () => Object.assign(new FakeWorker(), { refuse: true }), error: /could not be cloned/ },
  ])('$name answers an error and releases the image', async ({ make, error }) => {
    const client = new DescriptorClient(make);
    const image = fakeImage();
    await expect(client.descriptor(image)).resolves.toEqual({ ok: false, error: expect.stringMatching(error) });
    expect(image.close).toHaveBeenCalled();
  });
});

describe('the recheck matcher through the face worker', () => {
  const PHOTO = 'http://127.0.0.1:8787/auth/headshot/u-1';
  const view = { readyState: 4, videoWidth: 640 } as HTMLVideoElement;
  const jpeg = () => new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'Content-Type': 'image/jpeg' } });
  afterEach(() => vi.unstubAllGlobals());

  // `answers` by image: the live frame and the photo.
  function matcher(answers: Record<'frame' | 'photo', Awaited<ReturnType<DescriptorOf>>>) {
    const seen: string[] = [];
    const descriptorOf: DescriptorOf = async (image) => {
      const tag = (image as unknown as { tag: 'frame' | 'photo' }).tag;
      seen.push(tag);
      return answers[tag];
    };
    const match = workerMatcher(descriptorOf, async () => fakeImage('frame'), async () => fakeImage('photo'));
    return { match, seen };
  }

  it.each<{ name: string; frame: Awaited<ReturnType<DescriptorOf>>; photo: Awaited<ReturnType<DescriptorOf>>; result: unknown; photoReads: number }>([
    { name: 'another person', frame: { ok: true, descriptor: A }, photo: { ok: true, descriptor: B }, result: { distance: expect.closeTo(0.905, 3), verdict: 'auto_rejected' }, photoReads: 1 },
    { name: 'the same person', frame: { ok: true, descriptor: B }, photo: { ok: true, descriptor: B }, result: { distance: 0, verdict: 'auto_approved' }, photoReads: 1 },
    { name: 'no single face in the frame', frame: { ok: true, descriptor: null }, photo: { ok: true, descriptor: B }, result: { error: SINGLE_FACE_ERROR }, photoReads: 1 },
    { name: 'a kit that did not run', frame: { ok: false, error: 'the face worker has stopped' }, photo: { ok: true, descriptor: B }, result: { error: 'the face worker has stopped' }, photoReads: 1 },
    // A photo that gave nothing is read again the next round.
    { name: 'a photo without a face', frame: { ok: true, descriptor: A }, photo: { ok: true, descriptor: null }, result: { distance: null, verdict: 'needs_review' }, photoReads: 2 },
  ])('$name: two rounds give $result.verdict', async ({ frame, photo, result, photoReads }) => {
    const service = fakeService({ 'GET /auth/headshot/u-1': jpeg });
    const { match, seen } = matcher({ frame, photo });
    await expect(match(view, PHOTO)).resolves.toEqual(result);
    await expect(match(view, PHOTO)).resolves.toEqual(result);
    expect(seen.filter((tag) => tag === 'frame')).toHaveLength(2);
    expect(service.callsTo('GET /auth/headshot/u-1')).toHaveLength(photoReads);
  });

  it('asks nothing of the worker for a view without a frame, nor for a photo that is not an image', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    fakeService({ 'GET /auth/headshot/u-1': () => new Response('<html>', { status: 200, headers: { 'Content-Type': 'text/html' } }) });
    const { match, seen } = matcher({ frame: { ok: true, descriptor: A }, photo: { ok: true, descriptor: A } });
    await expect(match({ readyState: 1, videoWidth: 0 } as HTMLVideoElement, PHOTO)).resolves.toEqual({ error: SINGLE_FACE_ERROR });
    expect(seen).toEqual([]);
    await expect(match(view, PHOTO)).resolves.toEqual({ distance: null, verdict: 'needs_review' });
    expect(seen).toEqual(['frame']);
    vi.restoreAllMocks();
  });
});

describe('the worker side', () => {
  it('reads RGBA pixels as the RGB values the kit takes, and refuses a wrong size', () => {
    expect([...imageTensorInput(new Uint8ClampedArray([1, 2, 3, 255, 4, 5, 6, 0]), 2, 1)]).toEqual([1, 2, 3, 4, 5, 6]);
    expect(() => imageTensorInput(new Uint8ClampedArray(7), 2, 1)).toThrow('7 bytes are not a 2 x 1 RGBA image');
  });

  // A kit that finds `found` faces in any tensor, and records what it was given and what it released.
  function fakeKit(found: number, fail?: 'load' | 'detect') {
    const tensors: { shape: number[]; dtype: string; disposed: boolean }[] = [];
    const kit = {
      tf: {
        tensor3d: (values: Int32Array, shape: number[], dtype: string) => {
          const tensor = { values, shape, dtype, disposed: false, dispose: () => (tensor.disposed = true) };
          tensors.push(tensor);
          return tensor;
        },
      },
      SsdMobilenetv1Options: class {
        constructor(readonly options: unknown) {}
      },
      detectAllFaces: () => ({
        withFaceLandmarks: () => ({
          withFaceDescriptors: async () => {
            if (fail === 'detect') throw new Error('memory access out of bounds');
            return Array.from({ length: found }, (_, i) => ({ descriptor: new Float32Array(128).fill(i) }));
          },
        }),
      }),
    };
    const load = async () => {
      if (fail === 'load') throw new Error('No backend for face matching is available');
      return kit as unknown as FaceApi;
    };
    return { load, tensors };
  }

  it.each<{ name: string; found: number; fail?: 'load' | 'detect'; answer: Partial<FromDescriptorWorker> }>([
    { name: 'one face', found: 1, answer: { ok: true, faces: 1, descriptor: new Float32Array(128) } },
    { name: 'two faces', found: 2, answer: { ok: true, faces: 2, descriptor: null } },
    { name: 'no face', found: 0, answer: { ok: true, faces: 0, descriptor: null } },
    { name: 'a kit that cannot load', found: 1, fail: 'load', answer: { ok: false, error: 'No backend for face matching is available' } },
    { name: 'a kit that fails on the image', found: 1, fail: 'detect', answer: { ok: false, error: 'memory access out of bounds' } },
  ])('$name: one answer, the image released and its tensor disposed', async ({ found, fail, answer }) => {
    const { load, tensors } = fakeKit(found, fail);
    const posted: FromDescriptorWorker[] = [];
    const host = new DescriptorHost({ load, pixels: () => new Uint8ClampedArray(8), backend: () => 'wasm', now: () => 0 }, (m) => posted.push(m));
    const image = fakeImage() as unknown as DescriptorImage & { close: ReturnType<typeof vi.fn> };
    await host.handle({ kind: 'descriptor', id: 7, image: image as unknown as ImageBitmap });
    expect(posted).toEqual([{ kind: 'descriptor', id: 7, ...answer, ...(answer.ok ? { backend: 'wasm', ms: 0 } : {}) }]);
    expect(image.close).toHaveBeenCalledOnce();
    expect(tensors.every((t) => t.disposed)).toBe(true);
    if (fail !== 'load') expect(tensors.map((t) => [t.shape, t.dtype])).toEqual([[[1, 2, 3], 'int32']]);
  });
});
