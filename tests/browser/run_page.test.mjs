// The run page: files as a table with their sizes and previews, files the
// disk has lost, markup that must never run in the app, and the layout at
// phone width.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  usePageFixture, api, createSimulation, makeVideo, uploadBytes, openPage, accessibilityViolations, BASE,
} from './harness.mjs';

const fixture = usePageFixture('run-page');
let server;
let page;
let scratch;
before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-run-page-'));
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
beforeEach(() => ({ server, page } = fixture));

const row = (name) => page.locator(`tr.file[data-file="${name}"]`);

async function openRun(files, config = { search: { spiral: {} } }) {
  const sim = await createSimulation(config);
  for (const [name, bytes] of Object.entries(files)) await uploadBytes(sim.id, name, bytes);
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('table.files');
  return sim;
}

async function openPreview(name) {
  await row(name).locator('.preview-toggle').click();
  assert.equal(await row(name).locator('.preview-toggle').getAttribute('aria-expanded'), 'true');
  return page.locator(`tr.file[data-file="${name}"] + tr.preview-row`);
}

test('files show size, date and type, sort by column, and text, JSON and CSV preview in the page', async () => {
  const csvLines = ['step,label'];
  for (let i = 0; i < 600; i += 1) csvLines.push(i === 1 ? '1,"comma, and ""quotes"""' : `${i},row ${i}`);
  const big = 'x'.repeat(300 * 1024);
  const sim = await openRun({
    'trace.csv': `${csvLines.join('\n')}\n`,
    'summary.json': '{"found":true,"id":12345678901234567890,"agents":[1,2]}',
    'broken.json': '{"found": tru',
    'run.log': 'first line\n<b>not markup</b>\n',
    'big.txt': big,
  });

  // Sizes from the server, exact in the title.
  assert.equal(await row('big.txt').locator('.col-size span').getAttribute('title'), `${big.length} bytes`);
  assert.match(await row('trace.csv').locator('.col-type').textContent(), /^text\/csv$/);
  assert.notEqual(await row('run.log').locator('.col-modified time').getAttribute('datetime'), '');
  const order = () => page.$$eval('tr.file', (rows) => rows.map((r) => r.dataset.file));
  assert.deepEqual(await order(), ['big.txt', 'broken.json', 'run.log', 'summary.json', 'trace.csv']);
  await page.click('th button[data-sort="size"]');
  assert.deepEqual(await order(), ['broken.json', 'run.log', 'summary.json', 'trace.csv', 'big.txt']);
  await page.click('th button[data-sort="size"]');
  assert.deepEqual((await order())[0], 'big.txt');
  assert.equal(await page.getAttribute('th:has(button[data-sort="size"])', 'aria-sort'), 'descending');

  const csv = await openPreview('trace.csv');
  await csv.locator('table.csv').waitFor();
  assert.deepEqual(await csv.locator('thead th').allTextContents(), ['step', 'label']);
  assert.equal(await csv.locator('tbody tr').count(), 500);
  assert.deepEqual(await csv.locator('tbody tr').nth(1).locator('td').allTextContents(), ['1', 'comma, and "quotes"']);
  assert.match(await csv.textContent(), /Showing the first 500 rows/);

  const json = await openPreview('summary.json');
  // Laid out, with the large integer as written (no round trip through a double).
  assert.equal(await json.locator('pre').textContent(),
    '{\n  "found": true,\n  "id": 12345678901234567890,\n  "agents": [\n    1,\n    2\n  ]\n}');
  const broken = await openPreview('broken.json');
  assert.match(await broken.textContent(), /not valid JSON/);
  assert.equal(await broken.locator('pre').textContent(), '{"found": tru');

  const log = await openPreview('run.log');
  assert.equal(await log.locator('pre').textContent(), 'first line\n<b>not markup</b>\n');
  assert.equal(await log.locator('b').count(), 0);

  // Only the first 256 KiB are fetched, by a range, and the cut is said.
  const text = await openPreview('big.txt');
  await text.locator('pre').waitFor();
  assert.equal((await text.locator('pre').textContent()).length, 256 * 1024);
  assert.equal(await text.locator(".preview-note").textContent(), "Showing the first 256 KiB of 300 KiB. Download for the whole file.");
  assert.ok(page.responses.some((r) => r.url.endsWith(`/${encodeURIComponent(sim.name)}/big.txt`) && r.status === 206));

  await row('big.txt').locator('.preview-toggle').click();
  assert.equal(await page.$('tr.file[data-file="big.txt"] + tr.preview-row'), null, 'the toggle closes it again');
});

test('an MP4 the browser cannot decode says so and offers the download', async () => {
  const mpeg4 = fs.readFileSync(makeVideo(scratch, 'mpeg4.mp4', ['-c:v', 'mpeg4']));
  await openRun({ 'mpeg4.mp4': mpeg4 });
  const preview = await openPreview('mpeg4.mp4');
  await preview.locator('.preview-problem').waitFor();
  assert.equal(await preview.locator('.preview-problem').textContent(),
    'This video can’t be played in the browser (codec); download it.');
  assert.equal(await preview.locator('.preview-problem a').getAttribute('download'), 'mpeg4.mp4');
  assert.equal(await preview.locator('video').count(), 0);
});

test('a file missing on disk is marked in its row and in the header, never shown broken', async () => {
  const sim = await openRun({ 'kept.txt': 'here', 'lost.png': 'not really a png' });
  fs.rmSync(path.join(server.results, sim.name, 'lost.png'));
  await page.reload();
  await page.waitForSelector('tr.file[data-state="missing"]');
  assert.equal(await row('lost.png').locator('.col-size').textContent(), 'missing on disk');
  assert.equal(await row('lost.png').locator('.preview-toggle, a[download]').count(), 0);
  assert.equal(await row('kept.txt').getAttribute('data-state'), 'present');
  assert.equal(await page.textContent('[data-fact="files"] dd'), '2 (1 missing on disk)');
  assert.equal(await page.$$eval('main img', (images) => images.length), 0);
});

test('uploaded HTML and SVG never run their scripts in the app', async () => {
  // Each script would open a dialog and make a request the test can see.
  const script = (tag) => `<script>fetch('/ran-${tag}'); alert('${tag}')</script>`;
  const files = {
    'report.html': `<!doctype html><h1>Report</h1>${script('html')}`,
    'drawing.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="teal"/>${script('svg')}</svg>`,
    // No extension: only the server's sniffing says this is HTML.
    notes: `<html><body>${script('sniffed')}</body></html>`,
  };
  const ran = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/ran-')) ran.push(request.url());
  });
  await openRun(files);

  const html = await openPreview('report.html');
  const frame = html.locator('iframe');
  assert.equal(await frame.getAttribute('sandbox'), '');
  await page.frameLocator('tr.preview-row iframe').locator('h1:text-is("Report")').waitFor();
  const svg = await openPreview('drawing.svg');
  await page.waitForFunction(() => document.querySelector('tr.preview-row img.thumbnail[alt="drawing.svg"]')?.naturalWidth === 40);
  await svg.locator('button.thumbnail-button').click();
  await page.waitForFunction(() => document.querySelector('dialog.lightbox img')?.complete);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.lightbox', { state: 'detached' });
  assert.equal(await row('notes').getAttribute('data-kind'), 'html');

  // The name links download such files instead of opening them as pages.
  for (const name of Object.keys(files)) {
    assert.equal(await row(name).locator('a.file-name').getAttribute('download'), name, name);
    const download = page.waitForEvent('download');
    await row(name).locator('a.file-name').click();
    await (await download).cancel();
  }
  await page.waitForTimeout(500);
  assert.deepEqual(ran, [], 'no script made its request');
  assert.equal(new URL(page.url()).pathname.startsWith('/simulations/'), true);
});

test('at phone width the header stays small and the table keeps name, size and actions', async () => {
  const sim = await createSimulation(`{"search": {"levy": {"alpha": 1.5}}, "agents": 8, "note": "${'long '.repeat(40)}"}`);
  for (const name of ['coverage-map-of-the-whole-arena.png', 'b.csv', 'c.log']) await uploadBytes(sim.id, name, 'x,y\n1,2\n');
  await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: 1234.567, total_time: 98765.4321 });
  await api('PUT', `/api/simulations/${sim.id}/rename`, { name: 'levy sweep of the harbour' });
  const phone = await openPage(fixture.browser, { viewport: { width: 390, height: 844 }, isMobile: true });
  try {
    await phone.goto(`${BASE}/simulations/${sim.id}`);
    await phone.waitForSelector('table.files');
    const header = await phone.$eval('.run-head', (node) => node.getBoundingClientRect().height);
    assert.ok(header <= 844 / 5, `the run header is ${header}px tall`);
    const visible = await phone.$$eval('tr.file[data-file="b.csv"] td', (cells) => cells
      .filter((cell) => getComputedStyle(cell).display !== 'none').map((cell) => cell.className));
    assert.deepEqual(visible, ['col-name', 'col-size numeric', 'col-actions']);
    assert.equal(await phone.$eval('details:has(pre.config)', (node) => node.open), false, 'the configuration starts folded');
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0, 'nothing sticks out sideways');
    await phone.click('tr.file[data-file="b.csv"] .preview-toggle');
    await phone.waitForSelector('table.csv');
    assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    assert.deepEqual(phone.problems, []);
  } finally {
    await phone.closeAll();
  }
});

test('on a server without the run routes the page does without: no dead controls, sizes by HEAD', async () => {
  // Such a server answers every unknown path with the app's own page.
  await page.route('**/api/catalogue/**', (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Tarnwell</title>',
  }));
  const sim = await openRun({ 'a.txt': 'alpha', 'b.csv': 'x\n1\n' });
  fs.writeFileSync(path.join(server.results, sim.name, 'unregistered.txt'), 'later');
  await page.reload();
  await page.waitForSelector('tr.file[data-file="b.csv"]');
  assert.equal(await page.locator('.head-actions >> text=Download all').count(), 0);
  assert.equal(await page.locator('.head-actions >> text=Rescan').count(), 0);
  assert.equal(await row('a.txt').locator('.col-size span').getAttribute('title'), '5 bytes');
  assert.equal(await row('b.csv').locator('.col-type').textContent(), 'text/csv');
  assert.equal(await row('unregistered.txt').count(), 0, 'only a listing can tell of files the catalogue lacks');
});

test('Download all gives the run as a ZIP, and Rescan registers a file written into its folder', async () => {
  const sim = await openRun({ 'a.txt': 'alpha' });
  const probe = await fetch(`${BASE}/api/catalogue/${sim.id}/files`);
  await probe.arrayBuffer();
  if (!(probe.headers.get('Content-Type') || '').startsWith('application/json')) {
    // A server from before the run routes: the controls stay away.
    assert.equal(await page.locator('.head-actions >> text=Download all').count(), 0);
    return;
  }
  fs.writeFileSync(path.join(server.results, sim.name, 'trace.csv'), 't,x\n0,1\n');
  await page.reload();
  await page.waitForSelector('tr.file[data-file="trace.csv"]');
  assert.equal(await row('trace.csv').locator('.badge').textContent(), 'not registered');
  assert.equal(await row('trace.csv').locator('.col-size span').getAttribute('title'), '8 bytes');

  const download = page.waitForEvent('download');
  await page.click('.head-actions >> text=Download all');
  const zip = fs.readFileSync(await (await download).path());
  assert.equal(zip.subarray(0, 4).toString('latin1'), 'PK\u0003\u0004');
  for (const name of ['a.txt', 'trace.csv']) assert.ok(zip.includes(Buffer.from(name)), `${name} is in the archive`);

  await page.click('.head-actions >> text=Rescan');
  await page.waitForSelector('.run-notice .form-message-success');
  assert.match(await page.textContent('.run-notice'), /2 files registered \(was 1\)/);
  assert.equal(await row('trace.csv').locator('.badge').count(), 0);
  assert.deepEqual((await (await fetch(`${BASE}/api/simulations/${sim.id}`)).json()).resources.sort(), ['a.txt', 'trace.csv']);
});

test('many files get a filter box; a long configuration gets a good part of a 900 px screen', async () => {
  const config = { search: { spiral: {} } };
  for (let i = 0; i < 40; i += 1) config[`setting_${i}`] = i;
  const files = {};
  for (let i = 0; i < 30; i += 1) files[`trace_${i}.csv`] = `t\n${i}\n`;
  await page.setViewportSize({ width: 1366, height: 900 });
  await openRun(files, config);
  const names = () => page.$$eval('tr.file', (rows) => rows.map((r) => r.dataset.file));
  assert.equal((await names()).length, 30);
  await page.fill('#files-filter', 'TRACE_2');
  assert.deepEqual(await names(), ['trace_2.csv', ...Array.from({ length: 10 }, (_, i) => `trace_2${i}.csv`)]);
  assert.equal(await page.textContent('.files-filter [role="status"]'), '11 of 30 files');
  await page.fill('#files-filter', 'nothing like it');
  await page.waitForSelector('text=No file matches this filter.');
  await page.fill('#files-filter', '');
  assert.equal((await names()).length, 30);

  const lines = await page.$eval('pre.config', (pre) => pre.clientHeight / parseFloat(getComputedStyle(pre).lineHeight || '20'));
  assert.ok(lines >= 15, `the configuration shows ${lines.toFixed(1)} lines`);
  assert.deepEqual(await accessibilityViolations(page), []);

  // A run with few files has no filter box.
  await openRun({ 'one.txt': '1' }, { search: { levy: {} } });
  assert.equal(await page.isVisible('#files-filter'), false);
});
