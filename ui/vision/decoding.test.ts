// The model outputs turned into findings, on small hand-made tensors: BlazeFace's anchors and boxes (the
// letterbox taken off, overlaps merged), the landmark crop and its way back, the SSD's labelled output, and
// a member read out of a task bundle.
import { describe, expect, it } from 'vitest';
import { blazeFaceAnchors, decodeFaces, letterbox } from './blazeFace';
import { cropTransform, faceRegion, LANDMARK_COUNT, projectLandmarks } from './faceMesh';
import { decodeObjects, parseLabels } from './ssd';
import { zipMember } from './taskZip';

const ANCHORS = blazeFaceAnchors();

describe('BlazeFace', () => {
  it('has 896 anchors: 16x16 cells of two, then 8x8 cells of six', () => {
    expect(ANCHORS).toHaveLength(896);
    expect(ANCHORS[0]).toEqual({ x: 0.5 / 16, y: 0.5 / 16 });
    expect(ANCHORS[1]).toEqual(ANCHORS[0]);
    expect(ANCHORS[2]).toEqual({ x: 1.5 / 16, y: 0.5 / 16 });
    expect(ANCHORS[512]).toEqual({ x: 0.5 / 8, y: 0.5 / 8 });
    expect(ANCHORS[895]).toEqual({ x: 7.5 / 8, y: 7.5 / 8 });
  });

  // One face's raw output at `anchor`: offset and size in input pixels, logit `logit`.
  function output(faces: { anchor: number; dx: number; dy: number; w: number; h: number; logit: number }[]) {
    const regressors = new Float32Array(896 * 16);
    const scores = new Float32Array(896).fill(-10);
    for (const face of faces) {
      regressors.set([face.dx, face.dy, face.w, face.h, -10, -5, 10, -5, 0, 0, 0, 10, -15, 0, 15, 0], face.anchor * 16);
      scores[face.anchor] = face.logit;
    }
    return { regressors, scores };
  }

  it('a 640x480 frame sits 16 pixels down in the 128 square; its face comes back in frame space', () => {
    const box = letterbox(640, 480, 128);
    expect(box).toEqual({ width: 128, height: 96, left: 0, top: 16, size: 128 });
    // Anchor 512 is centred at (8, 8) input pixels; the box is 32x24 around (8 + 56, 8 + 56).
    const { regressors, scores } = output([{ anchor: 512, dx: 56, dy: 56, w: 32, h: 24, logit: 3 }]);
    const [face, ...rest] = decodeFaces(regressors, scores, ANCHORS, box);
    expect(rest).toEqual([]);
    expect(face!.score).toBeCloseTo(1 / (1 + Math.exp(-3)));
    expect(face!.xMin).toBeCloseTo((64 - 16) / 128);
    expect(face!.width).toBeCloseTo(32 / 128);
    expect(face!.yMin).toBeCloseTo((64 - 12 - 16) / 96);
    expect(face!.height).toBeCloseTo(24 / 96);
    // Key point 0 (right eye) 10 pixels left and 5 up of the anchor centre.
    expect(face!.keypoints[0]!.x).toBeCloseTo((8 - 10) / 128);
    expect(face!.keypoints[0]!.y).toBeCloseTo((8 - 5 - 16) / 96);
  });

  it('overlapping boxes are one face, weighted by score; a distant one stays apart; weak ones are dropped', () => {
    const box = letterbox(128, 128, 128);
    const { regressors, scores } = output([
      { anchor: 600, dx: 0, dy: 0, w: 40, h: 40, logit: 4 },
      { anchor: 601, dx: 4, dy: 0, w: 40, h: 40, logit: 4 },
      { anchor: 895, dx: 0, dy: 0, w: 20, h: 20, logit: 2 },
      { anchor: 100, dx: 0, dy: 0, w: 20, h: 20, logit: -1 },
    ]);
    const faces = decodeFaces(regressors, scores, ANCHORS, box);
    expect(faces).toHaveLength(2);
    // Anchors 600 and 601 share a centre: the merged box sits halfway between the two.
    expect(faces[0]!.xMin).toBeCloseTo(ANCHORS[600]!.x + 2 / 128 - 20 / 128);
    expect(faces[1]!.width).toBeCloseTo(20 / 128);
  });

  it('a box without area is still one face (it overlaps nothing, not even itself)', () => {
    const { regressors, scores } = output([{ anchor: 10, dx: 0, dy: 0, w: 0, h: 0, logit: 3 }]);
    expect(decodeFaces(regressors, scores, ANCHORS, letterbox(128, 128, 128))).toHaveLength(1);
  });

  it('refuses an output of the wrong size', () => {
    expect(() => decodeFaces(new Float32Array(10), new Float32Array(896), ANCHORS, letterbox(1, 1, 128))).toThrow('anchors');
  });
});

describe('the landmark crop', () => {
  const face = (eyes: [number, number, number, number]) => ({
    xMin: 0.4,
    yMin: 0.3,
    width: 0.2,
    height: 0.2,
    score: 0.9,
    keypoints: [{ x: eyes[0], y: eyes[1] }, { x: eyes[2], y: eyes[3] }],
  });

  it.each([
    { name: 'level eyes: no turn', eyes: [0.45, 0.4, 0.55, 0.4] as [number, number, number, number], angle: 0 },
    { name: 'the left eye lower: turned by the eye line', eyes: [0.45, 0.4, 0.55, 0.4 + (0.1 * 640) / 480] as [number, number, number, number], angle: Math.PI / 4 },
  ])('$name; 1.5 times the long side, centred on the box', ({ eyes, angle }) => {
    const region = faceRegion(face(eyes), 640, 480);
    expect(region.angle).toBeCloseTo(angle);
    expect(region.cx).toBeCloseTo(0.5 * 640);
    expect(region.cy).toBeCloseTo(0.4 * 480);
    expect(region.size).toBeCloseTo(0.2 * 640 * 1.5);
  });

  it('the crop maps the region onto the 256 square, and the landmarks map back exactly', () => {
    const region = { cx: 300, cy: 200, size: 180, angle: 0.3 };
    const [a, b, c, d, e, f] = cropTransform(region, 256);
    const toCrop = (x: number, y: number) => [a * x + c * y + e, b * x + d * y + f];
    expect(toCrop(300, 200)[0]).toBeCloseTo(128);
    expect(toCrop(300, 200)[1]).toBeCloseTo(128);
    // A frame point along the region's own x axis lands on the crop's horizontal through the centre.
    const along = toCrop(300 + 90 * Math.cos(0.3), 200 + 90 * Math.sin(0.3));
    expect(along[0]).toBeCloseTo(256);
    expect(along[1]).toBeCloseTo(128);
    const frame = Array.from({ length: LANDMARK_COUNT }, (_, i) => ({ x: 250 + (i % 20) * 5, y: 150 + Math.floor(i / 20) * 4 }));
    const raw = frame.flatMap((p) => [...toCrop(p.x, p.y), 0]);
    const back = projectLandmarks(raw, region, 640, 480, 256);
    back.forEach((p, i) => {
      expect(p.x * 640).toBeCloseTo(frame[i]!.x, 6);
      expect(p.y * 480).toBeCloseTo(frame[i]!.y, 6);
    });
  });
});

describe('SSD output', () => {
  const COCO = '0  person\n1  bicycle\n73  laptop\n76  cell phone\n';

  it.each([
    { name: 'numbered lines keep their index across gaps', text: COCO, index: 76, label: 'cell phone' },
    { name: 'plain lines are numbered by position', text: 'person\n\ncar\n', index: 2, label: 'car' },
  ])('labels: $name', ({ text, index, label }) => {
    expect(parseLabels(text).get(index)).toBe(label);
  });

  it('refuses a label file without labels', () => {
    expect(() => parseLabels('\n\n')).toThrow('names no category');
  });

  it('names each finding by its class index, at or above 0.5, within the count', () => {
    const labels = parseLabels(COCO);
    const classes = new Float32Array([76, 0, 73, 76, 1]);
    const scores = new Float32Array([0.66, 0.5, 0.49, 0.9, 0.99]);
    expect(decodeObjects(classes, scores, 4, labels)).toEqual([
      { label: 'cell phone', score: expect.closeTo(0.66, 5) },
      { label: 'person', score: 0.5 },
      { label: 'cell phone', score: expect.closeTo(0.9, 5) },
    ]);
    // An index the labels do not name is no finding.
    expect(decodeObjects(new Float32Array([42]), new Float32Array([0.9]), 1, labels)).toEqual([]);
  });
});

// A zip of stored (or, with `method` 8, claimed deflated) members.
function zip(members: { name: string; data: Uint8Array; method?: number }[]): ArrayBuffer {
  const chunks: Uint8Array[] = [];
  const directory: Uint8Array[] = [];
  let offset = 0;
  const encoder = new TextEncoder();
  for (const member of members) {
    const name = encoder.encode(member.name);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(8, member.method ?? 0, true);
    local.setUint32(18, member.data.length, true);
    local.setUint32(22, member.data.length, true);
    local.setUint16(26, name.length, true);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(10, member.method ?? 0, true);
    entry.setUint32(20, member.data.length, true);
    entry.setUint32(24, member.data.length, true);
    entry.setUint16(28, name.length, true);
    entry.setUint32(42, offset, true);
    chunks.push(new Uint8Array(local.buffer), name, member.data);
    directory.push(new Uint8Array(entry.buffer), name);
    offset += 30 + name.length + member.data.length;
  }
  const size = directory.reduce((sum, part) => sum + part.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(10, members.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  const all = [...chunks, ...directory, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of all) {
    out.set(part, at);
    at += part.length;
  }
  return out.buffer;
}

describe('task bundle', () => {
  const bundle = zip([
    { name: 'face_detector.tflite', data: new Uint8Array([1, 2, 3]) },
    { name: 'face_landmarks_detector.tflite', data: new Uint8Array([4, 5, 6, 7]) },
    { name: 'packed.tflite', data: new Uint8Array([8]), method: 8 },
  ]);

  it('reads a stored member', () => {
    expect([...new Uint8Array(zipMember(bundle, 'face_landmarks_detector.tflite'))]).toEqual([4, 5, 6, 7]);
  });

  it.each([
    { name: 'a member it does not hold', bytes: bundle, member: 'x.tflite', error: 'holds no x.tflite' },
    { name: 'a compressed member', bytes: bundle, member: 'packed.tflite', error: 'compressed' },
    { name: 'bytes that are no zip', bytes: new Uint8Array(100).buffer, member: 'face_detector.tflite', error: 'not a zip' },
    { name: 'a bundle cut short', bytes: bundle.slice(0, 40), member: 'face_detector.tflite', error: 'not a zip' },
  ])('refuses $name', ({ bytes, member, error }) => {
    expect(() => zipMember(bytes, member)).toThrow(error);
  });
});
