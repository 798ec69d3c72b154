/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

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

// Copies the three face-api models (manifest + shards) from the package into the output, so they are embedded
// with the rest of the interface and served under app://. The dev server serves the same files.
function faceModels(): Plugin {
  const source = `${here}node_modules/@vladmandic/face-api/model/`;
  const files = ['ssd_mobilenetv1_model', 'face_landmark_68_model', 'face_recognition_model'].flatMap((name) => {
    const manifest = `${name}-weights_manifest.json`;
    const groups = JSON.parse(readFileSync(source + manifest, 'utf8')) as { paths: string[] }[];
    return [manifest, ...groups.flatMap((group) => group.paths)];
  });
  return {
    name: 'lumedrix-face-models',
    configureServer(server) {
      server.middlewares.use(FACE_MODEL_DIR, (req, res, next) => {
        const file = files.find((name) => req.url === `/${name}`);
        if (!file) return next();
        res.setHeader('Content-Type', file.endsWith('.json') ? 'application/json' : 'application/octet-stream');
        res.end(readFileSync(source + file));
      });
    },
    generateBundle() {
      for (const file of files) {
        this.emitFile({ type: 'asset', fileName: `${FACE_MODEL_DIR.slice(1)}/${file}`, source: readFileSync(source + file) });
      }
    },
  };
}

export default defineConfig({
  root: `${here}assets`,
  publicDir: `${here}assets/public`,
  base: '/',
  plugins: [react(), faceModels()],
  define: {
    __LUMEDRIX_VERSION__: JSON.stringify(`${version}+${revision}`),
    __LUMEDRIX_SERVICE_URL__: JSON.stringify(serviceUrl),
    __LUMEDRIX_FACE_MODEL_URL__: JSON.stringify(faceModelUrl),
    __LUMEDRIX_ICE_SERVERS__: JSON.stringify(iceServerUrls),
  },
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
  },
});
