// Test builds only (see main.tsx): the face kit as end-to-end tests reach it in the page, to compare the
// backends on the same images and to count the kit's tensors. The backends to try are set beforehand in
// window.__lumedrixFaceBackends (see ./models).
import { computeDescriptorFromUrl } from './faceMatcher';

export { faceKitMemory, faceModelBackend, faceModelProgress } from './models';

// The one face's descriptor in the image at `url` (a data: URL will do), as plain numbers.
export async function descriptorOf(url: string): Promise<number[] | null> {
  const descriptor = await computeDescriptorFromUrl(url);
  return descriptor ? [...descriptor] : null;
}
