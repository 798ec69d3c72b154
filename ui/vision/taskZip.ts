// A MediaPipe task bundle is a zip of its models, stored uncompressed; this reads one member out of it.
// A compressed member, or bytes that are not such a zip, are an error naming what was wrong.

const END_OF_DIRECTORY = 0x06054b50;
const DIRECTORY_ENTRY = 0x02014b50;
const LOCAL_HEADER = 0x04034b50;
const STORED = 0;

export function zipMember(bytes: ArrayBuffer, name: string): ArrayBuffer {
  const view = new DataView(bytes);
  let end = -1;
  // The end record sits in the last 22 bytes plus at most a 64 kB comment.
  for (let at = bytes.byteLength - 22; at >= Math.max(0, bytes.byteLength - 22 - 0xffff); at--) {
    if (view.getUint32(at, true) === END_OF_DIRECTORY) {
      end = at;
      break;
    }
  }
  if (end < 0) throw new Error('The model bundle is not a zip file');
  const entries = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const decoder = new TextDecoder();
  for (let i = 0; i < entries; i++) {
    if (at + 46 > bytes.byteLength || view.getUint32(at, true) !== DIRECTORY_ENTRY) throw new Error('The model bundle\'s directory is damaged');
    const method = view.getUint16(at + 10, true);
    const size = view.getUint32(at + 20, true);
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    const entryName = decoder.decode(new Uint8Array(bytes, at + 46, nameLength));
    if (entryName === name) {
      if (method !== STORED) throw new Error(`${name} is compressed in the model bundle`);
      if (local + 30 > bytes.byteLength || view.getUint32(local, true) !== LOCAL_HEADER) throw new Error('The model bundle is damaged');
      const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      if (start + size > bytes.byteLength) throw new Error('The model bundle is cut short');
      return bytes.slice(start, start + size);
    }
    at += 46 + nameLength + extraLength + commentLength;
  }
  throw new Error(`The model bundle holds no ${name}`);
}
