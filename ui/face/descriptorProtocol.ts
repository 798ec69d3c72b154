// What the face-descriptor worker and the page say to each other: the page hands over one image (an
// ImageBitmap, transferred) and gets back how many faces the kit found and, for exactly one, its descriptor.
// Every answer names the request it answers, and a computed one the TensorFlow.js backend that ran it.
export type ToDescriptorWorker = { kind: 'descriptor'; id: number; image: ImageBitmap };

export type FromDescriptorWorker =
  | { kind: 'descriptor'; id: number; ok: true; faces: number; descriptor: Float32Array | null; backend: string; ms: number }
  | { kind: 'descriptor'; id: number; ok: false; error: string };
