import { defineConfig } from 'vitest/config';

// Chromium against the built UI and dev-service; one browser and one service for the whole file.
export default defineConfig({
  test: {
    root: new URL('.', import.meta.url).pathname,
    environment: 'node',
    include: ['**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
