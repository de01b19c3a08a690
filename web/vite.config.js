import tailwindcss from '@tailwindcss/vite';
import vue from '@vitejs/plugin-vue';
import {fileURLToPath} from 'node:url';

import {defineConfig} from 'vite';

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  // Texts are compiled by the interface's own plain-text compiler, so the translation
  // library's message compiler and its legacy API stay out of the bundle.
  define: {
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_DROP_MESSAGE_COMPILER__: true,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'node',
    // Component tests name the small document of test/support with `@vitest-environment fake-dom`.
    alias: {
      'vitest-environment-fake-dom': fileURLToPath(
          new URL('./test/support/dom-environment.js', import.meta.url)),
    },
    include: ['src/**/*.test.js', 'test/**/*.test.js'],
    // A fresh load of the 29 catalogues takes seconds on a machine shared by parallel builds.
    testTimeout: 20_000,
  },
});
