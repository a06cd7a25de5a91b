// Builds the client with esbuild: the bundle with content-hashed names plus index.html, into
// every folder given with --out (the "public" folders beside the programs); with --unit-tests,
// one runnable file per unit test for node's test runner.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outs = [];
let unitOut = null;
let dev = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--out') outs.push(resolve(args[++i]));
  else if (args[i] === '--unit-tests') unitOut = resolve(args[++i]);
  else if (args[i] === '--dev') dev = true;
  else {
    console.error(`unknown argument ${args[i]}`);
    process.exit(2);
  }
}
if (outs.length === 0 && unitOut === null) outs.push(join(here, 'out', 'public'));

// Sets the stored theme before the stylesheet applies, so a light page never flashes dark.
const themeScript =
  "try{var t=localStorage.getItem('marlix.theme');if(t==='light'||t==='dark')document.documentElement.dataset.theme=t}catch(e){}";

function page(script, style) {
  return `<!doctype html>
<html lang="en" data-theme="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark light">
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Ccircle cx='8' cy='8' r='6' fill='%23f2a93b'/%3E%3C/svg%3E">
<title>Marlix</title>
<script>${themeScript}</script>
<link rel="stylesheet" href="/client/${style}">
<script type="module" src="/client/${script}"></script>
</head>
<body>
<div id="app"></div>
<noscript>The Marlix client needs JavaScript.</noscript>
</body>
</html>
`;
}

async function buildClient() {
  const staging = join(here, 'out', 'staging');
  rmSync(staging, { recursive: true, force: true });
  const result = await build({
    entryPoints: { app: join(here, 'src', 'main.tsx') },
    bundle: true,
    format: 'esm',
    target: ['chrome110', 'firefox110', 'safari16'],
    minify: !dev,
    sourcemap: dev ? 'inline' : false,
    jsx: 'automatic',
    jsxImportSource: 'preact',
    outdir: staging,
    entryNames: 'assets/[name]-[hash]',
    metafile: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  const outputs = Object.keys(result.metafile.outputs).map((file) => resolve(file));
  const rel = (suffix) => {
    const found = outputs.find((file) => file.endsWith(suffix));
    if (!found) throw new Error(`esbuild wrote no ${suffix} file`);
    return found.slice(staging.length + 1);
  };
  writeFileSync(join(staging, 'index.html'), page(rel('.js'), rel('.css')));
  for (const out of outs) {
    mkdirSync(out, { recursive: true });
    for (const entry of readdirSync(out)) rmSync(join(out, entry), { recursive: true, force: true });
    cpSync(staging, out, { recursive: true });
  }
  rmSync(staging, { recursive: true, force: true });
}

async function buildUnitTests() {
  const dir = join(here, 'test', 'unit');
  const entries = readdirSync(dir).filter((name) => name.endsWith('.test.ts'));
  rmSync(unitOut, { recursive: true, force: true });
  await build({
    entryPoints: entries.map((name) => join(dir, name)),
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    outdir: unitOut,
    outExtension: { '.js': '.mjs' },
    external: ['node:*'],
    logLevel: 'warning',
  });
  // A marker so a stale folder is not mistaken for this build's.
  writeFileSync(join(unitOut, '.built'), createHash('sha256').update(entries.join('\n')).digest('hex'));
}

if (outs.length > 0) await buildClient();
if (unitOut !== null) await buildUnitTests();
