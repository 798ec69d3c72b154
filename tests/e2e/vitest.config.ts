import { defineConfig } from 'vitest/config';

// Real-binary tests (tests/) and Chromium tests (chromium/) in one run. Files run one at a time: every
// real-binary file needs the one service port compiled into the test build, and each file brings up its own
// displays, browsers and services, which are heavy enough on a two-core machine.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 180_000,
    reporters: ['verbose'],
    // `vitest run --project chromium` (or binary) runs one kind.
    projects: [
      { extends: true, test: { name: 'binary', include: ['tests/**/*.test.ts'] } },
      { extends: true, test: { name: 'chromium', include: ['chromium/**/*.test.ts'] } },
    ],
  },
});
