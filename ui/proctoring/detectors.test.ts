// The camera detectors' rules on what the vision worker found: the face count and its flags, the gaze
// geometry and its strict bounds with the away stretch, and the phone's 3 s run.
import { describe, expect, it } from 'vitest';
import { FaceDetector } from './faceDetector';
import { EYE_POINTS, GazeEstimator, gazeRatios, looksAtScreen, type Point } from './gazeEstimator';
import { ObjectDetector } from './objectDetector';
import type { FaceFound, ObjectFound } from '../vision/types';

describe('FaceDetector', () => {
  const face = (score: number): FaceFound => ({ score, box: { xMin: 0, yMin: 0, width: 0.2, height: 0.2 } });
  it.each([
    { name: 'no face: "no_face" at full confidence', faces: [], count: 0, flags: [{ type: 'no_face', confidence: 1, timestamp: 7 }] },
    { name: 'one face: nothing', faces: [face(0.9)], count: 1, flags: [] },
    { name: 'two faces: "multiple_faces" with the weaker score', faces: [face(0.9), face(0.736)], count: 2, flags: [{ type: 'multiple_faces', confidence: 0.736, timestamp: 7 }] },
  ])('$name', ({ faces, count, flags }) => {
    expect(new FaceDetector().read(faces, 7)).toEqual({ faceCount: count, flags });
  });
});

// 478 landmarks with both eyes placed so that the irises sit at (h, v) within their eyes. Whole-number
// coordinates keep the ratios exact, so the bounds are tested at their exact values.
function eyes(h: number, v: number, change: (points: Point[]) => void = () => undefined): Point[] {
  const points: Point[] = Array.from({ length: 478 }, () => ({ x: 0, y: 0 }));
  for (const [eye, left] of [[EYE_POINTS.right, 100], [EYE_POINTS.left, 300]] as const) {
    points[eye.inner] = { x: left, y: 150 };
    points[eye.outer] = { x: left + 100, y: 150 };
    points[eye.upper] = { x: left + 50, y: 100 };
    points[eye.lower] = { x: left + 50, y: 200 };
    points[eye.iris] = { x: left + 100 * h, y: 100 + 100 * v };
  }
  change(points);
  return points;
}

describe('gaze geometry', () => {
  it.each([
    { name: 'centred', points: eyes(0.5, 0.5), looking: true },
    { name: 'h = 0.3 exactly', points: eyes(0.3, 0.5), looking: false },
    { name: 'h = 0.7 exactly', points: eyes(0.7, 0.5), looking: false },
    { name: 'just inside h', points: eyes(0.31, 0.5), looking: true },
    { name: 'v = 0.35 exactly', points: eyes(0.5, 0.35), looking: false },
    { name: 'v = 0.65 exactly', points: eyes(0.5, 0.65), looking: false },
    { name: 'just inside v', points: eyes(0.5, 0.64), looking: true },
    { name: 'eyes to the side', points: eyes(0.9, 0.5), looking: false },
    { name: 'corners on one x', points: eyes(0.5, 0.5, (p) => (p[EYE_POINTS.right.outer]!.x = p[EYE_POINTS.right.inner]!.x)), looking: false },
    {
      name: 'corners and iris on one x (0/0)',
      points: eyes(0.5, 0.5, (p) => {
        p[EYE_POINTS.left.outer]!.x = p[EYE_POINTS.left.inner]!.x;
        p[EYE_POINTS.left.iris]!.x = p[EYE_POINTS.left.inner]!.x;
      }),
      looking: false,
    },
    { name: 'lids on one y', points: eyes(0.5, 0.5, (p) => (p[EYE_POINTS.left.lower]!.y = p[EYE_POINTS.left.upper]!.y)), looking: false },
  ])('$name', ({ points, looking }) => {
    expect(looksAtScreen(gazeRatios(points))).toBe(looking);
  });

  it('reads each eye from its own points and averages them', () => {
    // Right iris at 0.2 and left at 0.6 average to 0.4: inside, though the right alone is not.
    const points = eyes(0.5, 0.5, (p) => {
      p[EYE_POINTS.right.iris]!.x = 100 + 20;
      p[EYE_POINTS.left.iris]!.x = 300 + 60;
    });
    const { h, v } = gazeRatios(points);
    expect(h).toBeCloseTo(0.4);
    expect(v).toBeCloseTo(0.5);
  });
});

describe('GazeEstimator', () => {
  // Frames at the given times: true = looking at the screen, false = looking away, null = no face.
  const landmarks = (seen: boolean | null) => (seen === null ? null : seen ? eyes(0.5, 0.5) : eyes(0.9, 0.5));

  it.each([
    {
      name: 'away for the threshold flags, and every frame after',
      threshold: 5,
      frames: [[0, false], [4999, false], [5000, false], [6000, null]] as [number, boolean | null][],
      flaggedAt: [5000, 6000],
      durations: [0, 4999, 5000, 6000],
    },
    {
      name: 'no face counts as away',
      threshold: 5,
      frames: [[0, null], [5000, null]] as [number, boolean | null][],
      flaggedAt: [5000],
      durations: [0, 5000],
    },
    {
      name: '9.9 s away, one frame back, 9.9 s away: no flag with 10 s',
      threshold: 10,
      frames: [[0, false], [9900, false], [9933, true], [9966, false], [19866, false]] as [number, boolean | null][],
      flaggedAt: [],
      durations: [0, 9900, 0, 0, 9900],
    },
  ])('$name', ({ threshold, frames, flaggedAt, durations }) => {
    const estimator = new GazeEstimator();
    estimator.initialise(threshold);
    const results = frames.map(([ts, seen]) => estimator.read(landmarks(seen), ts));
    expect(results.map((r) => r.gazeAwayDuration)).toEqual(durations);
    expect(results.flatMap((r) => r.flags)).toEqual(flaggedAt.map((timestamp) => ({ type: 'gaze_away', confidence: 0.8, timestamp })));
  });

  it('close clears the stretch: a later exam starts from zero', () => {
    const estimator = new GazeEstimator();
    estimator.initialise(5);
    estimator.read(null, 0);
    expect(estimator.read(null, 5000).flags).toHaveLength(1);
    estimator.close();
    expect(estimator.read(null, 6000).gazeAwayDuration).toBe(0);
    expect(estimator.read(null, 10_999).flags).toEqual([]);
    expect(estimator.read(null, 11_000).flags).toHaveLength(1);
  });
});

describe('ObjectDetector', () => {
  const phone = (score: number): ObjectFound => ({ label: 'cell phone', score });
  const other = (label: string): ObjectFound => ({ label, score: 0.9 });

  it.each([
    {
      name: 'a phone in every sample flags from the first sample 3000 ms after the first sighting',
      samples: [[0, [phone(0.8)]], [500, [phone(0.8)]], [2999, [phone(0.8)]], [3000, [phone(0.7)]], [3500, [phone(0.6)]]],
      flags: [[3000, 0.7], [3500, 0.6]],
    },
    {
      name: 'one sample without a phone restarts the run',
      samples: [[0, [phone(0.8)]], [2000, []], [2500, [phone(0.8)]], [5000, [phone(0.8)]], [5500, [phone(0.8)]]],
      flags: [[5500, 0.8]],
    },
    {
      name: 'several phones: the first one in the model\'s order gives the score',
      samples: [[0, [other('book'), phone(0.55), phone(0.95)]], [3000, [other('book'), phone(0.55), phone(0.95)]]],
      flags: [[3000, 0.55]],
    },
    {
      name: 'other categories raise nothing',
      samples: [[0, [other('book'), other('laptop'), other('person')]], [3000, [other('book'), other('laptop'), other('person')]]],
      flags: [],
    },
  ] as { name: string; samples: [number, ObjectFound[]][]; flags: [number, number][] }[])('$name', ({ samples, flags }) => {
    const detector = new ObjectDetector();
    const raised = samples.flatMap(([ts, found]) => detector.read(found, ts));
    expect(raised).toEqual(flags.map(([timestamp, confidence]) => ({ type: 'phone_detected', confidence, timestamp })));
  });

  it('close ends the run', () => {
    const detector = new ObjectDetector();
    detector.read([phone(0.9)], 0);
    detector.close();
    expect(detector.read([phone(0.9)], 3000)).toEqual([]);
  });
});
