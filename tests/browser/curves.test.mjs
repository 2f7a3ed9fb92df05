// The line chart module on its own, loaded into a page of the real server:
// the lines drawn from known series, read back through the chart's
// plotted() hook in chart units; log y, smoothing, the hover readout,
// drag to zoom with its refetch, reset, and the table alternative.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('curves');
let page;
beforeEach(() => ({ page } = fixture));

// Mounts a chart of two runs into the page; the refetches it asks for are
// kept in window.asked and answered with a finer series of that range.
async function mountChart() {
  await page.goto(`${BASE}/not-a-page-of-the-app`);
  await page.waitForSelector('main h1');
  await page.evaluate(async () => {
    const { curveChart, runColour } = await import('/curves.js');
    window.asked = [];
    const series = [
      { id: '1', label: 'alpha', colour: runColour(0), step: [0, 10, 20, 30, 40], value: [1, 10, 100, 1000, 10000] },
      { id: '2', label: 'beta', colour: runColour(1), step: [0, 20, 40], value: [5, 5, 5] },
    ];
    const chart = curveChart({
      series, title: 'loss', xLabel: 'step', yLabel: 'loss',
      fetchRange: async (from, to) => {
        window.asked.push([from, to]);
        const step = [];
        for (let s = Math.ceil(from); s <= Math.floor(to); s += 1) step.push(s);
        return [{ ...series[0], step, value: step.map((s) => s * 2) }];
      },
    });
    document.querySelector('main').append(chart);
  });
  await page.waitForSelector('.curve-chart svg.chart');
}

const plotted = () => page.$eval('.curve-chart', (chart) => chart.plotted());

test('two known series are drawn where their values put them, linear and log', async () => {
  await mountChart();
  let { plot, series } = await plotted();
  assert.deepEqual(series.map((s) => s.id), ['1', '2']);
  assert.notEqual(series[0].colour, series[1].colour);
  const [alpha, beta] = series;
  const left = plot.x;
  const right = plot.x + plot.width;
  const bottom = plot.y + plot.height;
  // Steps 0..40 span the whole width: equal steps, equal distances.
  assert.ok(Math.abs(alpha.points[0][0] - left) < 0.5 && Math.abs(alpha.points[4][0] - right) < 0.5);
  const dx = alpha.points.slice(1).map((p, i) => p[0] - alpha.points[i][0]);
  for (const d of dx) assert.ok(Math.abs(d - dx[0]) < 1e-6, `even spacing ${dx}`);
  assert.deepEqual(beta.points.map((p) => p[0]), [alpha.points[0][0], alpha.points[2][0], alpha.points[4][0]]);
  // Linear: 10000 at the top, 1 near the bottom, beta's 5 flat beside it.
  assert.ok(Math.abs(alpha.points[4][1] - plot.y) < 0.5);
  assert.ok(bottom - alpha.points[0][1] < 1);
  assert.ok(beta.points.every((p) => p[1] === beta.points[0][1]));

  await page.check('text=Log y');
  ({ series } = await plotted());
  const ys = series[0].points.map((p) => p[1]);
  const steps = ys.slice(1).map((v, i) => ys[i] - v);
  for (const d of steps) assert.ok(d > 0 && Math.abs(d - steps[0]) < 1e-6, `each power of ten the same height: ${steps}`);
  assert.ok(Math.abs(ys[0] - bottom) < 0.5 && Math.abs(ys[4] - plot.y) < 0.5);
  assert.ok(await page.isVisible('text=loss (log)'));
});

test('smoothing keeps the raw line and draws the smoothed one through it; the readout names every run', async () => {
  await mountChart();
  await page.fill('input[type="range"]', '0.5');
  const { series } = await plotted();
  const alpha = series[0];
  assert.deepEqual(alpha.raw.map((p) => p[0]), alpha.points.map((p) => p[0]));
  assert.equal(alpha.points[0][1], alpha.raw[0][1], 'the first point is its own average');
  assert.ok(alpha.points[4][1] > alpha.raw[4][1], 'the smoothed line lags below the last rise');

  const box = await page.$eval('.curve-chart svg.chart', (svg) => { const r = svg.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  const scaleX = box.w / 640;
  await page.mouse.move(box.x + alpha.raw[2][0] * scaleX, box.y + box.h / 2);
  const text = await page.textContent('.curve-readout');
  assert.match(text, /^step 20 · alpha: \S+ \(raw 100\) · beta: 5 \(raw 5\)$/);

  await page.focus('.curve-chart svg.chart');
  await page.keyboard.press('ArrowRight');
  assert.match(await page.textContent('.curve-readout'), /^step 30 · alpha: .*\(raw 1000\) · beta: 5/, 'beta reads its nearest point');
});

test('dragging zooms into the range, refetched; double click and Escape go back; the table holds the numbers', async () => {
  await mountChart();
  const before = await plotted();
  const box = await page.$eval('.curve-chart svg.chart', (svg) => { const r = svg.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  const at = (chartX) => box.x + chartX * (box.w / 640);
  const a = before.series[0].points;
  // From step 10 to step 20.
  await page.mouse.move(at(a[1][0]), box.y + box.h / 2);
  await page.mouse.down();
  await page.mouse.move(at(a[2][0]), box.y + box.h / 2, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => window.asked.length === 1);
  const [from, to] = await page.evaluate(() => window.asked[0]);
  assert.ok(Math.abs(from - 10) < 0.2 && Math.abs(to - 20) < 0.2, `asked ${from}..${to}`);
  await page.waitForFunction(() => document.querySelector('.curve-chart').plotted().series[0].points.length > 5);
  const zoomed = await plotted();
  assert.equal(zoomed.series.length, 1);
  assert.ok(Math.abs(zoomed.xDomain[0] - from) < 1e-9 && Math.abs(zoomed.xDomain[1] - to) < 1e-9);
  assert.ok(await page.isVisible('button:text-is("Reset zoom")'));

  await page.dblclick('.curve-chart svg.chart');
  assert.deepEqual((await plotted()).series.map((s) => s.points.length), [5, 3]);
  assert.equal(await page.isVisible('button:text-is("Reset zoom")'), false);

  // Zoomed again, Escape on the focused chart goes back too.
  await page.mouse.move(at(a[2][0]), box.y + box.h / 2);
  await page.mouse.down();
  await page.mouse.move(at(a[3][0]), box.y + box.h / 2, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => window.asked.length === 2);
  await page.waitForFunction(() => document.querySelector('.curve-chart').plotted().series.length === 1);
  await page.focus('.curve-chart svg.chart');
  await page.keyboard.press('Escape');
  assert.deepEqual((await plotted()).series.map((s) => s.points.length), [5, 3]);

  await page.click('button:text-is("Show as table")');
  const rows = await page.$$eval('.curve-table tbody tr', (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [['0', '1', '5'], ['10', '10', '—'], ['20', '100', '5'], ['30', '1000', '—'], ['40', '10000', '5']]);
  assert.deepEqual(await page.$$eval('.curve-table thead th', (ths) => ths.map((th) => th.textContent)), ['step', 'alpha', 'beta']);

  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }
});
