// Phones in view: a "cell phone" in every object-detection sample for PHONE_PERSISTENCE_MS gives
// "phone_detected". One sample without a phone starts the count again. The category is matched by its
// name in the model's label file, never by its index.
import type { ObjectFound } from '../vision/types';
import type { DetectionFlag } from './detection';

export { MIN_OBJECT_SCORE as OBJECT_SCORE_THRESHOLD } from '../vision/ssd';

export const PHONE_CATEGORY = 'cell phone';
export const PHONE_PERSISTENCE_MS = 3000;

export class ObjectDetector {
  phoneStart: number | null = null;

  // `objects`: this sample's findings, in the model's order; the first phone gives the score.
  read(objects: readonly ObjectFound[], timestamp: number): DetectionFlag[] {
    const phone = objects.find((found) => found.label === PHONE_CATEGORY);
    if (!phone) {
      this.phoneStart = null;
      return [];
    }
    this.phoneStart ??= timestamp;
    if (timestamp - this.phoneStart < PHONE_PERSISTENCE_MS) return [];
    return [{ type: 'phone_detected', confidence: phone.score, timestamp }];
  }

  close(): void {
    this.phoneStart = null;
  }
}
