// Drives headless Chromium against a running server whose runs IDS each
// record a long series "loss", opens /compare?ids=IDS and prints
// "drawn zoom zoom_fetch" in milliseconds, medians over ROUNDS page loads
// and ZOOMS zooms each, measured in the page with performance.now():
//   drawn       from the end of the last series answer (resource timing) to
//               the frame after the chart is in the page
//   zoom        from the pointer's release after a drag across a tenth of
//               the plot to the frame after the chart is drawn again with
//               the range the server sent
//   zoom_fetch  the part of zoom spent waiting for that answer
// usage: node bench/frontend_compare.mjs BASE_URL IDS ROUNDS [ZOOMS]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const [base, ids, roundsText, zoomsText] = process.argv.slice(2);
const rounds = Number(roundsText) || 3;
const zooms = Number(zoomsText) || 3;
const executablePath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

// Runs in the page before its scripts: the frame after the first chart,
// and for each pointer release on a chart the frame after its next redraw.
function probe() {
  const afterFrame = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
  window.__bench = { drawn: null, zooms: [] };
  new MutationObserver((_, observer) => {
    if (!document.querySelector('.curve-chart')) return;
    observer.disconnect();
    afterFrame((t) => { window.__bench.drawn = t; });
  }).observe(document, { childList: true, subtree: true });
  window.addEventListener('pointerup', (event) => {
    const svg = event.target.closest?.('.curve-chart svg.chart');
    if (!svg) return;
    const released = performance.now();
    new MutationObserver((_, observer) => {
      observer.disconnect();
      afterFrame((t) => window.__bench.zooms.push({ released, redrawn: t }));
    }).observe(svg, { childList: true });
  }, true);
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The end of the latest series answer (the page asks for each run's series
// of the metric, or for all of them at once) that ended before `by`.
const seriesEnd = (page, by) => page.evaluate((limit) => Math.max(...performance.getEntriesByType('resource')
  .filter((e) => /\/api\/catalogue\/(series\?|\d+\/metrics\/)/.test(e.name) && e.responseEnd <= limit)
  .map((e) => e.responseEnd)), by);

const browser = await chromium.launch({ executablePath, args: ['--headless', '--disable-gpu', '--no-first-run'] });
const drawn = [];
const zoomed = [];
const waited = [];
try {
  for (let round = 0; round < rounds; round += 1) {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    await page.addInitScript(probe);
    await page.goto(`${base}/compare?ids=${ids}`);
    await page.waitForFunction(() => window.__bench.drawn !== null, null, { timeout: 300_000 });
    const shown = await page.evaluate(() => window.__bench.drawn);
    drawn.push(shown - await seriesEnd(page, shown));
    const points = await page.$eval('.curve-chart', (chart) => chart.plotted().series.map((s) => s.points.length));
    if (points.length !== ids.split(',').length) throw new Error(`the chart holds ${points.length} runs`);
    await page.locator('.curve-chart svg.chart').scrollIntoViewIfNeeded();
    for (let z = 0; z < zooms; z += 1) {
      const box = await page.$eval('.curve-chart svg.chart', (svg) => {
        const r = svg.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height };
      });
      const { plot } = await page.$eval('.curve-chart', (chart) => chart.plotted());
      // A tenth of the plot, a little further right each time.
      const at = (fraction) => box.x + (plot.x + fraction * plot.width) * (box.w / 640);
      const from = 0.2 + z * 0.2;
      await page.mouse.move(at(from), box.y + box.h / 2);
      await page.mouse.down();
      await page.mouse.move(at(from + 0.1), box.y + box.h / 2, { steps: 3 });
      await page.mouse.up();
      await page.waitForFunction((n) => window.__bench.zooms.length === n, z + 1, { timeout: 300_000 });
      const { released, redrawn } = await page.evaluate((n) => window.__bench.zooms[n], z);
      zoomed.push(redrawn - released);
      waited.push(await seriesEnd(page, redrawn) - released);
      // Back to the whole range for the next drag (a redraw without a fetch).
      await page.click('.curve-chart button:text-is("Reset zoom")');
      await page.waitForSelector('.curve-chart button:text-is("Reset zoom")', { state: 'hidden' });
    }
    await context.close();
  }
} finally {
  await browser.close();
}
console.log(`${median(drawn).toFixed(1)} ${median(zoomed).toFixed(1)} ${median(waited).toFixed(1)}`);
