import { defineConfig } from 'vitest/config';
import { StallReporter } from '../tests/support/vitestStallReporter.mts';

export default defineConfig({
  test: {
    include: ['test/**/*.test.ts'],
    testTimeout: 20_000,
    hookTimeout: 30_000,
    teardownTimeout: 10_000,
    // A file that stops making progress is named, and so is what keeps the process alive at the end.
    reporters: ['default', 'hanging-process', new StallReporter({ importMs: 120_000, hookMs: 30_000, testMs: 20_000 })],
  },
});
