// Phones in view: a "cell phone" in every object-detection sample for PHONE_PERSISTENCE_MS gives
// "phone_detected". One sample without a phone starts the count again.
import { createVisionTask, mediaPipeSource, VISION_MODEL_PATHS, type Delegate } from './visionRuntime';
import { TaskSlot, type DetectionFlag, type FrameSource, type TaskSource } from './detection';

export const PHONE_CATEGORY = 'cell phone';
export const PHONE_PERSISTENCE_MS = 3000;
export const OBJECT_SCORE_THRESHOLD = 0.5;
// The confidence of a phone whose category carries no score.
const UNSCORED_PHONE_CONFIDENCE = 0.5;

export interface ObjectTask {
  detectForVideo(view: FrameSource, timestamp: number): { detections: { categories?: { categoryName: string; score?: number }[] }[] };
  close(): void;
}

declare global {
  interface Window {
    // Test builds only: an end-to-end test's scripted task in place of the model, which these machines lack.
    __lumedrixScriptedObjectTask?: () => ObjectTask | Promise<ObjectTask>;
  }
}

export function mediaPipeObjectSource(): TaskSource<ObjectTask> {
  return mediaPipeSource(VISION_MODEL_PATHS.objects, (vision, fileset, baseOptions) =>
    vision.ObjectDetector.createFromOptions(fileset, {
      baseOptions,
      runningMode: 'VIDEO',
      scoreThreshold: OBJECT_SCORE_THRESHOLD,
    }),
  );
}

function defaultObjectSource(): TaskSource<ObjectTask> {
  if (__LUMEDRIX_TEST_HOOKS__ && typeof window !== 'undefined' && window.__lumedrixScriptedObjectTask) {
    const scripted = window.__lumedrixScriptedObjectTask;
    return { load: async () => async () => scripted() };
  }
  return mediaPipeObjectSource();
}

export class ObjectDetector {
  readonly #slot = new TaskSlot<ObjectTask>();
  phoneStart: number | null = null;

  constructor(
    private readonly source: TaskSource<ObjectTask> = defaultObjectSource(),
    private readonly delegate?: Delegate,
  ) {}

  async initialise(): Promise<void> {
    const generation = this.#slot.begin();
    console.log('[ObjectDetector] Initializing...');
    const make = await this.source.load();
    const { task } = await createVisionTask('ObjectDetector', make, { delegate: this.delegate, warnOnFallback: false });
    this.#slot.settle(generation, task);
  }

  detect(view: FrameSource, timestamp: number): DetectionFlag[] {
    const task = this.#slot.task;
    if (!task) return [];
    let detections: ReturnType<ObjectTask['detectForVideo']>['detections'];
    try {
      detections = task.detectForVideo(view, timestamp).detections;
    } catch (error) {
      console.error('[ObjectDetector] Error:', error);
      return [];
    }
    const phone = detections
      .map((detection) => (detection.categories ?? []).find((category) => category.categoryName === PHONE_CATEGORY))
      .find((category) => category !== undefined);
    if (!phone) {
      this.phoneStart = null;
      return [];
    }
    this.phoneStart ??= timestamp;
    if (timestamp - this.phoneStart < PHONE_PERSISTENCE_MS) return [];
    const confidence = typeof phone.score === 'number' ? phone.score : UNSCORED_PHONE_CONFIDENCE;
    return [{ type: 'phone_detected', confidence, timestamp }];
  }

  close(): void {
    this.#slot.close();
    this.phoneStart = null;
  }
}
