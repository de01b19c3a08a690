// The modules of the page a signed-in start lands on, named in the page's head as module
// preloads: they are fetched beside the entry's script instead of once the router asks for
// them, after the entry has run. The development server loads modules as they are imported.

/** `pages`: one source path per page module to preload (with the modules it imports). */
export function preloadModules(pages) {
  return {
    name: 'nortwick-preload-modules',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, {bundle}) {
        if (!bundle) return html;
        const chunks = Object.values(bundle).filter((file) => file.type === 'chunk');
        const files = new Set();
        for (const page of pages) {
          const found = chunks.filter((chunk) => chunk.facadeModuleId?.endsWith(page));
          if (found.length !== 1) {
            throw new Error(`preloadModules: ${page} is the module of ${found.length} chunks`);
          }
          for (const file of [found[0].fileName, ...found[0].imports]) {
            if (!bundle[file].isEntry) files.add(file);
          }
        }
        return [...files].map((file) => ({
          tag: 'link',
          attrs: {rel: 'modulepreload', crossorigin: '', href: `/${file}`},
          injectTo: 'head',
        }));
      },
    },
  };
}
