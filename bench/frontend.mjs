// Drives headless Chromium against a running server holding a large
// catalogue and prints "first key slowest settled settled_slowest" in
// milliseconds, measured in the page with performance.now():
//   first    median, from the start of navigation to the first row of the table
//   key      median, from a keystroke in the name filter to the next frame after it
//   slowest  the slowest of those keystrokes
//   settled, settled_slowest  the same two once the page has read the whole
//            list and the records and stood idle for a second (the keys
//            above are typed as soon as the first row shows, which may be
//            while the rest of the list and the records are still read)
// usage: node bench/frontend.mjs BASE_URL ROUNDS [PAGE_ADDRESS]
// (PAGE_ADDRESS: the catalogue's address with its query, default "/");
// with FRONTEND_SETTLED=0 the settled keys are not typed ("- -" printed).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const [base, roundsText, address = '/'] = process.argv.slice(2);
const rounds = Number(roundsText) || 3;
const TYPED = 'simulation_99';
const executablePath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

// Runs in the page before its scripts: notes when the first row appears,
// and times each keystroke in #filter up to the frame that shows it.
function probe() {
  window.__bench = { first: null, keys: [] };
  new MutationObserver((_, observer) => {
    if (document.querySelector('table.catalogue tbody tr')) {
      window.__bench.first = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
  document.addEventListener('keydown', (event) => {
    if (event.target.id !== 'filter') return;
    const start = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__bench.keys.push(performance.now() - start), 0));
  }, true);
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const browser = await chromium.launch({ executablePath, args: ['--headless', '--disable-gpu', '--no-first-run'] });
const firsts = [];
const keys = [];
const settledKeys = [];

// Types TYPED into #filter, one key at a time, each timed to its frame.
async function typeTimed(page) {
  await page.evaluate(() => { window.__bench.keys = []; });
  await page.focus('#filter');
  for (let i = 0; i < TYPED.length; i += 1) {
    await page.keyboard.press(TYPED[i]);
    await page.waitForFunction((n) => window.__bench.keys.length === n, i + 1, { timeout: 120_000 });
  }
  return page.evaluate(() => window.__bench.keys);
}
try {
  for (let round = 0; round < rounds; round += 1) {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    await page.addInitScript(probe);
    await page.goto(`${base}${address}`);
    await page.waitForFunction(() => window.__bench.first !== null, null, { timeout: 120_000 });
    firsts.push(await page.evaluate(() => window.__bench.first));
    keys.push(...await typeTimed(page));
    if (process.env.FRONTEND_SETTLED === '0') {
      await context.close();
      continue;
    }
    await page.fill('#filter', '');
    await page.waitForFunction(() => !document.querySelector('[aria-busy]')
      && !/Reading/.test(document.querySelector('.summary')?.textContent ?? ''), null, { timeout: 120_000 });
    await page.waitForTimeout(1000);
    settledKeys.push(...await typeTimed(page));
    await context.close();
  }
} finally {
  await browser.close();
}
const settled = settledKeys.length ? `${median(settledKeys).toFixed(1)} ${Math.max(...settledKeys).toFixed(1)}` : '- -';
console.log(`${median(firsts).toFixed(0)} ${median(keys).toFixed(1)} ${Math.max(...keys).toFixed(1)} ${settled}`);
