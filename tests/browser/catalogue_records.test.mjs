// The catalogue with the runs' records: status column, tag chips that
// filter, and record columns (metrics, summary values) chosen in the picker.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { usePageFixture, api, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('catalogue-records');
let page;
beforeEach(() => ({ page } = fixture));

const rowIds = () => page.$$eval('table.catalogue tbody tr', (rows) => rows.map((r) => Number(r.dataset.id)));
const chips = () => page.$$eval('.tag-filter button', (bs) => bs.map((b) => `${b.dataset.tag}:${b.querySelector('.chip-count').textContent}:${b.getAttribute('aria-pressed')}`));

// Each run gets a configuration of its own: the same one twice is one run.
let step = 0;
async function makeRun(name, { tags, status } = {}) {
  step += 1;
  const run = await api('POST', '/api/catalogue/create', { name, config: { search: { spiral: { step } } } });
  if (tags) await api('PUT', `/api/catalogue/${run.id}/tags`, tags);
  if (status) await api('PUT', `/api/catalogue/${run.id}/status`, status);
  return run;
}

test('status column with its message on hover; tag chips count and filter, kept in the address', async () => {
  const failed = await makeRun('broken', { tags: ['wind', 'long'], status: { state: 'failed', message: 'boom' } });
  const done = await makeRun('done', { tags: ['wind'], status: { state: 'finished' } });
  const bare = await makeRun('bare');

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  const status = (id) => page.$eval(`tr[data-id="${id}"] td[data-col="status"]`, (td) => [td.textContent, td.title]);
  assert.deepEqual(await status(failed.id), ['failed', 'boom']);
  assert.deepEqual(await status(done.id), ['finished', '']);
  assert.deepEqual(await status(bare.id), ['—', '']);
  assert.deepEqual(await chips(), ['long:1:false', 'wind:2:false']);

  await page.click('.tag-filter button[data-tag="wind"]');
  assert.deepEqual(await rowIds(), [failed.id, done.id]);
  await page.waitForURL(/[?&]tag=wind/);
  assert.deepEqual(await chips(), ['long:1:false', 'wind:2:true']);

  // Sorting by status puts runs without one last.
  await page.click('.tag-filter button[data-tag="wind"]');
  await page.click('th button[data-sort="status"]');
  assert.deepEqual(await rowIds(), [failed.id, done.id, bare.id]);

  // The address restores a tag filter on reload; the pattern chips count only what it leaves.
  await page.goto(`${BASE}/?tag=long`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.deepEqual(await rowIds(), [failed.id]);
  assert.equal(await page.textContent('.chips:not(.tag-filter) [data-pattern="spiral"] .chip-count'), '1');
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('a catalogue whose runs have no records shows no status column and no tag chips', async () => {
  await makeRun('plain');
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal(await page.$('th[data-col="status"]'), null);
  assert.deepEqual(await chips(), []);
  assert.equal(await page.isVisible('.tag-filter'), false);
});

async function putSummary(id, body) {
  const response = await fetch(`${BASE}/api/catalogue/${id}/files/summary.json`, { method: 'PUT', body });
  assert.ok(response.ok, `summary.json: ${response.status} ${await response.text()}`);
}

test('metric and summary columns from the picker show, sort, filter and export', async () => {
  const a = await makeRun('a');
  const b = await makeRun('b');
  const c = await makeRun('c');
  await api('POST', `/api/catalogue/${a.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1, 2], value: [2, 0.5, 1] }] });
  await api('POST', `/api/catalogue/${b.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1], value: [3, 1.25] }] });
  await putSummary(a.id, '{"score": 7, "name": "text is left out"}');
  await putSummary(c.id, '{"score": 2.5}');

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  await page.click('.column-picker summary');
  const options = await page.$$eval('.picker-list input[data-record]', (bs) => bs.map((b) => b.dataset.record));
  assert.deepEqual(options, ['last:loss', 'max:loss', 'min:loss', 'value:score']);
  for (const id of ['last:loss', 'min:loss', 'value:score']) await page.check(`.picker-list input[data-record="${id}"]`);
  assert.equal(await page.$eval(':focus', (e) => e.dataset.record), 'value:score', 'focus stays on the ticked box');
  await page.keyboard.press('Escape');

  const column = (key) => page.$$eval(`tbody td[data-col="${key}"]`, (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(await column('rec.last:loss'), ['1.00', '1.25', '—']);
  assert.deepEqual(await column('rec.min:loss'), ['0.50', '1.25', '—']);
  assert.deepEqual(await column('rec.value:score'), ['7.0', '—', '2.5']);
  await page.waitForURL(/rcol=last%3Aloss/);

  await page.click('th button[data-sort="rec.value:score"]');
  assert.deepEqual(await rowIds(), [c.id, a.id, b.id], 'ascending, runs without a value last');
  await page.click('th button[data-sort="rec.value:score"]');
  assert.deepEqual(await rowIds(), [a.id, c.id, b.id]);

  await page.fill('input[data-filter="rec.min:loss"]', '> 1');
  assert.deepEqual(await rowIds(), [b.id]);
  await page.fill('input[data-filter="rec.min:loss"]', '>= abc');
  assert.match(await page.textContent('.filter-problem:not([hidden])'), /Not understood/);
  await page.fill('input[data-filter="rec.min:loss"]', '');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:text-is("Export CSV")')]);
  const lines = fs.readFileSync(await download.path(), 'utf8').trim().split(/\r?\n/);
  assert.match(lines[0], /,loss \(last\),loss \(min\),score \(summary\)$/);
  const byName = Object.fromEntries(lines.slice(1).map((l) => [l.split(',')[1], l.split(',').slice(-3).join(',')]));
  assert.deepEqual(byName, { a: '1,0.5,7', b: '1.25,1.25,', c: ',,2.5' });

  // The address brings the columns back.
  await page.reload();
  await page.waitForSelector('th[data-col="rec.min:loss"]');
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('the name box also finds runs by tag and by note', async () => {
  const tagged = await makeRun('first', { tags: ['Coastal'] });
  const noted = await makeRun('second');
  await api('PUT', `/api/catalogue/${noted.id}/note`, { note: 'wind from the\ncoast at dawn' });
  const plain = await makeRun('coast-runner');
  await makeRun('other');

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  const cases = [
    ['coast', [tagged.id, noted.id, plain.id]],
    ['coastal', [tagged.id]],
    ['dawn', [noted.id]],
    ['firstcoastal', []],
    ['second', [noted.id]],
  ];
  for (const [query, want] of cases) {
    await page.fill('#filter', query);
    assert.deepEqual(await rowIds(), want, `for ${JSON.stringify(query)}`);
  }
});

test('record columns serve as the scatter\'s axes, and its points take their pattern\'s colour, kept in the address', async () => {
  const runs = [];
  for (const [pattern, loss, score] of [['spiral', 0.5, 7], ['levy', 0.25, 9], ['lawnmower', 1, 3]]) {
    const run = await api('POST', '/api/catalogue/create', { name: `${pattern}-run`, config: { search: { [pattern]: {} } } });
    await api('POST', `/api/catalogue/${run.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1], value: [2, loss] }] });
    await putSummary(run.id, JSON.stringify({ score }));
    runs.push({ ...run, pattern, loss, score });
  }
  await page.goto(`${BASE}/?charts=1`);
  await page.waitForSelector('#chart-x option[value="rec.last:loss"]', { state: 'attached' });
  await page.selectOption('#chart-x', 'rec.last:loss');
  await page.selectOption('#chart-y', 'rec.value:score');
  await page.waitForURL(/[?&]x=rec\.last%3Aloss&y=rec\.value%3Ascore/);
  await page.waitForFunction(() => document.querySelectorAll('.chart-scatter .chart-point').length === 3);
  const placed = await page.$$eval('.chart-scatter .chart-point', (ps) => ps.map((p) => {
    const c = p.querySelector('circle');
    return { id: Number(p.dataset.id), x: Number(c.getAttribute('cx')), y: Number(c.getAttribute('cy')), fill: c.style.fill };
  }));
  const byId = new Map(placed.map((p) => [p.id, p]));
  const order = (key, field) => [...runs].sort((a, b) => a[key] - b[key]).map((r) => byId.get(r.id)[field]);
  const rising = (list) => list.every((v, i) => i === 0 || v > list[i - 1]);
  assert.ok(rising(order('loss', 'x')), 'x grows with the loss');
  assert.ok(rising(order('score', 'y').map((y) => -y)), 'y grows up the chart with the score');
  assert.equal(await page.textContent('.chart-scatter figcaption'), 'score (summary) against loss (last)');
  assert.deepEqual(placed.map((p) => p.fill), ['', '', ''], 'one colour until asked');
  assert.equal(await page.isHidden('.chart-legend'), true);

  await page.check('#chart-colour');
  await page.waitForURL(/[?&]colour=pattern/);
  await page.waitForSelector('.chart-legend:not([hidden])');
  assert.deepEqual(await page.$$eval('.chart-legend li', (lis) => lis.map((li) => li.textContent)), ['lawnmower (1)', 'levy (1)', 'spiral (1)']);
  const colours = await page.evaluate(() => {
    const style = getComputedStyle(document.documentElement);
    const swatch = (name) => { const s = document.createElement('span'); s.style.background = style.getPropertyValue(`--pattern-${name}`); return s.style.background; };
    return Object.fromEntries(['spiral', 'lawnmower', 'levy'].map((p) => [p, swatch(p)]));
  });
  for (const run of runs) {
    const fill = await page.$eval(`.chart-scatter .chart-point[data-id="${run.id}"] circle`, (c) => c.style.fill);
    assert.equal(fill, colours[run.pattern], run.pattern);
  }
  assert.equal(new Set(Object.values(colours)).size, 3);
  assert.deepEqual(await accessibilityViolations(page), []);

  await page.reload();
  await page.waitForSelector('.chart-legend:not([hidden])');
  assert.equal(await page.isChecked('#chart-colour'), true);
  assert.equal(await page.$eval('#chart-x', (s) => s.value), 'rec.last:loss');
  assert.equal(await page.$eval('#chart-y', (s) => s.value), 'rec.value:score');
});
