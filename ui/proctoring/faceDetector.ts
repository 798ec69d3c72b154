// Face presence: counts the faces in a frame; none gives "no_face", more than one "multiple_faces" with the
// weaker face's score. A single frame decides; the orchestrator's cooldown is the only restraint.
import { createVisionTask, mediaPipeSource, VISION_MODEL_PATHS, type Delegate } from './visionRuntime';
import { TaskSlot, type DetectionFlag, type FrameSource, type TaskSource } from './detection';

export const MIN_FACE_CONFIDENCE = 0.5;

export interface FaceTask {
  detectForVideo(view: FrameSource, timestamp: number): { detections: { categories?: { score: number }[] }[] };
  close(): void;
}

export interface FaceResult {
  // -1 when the detector is not initialised or the frame failed.
  faceCount: number;
  flags: DetectionFlag[];
}

export function mediaPipeFaceSource(): TaskSource<FaceTask> {
  return mediaPipeSource(VISION_MODEL_PATHS.face, (vision, fileset, baseOptions) =>
    vision.FaceDetector.createFromOptions(fileset, {
      baseOptions,
      runningMode: 'VIDEO',
      minDetectionConfidence: MIN_FACE_CONFIDENCE,
    }),
  );
}

const NEUTRAL: FaceResult = { faceCount: -1, flags: [] };

export class FaceDetector {
  readonly #slot = new TaskSlot<FaceTask>();

  constructor(
    private readonly source: TaskSource<FaceTask> = mediaPipeFaceSource(),
    private readonly delegate?: Delegate,
  ) {}

  get initialised(): boolean {
    return this.#slot.task !== null;
  }

  async initialise(): Promise<void> {
    const generation = this.#slot.begin();
    console.log('[FaceDetector] Initializing...');
    const make = await this.source.load();
    console.log('[FaceDetector] WASM loaded, creating detector...');
    const { task } = await createVisionTask('FaceDetector', make, { delegate: this.delegate, warnOnFallback: true });
    this.#slot.settle(generation, task);
  }

  detect(view: FrameSource, timestamp: number): FaceResult {
    const task = this.#slot.task;
    if (!task) return NEUTRAL;
    try {
      const { detections } = task.detectForVideo(view, timestamp);
      const faceCount = detections.length;
      if (faceCount === 0) return { faceCount, flags: [{ type: 'no_face', confidence: 1, timestamp }] };
      if (faceCount === 1) return { faceCount, flags: [] };
      const confidence = Math.min(...detections.map((detection) => detection.categories?.[0]?.score ?? 0));
      return { faceCount, flags: [{ type: 'multiple_faces', confidence, timestamp }] };
    } catch (error) {
      console.error('[FaceDetector] Detection error:', error);
      return NEUTRAL;
    }
  }

  close(): void {
    this.#slot.close();
  }
}
