// Builds the player page into build/ (or into --out DIR).
// --check builds into a temporary folder and fails when build/ differs.
import * as esbuild from 'esbuild';
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.join(root, 'build');

export async function build(outDir) {
  // Paths inside the source map are taken relative to build/ whatever the
  // output folder, so a build elsewhere is byte-identical to build/.
  const result = await esbuild.build({
    entryPoints: [path.join(root, 'src', 'main.ts')],
    bundle: true,
    format: 'iife',
    target: ['chrome87'],
    minify: true,
    sourcemap: 'linked',
    outfile: path.join(buildDir, 'bundle.js'),
    write: false,
    logLevel: 'warning',
    legalComments: 'none',
  });
  await mkdir(outDir, { recursive: true });
  for (const file of result.outputFiles) {
    await writeFile(path.join(outDir, path.basename(file.path)), file.contents);
  }
  await copyFile(path.join(root, 'src', 'index.html'), path.join(outDir, 'index.html'));
}

async function check() {
  const tmp = await mkdtemp(path.join(tmpdir(), 'player-build-'));
  try {
    await build(tmp);
    const fresh = (await readdir(tmp)).sort();
    const committed = (await readdir(buildDir).catch(() => [])).sort();
    const problems = [];
    for (const name of new Set([...fresh, ...committed])) {
      if (!fresh.includes(name)) problems.push(`${name}: not produced by the build`);
      else if (!committed.includes(name)) problems.push(`${name}: missing from build/`);
      else if (!(await readFile(path.join(tmp, name))).equals(await readFile(path.join(buildDir, name))))
        problems.push(`${name}: differs from a fresh build`);
    }
    if (problems.length > 0) {
      console.error(`client/build is stale; run "npm run build --prefix client" and commit it:\n  ${problems.join('\n  ')}`);
      process.exit(1);
    }
    console.log(`client/build matches a fresh build (${fresh.join(', ')})`);
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
}

const args = process.argv.slice(2);
if (args[0] === '--check') {
  await check();
} else {
  const i = args.indexOf('--out');
  await build(i >= 0 ? path.resolve(args[i + 1]) : buildDir);
}
