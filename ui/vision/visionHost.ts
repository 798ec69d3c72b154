// The vision worker's side: it owns the models and runs them on the frames the page hands it. Each detector
// starts, fails and closes on its own; the runtime they share is loaded once.
//   VisionHost(deps, post).handle(message)   - answers every message with one reply naming its id
//   Runtime, ModelRunner, TensorInfo         - what a TFLite runtime gives (tfliteRuntime.ts is the real one)
//   Pixels                                   - draws a frame into a model's input (canvasPixels.ts)
//
// A frame is always released, whatever happens to it; one failing detector leaves the others' findings.
import { blazeFaceAnchors, decodeFaces, FACE_INPUT_SIZE, letterbox, type Face, type Letterbox } from './blazeFace';
import { cropTransform, faceRegion, LANDMARK_COUNT, LANDMARK_INPUT_SIZE, projectLandmarks } from './faceMesh';
import { decodeObjects, OBJECT_INPUT_SIZE, parseLabels } from './ssd';
import { zipMember } from './taskZip';
import {
  UNAVAILABLE,
  type DetectorModels,
  type DetectorName,
  type FaceFound,
  type FrameFindings,
  type FromWorker,
  type ObjectFound,
  type Outcome,
  type Point,
  type ToWorker,
  type UnavailableReason,
  type Want,
} from './types';

type Data = Int8Array | Uint8Array | Int16Array | Int32Array | Uint32Array | Float32Array | Float64Array;

export interface TensorInfo {
  dataType: string;
  shape: string;
  data(): Data;
}

export interface ModelRunner {
  getInputs(): TensorInfo[];
  getOutputs(): TensorInfo[];
  infer(): boolean;
  cleanUp(): void;
}

export interface Runtime {
  create(model: ArrayBuffer): Promise<ModelRunner>;
}

export interface FrameImage {
  readonly width: number;
  readonly height: number;
  close(): void;
}

export type Transform = [number, number, number, number, number, number];

// A size x size square of 4-byte pixels, red at byte `red` of each (RGBA: 0, BGRA: 2), green at 1, blue
// at 2 - red. `data` may be reused by the next read of the same size.
export interface Square {
  data: Uint8ClampedArray;
  red: 0 | 2;
}

export interface Pixels {
  letterbox(frame: FrameImage, box: Letterbox): Promise<Square>;
  crop(frame: FrameImage, transform: Transform, size: number): Promise<Square>;
  stretch(frame: FrameImage, size: number): Promise<Square>;
}

export interface HostDeps {
  loadRuntime(location: string): Promise<Runtime>;
  read(url: string): Promise<ArrayBuffer>;
  pixels: Pixels;
  now(): number;
}

// The members of the landmarker bundle that gaze needs: its own face detector (so gaze runs without the
// face detector) and the landmark model.
export const BUNDLE_DETECTOR = 'face_detector.tflite';
export const BUNDLE_LANDMARKS = 'face_landmarks_detector.tflite';
// The landmark model's face-presence score below which its points are not a face.
const MIN_PRESENCE = 0.5;

class StartFailure extends Error {
  constructor(
    readonly reason: UnavailableReason,
    message: string,
  ) {
    super(message);
  }
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

async function step<T>(reason: UnavailableReason, work: () => Promise<T> | T): Promise<T> {
  try {
    return await work();
  } catch (error) {
    if (error instanceof StartFailure) throw error;
    throw new StartFailure(reason, messageOf(error));
  }
}

function elements(shape: string): number {
  return shape.split(',').reduce((product, n) => product * Number(n), 1);
}

function outputOf(runner: ModelRunner, count: number, index = 0): Data {
  const found = runner.getOutputs().filter((output) => elements(output.shape) === count)[index];
  if (!found) throw new Error(`The model has no output of ${count} values`);
  return found.data();
}

function floatInput(runner: ModelRunner, size: number): Float32Array {
  const input = runner.getInputs()[0];
  if (!input || input.dataType !== 'float32' || input.shape !== `1,${size},${size},3`) {
    throw new Error(`The model does not take a ${size}x${size} colour image (${input?.dataType} ${input?.shape})`);
  }
  return input.data() as Float32Array;
}

function infer(runner: ModelRunner): void {
  if (!runner.infer()) throw new Error('The model could not run on this frame');
}

// A square's pixels into the model's RGB values, each channel scaled to [low, high].
function fill(input: Data, { data, red }: Square, low: number, high: number): void {
  const scale = (high - low) / 255;
  const blue = 2 - red;
  for (let i = 0, o = 0; o < input.length; i += 4, o += 3) {
    input[o] = data[i + red]! * scale + low;
    input[o + 1] = data[i + 1]! * scale + low;
    input[o + 2] = data[i + blue]! * scale + low;
  }
}

const ANCHORS = blazeFaceAnchors();

class FaceModel {
  constructor(private readonly runner: ModelRunner) {
    floatInput(runner, FACE_INPUT_SIZE);
    outputOf(runner, ANCHORS.length * 16);
    outputOf(runner, ANCHORS.length);
  }

  async run(frame: FrameImage, pixels: Pixels): Promise<Face[]> {
    const box = letterbox(frame.width, frame.height, FACE_INPUT_SIZE);
    const square = await pixels.letterbox(frame, box);
    fill(floatInput(this.runner, FACE_INPUT_SIZE), square, -1, 1);
    infer(this.runner);
    return decodeFaces(outputOf(this.runner, ANCHORS.length * 16), outputOf(this.runner, ANCHORS.length), ANCHORS, box);
  }

  close(): void {
    this.runner.cleanUp();
  }
}

class LandmarkModel {
  constructor(
    private readonly detector: FaceModel,
    private readonly runner: ModelRunner,
  ) {
    floatInput(runner, LANDMARK_INPUT_SIZE);
    outputOf(runner, LANDMARK_COUNT * 3);
  }

  // `faces`: this frame's faces when the face detector found them already.
  async run(frame: FrameImage, pixels: Pixels, faces: Face[] | null): Promise<Point[] | null> {
    const face = (faces ?? (await this.detector.run(frame, pixels)))[0];
    if (!face) return null;
    const region = faceRegion(face, frame.width, frame.height);
    const square = await pixels.crop(frame, cropTransform(region), LANDMARK_INPUT_SIZE);
    fill(floatInput(this.runner, LANDMARK_INPUT_SIZE), square, 0, 1);
    infer(this.runner);
    const presence = this.runner.getOutputs().find((output) => output.shape === '1,1,1,1')?.data()[0];
    if (presence !== undefined && 1 / (1 + Math.exp(-presence)) < MIN_PRESENCE) return null;
    return projectLandmarks(outputOf(this.runner, LANDMARK_COUNT * 3), region, frame.width, frame.height);
  }

  close(): void {
    this.detector.close();
    this.runner.cleanUp();
  }
}

class ObjectModel {
  constructor(
    private readonly runner: ModelRunner,
    private readonly labels: ReadonlyMap<number, string>,
  ) {
    const input = runner.getInputs()[0];
    if (!input || input.dataType !== 'uint8' || input.shape !== `1,${OBJECT_INPUT_SIZE},${OBJECT_INPUT_SIZE},3`) {
      throw new Error(`The object model does not take a ${OBJECT_INPUT_SIZE}x${OBJECT_INPUT_SIZE} colour image (${input?.dataType} ${input?.shape})`);
    }
    if (runner.getOutputs().length < 4) throw new Error('The object model has no detection post-processing');
  }

  async run(frame: FrameImage, pixels: Pixels): Promise<ObjectFound[]> {
    const square = await pixels.stretch(frame, OBJECT_INPUT_SIZE);
    fill(this.runner.getInputs()[0]!.data(), square, 0, 255);
    infer(this.runner);
    // Boxes, classes, scores, count: the post-processing's fixed order.
    const [, classes, scores, count] = this.runner.getOutputs();
    return decodeObjects(classes!.data(), scores!.data(), count!.data()[0] ?? 0, this.labels);
  }

  close(): void {
    this.runner.cleanUp();
  }
}

interface Models {
  face?: FaceModel;
  gaze?: LandmarkModel;
  objects?: ObjectModel;
}

export class VisionHost {
  #runtime: Promise<Runtime> | null = null;
  readonly #models: Models = {};
  // Detectors closed while they were starting: what they load is released at once.
  readonly #generation: Record<DetectorName, number> = { face: 0, gaze: 0, objects: 0 };

  constructor(
    private readonly deps: HostDeps,
    private readonly post: (message: FromWorker) => void,
  ) {}

  async handle(message: ToWorker): Promise<void> {
    switch (message.kind) {
      case 'start':
        return this.#start(message.id, message.detector, message.runtime, message.models);
      case 'frame':
        return this.#frame(message.id, message.frame, message.want);
      case 'close':
        this.#close(message.detector);
        this.post({ kind: 'closed', id: message.id, detector: message.detector });
        return;
    }
  }

  #loadRuntime(location: string): Promise<Runtime> {
    this.#runtime ??= this.deps.loadRuntime(location);
    return this.#runtime;
  }

  async #start(id: number, detector: DetectorName, runtimeLocation: string, models: DetectorModels): Promise<void> {
    const generation = ++this.#generation[detector];
    try {
      const runtime = await step(UNAVAILABLE.runtime, () => this.#loadRuntime(runtimeLocation));
      const create = (bytes: ArrayBuffer) => step(UNAVAILABLE.damaged, () => runtime.create(bytes));
      const read = (url: string) => step(UNAVAILABLE.missing, () => this.deps.read(url));
      let made: FaceModel | LandmarkModel | ObjectModel;
      if (detector === 'face') {
        const runner = await create(await read(models.face.model));
        made = await step(UNAVAILABLE.damaged, () => new FaceModel(runner));
      } else if (detector === 'gaze') {
        const bundle = await read(models.gaze.bundle);
        const [detectorBytes, landmarkBytes] = await step(UNAVAILABLE.damaged, () => [zipMember(bundle, BUNDLE_DETECTOR), zipMember(bundle, BUNDLE_LANDMARKS)]);
        const faces = await step(UNAVAILABLE.damaged, async () => new FaceModel(await create(detectorBytes!)));
        made = await step(UNAVAILABLE.damaged, async () => new LandmarkModel(faces, await create(landmarkBytes!)));
      } else {
        const modelBytes = await read(models.objects.model);
        const labelBytes = await read(models.objects.labels);
        const labels = await step(UNAVAILABLE.damaged, () => parseLabels(new TextDecoder().decode(labelBytes)));
        made = await step(UNAVAILABLE.damaged, async () => new ObjectModel(await create(modelBytes), labels));
      }
      if (generation !== this.#generation[detector]) {
        made.close();
        return;
      }
      this.#close(detector);
      (this.#models as Record<DetectorName, typeof made>)[detector] = made;
      this.post({ kind: 'started', id, detector, ok: true });
    } catch (error) {
      const failure = error instanceof StartFailure ? error : new StartFailure(UNAVAILABLE.runtime, messageOf(error));
      this.post({ kind: 'started', id, detector, ok: false, reason: failure.reason, error: failure.message });
    }
  }

  #close(detector: DetectorName): void {
    const model = this.#models[detector];
    delete this.#models[detector];
    try {
      model?.close();
    } catch {
      // A runner that cannot clean up has nothing left to give back.
    }
  }

  async #frame(id: number, frame: FrameImage, want: Want): Promise<void> {
    const findings: FrameFindings = {};
    const ms: Partial<Record<DetectorName, number>> = {};
    const { pixels, now } = this.deps;
    const timed = async <T>(detector: DetectorName, run: () => Promise<T>): Promise<Outcome<T>> => {
      const start = now();
      try {
        return { ok: true, value: await run() };
      } catch (error) {
        return { ok: false, error: messageOf(error) };
      } finally {
        ms[detector] = now() - start;
      }
    };
    try {
      const { face, gaze, objects } = this.#models;
      let faces: Face[] | null = null;
      if (want.face && face) {
        const outcome = await timed('face', () => face.run(frame, pixels));
        if (outcome.ok) faces = outcome.value;
        findings.face = outcome.ok ? { ok: true, value: outcome.value.map(found) } : outcome;
      }
      if (want.gaze && gaze) findings.gaze = await timed('gaze', () => gaze.run(frame, pixels, faces));
      if (want.objects && objects) findings.objects = await timed('objects', () => objects.run(frame, pixels));
    } finally {
      frame.close();
    }
    this.post({ kind: 'frame', id, findings, ms });
  }
}

function found(face: Face): FaceFound {
  return { score: face.score, box: { xMin: face.xMin, yMin: face.yMin, width: face.width, height: face.height } };
}
