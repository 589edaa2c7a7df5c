// @ts-check
// Plain JavaScript, loaded by Node as it is (`--configLoader native`): bundling a
// TypeScript config writes a temporary file into node_modules, and a build must only
// read the packages that the set-up installed, so that builds may run side by side.
import { defineConfig } from 'vite';
import { cloudOrigin } from './cloud-origin.js';

export default defineConfig({
  define: {
    __TARVIO_CLOUD_ORIGIN__: JSON.stringify(cloudOrigin()),
  },
  // Vite keeps its process lock under its cache folder: each build of the program's
  // build trees names one of its own, so that two builds of the page never meet there.
  cacheDir: process.env.TARVIO_PAGE_CACHE_DIR || 'node_modules/.vite',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds dist/ as a fixed table of files, so keep one flat
    // naming scheme for every script and style sheet.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
});
