import tailwindcss from '@tailwindcss/vite';
import vue from '@vitejs/plugin-vue';
import {fileURLToPath} from 'node:url';

import {defineConfig} from 'vite';

import {preloadFonts} from './build/preloadFonts.js';
import {preloadModules} from './build/preloadModules.js';
import {symbolFont} from './build/symbolFont.js';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  plugins: [
    vue(),
    tailwindcss(),
    symbolFont({
      srcDir: here('./src'),
      outFile: here('./node_modules/.cache/nortwick-symbols/material-symbols-outlined.woff2'),
    }),
    // Body text, headings and figures, and the symbols: what Home and the sign-in page draw.
    preloadFonts([
      /\/manrope-latin-wght-normal-[\w-]+\.woff2$/,
      /\/space-grotesk-latin-wght-normal-[\w-]+\.woff2$/,
      /\/material-symbols-outlined-[\w-]+\.woff2$/,
    ]),
    // Home, where a signed-in start lands.
    preloadModules(['/src/pages/home/HomePage.vue']),
  ],
  // Texts are compiled by the interface's own plain-text compiler, so the translation
  // library's message compiler and its legacy API stay out of the bundle.
  define: {
    // Components are written with <script setup> alone: Vue's Options API stays out too.
    __VUE_OPTIONS_API__: false,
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
      'vitest-environment-fake-dom': here('./test/support/dom-environment.js'),
    },
    include: ['src/**/*.test.js', 'test/**/*.test.js'],
    // A fresh load of the 29 catalogues takes seconds on a machine shared by parallel builds.
    testTimeout: 20_000,
  },
});
