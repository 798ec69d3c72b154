// The face models' weights: the three manifests, then every shard they list, read while the bytes are
// counted so the identity screen can show how far the download is.
//   fetchWeights(base, names, onProgress): Promise<{ manifest, shards }[]>, in the order of `names`
//       onProgress(loadedBytes, totalBytes) after each chunk; the total is what the manifests declare
//   weightBytes(manifest): number - the bytes a manifest's shards hold, from its weights' shapes and types
// Failures reject with an Error naming the address and the cause. Files are read through the app:// reader
// (../fetch/appFetch): over app:// a shard arrives whole, elsewhere chunk by chunk.
import { fetchJson, fetchOk } from '../fetch/appFetch';

export interface WeightEntry {
  name: string;
  shape: number[];
  dtype: string;
  quantization?: { dtype: string };
}
export type WeightsManifest = { paths: string[]; weights: WeightEntry[] }[];

export interface ModelWeights {
  manifest: WeightsManifest;
  shards: ArrayBuffer[];
}

// Bytes per value of the types TensorFlow.js stores weights in; a quantized weight is stored in its
// quantization type.
const BYTES_PER_VALUE: Record<string, number> = { float32: 4, int32: 4, bool: 1, uint8: 1, uint16: 2, float16: 2 };

function isWeight(value: unknown): value is WeightEntry {
  if (typeof value !== 'object' || value === null) return false;
  const { name, shape, dtype, quantization } = value as Record<string, unknown>;
  const stored = quantization === undefined ? dtype : (quantization as { dtype?: unknown } | null)?.dtype;
  return (
    typeof name === 'string' &&
    Array.isArray(shape) &&
    shape.every((n) => Number.isInteger(n) && (n as number) >= 0) &&
    typeof dtype === 'string' &&
    typeof stored === 'string' &&
    stored in BYTES_PER_VALUE
  );
}

function isManifest(value: unknown): value is WeightsManifest {
  return (
    Array.isArray(value) &&
    value.every(
      (group: unknown) =>
        typeof group === 'object' &&
        group !== null &&
        Array.isArray((group as { paths?: unknown }).paths) &&
        (group as { paths: unknown[] }).paths.every((path) => typeof path === 'string') &&
        Array.isArray((group as { weights?: unknown }).weights) &&
        (group as { weights: unknown[] }).weights.every(isWeight),
    )
  );
}

export function weightBytes(manifest: WeightsManifest): number {
  let bytes = 0;
  for (const group of manifest) {
    for (const weight of group.weights) {
      const values = weight.shape.reduce((product, n) => product * n, 1);
      bytes += values * BYTES_PER_VALUE[weight.quantization?.dtype ?? weight.dtype]!;
    }
  }
  return bytes;
}

async function readManifest(url: string): Promise<WeightsManifest> {
  const manifest = await fetchJson(url);
  if (!isManifest(manifest)) throw new Error(`The face model manifest ${url} is not valid`);
  return manifest;
}

async function readShard(url: string, counted: (bytes: number) => void): Promise<ArrayBuffer> {
  const response = await fetchOk(url);
  const reader = response.body?.getReader();
  if (!reader) {
    const whole = await response.arrayBuffer();
    counted(whole.byteLength);
    return whole;
  }
  const chunks: Uint8Array[] = [];
  let length = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      length += value.byteLength;
      counted(value.byteLength);
    }
  } catch (error) {
    throw new Error(`Could not load ${url}`, { cause: error });
  }
  const whole = new Uint8Array(length);
  let offset = 0;
  for (const chunk of chunks) {
    whole.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return whole.buffer;
}

export async function fetchWeights(
  base: URL,
  names: readonly string[],
  onProgress: (loadedBytes: number, totalBytes: number) => void,
): Promise<ModelWeights[]> {
  const manifests = await Promise.all(names.map((name) => readManifest(new URL(`${name}-weights_manifest.json`, base).href)));
  let total = manifests.reduce((sum, manifest) => sum + weightBytes(manifest), 0);
  let loaded = 0;
  onProgress(loaded, total);
  const counted = (bytes: number) => {
    loaded += bytes;
    // Shards padded past their weights: the total follows what really came.
    total = Math.max(total, loaded);
    onProgress(loaded, total);
  };
  return Promise.all(
    manifests.map(async (manifest) => ({
      manifest,
      shards: await Promise.all(manifest.flatMap((group) => group.paths).map((path) => readShard(new URL(path, base).href, counted))),
    })),
  );
}
