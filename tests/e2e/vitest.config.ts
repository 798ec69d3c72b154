import { defineConfig } from 'vitest/config';
import { StallReporter } from '../support/vitestStallReporter.mts';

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
    teardownTimeout: 30_000,
    // A file that stops making progress (past its test's or hook's own limit) is named and the run ends; so is
    // what keeps the process alive at the end.
    reporters: ['verbose', 'hanging-process', new StallReporter({ importMs: 120_000, hookMs: 180_000, testMs: 120_000 })],
    // `vitest run --project chromium` (or binary) runs one kind.
    projects: [
      { extends: true, test: { name: 'binary', include: ['tests/**/*.test.ts'] } },
      { extends: true, test: { name: 'chromium', include: ['chromium/**/*.test.ts'] } },
    ],
  },
});
