// The front end's own modules loaded into Node as they are shipped: build/
// copied beside a package.json that marks its files as ES modules (build/
// has none), for tests of the rules that need no page.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { SOURCE_DIR } from './harness.mjs';

// The named modules, in the order named. Their imports are all static, so
// the copy can go once they are loaded.
export async function loadShippedModules(...names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-modules-'));
  try {
    fs.cpSync(path.join(SOURCE_DIR, 'build'), dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), '{"type": "module"}');
    return await Promise.all(names.map((name) => import(pathToFileURL(path.join(dir, name)).href)));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
