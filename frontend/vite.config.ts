import { defineConfig } from 'vite';
import { cloudOrigin } from './cloud-origin.js';

export default defineConfig({
  define: {
    __TARVIO_CLOUD_ORIGIN__: JSON.stringify(cloudOrigin()),
  },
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
