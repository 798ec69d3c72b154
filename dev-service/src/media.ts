// Magic-number checks for uploads: a Content-Type header alone says nothing about the bytes.

export function isJpeg(data: Buffer): boolean {
  return data.length >= 3 && data[0] === 0xff && data[1] === 0xd8 && data[2] === 0xff;
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export function isPng(data: Buffer): boolean {
  return data.length >= PNG_SIGNATURE.length && data.subarray(0, PNG_SIGNATURE.length).equals(PNG_SIGNATURE);
}

/** Every WebM file (a Matroska profile) opens with the EBML header element. */
export function isWebm(data: Buffer): boolean {
  return data.length >= 4 && data[0] === 0x1a && data[1] === 0x45 && data[2] === 0xdf && data[3] === 0xa3;
}

export function sniffImage(data: Buffer): 'image/jpeg' | 'image/png' | undefined {
  if (isJpeg(data)) return 'image/jpeg';
  if (isPng(data)) return 'image/png';
  return undefined;
}
