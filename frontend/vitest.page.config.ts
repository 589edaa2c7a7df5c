import { defineConfig } from 'vitest/config';

// Page tests: real Chromium against the built dist/. They need no Vite
// transform of the page itself, only of the test files.
export default defineConfig({
  test: {
    include: ['test/page/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
    pool: 'forks',
    maxWorkers: 3,
  },
});
