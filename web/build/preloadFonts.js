// The fonts that the first screens draw with, named in the page's head as preloads: their
// requests leave with the page's own instead of after the first layout has asked for them, so
// the first screens are not laid out and drawn in a stand-in font and then again once the font
// has come. The development server serves the fonts as the sheet asks for them.

/** `faces`: one pattern per font file of the build to preload; each must match exactly one. */
export function preloadFonts(faces) {
  return {
    name: 'nortwick-preload-fonts',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, {bundle}) {
        if (!bundle) return html;
        const fonts = Object.keys(bundle).filter((file) => file.endsWith('.woff2'));
        return faces.map((face) => {
          const found = fonts.filter((file) => face.test(file));
          if (found.length !== 1) {
            throw new Error(`preloadFonts: ${face} names ${found.length} font files of the build`);
          }
          return {
            tag: 'link',
            attrs: {rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `/${found[0]}`},
            injectTo: 'head-prepend',
          };
        });
      },
    },
  };
}
