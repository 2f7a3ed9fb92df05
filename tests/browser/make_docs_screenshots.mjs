// Renders the README's pictures of the catalogue and of two runs compared,
// docs/catalogue.png and docs/compare.png, from a running server with a few
// example simulations (the run page's pictures come from
// make_run_page_screenshots.mjs). Run by hand:
//   node tests/browser/make_docs_screenshots.mjs
// (TARNWELL_BIN as for the tests.) It is not a test and writes tracked files.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startServer, launchBrowser, openPage, screenshot, api, createSimulation, makeMedia, makeVideo, uploadBytes, SOURCE_DIR, BASE,
} from './harness.mjs';

const upload = (id, file) => uploadBytes(id, path.basename(file), fs.readFileSync(file));

const server = await startServer();
const browser = await launchBrowser();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-docs-'));
try {
  const examples = [
    [{ search: { spiral: { step: 1.5 } }, agents: 4 }, 18.42, 64.1],
    [{ search: { lawnmower: { width: 12 } }, agents: 2 }, 42.7, 120.9],
    [{ search: { levy: { alpha: 1.6 } }, agents: 8 }, 9.05, 31.3],
    [{ search: { spiral: { step: 3 } }, agents: 1 }, null, null],
  ];
  const sims = [];
  for (const [config, search, total] of examples) {
    const sim = await createSimulation(JSON.stringify(config, null, 2));
    if (search !== null) await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: search, total_time: total });
    sims.push(sim);
  }
  await api('PUT', `/api/simulations/${sims[1].id}/rename`, { name: 'harbour sweep' });
  const video = makeVideo(scratch, 'search.mp4', ['-pix_fmt', 'yuv420p']);
  await upload(sims[0].id, video);
  await upload(sims[2].id, video);
  await upload(sims[0].id, makeMedia(scratch, 'coverage.png', 'mandelbrot=size=320x200', ['-frames:v', '1']));
  fs.writeFileSync(path.join(scratch, 'metrics.csv'), 't,found\n0,0\n18.42,1\n');
  await upload(sims[0].id, path.join(scratch, 'metrics.csv'));
  // A recorded curve for the two compared runs.
  const steps = Array.from({ length: 200 }, (_, i) => i * 5);
  for (const [sim, rate] of [[sims[0], 0.004], [sims[2], 0.007]]) {
    await api('POST', `/api/catalogue/${sim.id}/metrics`, { metrics: [{ key: 'coverage', step: steps, value: steps.map((t) => 1 - Math.exp(-rate * t)) }] });
  }

  const page = await openPage(browser, { viewport: { width: 1100, height: 640 } });
  await page.goto(`${BASE}/?col=agents&sort=total_time`);
  await page.waitForSelector('table.catalogue td[data-col="cfg.agents"]');
  await page.click(`input[data-select="${sims[0].id}"]`);
  await page.click(`input[data-select="${sims[2].id}"]`);
  await screenshot(page, 'catalogue', { fullPage: false, file: path.join(SOURCE_DIR, 'docs', 'catalogue.png') });

  await page.setViewportSize({ width: 1100, height: 1100 });
  await page.click('button:text-is("Compare")');
  await page.waitForSelector('.config-diff');
  await page.waitForFunction(() => [...document.querySelectorAll('video')].every((v) => v.readyState >= 2));
  await page.$eval('.sync-controls input[type="range"]', (range) => {
    range.value = '1';
    range.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForFunction(() => [...document.querySelectorAll('video')].every((v) => !v.seeking));
  await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().mark);
  await screenshot(page, 'compare', { fullPage: true, file: path.join(SOURCE_DIR, 'docs', 'compare.png') });
  await page.closeAll();
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
