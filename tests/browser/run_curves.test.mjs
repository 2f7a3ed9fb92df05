// The run page's small multiples: one chart per metric key of the run, each
// drawn from its series and zoomed through the server.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, api, accessibilityViolations, dragAcrossChart, BASE } from './harness.mjs';

const fixture = usePageFixture('run-curves');
let page;
beforeEach(() => ({ page } = fixture));

test('one chart per metric key, a key with a slash included; a zoom asks for that range of that key', async () => {
  const run = await api('POST', '/api/catalogue/create', { name: 'multiples', config: { search: { levy: {} } } });
  const steps = Array.from({ length: 2000 }, (_, i) => i);
  await api('POST', `/api/catalogue/${run.id}/metrics`, { metrics: [
    { key: 'loss/train', step: steps, value: steps.map((s) => 1 / (s + 1)) },
    { key: 'reward', step: [0, 5, 10], value: [-1, 0, 4] },
  ] });
  const plain = await api('POST', '/api/catalogue/create', { name: 'no_records', config: { search: { levy: {} }, seed: 2 } });

  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.waitForFunction(() => document.querySelectorAll('.run-curves .curve-chart').length === 2);
  assert.deepEqual(await page.$$eval('.run-curves figcaption', (fs) => fs.map((f) => f.textContent)), ['loss/train', 'reward']);
  const [loss, reward] = await page.$$eval('.run-curves .curve-chart', (charts) => charts.map((c) => c.plotted()));
  assert.ok(loss.series[0].points.length <= 1000 && loss.series[0].points.length > 200);
  const r = reward.series[0].points;
  assert.ok(Math.abs(r[1][0] - (reward.plot.x + reward.plot.width / 2)) < 0.5, 'step 5 halfway along');
  assert.ok(r[0][1] > r[1][1] && r[1][1] > r[2][1]);
  // On a log axis 1/(s+1) lies on a straight line against log10(s+1).
  await page.locator('.run-curves .curve-chart').first().locator('text=Log y').click();
  const logged = await page.$eval('.run-curves .curve-chart', (c) => c.plotted().series[0].points);
  const stepOf = ([px]) => Math.round(((px - loss.plot.x) / loss.plot.width) * 2000);
  const [first, last] = [logged[0], logged.at(-1)];
  const perDecade = (last[1] - first[1]) / Math.log10(stepOf(last) + 1);
  assert.ok(perDecade > 0);
  for (const p of logged) assert.ok(Math.abs(p[1] - (first[1] + perDecade * Math.log10(stepOf(p) + 1))) < 0.5, `point ${p}`);

  const asked = [];
  page.on('request', (req) => { if (req.url().includes('/metrics/')) asked.push(req.url()); });
  await dragAcrossChart(page, '.run-curves .curve-chart', 1000 / 2000, 1100 / 2000);
  await page.waitForFunction(() => document.querySelector('.run-curves .curve-chart').plotted().xDomain[1] < 1200);
  assert.equal(asked.length, 1);
  assert.match(asked[0], /\/metrics\/loss%2Ftrain\?points=500&from=(99\d|100\d)&to=(109\d|110\d)$/);

  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }

  await page.goto(`${BASE}/simulations/${plain.id}`);
  await page.waitForSelector('.run-files');
  assert.equal(await page.$$eval('.run-curves', (n) => n.length), 0, 'a run without records has no Metrics card');
});

test('a CSV preview plots y against x picked among its numeric columns', async () => {
  const run = await api('POST', '/api/catalogue/create', { name: 'with_table', config: { search: { spiral: {} } } });
  const response = await fetch(`${BASE}/api/catalogue/${run.id}/files/progress.csv`, {
    method: 'PUT', body: 'time,found,label,area\n0,1,a,100\n5,3,b,50\n10,2,c,25\n',
  });
  assert.ok(response.ok, await response.text());
  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.click('button.preview-toggle:has-text("progress.csv")');
  await page.click('.preview-plot button:has-text("Plot")');
  await page.waitForSelector('.table-plot .curve-chart');
  assert.deepEqual(await page.$$eval('select[name="plot-x"] option', (os) => os.map((o) => o.textContent)),
    ['row number', 'time', 'found', 'area']);
  let { plot, series } = await page.$eval('.table-plot .curve-chart', (c) => c.plotted());
  const px = series[0].points.map(([x]) => Math.round(((x - plot.x) / plot.width) * 100));
  assert.deepEqual(px, [0, 50, 100]);
  const [p0, p1, p2] = series[0].points.map((p) => p[1]);
  assert.ok(p1 < p2 && p2 < p0, 'found 3 highest, then 2, then 1');

  await page.selectOption('select[name="plot-y"]', 'area');
  await page.waitForSelector('.table-plot figcaption:text-is("area of progress.csv")');
  ({ series } = await page.$eval('.table-plot .curve-chart', (c) => c.plotted()));
  const ys = series[0].points.map((p) => p[1]);
  assert.ok(ys[0] < ys[1] && ys[1] < ys[2], 'area falls');
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('a zoom into a long CSV\u2019s plot asks for that x range of the file', async () => {
  const run = await api('POST', '/api/catalogue/create', { name: 'long_table', config: { search: { spiral: {} } } });
  const rows = Array.from({ length: 10000 }, (_, i) => `${i},${Math.sin(i / 50)}`);
  const response = await fetch(`${BASE}/api/catalogue/${run.id}/files/out/wave.csv`, { method: 'PUT', body: `step,wave\n${rows.join('\n')}\n` });
  assert.ok(response.ok, await response.text());
  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.click('tr.file[data-file="out"] .folder-toggle');
  await page.click('button.preview-toggle:has-text("out/wave.csv")');
  await page.click('.preview-plot button:has-text("Plot")');
  await page.waitForSelector('.table-plot .curve-chart');
  const plotted = () => page.$eval('.table-plot .curve-chart', (c) => c.plotted());
  const { plot } = await plotted();
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/table/out/wave.csv?')) asked.push(new URL(r.url()).searchParams); });
  // Steps 0 to 9999 (the axis to 10,000): from 2000 to 2300.
  await dragAcrossChart(page, '.table-plot .curve-chart', 2000 / 10000, 2300 / 10000);
  await page.waitForFunction(() => document.querySelector('.table-plot .curve-chart').plotted().xDomain[1] < 3000);
  await page.waitForFunction(() => !document.querySelector('.table-plot .curve-status').textContent);
  assert.equal(asked.length, 1);
  assert.ok(Math.abs(Number(asked[0].get('from')) - 2000) < 20 && Math.abs(Number(asked[0].get('to')) - 2300) < 20,
    `from ${asked[0].get('from')} to ${asked[0].get('to')}`);
  const inside = (await plotted()).series[0].points.filter(([px]) => px >= plot.x && px <= plot.x + plot.width);
  assert.ok(inside.length >= 280 && inside.length <= 320, `every row of the range: ${inside.length}`);
});
