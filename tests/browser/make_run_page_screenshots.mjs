// Renders the README's pictures of the run page, docs/run-page.png (desktop,
// 1366 wide, the whole page) and docs/run-page-phone.png (390x844), from a
// running server with one example run. Run by hand:
//   node tests/browser/make_run_page_screenshots.mjs [OUT_DIR]
// (TARNWELL_BIN as for the tests; OUT_DIR defaults to docs/). It is not a test
// and writes tracked files.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startServer, launchBrowser, openPage, screenshot, api, createSimulation, makeMedia, makeVideo, uploadBytes, SOURCE_DIR, BASE,
} from './harness.mjs';

const upload = (id, file) => uploadBytes(id, path.basename(file), fs.readFileSync(file));

const outDir = path.resolve(process.argv[2] || path.join(SOURCE_DIR, 'docs'));
const server = await startServer();
const browser = await launchBrowser();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-docs-'));
try {
  const config = { search: { spiral: { step: 1.5, turns: 40 } }, agents: 4, arena: { width: 200, height: 120 }, seed: 7 };
  const sim = await createSimulation(JSON.stringify(config, null, 2));
  await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: 18.42, total_time: 64.1 });
  await api('PUT', `/api/simulations/${sim.id}/rename`, { name: 'harbour spiral' });
  await upload(sim.id, makeVideo(scratch, 'search.mp4', ['-pix_fmt', 'yuv420p']));
  await upload(sim.id, makeMedia(scratch, 'coverage.png', 'mandelbrot=size=320x200', ['-frames:v', '1']));
  const rows = ['t,agent,x,y,found'];
  for (let t = 0; t < 40; t += 1) rows.push(`${(t * 0.5).toFixed(1)},${t % 4},${(Math.cos(t / 3) * t).toFixed(2)},${(Math.sin(t / 3) * t).toFixed(2)},${t > 36 ? 1 : 0}`);
  fs.writeFileSync(path.join(scratch, 'trace.csv'), `${rows.join('\n')}\n`);
  await upload(sim.id, path.join(scratch, 'trace.csv'));
  fs.writeFileSync(path.join(scratch, 'summary.json'), JSON.stringify({ found: true, search_time: 18.42, agents: 4 }));
  await upload(sim.id, path.join(scratch, 'summary.json'));
  fs.writeFileSync(path.join(scratch, 'run.log'), 'start\nagents ready\ntarget found at t=18.42\n');
  await upload(sim.id, path.join(scratch, 'run.log'));
  // A sub-folder, records and a metric, as a run written by the client leaves them.
  for (const frame of ['0000', '0001', '0002']) {
    await fetch(`${BASE}/api/catalogue/${sim.id}/files/frames/${frame}.txt`, { method: 'PUT', body: `frame ${frame}\n` });
  }
  await api('PUT', `/api/catalogue/${sim.id}/tags`, ['harbour', 'sweep-3']);
  await api('PUT', `/api/catalogue/${sim.id}/status`, { state: 'finished', host: 'node-7', command: 'python sweep.py --agents 4' });
  const steps = Array.from({ length: 100 }, (_, i) => i);
  await api('POST', `/api/catalogue/${sim.id}/metrics`, { metrics: [{ key: 'coverage', step: steps, value: steps.map((t) => 1 - Math.exp(-t / 25)) }] });

  const shots = [
    { file: 'run-page.png', viewport: { width: 1366, height: 768 }, open: 'trace.csv', fullPage: true },
    { file: 'run-page-phone.png', viewport: { width: 390, height: 844 }, isMobile: true, open: null, fullPage: false },
  ];
  for (const { file, viewport, isMobile, open, fullPage } of shots) {
    const page = await openPage(browser, { viewport, isMobile, deviceScaleFactor: 1 });
    await page.goto(`${BASE}/simulations/${sim.id}`);
    await page.waitForSelector('table.files');
    await page.waitForSelector('.run-records');
    await page.click('tr.file[data-file="frames"] .folder-toggle');
    if (open) {
      await page.click(`tr.file[data-file="${open}"] .preview-toggle`);
      await page.waitForSelector('tr.preview-row table.csv');
      await page.evaluate(() => window.scrollTo(0, 0));
    }
    await page.waitForSelector('.run-curves .curve-chart');
    await screenshot(page, file, { fullPage, file: path.join(outDir, file) });
    await page.closeAll();
  }
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
