// Front-end build: index.html, one script, one style sheet, the icon and the fonts, with
// hashed names, into the folder the shell embeds. npm installs the packages outside the
// source tree (TOLVA_MODULOS names that node_modules), so imports of packages go there.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const aqui = path.dirname(fileURLToPath(import.meta.url));
const modulos = process.env.TOLVA_MODULOS ?? path.join(aqui, 'node_modules');

export default {
  root: aqui,
  base: '/',
  logLevel: 'warn',
  resolve: {
    alias: [{ find: /^@fontsource\//, replacement: `${modulos}/@fontsource/` }],
  },
  build: {
    target: 'es2022',
    emptyOutDir: true,
    // Fonts stay files of their own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
};
