// Where the vision runtime and models live.
//   VISION_RUNTIME_LOCATION, VISION_MODEL_LOCATION  - build-time settings (see vite.config.ts)
//   VISION_MODEL_PATHS                              - the detectors' files under the model location
//   detectorModels(), visionRuntimeUrl()            - the absolute addresses the vision worker reads
//
// The runtime (TFLite's WASM build and its loader) ships inside the application and is read over app://;
// nothing is fetched from a CDN. The models are embedded where the build was given them, and otherwise read
// from the model location that the deployment sets.
import type { DetectorModels } from '../vision/types';

declare const __LUMEDRIX_VISION_RUNTIME_URL__: string;
declare const __LUMEDRIX_VISION_MODEL_URL__: string;

export const VISION_RUNTIME_LOCATION = __LUMEDRIX_VISION_RUNTIME_URL__;
export const VISION_MODEL_LOCATION = __LUMEDRIX_VISION_MODEL_URL__;

// vite.config.ts embeds the files found at these paths.
export const VISION_MODEL_PATHS = {
  face: 'face_detector/blaze_face_short_range/float16/1/blaze_face_short_range.tflite',
  landmarks: 'face_landmarker/face_landmarker/float16/1/face_landmarker.task',
  objects: 'object_detector/ssd_mobilenet_v2_coco/uint8/1/mobilenet_ssd_v2_coco_quant_postprocess.tflite',
  objectLabels: 'object_detector/ssd_mobilenet_v2_coco/uint8/1/coco_labels.txt',
} as const;

function absolute(location: string): string {
  const base = typeof document === 'undefined' ? 'app://lumedrix/' : document.baseURI;
  const url = new URL(location, base).href;
  return url.endsWith('/') ? url.slice(0, -1) : url;
}

export function visionModelUrl(path: string, location = VISION_MODEL_LOCATION): string {
  return `${absolute(location)}/${path}`;
}

export function visionRuntimeUrl(location = VISION_RUNTIME_LOCATION): string {
  return absolute(location);
}

export function detectorModels(location = VISION_MODEL_LOCATION): DetectorModels {
  return {
    face: { model: visionModelUrl(VISION_MODEL_PATHS.face, location) },
    gaze: { bundle: visionModelUrl(VISION_MODEL_PATHS.landmarks, location) },
    objects: {
      model: visionModelUrl(VISION_MODEL_PATHS.objects, location),
      labels: visionModelUrl(VISION_MODEL_PATHS.objectLabels, location),
    },
  };
}
