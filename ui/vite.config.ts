/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { StallReporter } from '../tests/support/vitestStallReporter.mts';

const here = fileURLToPath(new URL('.', import.meta.url));

// The build is driven by CMake, which passes the deployment settings through the environment.
const version = process.env.npm_package_version ?? '0.0.0';
const revision = process.env.LUMEDRIX_REVISION ?? 'dev';
const serviceUrl = process.env.LUMEDRIX_SERVICE_URL ?? 'http://127.0.0.1:8787';
// The face-descriptor models ship inside the application (see faceModels below) unless a build points elsewhere.
const FACE_MODEL_DIR = '/models/face-api';
const faceModelUrl = process.env.LUMEDRIX_FACE_MODEL_URL ?? FACE_MODEL_DIR;
// Live audio's ICE servers: comma-separated STUN addresses, none unless the build names some (loopback needs
// none). No TURN and no credentials: a wrong entry fails the build rather than a student's exam.
const iceServerUrls = (process.env.LUMEDRIX_ICE_SERVERS ?? '').split(',').map((url) => url.trim()).filter(Boolean);
for (const url of iceServerUrls) {
  if (!/^stuns?:[A-Za-z0-9.-]+(:\d{1,5})?$/.test(url)) {
    throw new Error(`LUMEDRIX_ICE_SERVERS: "${url}" is not a STUN address such as stun:stun.example.org:3478`);
  }
}

// The build the native shell embeds (CMake sets this): it never runs as a plain web page, so a missing
// bridge is a fault to report, not a browser to work in. The UI's Chromium tests build without it.
const shellBuild = /^(1|on|true|yes)$/i.test(process.env.LUMEDRIX_SHELL_BUILD ?? '');

// Test builds only: the hooks the end-to-end tests read.
const testHooks = /^(1|on|true|yes)$/i.test(process.env.LUMEDRIX_TEST_HOOKS ?? '');

// The vision runtime (TFLite's WASM build and its loader, run in the vision worker) ships inside the
// application unless a build points elsewhere. Only the single-threaded SIMD build is shipped: every engine
// we run in (Chromium 102 and later) has SIMD, and without cross-origin isolation there are no threads.
const VISION_RUNTIME_DIR = '/vision/tflite';
const VISION_RUNTIME_FILES = ['tflite_web_api_client.js', 'tflite_web_api_cc_simd.js', 'tflite_web_api_cc_simd.wasm'];
const visionRuntimeUrl = process.env.LUMEDRIX_VISION_RUNTIME_URL || VISION_RUNTIME_DIR;

// The vision models: with a model folder, the models found in it are embedded and served under app:// at
// these paths; without one they load from the model location the build names (a deployment's own). The
// demo folder holds what the build took out of packages for dev and test builds (the phone model).
const VISION_MODEL_DIR = '/vision/models';
const PUBLIC_VISION_MODELS = 'https://storage.googleapis.com/mediapipe-models';
const VISION_MODEL_PATHS = [
  'face_detector/blaze_face_short_range/float16/1/blaze_face_short_range.tflite',
  'face_landmarker/face_landmarker/float16/1/face_landmarker.task',
  'object_detector/ssd_mobilenet_v2_coco/uint8/1/mobilenet_ssd_v2_coco_quant_postprocess.tflite',
  'object_detector/ssd_mobilenet_v2_coco/uint8/1/coco_labels.txt',
];
const visionModelFolders = [process.env.LUMEDRIX_VISION_MODEL_DIR, process.env.LUMEDRIX_DEMO_MODEL_DIR].filter((dir): dir is string => !!dir);

interface VisionModelFile {
  path: string;
  source: string;
}

// A model is found under its full path in a folder, or by its file name alone.
function findVisionModels(folders: string[]): { found: VisionModelFile[]; missing: string[] } {
  const found: VisionModelFile[] = [];
  const missing: string[] = [];
  for (const path of VISION_MODEL_PATHS) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    const source = folders.flatMap((folder) => [`${folder}/${path}`, `${folder}/${name}`]).find((file) => existsSync(file));
    if (source) found.push({ path, source });
    else missing.push(name);
  }
  return { found, missing };
}

function visionModelSetting(): { location: string; files: VisionModelFile[] } {
  const location = process.env.LUMEDRIX_VISION_MODEL_URL || PUBLIC_VISION_MODELS;
  const folders = visionModelFolders.filter((folder) => existsSync(folder));
  for (const folder of visionModelFolders.filter((f) => !existsSync(f))) console.warn(`Vision model folder ${folder} does not exist`);
  if (folders.length === 0) return { location, files: [] };
  const { found, missing } = findVisionModels(folders);
  if (missing.length > 0) {
    console.warn(`Vision models missing from ${folders.join(', ')}: ${missing.join(', ')} (their detectors will report themselves unavailable)`);
  }
  return { location: VISION_MODEL_DIR, files: found };
}

const visionModels = visionModelSetting();

// The face kit's WASM backend: TensorFlow.js picks one of these binaries by what the engine supports (the
// threaded one only in a cross-origin isolated page). Served from this folder under app://.
const FACE_WASM_DIR = '/face/wasm';
const FACE_WASM_FILES = ['tfjs-backend-wasm.wasm', 'tfjs-backend-wasm-simd.wasm', 'tfjs-backend-wasm-threaded-simd.wasm'];

// Copies the three face-api models (manifest + shards) and the WASM backend's binaries from their packages
// into the output, so they are embedded with the rest of the interface and served under app://. The dev
// server serves the same files.
function faceModels(): Plugin {
  const modelSource = `${here}node_modules/@vladmandic/face-api/model/`;
  const wasmSource = `${here}node_modules/@tensorflow/tfjs-backend-wasm/dist/`;
  const models = ['ssd_mobilenetv1_model', 'face_landmark_68_model', 'face_recognition_model'].flatMap((name) => {
    const manifest = `${name}-weights_manifest.json`;
    const groups = JSON.parse(readFileSync(modelSource + manifest, 'utf8')) as { paths: string[] }[];
    return [manifest, ...groups.flatMap((group) => group.paths)];
  });
  const files = [
    ...models.map((name) => ({ url: `${FACE_MODEL_DIR}/${name}`, source: modelSource + name })),
    ...FACE_WASM_FILES.map((name) => ({ url: `${FACE_WASM_DIR}/${name}`, source: wasmSource + name })),
  ];
  const typeOf = (url: string) =>
    url.endsWith('.json') ? 'application/json' : url.endsWith('.wasm') ? 'application/wasm' : 'application/octet-stream';
  return {
    name: 'lumedrix-face-models',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files.find((candidate) => candidate.url === req.url);
        if (!file) return next();
        res.setHeader('Content-Type', typeOf(file.url));
        res.end(readFileSync(file.source));
      });
    },
    generateBundle() {
      for (const file of files) this.emitFile({ type: 'asset', fileName: file.url.slice(1), source: readFileSync(file.source) });
    },
  };
}

// Copies the vision runtime out of the package, and the vision models out of the model folder, into the
// output, so they are embedded and served under app://. The dev server serves the same files.
function visionFiles(): Plugin {
  const runtimeSource = `${here}node_modules/@tensorflow/tfjs-tflite/wasm/`;
  const files = [
    ...(visionRuntimeUrl === VISION_RUNTIME_DIR
      ? VISION_RUNTIME_FILES.map((name) => ({ url: `${VISION_RUNTIME_DIR}/${name}`, source: runtimeSource + name }))
      : []),
    ...visionModels.files.map((model) => ({ url: `${VISION_MODEL_DIR}/${model.path}`, source: model.source })),
  ];
  return {
    name: 'lumedrix-vision-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files.find((candidate) => candidate.url === req.url);
        if (!file) return next();
        const type = file.url.endsWith('.wasm')
          ? 'application/wasm'
          : file.url.endsWith('.js')
            ? 'text/javascript'
            : file.url.endsWith('.txt')
              ? 'text/plain'
              : 'application/octet-stream';
        res.setHeader('Content-Type', type);
        res.end(readFileSync(file.source));
      });
    },
    generateBundle() {
      for (const file of files) this.emitFile({ type: 'asset', fileName: file.url.slice(1), source: readFileSync(file.source) });
    },
  };
}

export default defineConfig({
  root: `${here}assets`,
  publicDir: `${here}assets/public`,
  base: '/',
  plugins: [react(), faceModels(), visionFiles()],
  resolve: {
    // face-api's build without TensorFlow.js inside imports the whole "@tensorflow/tfjs" (layers, data and
    // converter too); the kit needs only the core, which ./face/tfjs.ts gives it. Its WebGL and WASM
    // backends it imports itself, against the same core.
    alias: [{ find: '@tensorflow/tfjs/dist/index.js', replacement: `${here}face/tfjs.ts` }],
  },
  define: {
    __LUMEDRIX_VERSION__: JSON.stringify(`${version}+${revision}`),
    __LUMEDRIX_SERVICE_URL__: JSON.stringify(serviceUrl),
    __LUMEDRIX_FACE_MODEL_URL__: JSON.stringify(faceModelUrl),
    __LUMEDRIX_ICE_SERVERS__: JSON.stringify(iceServerUrls),
    __LUMEDRIX_VISION_RUNTIME_URL__: JSON.stringify(visionRuntimeUrl),
    __LUMEDRIX_VISION_MODEL_URL__: JSON.stringify(visionModels.location),
    __LUMEDRIX_FACE_WASM_URL__: JSON.stringify(`${FACE_WASM_DIR}/`),
    __LUMEDRIX_TEST_HOOKS__: JSON.stringify(testHooks),
    __LUMEDRIX_SHELL_BUILD__: JSON.stringify(shellBuild),
  },
  // The vision worker loads the TFLite runtime with importScripts, which only a classic worker has.
  worker: { format: 'iife' },
  build: {
    // Qt 6.4 WebEngine is Chromium 102.
    target: 'chrome102',
    outDir: `${here}dist`,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    root: here,
    environment: 'jsdom',
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules/**', 'dist/**'],
    // Unit tests under fake timers take milliseconds; these leave room for a loaded two-core machine. A file
    // that stops making progress is named, and so is what keeps the process alive at the end.
    testTimeout: 15_000,
    hookTimeout: 20_000,
    teardownTimeout: 10_000,
    reporters: ['default', 'hanging-process', new StallReporter({ importMs: 120_000, hookMs: 20_000, testMs: 15_000 })],
  },
});
