// Compare's curves: a metric of the runs' records and two columns of a
// shared CSV file, overlaid one colour per run, with the zoom refetching the
// range from the server; the runs' videos and the chart steering each other.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usePageFixture, api, accessibilityViolations, makeVideo, uploadBytes, dragAcrossChart, BASE } from './harness.mjs';

const fixture = usePageFixture('compare-curves');
let page;
beforeEach(() => ({ page } = fixture));

const create = (name, config) => api('POST', '/api/catalogue/create', { name, config });
const plotted = () => page.$eval('.curve-chart', (chart) => chart.plotted());

async function putFile(id, filePath, text) {
  const response = await fetch(`${BASE}/api/catalogue/${id}/files/${filePath}`, { method: 'PUT', body: text });
  assert.ok(response.ok, `${filePath}: ${response.status} ${await response.text()}`);
}

test('a metric of two runs overlaid from their records; a zoom asks the server for that range', async () => {
  const a = await create('curve_a', { search: { spiral: { step: 1 } }, lr: 0.1 });
  const b = await create('curve_b', { search: { spiral: { step: 1 } }, lr: 0.2 });
  const steps = Array.from({ length: 3000 }, (_, i) => i);
  await api('POST', `/api/catalogue/${a.id}/metrics`, { metrics: [{ key: 'loss', step: steps, value: steps.map((s) => 3000 - s) }] });
  await api('POST', `/api/catalogue/${b.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1000, 2999], value: [10, 20, 30] },
    { key: 'accuracy', step: [0, 1], value: [0.5, 0.9] }] });

  await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
  await page.waitForSelector('.curve-chart');
  assert.deepEqual(await page.$$eval('select[name="source"] option', (os) => os.map((o) => o.textContent)), ['accuracy', 'loss']);
  await page.selectOption('select[name="source"]', 'metric:loss');
  await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().series.length === 2);
  const { plot, series } = await plotted();
  assert.deepEqual(series.map((s) => s.id), [String(a.id), String(b.id)]);
  assert.deepEqual(await page.$$eval('.curve-legend li', (lis) => lis.map((li) => li.textContent)), ['curve_a', 'curve_b']);
  const [lineA, lineB] = series;
  assert.ok(lineA.points.length <= 2000 && lineA.points.length > 100, `downsampled: ${lineA.points.length}`);
  // A falls from top left to bottom right; B's three points sit by their steps.
  assert.ok(Math.abs(lineA.points[0][0] - plot.x) < 0.5);
  assert.ok(lineA.points[0][1] < lineA.points.at(-1)[1]);
  const xOf = (step) => plot.x + (step / 3000) * plot.width;
  assert.ok(Math.abs(lineB.points[1][0] - xOf(1000)) < 0.5, `${lineB.points[1][0]} vs ${xOf(1000)}`);
  assert.ok(lineB.points[0][1] > lineB.points[1][1] && lineB.points[1][1] > lineB.points[2][1]);

  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/metrics/loss?')) asked.push(new URL(r.url())); });
  await dragAcrossChart(page, '.curve-chart', 100 / 3000, 200 / 3000);
  await page.waitForFunction(() => document.querySelector('.curve-chart').plotted().xDomain[1] < 300);
  await page.waitForFunction(() => !document.querySelector('.curve-status').textContent);
  // One request a run, both for the same range.
  assert.deepEqual(asked.map((u) => u.pathname).sort(), [a.id, b.id].map((id) => `/api/catalogue/${id}/metrics/loss`).sort());
  for (const { searchParams: q } of asked) {
    assert.ok(Math.abs(Number(q.get('from')) - 100) <= 2 && Math.abs(Number(q.get('to')) - 200) <= 2, `from ${q.get('from')} to ${q.get('to')}`);
  }
  const zoomed = (await plotted()).series[0];
  // Every stored point of the range, one chart unit apart at most.
  const inside = zoomed.points.filter(([px]) => px >= plot.x && px <= plot.x + plot.width);
  assert.ok(inside.length >= 95, `real points in the zoomed range: ${inside.length}`);

  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }
});

test('a metric by wall time: each run from its own first step, and a zoom asks each run for the steps of that time range', async () => {
  const a = await create('clock_a', { search: { levy: {} }, seed: 1 });
  const b = await create('clock_b', { search: { levy: {} }, seed: 2 });
  // A records a point every 2 s from t = 1000 s; B started later, one every 10 s.
  await api('POST', `/api/catalogue/${a.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1, 2, 3, 4],
    value: [5, 4, 3, 2, 1], time: [1000, 1002, 1004, 1006, 1008] }] });
  await api('POST', `/api/catalogue/${b.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1, 2],
    value: [9, 8, 7], time: [5000, 5010, 5020] }] });

  await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
  await page.waitForSelector('select[name="metric-x"]');
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/metrics/loss?')) asked.push(new URL(r.url())); });
  await page.selectOption('select[name="metric-x"]', 'time');
  await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().series.length === 2
    && document.querySelector('.curve-chart').textContent.includes('seconds since the first step'));
  const [lineA, lineB] = (await plotted()).series;
  // Both start at 0; B's points 10 s apart, A's last at 8 s: read as fractions of B's 20 s.
  const along = ([px]) => (px - lineB.points[0][0]) / (lineB.points[2][0] - lineB.points[0][0]);
  assert.ok(Math.abs(along(lineA.points[0])) < 0.01, 'A starts with B');
  assert.ok(Math.abs(along(lineB.points[1]) - 0.5) < 0.01, `B at 10 s: ${along(lineB.points[1])}`);
  assert.ok(Math.abs(along(lineA.points[4]) - 0.4) < 0.01, `A at 8 s: ${along(lineA.points[4])}`);
  assert.ok(asked.length > 0 && asked.every((u) => u.searchParams.get('x') === 'time'));

  asked.length = 0;
  const { plot } = await plotted();
  const fraction = (px) => (px - plot.x) / plot.width;
  // From about 5 s to about 9 s.
  const atSeconds = (t) => fraction(lineB.points[0][0]) + (t / 20) * (fraction(lineB.points[2][0]) - fraction(lineB.points[0][0]));
  await dragAcrossChart(page, '.curve-chart', atSeconds(5), atSeconds(9));
  await page.waitForFunction(() => !document.querySelector('.curve-status').textContent);
  for (let tries = 0; tries < 100 && new Set(asked.map((u) => u.pathname)).size < 2; tries += 1) await page.waitForTimeout(50);
  const range = (id) => asked.filter((u) => u.pathname.endsWith(`/${id}/metrics/loss`))
    .map((u) => [u.searchParams.get('from'), u.searchParams.get('to'), u.searchParams.get('x')]).at(-1);
  // A: from its point at 4 s (step 2) to its last (step 4, 8 s); B: from step 0 to step 1 (10 s).
  assert.deepEqual(range(a.id), ['2', '4', 'time']);
  assert.deepEqual(range(b.id), ['0', '1', 'time']);
});

test('two columns of a CSV file the runs share, x and y picked among its numeric columns', async () => {
  const a = await create('table_a', { search: { spiral: { step: 1 } }, n: 1 });
  const b = await create('table_b', { search: { spiral: { step: 1 } }, n: 2 });
  await putFile(a.id, 'out/progress.csv', 'time,found,label\n0,0,x\n2,4,y\n4,8,z\n');
  await putFile(b.id, 'out/progress.csv', 'time,found,label\n0,1,x\n4,2,y\n');
  const shared = 'out/progress.csv';

  await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
  await page.waitForSelector('select[name="source"]');
  await page.selectOption('select[name="source"]', `file:${shared}`);
  await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().series.length === 2);
  assert.deepEqual(await page.$$eval('select[name="y"] option', (os) => os.map((o) => o.value)), ['time', 'found']);
  assert.equal(await page.inputValue('select[name="x"]'), 'time');
  assert.equal(await page.inputValue('select[name="y"]'), 'found');
  const { plot, series } = await plotted();
  const [lineA, lineB] = series;
  assert.deepEqual(lineA.points.map((p) => Math.round(p[0] - plot.x)), [0, Math.round(plot.width / 2), Math.round(plot.width)]);
  assert.deepEqual(lineB.points.map((p) => Math.round(p[0] - plot.x)), [0, Math.round(plot.width)]);
  assert.ok(lineA.points[2][1] < lineB.points[1][1], 'a found 8, b 2: a higher');
  await page.click('button:text-is("Show as table")');
  assert.deepEqual(await page.$$eval('.curve-table tbody tr', (trs) => trs.map((tr) => tr.textContent)),
    ['001', '24—', '482']);
});

test('the videos move a cursor across the chart and a click on the chart seeks them; the mapping is stated and kept', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-curves-'));
  try {
    const a = await create('video_a', { search: { spiral: { step: 1 } }, v: 1 });
    const b = await create('video_b', { search: { spiral: { step: 1 } }, v: 2 });
    const steps = Array.from({ length: 101 }, (_, i) => i * 10);
    for (const run of [a, b]) {
      await api('POST', `/api/catalogue/${run.id}/metrics`, { metrics: [{ key: 'loss', step: steps, value: steps.map((s) => s + run.id) }] });
      await uploadBytes(run.id, 'run.mp4', fs.readFileSync(makeVideo(scratch, 'run.mp4', ['-pix_fmt', 'yuv420p'])));
    }
    await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
    await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().series.length === 2);
    await page.waitForFunction(() => [...document.querySelectorAll('video')].every((v) => v.duration > 1.9));
    assert.equal(await page.isVisible('.curve-video'), true);
    assert.match(await page.textContent('.curve-video-map'), /x from 0 to 1000 stretched over the video’s 2\.00 s/);

    // Seeking the videos to 1 s puts the cursor at step 500, halfway.
    await page.$eval('input[aria-label="Position in run.mp4"]', (range) => {
      range.value = '1';
      range.dispatchEvent(new Event('input'));
    });
    let { mark, plot } = await plotted();
    assert.ok(Math.abs(mark.at - 500) < 1e-6, `cursor at ${mark.at}`);
    const xOf = (step) => plot.x + (step / 1000) * plot.width;
    assert.ok(Math.abs(mark.x - xOf(500)) < 0.6);

    // A frame forward moves it by a frame's share of the range (0.1 s of 2 s).
    await page.click('button[aria-label="One frame forward"]');
    await page.waitForFunction(() => Math.abs(document.querySelector('.curve-chart').plotted().mark.at - 550) < 1);

    // A click at step 250 seeks every video to 0.5 s.
    await page.locator('.curve-chart svg.chart').scrollIntoViewIfNeeded();
    const box = await page.$eval('.curve-chart svg.chart', (svg) => { const r = svg.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    await page.mouse.click(box.x + xOf(250) * (box.w / 640), box.y + box.h / 2);
    const times = await page.$$eval('video', (vs) => vs.map((v) => v.currentTime));
    for (const t of times) assert.ok(Math.abs(t - 0.5) < 0.02, `videos at ${times}`);
    ({ mark } = await plotted());
    assert.ok(Math.abs(mark.at - 250) < 3);

    // In seconds, 0.5 s of video is x 0.5; the choice outlives a reload.
    await page.selectOption('select[name="video-mapping"]', 'seconds');
    assert.match(await page.textContent('.curve-video-map'), /seconds/);
    assert.ok(Math.abs((await plotted()).mark.at - 0.5) < 0.02);
    assert.deepEqual(await accessibilityViolations(page), []);
    await page.reload();
    await page.waitForSelector('.curve-chart');
    assert.equal(await page.inputValue('select[name="video-mapping"]'), 'seconds');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('a zoom into two columns of a long CSV asks the server for that x range and shows its real rows', async () => {
  const rows = Array.from({ length: 20000 }, (_, i) => `${(i * 0.001).toFixed(3)},${i % 2 ? i : -i}`);
  const a = await create('long_a', { search: { spiral: { step: 1 } }, n: 1 });
  const b = await create('long_b', { search: { spiral: { step: 1 } }, n: 2 });
  for (const run of [a, b]) await putFile(run.id, 'trace.csv', `t,y\n${rows.join('\n')}\n`);
  await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
  // The one thing to plot is plotted at once.
  await page.waitForFunction(() => document.querySelector('.curve-chart')?.plotted().series.length === 2);
  assert.equal(await page.inputValue('select[name="source"]'), 'file:trace.csv');
  const { plot } = await plotted();

  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/catalogue/table?')) asked.push(new URL(r.url()).searchParams); });
  // x runs from 0 to 19.999 (the axis to 20): drag from x 5 to x 5.2, a hundredth of it.
  await dragAcrossChart(page, '.curve-chart', 5 / 20, 5.2 / 20);
  await page.waitForFunction(() => document.querySelector('.curve-chart').plotted().xDomain[1] < 6);
  await page.waitForFunction(() => !document.querySelector('.curve-status').textContent);
  assert.equal(asked.length, 1);
  const [from, to] = [Number(asked[0].get('from')), Number(asked[0].get('to'))];
  assert.ok(Math.abs(from - 5) < 0.05 && Math.abs(to - 5.2) < 0.05, `from ${from} to ${to}`);
  assert.equal(asked[0].get('x'), 't');
  // About 200 rows in the range, all of them there: each one a point of its own.
  const zoomed = (await plotted()).series[0].points.filter(([px]) => px >= plot.x && px <= plot.x + plot.width);
  assert.ok(zoomed.length >= 180 && zoomed.length <= 220, `rows in the zoomed range: ${zoomed.length}`);
});
