// The face-descriptor worker's side: it owns the face kit (face-api on TensorFlow.js, loaded by ./models on
// the WASM backend, or the CPU one: a worker has no WebGL here) and computes one image's descriptor per
// message. The kit is given a tensor of the image's pixels, so it draws on no canvas of its own.
//   DescriptorHost(deps, post).handle(message)  - one answer per message; the image is always released
//   imageTensorInput(pixels, width, height)      - RGBA pixels as the RGB values the kit reads
import { messageOf } from '../service/result';
import { MIN_DETECTION_CONFIDENCE } from './faceMatcher';
import type { FromDescriptorWorker, ToDescriptorWorker } from './descriptorProtocol';
import type { FaceApi } from './models';

export interface DescriptorImage {
  readonly width: number;
  readonly height: number;
  close(): void;
}

export interface DescriptorHostDeps {
  load(): Promise<FaceApi>;
  // The image's RGBA pixels.
  pixels(image: DescriptorImage): Uint8ClampedArray;
  // The TensorFlow.js backend the kit runs on.
  backend(): string;
  now(): number;
}

export function imageTensorInput(pixels: Uint8ClampedArray, width: number, height: number): Int32Array {
  if (pixels.length !== width * height * 4) throw new Error(`${pixels.length} bytes are not a ${width} x ${height} RGBA image`);
  const rgb = new Int32Array(width * height * 3);
  for (let source = 0, target = 0; source < pixels.length; source += 4, target += 3) {
    rgb[target] = pixels[source]!;
    rgb[target + 1] = pixels[source + 1]!;
    rgb[target + 2] = pixels[source + 2]!;
  }
  return rgb;
}

export class DescriptorHost {
  constructor(
    private readonly deps: DescriptorHostDeps,
    private readonly post: (message: FromDescriptorWorker) => void,
  ) {}

  async handle(message: ToDescriptorWorker): Promise<void> {
    const { id, image } = message;
    try {
      const started = this.deps.now();
      const faceapi = await this.deps.load();
      const { width, height } = image;
      const input = faceapi.tf.tensor3d(imageTensorInput(this.deps.pixels(image), width, height), [height, width, 3], 'int32');
      let faces;
      try {
        faces = await faceapi
          .detectAllFaces(input, new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_DETECTION_CONFIDENCE }))
          .withFaceLandmarks()
          .withFaceDescriptors();
      } finally {
        input.dispose();
      }
      const descriptor = faces.length === 1 ? faces[0]!.descriptor : null;
      this.post({ kind: 'descriptor', id, ok: true, faces: faces.length, descriptor, backend: this.deps.backend(), ms: this.deps.now() - started });
    } catch (error) {
      this.post({ kind: 'descriptor', id, ok: false, error: messageOf(error) });
    } finally {
      try {
        image.close();
      } catch {
        // Already released.
      }
    }
  }
}
