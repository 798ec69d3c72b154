import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fetchWeights, weightBytes, type WeightsManifest } from './weights';

const BASE = new URL('http://127.0.0.1:8787/models/face-api/');
const MODEL_DIR = join(import.meta.dirname, '../node_modules/@vladmandic/face-api/model/');

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('weightBytes', () => {
  it.each<[string, WeightsManifest, number]>([
    ['float32 values', [{ paths: ['a.bin'], weights: [{ name: 'w', shape: [2, 3], dtype: 'float32' }] }], 24],
    ['a scalar', [{ paths: ['a.bin'], weights: [{ name: 'w', shape: [], dtype: 'int32' }] }], 4],
    ['values quantized to uint8', [{ paths: ['a.bin'], weights: [{ name: 'w', shape: [10], dtype: 'float32', quantization: { dtype: 'uint8' } }] }], 10],
    ['values quantized to float16', [{ paths: ['a.bin'], weights: [{ name: 'w', shape: [4], dtype: 'float32', quantization: { dtype: 'float16' } }] }], 8],
    [
      'every weight of every group',
      [
        { paths: ['a.bin'], weights: [{ name: 'w', shape: [3], dtype: 'float32' }, { name: 'b', shape: [3], dtype: 'bool' }] },
        { paths: ['b.bin'], weights: [{ name: 'v', shape: [1, 2], dtype: 'uint16' }] },
      ],
      12 + 3 + 4,
    ],
  ])('%s', (_case, manifest, bytes) => {
    expect(weightBytes(manifest)).toBe(bytes);
  });

  it("is exactly the size of the shipped models' shards, so the download's total is true", () => {
    for (const name of ['ssd_mobilenetv1_model', 'face_landmark_68_model', 'face_recognition_model']) {
      const manifest = JSON.parse(readFileSync(`${MODEL_DIR}${name}-weights_manifest.json`, 'utf8')) as WeightsManifest;
      const shards = manifest.flatMap((group) => group.paths).reduce((sum, path) => sum + statSync(MODEL_DIR + path).size, 0);
      expect(weightBytes(manifest), name).toBe(shards);
    }
  });
});

describe('fetchWeights', () => {
  const manifestOf = (name: string, bytes: number): WeightsManifest => [
    { paths: [`${name}.bin`], weights: [{ name: 'w', shape: [bytes], dtype: 'float32', quantization: { dtype: 'uint8' } }] },
  ];

  // Files by name; a shard is sent in chunks of the given sizes, its bytes counting up from 0.
  function serve(files: Record<string, WeightsManifest | number[] | (() => Response | Promise<Response>)>) {
    const requested: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (input: string) => {
        requested.push(input);
        const file = files[input.slice(BASE.href.length)];
        if (file === undefined) return new Response('missing', { status: 404 });
        if (typeof file === 'function') return file();
        if (!file.every((part) => typeof part === 'number')) return new Response(JSON.stringify(file), { status: 200 });
        let next = 0;
        const chunks = (file as number[]).map((size) => Uint8Array.from({ length: size }, () => next++ % 256));
        return new Response(
          new ReadableStream({
            pull(stream) {
              const chunk = chunks.shift();
              if (chunk) stream.enqueue(chunk);
              else stream.close();
            },
          }),
          { status: 200 },
        );
      }),
    );
    return requested;
  }

  it('reads every shard of every manifest, counting the bytes chunk by chunk against the declared total', async () => {
    serve({
      'a-weights_manifest.json': manifestOf('a', 5),
      'b-weights_manifest.json': manifestOf('b', 3),
      'a.bin': [2, 3],
      'b.bin': [3],
    });
    const progress: [number, number][] = [];
    const weights = await fetchWeights(BASE, ['a', 'b'], (loaded, total) => progress.push([loaded, total]));

    expect(weights.map((w) => [...new Uint8Array(w.shards[0]!)])).toEqual([
      [0, 1, 2, 3, 4],
      [0, 1, 2],
    ]);
    expect(weights[1]!.manifest).toEqual(manifestOf('b', 3));
    expect(progress[0]).toEqual([0, 8]);
    expect(progress.at(-1)).toEqual([8, 8]);
    expect(progress).toHaveLength(4);
    expect(progress.every(([loaded], i) => i === 0 || loaded > progress[i - 1]![0])).toBe(true);
  });

  it('a shard larger than its manifest declares raises the total with it, never past 100 %', async () => {
    serve({ 'a-weights_manifest.json': manifestOf('a', 2), 'a.bin': [4] });
    const progress: [number, number][] = [];
    await fetchWeights(BASE, ['a'], (loaded, total) => progress.push([loaded, total]));
    expect(progress).toEqual([
      [0, 2],
      [4, 4],
    ]);
  });

  const broken = new ReadableStream({
    start(stream) {
      stream.enqueue(new Uint8Array([1]));
      stream.error(new TypeError('network error'));
    },
  });
  // [case, files served, error]
  it.each<[string, Parameters<typeof serve>[0], string]>([
    ['a missing manifest', {}, `Could not load ${BASE.href}a-weights_manifest.json (status 404)`],
    ['a manifest that is not JSON', { 'a-weights_manifest.json': () => new Response('<html>', { status: 200 }) }, `Could not read ${BASE.href}a-weights_manifest.json`],
    [
      'a manifest of the wrong shape',
      { 'a-weights_manifest.json': () => new Response('{"not":"a manifest"}', { status: 200 }) },
      `The face model manifest ${BASE.href}a-weights_manifest.json is not valid`,
    ],
    [
      'a weight of a type nobody stores',
      { 'a-weights_manifest.json': () => new Response(JSON.stringify([{ paths: ['a.bin'], weights: [{ name: 'w', shape: [1], dtype: 'complex128' }] }])) },
      `The face model manifest ${BASE.href}a-weights_manifest.json is not valid`,
    ],
    ['a missing shard', { 'a-weights_manifest.json': manifestOf('a', 1) }, `Could not load ${BASE.href}a.bin (status 404)`],
    [
      'an unreachable shard',
      { 'a-weights_manifest.json': manifestOf('a', 1), 'a.bin': () => Promise.reject(new TypeError('Failed to fetch')) },
      `Could not load ${BASE.href}a.bin`,
    ],
    ['a shard cut off halfway', { 'a-weights_manifest.json': manifestOf('a', 2), 'a.bin': () => new Response(broken) }, `Could not load ${BASE.href}a.bin`],
  ])('%s fails with the address', async (_case, files, error) => {
    serve(files);
    await expect(fetchWeights(BASE, ['a'], () => undefined)).rejects.toThrow(new Error(error));
  });
});
