// An SSD detector with TFLite's detection post-processing answers four tensors: boxes, class indices,
// scores and a count. This names them by the model's label file.
//   parseLabels(text)                          - "76  cell phone" lines (an index and a name), or plain names
//                                                one a line (the line number is the index)
//   decodeObjects(classes, scores, count, ...) - the labelled findings at or above the score bound
import type { ObjectFound } from './types';

export const OBJECT_INPUT_SIZE = 300;
export const MIN_OBJECT_SCORE = 0.5;

export function parseLabels(text: string): Map<number, string> {
  const labels = new Map<number, string>();
  const lines = text.split(/\r?\n/);
  lines.forEach((line, lineNumber) => {
    const trimmed = line.trim();
    if (!trimmed) return;
    const numbered = /^(\d+)\s+(.+)$/.exec(trimmed);
    if (numbered) labels.set(Number(numbered[1]), numbered[2]!.trim());
    else labels.set(lineNumber, trimmed);
  });
  if (labels.size === 0) throw new Error('The label file names no category');
  return labels;
}

export function decodeObjects(
  classes: ArrayLike<number>,
  scores: ArrayLike<number>,
  count: number,
  labels: ReadonlyMap<number, string>,
  minScore = MIN_OBJECT_SCORE,
): ObjectFound[] {
  const found: ObjectFound[] = [];
  const n = Math.min(Math.max(0, Math.floor(count)), classes.length, scores.length);
  for (let i = 0; i < n; i++) {
    const score = scores[i]!;
    if (!(score >= minScore)) continue;
    const label = labels.get(Math.round(classes[i]!));
    if (label !== undefined) found.push({ label, score });
  }
  return found;
}
