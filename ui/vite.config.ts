/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

// The build is driven by CMake, which passes the deployment settings through the environment.
const version = process.env.npm_package_version ?? '0.0.0';
const revision = process.env.LUMEDRIX_REVISION ?? 'dev';
const serviceUrl = process.env.LUMEDRIX_SERVICE_URL ?? 'http://127.0.0.1:8787';

export default defineConfig({
  root: `${here}assets`,
  publicDir: `${here}assets/public`,
  base: '/',
  plugins: [react()],
  define: {
    __LUMEDRIX_VERSION__: JSON.stringify(`${version}+${revision}`),
    __LUMEDRIX_SERVICE_URL__: JSON.stringify(serviceUrl),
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
    exclude: ['node_modules/**', 'dist/**', 'e2e/**'],
  },
});
