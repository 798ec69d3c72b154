// Just enough WebM (Matroska/EBML) to join the clip buffer's segments into one playable file, and to write
// a segment from an encoder's frames as a recorder would (writeSegment).
//
// Each segment is a complete recording of its own (EBML header, Segment, Info, Tracks, then Clusters whose
// first frame is a key frame), and each starts its timeline at 0. joinSegments() keeps the header of the
// newest segment and writes every segment's frames on one timeline: each segment follows the previous one on
// the camera's own cadence, one frame interval after its last frame. A segment's frames that reach into the
// next segment's time are left out (the recorders overlap by a frame or two at each hand-over), and an
// element cut off at the end of a segment is dropped, so the result is always well formed, holds no camera
// frame twice, and decodes from its first frame.
//   parseSegment(bytes): ParsedSegment | null   - null when the bytes are not a recording we can read
//   joinSegments(parts): Uint8Array | null       - null when no part could be read

const ID = {
  ebml: 0x1a45dfa3,
  segment: 0x18538067,
  cluster: 0x1f43b675,
  timecode: 0xe7,
  simpleBlock: 0xa3,
  blockGroup: 0xa0,
  block: 0xa1,
  referenceBlock: 0xfb,
  // Written by writeSegment() only.
  ebmlVersion: 0x4286,
  ebmlReadVersion: 0x42f7,
  ebmlMaxIdLength: 0x42f2,
  ebmlMaxSizeLength: 0x42f3,
  docType: 0x4282,
  docTypeVersion: 0x4287,
  docTypeReadVersion: 0x4285,
  info: 0x1549a966,
  timecodeScale: 0x2ad7b1,
  muxingApp: 0x4d80,
  writingApp: 0x5741,
  tracks: 0x1654ae6b,
  trackEntry: 0xae,
  trackNumber: 0xd7,
  trackUid: 0x73c5,
  trackType: 0x83,
  codecId: 0x86,
  video: 0xe0,
  pixelWidth: 0xb0,
  pixelHeight: 0xba,
} as const;

// An EBML size with every value bit set means "unknown": live recordings write Segment and Cluster so.
const UNKNOWN_SIZE = -1;

interface Element {
  id: number;
  start: number; // first byte of the ID
  dataStart: number;
  size: number; // UNKNOWN_SIZE, or the byte count of the data
}

// A frame, as the bytes of its whole element (SimpleBlock or BlockGroup) and its time within the segment.
interface Frame {
  bytes: Uint8Array;
  time: number;
}

export interface ParsedSegment {
  // Everything before the first Cluster: EBML header, the Segment's own header, Info, Tracks.
  header: Uint8Array;
  frames: Frame[];
}

function readVint(bytes: Uint8Array, at: number, keepMarker: boolean): { value: number; length: number } | null {
  const first = bytes[at];
  if (first === undefined || first === 0) return null;
  let length = 1;
  let mask = 0x80;
  while (!(first & mask)) {
    length++;
    mask >>= 1;
  }
  if (at + length > bytes.length) return null;
  let value = keepMarker ? first : first & (mask - 1);
  let allOnes = (first & (mask - 1)) === mask - 1;
  for (let i = 1; i < length; i++) {
    const byte = bytes[at + i]!;
    if (byte !== 0xff) allOnes = false;
    value = value * 256 + byte;
  }
  return { value: !keepMarker && allOnes ? UNKNOWN_SIZE : value, length };
}

function readElement(bytes: Uint8Array, at: number): Element | null {
  const id = readVint(bytes, at, true);
  if (!id || id.length > 4) return null;
  const size = readVint(bytes, at + id.length, false);
  if (!size) return null;
  return { id: id.value, start: at, dataStart: at + id.length + size.length, size: size.value };
}

// The end of an element of known size, or null when the bytes stop before it does.
function endOf(bytes: Uint8Array, element: Element): number | null {
  if (element.size === UNKNOWN_SIZE) return null;
  const end = element.dataStart + element.size;
  return end <= bytes.length ? end : null;
}

function readUint(bytes: Uint8Array, start: number, end: number): number {
  let value = 0;
  for (let i = start; i < end; i++) value = value * 256 + bytes[i]!;
  return value;
}

// A Block's or SimpleBlock's time relative to its cluster: a signed 16-bit number after the track number.
function blockTime(bytes: Uint8Array, dataStart: number, end: number): number | null {
  const track = readVint(bytes, dataStart, false);
  if (!track || dataStart + track.length + 2 > end) return null;
  const high = bytes[dataStart + track.length]!;
  const low = bytes[dataStart + track.length + 1]!;
  const raw = (high << 8) | low;
  return raw & 0x8000 ? raw - 0x10000 : raw;
}

// A frame's time and whether it is a key frame: a SimpleBlock says so in its flags, a BlockGroup by having no
// ReferenceBlock.
function frameInfo(bytes: Uint8Array, element: Element, end: number): { time: number; key: boolean } | null {
  if (element.id === ID.simpleBlock) {
    const time = blockTime(bytes, element.dataStart, end);
    const track = readVint(bytes, element.dataStart, false);
    const flags = track ? bytes[element.dataStart + track.length + 2] : undefined;
    return time === null || flags === undefined ? null : { time, key: (flags & 0x80) !== 0 };
  }
  let time: number | null = null;
  let key = true;
  for (let at = element.dataStart; at < end; ) {
    const child = readElement(bytes, at);
    const childEnd = child && endOf(bytes, child);
    if (!child || !childEnd || childEnd > end) return null;
    if (child.id === ID.block) time = blockTime(bytes, child.dataStart, childEnd);
    if (child.id === ID.referenceBlock) key = false;
    at = childEnd;
  }
  return time === null ? null : { time, key };
}

export function parseSegment(bytes: Uint8Array): ParsedSegment | null {
  const ebml = readElement(bytes, 0);
  const ebmlEnd = ebml && ebml.id === ID.ebml ? endOf(bytes, ebml) : null;
  if (!ebmlEnd) return null;
  const segment = readElement(bytes, ebmlEnd);
  if (!segment || segment.id !== ID.segment) return null;
  const segmentEnd = segment.size === UNKNOWN_SIZE ? bytes.length : Math.min(bytes.length, segment.dataStart + segment.size);

  let headerEnd: number | null = null;
  let clusterTime: number | null = null;
  const frames: Frame[] = [];
  let at = segment.dataStart;
  while (at < segmentEnd) {
    const element = readElement(bytes, at);
    if (!element) break;
    if (element.id === ID.cluster) {
      headerEnd ??= element.start;
      clusterTime = null;
      // Children follow at once; a cluster of unknown size ends where the next one begins.
      at = element.dataStart;
      continue;
    }
    const end = endOf(bytes, element);
    if (end === null) break;
    if (headerEnd !== null) {
      if (element.id === ID.timecode) {
        clusterTime = readUint(bytes, element.dataStart, end);
      } else if ((element.id === ID.simpleBlock || element.id === ID.blockGroup) && clusterTime !== null) {
        const info = frameInfo(bytes, element, end);
        // Frames before the first key frame cannot be decoded.
        if (info && (info.key || frames.length > 0)) {
          frames.push({ bytes: bytes.subarray(element.start, end), time: clusterTime + info.time });
        }
      }
    }
    at = end;
  }
  if (headerEnd === null || frames.length === 0) return null;
  return { header: unknownSizeSegmentHeader(bytes, ebmlEnd, segment, headerEnd), frames };
}

const UNKNOWN_SIZE_BYTES = [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

// The header with the Segment's size rewritten as unknown: the joined file is longer than any one part.
function unknownSizeSegmentHeader(bytes: Uint8Array, ebmlEnd: number, segment: Element, headerEnd: number): Uint8Array {
  const idLength = readVint(bytes, segment.start, true)!.length;
  return concat([
    bytes.subarray(0, ebmlEnd + idLength),
    Uint8Array.from(UNKNOWN_SIZE_BYTES),
    bytes.subarray(segment.dataStart, headerEnd),
  ]);
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((total, part) => total + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// A cluster that holds a run of frames: an unknown size, then its time as an 8-byte Timecode.
function clusterHeader(time: number): Uint8Array {
  const out = new Uint8Array(4 + 8 + 2 + 8);
  out.set([0x1f, 0x43, 0xb6, 0x75, ...UNKNOWN_SIZE_BYTES, ID.timecode, 0x88]);
  let value = time;
  for (let i = 7; i >= 0; i--) {
    out[14 + i] = value % 256;
    value = Math.floor(value / 256);
  }
  return out;
}

// A block's time is stored relative to its cluster as a signed 16-bit number; start a new cluster well
// before that runs out.
const MAX_CLUSTER_SPAN_MS = 30_000;

export interface SegmentPart {
  bytes: Uint8Array;
  // When this segment's recording began, in milliseconds on any clock shared by all parts.
  startedAt: number;
}

export function joinSegments(parts: readonly SegmentPart[]): Uint8Array | null {
  const parsed = parts
    .map((part) => ({ startedAt: part.startedAt, segment: parseSegment(part.bytes) }))
    .filter((part): part is { startedAt: number; segment: ParsedSegment } => part.segment !== null);
  const first = parsed[0];
  if (!first) return null;
  const interval = frameInterval(parsed.map((part) => part.segment));
  // Where the page clock puts a part's first frame; it knows only when each recorder was started, not when
  // its first frame came, so it can be off by up to a frame either way.
  const clockStart = (part: (typeof parsed)[number]) => part.startedAt - first.startedAt + part.segment.frames[0]!.time;
  const out: Uint8Array[] = [parsed[parsed.length - 1]!.segment.header];
  let lastTime = -1;
  // Where the last frame was put before rounding to whole milliseconds: the cadence continues from there.
  let lastPlaced = 0;
  parsed.forEach((part, index) => {
    const frames = part.segment.frames;
    const next = parsed[index + 1];
    // The recorders overlap at each hand-over: this part's tail, from half a frame before the next part's
    // first frame on, is the same camera frames again, and gives way to the next part's key frame.
    const until = next ? clockStart(next) - interval / 2 : Infinity;
    const ownStart = clockStart(part);
    // The part joins on the camera's own cadence, one frame after the last one kept: two frames closer than
    // that are one frame twice, and a player (or ffmpeg) on the camera's frame rate sees time go backwards.
    // A real gap (a segment lost) is kept, as whole frame intervals.
    const missed = index === 0 ? 0 : Math.max(0, Math.round((ownStart - lastPlaced) / interval) - 1);
    const start = index === 0 ? 0 : lastPlaced + (missed + 1) * interval;
    // Every part begins a cluster, so each decodes from its own first (key) frame.
    let clusterStart: number | null = null;
    let previous = frames[0]!.time;
    let placed = start;
    for (const [i, frame] of frames.entries()) {
      const relative = frame.time - frames[0]!.time;
      if (ownStart + relative >= until && clusterStart !== null) break;
      // On the camera's cadence inside a part too: a recorder stamps each frame when it arrived, and on a
      // busy machine a late frame and the one hurrying after it land on one tick of the camera's rate. A
      // frame keeps its place to within half an interval.
      if (i > 0) placed += Math.max(1, Math.round((frame.time - previous) / interval)) * interval;
      previous = frame.time;
      // Times must grow; a frame out of order is moved, never dropped (a dropped frame would break the
      // frames that refer to it).
      const time = Math.max(Math.round(placed), lastTime + 1);
      if (clusterStart === null || time - clusterStart > MAX_CLUSTER_SPAN_MS) {
        clusterStart = time;
        out.push(clusterHeader(time));
      }
      out.push(rebaseBlock(frame.bytes, time - clusterStart));
      lastTime = time;
      lastPlaced = placed;
    }
  });
  return concat(out);
}

// The camera's frame interval in milliseconds, as a fraction (33.3 at 30 frames a second): from the mean of
// the steps between a part's frames near their median, so a skipped frame does not count. A part of one
// frame says nothing; without any step, 1.
function frameInterval(segments: readonly ParsedSegment[]): number {
  const steps: number[] = [];
  for (const segment of segments) {
    for (let i = 1; i < segment.frames.length; i++) {
      const step = segment.frames[i]!.time - segment.frames[i - 1]!.time;
      if (step > 0) steps.push(step);
    }
  }
  if (steps.length === 0) return 1;
  steps.sort((a, b) => a - b);
  const median = steps[Math.floor(steps.length / 2)]!;
  const usual = steps.filter((step) => step >= median / 2 && step <= median * 1.5);
  const mean = usual.reduce((total, step) => total + step, 0) / usual.length;
  // Cameras run at whole frame rates; a rate measured from whole-millisecond stamps is a little off, and
  // over a clip's hundreds of frames that would drift the cadence half a tick off the rate a player assumes.
  const rate = Math.round(1000 / mean);
  return rate >= 1 && rate <= 240 ? 1000 / rate : Math.max(1, mean);
}

// A copy of a frame's element with its cluster-relative time replaced.
function rebaseBlock(bytes: Uint8Array, relative: number): Uint8Array {
  const copy = bytes.slice();
  const element = readElement(copy, 0)!;
  let blockStart = element.dataStart;
  if (element.id === ID.blockGroup) {
    for (let at = element.dataStart; at < copy.length; ) {
      const child = readElement(copy, at)!;
      if (child.id === ID.block) {
        blockStart = child.dataStart;
        break;
      }
      at = endOf(copy, child)!;
    }
  }
  const track = readVint(copy, blockStart, false)!;
  const value = relative & 0xffff;
  copy[blockStart + track.length] = value >> 8;
  copy[blockStart + track.length + 1] = value & 0xff;
  return copy;
}

// One encoded frame of a segment written by writeSegment().
export interface EncodedFrame {
  data: Uint8Array;
  // Milliseconds from the segment's first frame.
  time: number;
  key: boolean;
}


function idBytes(id: number): number[] {
  const out: number[] = [];
  for (let value = id; value > 0; value = Math.floor(value / 256)) out.unshift(value % 256);
  return out;
}

// An element of known size; sizes are written in eight bytes, which every reader accepts.
function element(id: number, data: Uint8Array | readonly Uint8Array[]): Uint8Array {
  const body = ArrayBuffer.isView(data) ? (data as Uint8Array) : concat([...(data as readonly Uint8Array[])]);
  const size = new Uint8Array(8);
  size[0] = 0x01;
  let value = body.length;
  for (let i = 7; i >= 1; i--) {
    size[i] = value % 256;
    value = Math.floor(value / 256);
  }
  return concat([Uint8Array.from(idBytes(id)), size, body]);
}

function uintElement(id: number, value: number): Uint8Array {
  const bytes: number[] = [];
  for (let rest = value; rest > 0 || bytes.length === 0; rest = Math.floor(rest / 256)) bytes.unshift(rest % 256);
  return element(id, Uint8Array.from(bytes));
}

const textElement = (id: number, text: string) => element(id, new TextEncoder().encode(text));

// A complete one-track VP9 recording of the given frames, shaped as a recorder writes one (EBML header,
// Segment, Info in milliseconds, Tracks, one Cluster at time 0), so parseSegment() and joinSegments() take
// it as they take a recorder's. The first frame must be a key frame for the result to decode.
export function writeSegment(frames: readonly EncodedFrame[], video: { width: number; height: number }): Uint8Array {
  const header = element(ID.ebml, [
    uintElement(ID.ebmlVersion, 1),
    uintElement(ID.ebmlReadVersion, 1),
    uintElement(ID.ebmlMaxIdLength, 4),
    uintElement(ID.ebmlMaxSizeLength, 8),
    textElement(ID.docType, 'webm'),
    uintElement(ID.docTypeVersion, 4),
    uintElement(ID.docTypeReadVersion, 2),
  ]);
  const info = element(ID.info, [
    uintElement(ID.timecodeScale, 1_000_000),
    textElement(ID.muxingApp, 'Lumedrix'),
    textElement(ID.writingApp, 'Lumedrix'),
  ]);
  const tracks = element(ID.tracks, [
    element(ID.trackEntry, [
      uintElement(ID.trackNumber, 1),
      uintElement(ID.trackUid, 1),
      uintElement(ID.trackType, 1),
      textElement(ID.codecId, 'V_VP9'),
      element(ID.video, [uintElement(ID.pixelWidth, video.width), uintElement(ID.pixelHeight, video.height)]),
    ]),
  ]);
  const clusters: Uint8Array[] = [];
  let clusterStart: number | null = null;
  let blocks: Uint8Array[] = [];
  const closeCluster = () => {
    if (clusterStart !== null) clusters.push(element(ID.cluster, [uintElement(ID.timecode, clusterStart), ...blocks]));
    blocks = [];
  };
  let lastTime = -1;
  for (const frame of frames) {
    // Times must grow for a player; two frames on one millisecond are moved apart, never dropped.
    const time = Math.max(Math.round(frame.time), lastTime + 1);
    if (clusterStart === null || time - clusterStart > MAX_CLUSTER_SPAN_MS) {
      closeCluster();
      clusterStart = time;
    }
    const relative = time - clusterStart;
    const block = new Uint8Array(4 + frame.data.length);
    block.set([0x81, (relative >> 8) & 0xff, relative & 0xff, frame.key ? 0x80 : 0x00]);
    block.set(frame.data, 4);
    blocks.push(element(ID.simpleBlock, block));
    lastTime = time;
  }
  closeCluster();
  return concat([header, element(ID.segment, [info, tracks, ...clusters])]);
}
