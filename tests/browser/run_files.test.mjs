// The run page's files below its folder: sub-folders unfolded in place or
// opened (a path line leading back), a filter over every path, and uploads
// and drops going into the open folder.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePageFixture, api, createSimulation, uploadBytes, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('run-files');
let page;
let server;
beforeEach(() => ({ page, server } = fixture));

async function putFile(id, filePath, text) {
  const response = await fetch(`${BASE}/api/catalogue/${id}/files/${filePath}`, { method: 'PUT', body: text });
  assert.ok(response.ok, `${filePath}: ${response.status} ${await response.text()}`);
}

const rows = () => page.$$eval('tr.file', (trs) => trs.map((tr) => tr.dataset.file));
const row = (file) => page.locator(`tr.file[data-file="${file}"]`);
const pathLine = () => page.$$eval('.files-path li', (lis) => lis.map((li) => li.textContent));

test('sub-folders unfold in place and open; the path line leads back; the filter finds a path among 505 frames', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await uploadBytes(sim.id, 'a.txt', 'alpha');
  await putFile(sim.id, 'out/trace.csv', 't,found\n0,1\n1,3\n');
  await putFile(sim.id, 'out/plots/map.txt', 'a map');
  await Promise.all(Array.from({ length: 505 }, (_, i) => putFile(sim.id, `frames/${String(i).padStart(4, '0')}.txt`, `frame ${i}`)));

  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('tr.file[data-file="out"]');
  assert.deepEqual(await rows(), ['a.txt', 'frames', 'out'], 'the top of the folder only');
  assert.deepEqual(await pathLine(), ['All files']);
  assert.equal(await row('out').locator('.col-type').textContent(), 'folder');
  assert.equal(await row('out/trace.csv').count(), 0);

  // Unfolded in place: the folder's entries under its row, one step in.
  await row('out').locator('.folder-toggle').click();
  assert.deepEqual(await rows(), ['a.txt', 'frames', 'out', 'out/plots', 'out/trace.csv']);
  assert.equal(await row('out').locator('.folder-toggle').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.file), 'out', 'focus stays on the toggle');
  const indent = (file) => row(file).locator('.col-name').evaluate((td) => parseFloat(getComputedStyle(td).paddingLeft));
  assert.ok(await indent('out/trace.csv') > await indent('out'), 'an unfolded entry sits further in');
  assert.equal(await row('out/trace.csv').locator('.badge').count(), 0, 'files below the top are not catalogue resources');
  assert.equal(await row('out/trace.csv').locator('a.file-name').getAttribute('href'), `/results/${sim.name}/out/trace.csv`);

  // A nested CSV previews and plots from its path.
  await row('out/trace.csv').locator('.preview-toggle').click();
  await page.waitForSelector('tr.file[data-file="out/trace.csv"] + tr.preview-row table.csv');
  await page.click('tr.preview-row button:text-is("Plot")');
  await page.waitForFunction(() => document.querySelector('.preview-row .curve-chart')?.plotted().series[0].points.length === 2);

  // The filter reads every path below the open folder.
  assert.equal(await page.isVisible('#files-filter'), true);
  await page.fill('#files-filter', '0123');
  assert.deepEqual(await rows(), ['frames/0123.txt']);
  assert.equal(await page.textContent('.files-filter [role="status"]'), '1 of 511 files');
  assert.equal(await row('frames/0123.txt').locator('.file-name').textContent(), 'frames/0123.txt');
  await page.fill('#files-filter', '');

  // Opened: the table lists the folder, the path line leads back.
  await row('out').locator('button.file-name').click();
  assert.deepEqual(await pathLine(), ['All files', 'out']);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-current')), 'location');
  assert.deepEqual(await rows(), ['out/plots', 'out/trace.csv']);
  assert.equal(await row('out/plots').locator('button.file-name').textContent(), 'plots/');
  assert.equal(await page.isVisible('#files-filter'), false, 'four entries need no filter');
  await row('out/plots').locator('button.file-name').click();
  assert.deepEqual(await pathLine(), ['All files', 'out', 'plots']);
  assert.deepEqual(await rows(), ['out/plots/map.txt']);
  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }
  await page.click('.files-path button:text-is("out")');
  assert.deepEqual(await rows(), ['out/plots', 'out/trace.csv']);
  await page.click('.files-path button:text-is("All files")');
  assert.deepEqual(await rows(), ['a.txt', 'frames', 'out', 'out/plots', 'out/trace.csv'], 'out is still unfolded');
});

test('files picked or dropped go into the open folder, as they are, and a name already there is asked about', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await putFile(sim.id, 'out/old.txt', 'old');
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('tr.file[data-file="out"]');
  await row('out').locator('button.file-name').click();
  assert.match(await page.textContent('.upload-target'), /^Files go into out\//);

  // Picked: stored byte for byte at out/, an AVI name kept (only the top converts).
  const bytes = Buffer.from([0, 1, 2, 255, 10, 13]);
  await page.setInputFiles('#upload-files', [
    { name: 'raw.bin', mimeType: 'application/octet-stream', buffer: bytes },
    { name: 'clip.avi', mimeType: 'video/x-msvideo', buffer: Buffer.from('not really a video') },
  ]);
  await page.waitForSelector('tr.file[data-file="out/raw.bin"]');
  await page.waitForSelector('tr.file[data-file="out/clip.avi"]');
  const dir = path.join(server.results, sim.name);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'out', 'raw.bin')), bytes);
  assert.equal(fs.readFileSync(path.join(dir, 'out', 'clip.avi'), 'utf8'), 'not really a video');
  assert.deepEqual(await page.$$eval('.upload .stored-name', (codes) => codes.map((c) => c.textContent)), ['out/raw.bin', 'out/clip.avi']);
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources, [], 'nothing registered at the top');

  // Dropped anywhere on the page: into the open folder too, after asking about old.txt.
  const drop = () => page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['new text'], 'old.txt', { type: 'text/plain' }));
    const target = document.querySelector('.run-config');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  });
  await drop();
  await page.waitForSelector('dialog[open]');
  assert.match(await page.textContent('dialog[open]'), /“old\.txt” is already in this simulation/);
  await page.click('dialog[open] button:text-is("Replace")');
  await page.waitForFunction(() => document.querySelector('.upload[data-state="done"] .stored-name')?.textContent === 'out/old.txt');
  assert.equal(fs.readFileSync(path.join(dir, 'out', 'old.txt'), 'utf8'), 'new text');
  assert.equal(fs.existsSync(path.join(dir, 'old.txt')), false, 'nothing at the top');

  // Back at the top, files go there as before (registered).
  await page.click('.files-path button:text-is("All files")');
  assert.equal(await page.isVisible('.upload-target'), false);
  await page.setInputFiles('#upload-files', { name: 'top.txt', mimeType: 'text/plain', buffer: Buffer.from('top') });
  await page.waitForSelector('tr.file[data-file="top.txt"]');
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources, ['top.txt']);
  assert.deepEqual(await accessibilityViolations(page), []);
});
