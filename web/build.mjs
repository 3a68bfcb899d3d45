// Bundles the browser client into a directory of static files: the page (index.html, app.js,
// app.css, xterm.css), the service worker (sw.js), the web app manifest and its icons.
// Usage: node build.mjs OUTDIR. Reads only web/ and web/node_modules; fetches nothing.
//
// The PNG icons are renderings of icon.svg (192 and 512 px) and icon-maskable.svg (512 px, the
// mark inside the maskable safe zone), made with `chromium --headless --screenshot` and kept in
// src/ so the build needs no image tools.
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUTDIR');
  process.exit(2);
}
if (!existsSync(join(here, 'node_modules', 'esbuild'))) {
  console.error('web/node_modules is missing: run scripts/install-deps (it runs npm ci in web/)');
  process.exit(1);
}
const esbuild = await import('esbuild');

mkdirSync(out, { recursive: true });
// One script of src/ bundled with what it imports into OUTDIR/NAME.
const bundle = (name, define = {}) => esbuild.build({
  entryPoints: [join(here, 'src', name)],
  outfile: join(out, name),
  bundle: true,
  format: 'iife',
  minify: true,
  sourcemap: false,
  target: ['es2020'],
  legalComments: 'none',
  logLevel: 'warning',
  define,
});
await bundle('app.js');
const copied = ['index.html', 'app.css', 'icon.svg', 'manifest.webmanifest', 'icon-192.png', 'icon-512.png', 'icon-maskable-512.png'];
for (const name of copied) copyFileSync(join(here, 'src', name), join(out, name));
copyFileSync(join(here, 'node_modules', '@xterm', 'xterm', 'css', 'xterm.css'), join(out, 'xterm.css'));

// The service worker's cache is named after the shell it holds.
const shell = createHash('sha256');
for (const name of ['app.js', 'xterm.css', ...copied]) shell.update(name).update(readFileSync(join(out, name)));
await bundle('sw.js', { OSTREL_SHELL_VERSION: JSON.stringify(shell.digest('hex').slice(0, 16)) });
