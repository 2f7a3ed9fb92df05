// Uploads from the details page: per-file progress and outcome, the stored
// files appearing in the details, and media that play or show inline.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  usePageFixture, api, createSimulation, makeMedia, makeVideo, BASE,
} from './harness.mjs';

const fixture = usePageFixture('upload');
let server;
let page;
let scratch;

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-media-'));
});
after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});
beforeEach(() => ({ server, page } = fixture));

async function openNewSimulation(step = 1) {
  const sim = await createSimulation({ search: { spiral: { step } } });
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('#upload-files');
  return sim;
}

// Records every text the upload rows show, so short-lived states are seen.
async function recordUploadStates() {
  await page.evaluate(() => {
    window.seenStates = [];
    new MutationObserver(() => {
      for (const s of document.querySelectorAll('.upload-status')) {
        const text = s.textContent;
        if (window.seenStates.at(-1) !== text) window.seenStates.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const uploadRow = (name) => page.locator('li.upload', { has: page.locator(`.upload-name:text-is("${name}")`) });

test('small files upload one by one, complete, and are listed with working links', async () => {
  const sim = await openNewSimulation();
  const png = makeMedia(scratch, 'frame.png', 'color=c=teal:s=32x24', ['-frames:v', '1']);
  const files = [
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('search finished\n') },
    // Characters that must be escaped in a URL path segment.
    { name: 'run #2 50%.csv', mimeType: 'text/csv', buffer: Buffer.from('t,x\n0,1\n') },
    { name: 'frame.png', mimeType: 'image/png', buffer: fs.readFileSync(png) },
  ];
  await page.setInputFiles('#upload-files', files);
  await page.click('button:has-text("Upload")');
  for (const { name } of files) {
    await uploadRow(name).locator('.upload-status:has-text("Uploaded, stored as")').waitFor();
    assert.equal(await uploadRow(name).locator('.stored-name').textContent(), name);
    assert.equal(await uploadRow(name).locator('progress').evaluate((p) => p.value), 1);
  }

  // The details now list every file; each link fetches the bytes uploaded.
  await page.waitForFunction((n) => document.querySelectorAll('li.resource').length === n, files.length);
  const links = await page.$$eval('li.resource a.resource-link', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
  assert.deepEqual(links.map(([text]) => text).sort(), files.map((f) => f.name).sort());
  for (const [name, href] of links) {
    assert.ok(href.startsWith(`/results/${encodeURIComponent(sim.name)}/`), href);
    const body = Buffer.from(await (await fetch(`${BASE}${href}`)).arrayBuffer());
    assert.deepEqual(body, files.find((f) => f.name === name).buffer, `content behind ${href}`);
  }
  const total = files.reduce((sum, f) => sum + f.buffer.length, 0);
  assert.equal(await page.getAttribute('[data-fact="total_size"] span', 'title'), `${total} bytes`);

  // The image is drawn inline.
  const image = page.locator('li.resource-image img');
  await image.waitFor();
  await page.waitForFunction(() => document.querySelector('li.resource-image img')?.naturalWidth === 32);
});

test('a refused upload shows the server\'s message in its row', async () => {
  const sim = await openNewSimulation();
  // Without its directory the server cannot store the file.
  fs.rmSync(path.join(server.results, sim.name), { recursive: true, force: true });
  await page.setInputFiles('#upload-files', { name: 'lost.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await page.click('button:has-text("Upload")');
  const status = uploadRow('lost.txt').locator('.upload-status');
  await page.waitForSelector('li.upload[data-state="failed"]');
  assert.match(await status.textContent(), /^Failed: Error creating destination file: /);
  assert.equal(await page.$('li.resource'), null, 'nothing is listed');
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources, []);
});

test('an uploaded MP4 plays in the page and seeks', async () => {
  await openNewSimulation();
  const mp4 = makeVideo(scratch, 'x.mp4', ['-pix_fmt', 'yuv420p']);
  await page.setInputFiles('#upload-files', mp4);
  await page.click('button:has-text("Upload")');
  await uploadRow('x.mp4').locator('.stored-name').waitFor();
  await playAndSeek('x.mp4');
});

test('an AVI says it is converting, then plays as the MP4 the server stored', async () => {
  await openNewSimulation();
  const avi = makeVideo(scratch, 'clip.avi', ['-c:v', 'mjpeg', '-q:v', '3']);
  await recordUploadStates();
  await page.setInputFiles('#upload-files', avi);
  await page.click('button:has-text("Upload")');
  await uploadRow('clip.avi').locator('.stored-name').waitFor({ timeout: 120_000 });
  assert.equal(await uploadRow('clip.avi').locator('.stored-name').textContent(), 'clip.mp4');
  const seen = await page.evaluate(() => window.seenStates);
  assert.ok(seen.includes('Converting video…'), `states shown: ${JSON.stringify(seen)}`);
  assert.ok(seen.indexOf('Converting video…') < seen.findIndex((s) => s.startsWith('Uploaded')));
  await playAndSeek('clip.mp4');
  assert.equal(await page.$('li.resource[data-file="clip.avi"]'), null, 'the AVI is gone');
});

async function playAndSeek(fileName) {
  const video = page.locator(`li.resource[data-file="${fileName}"] video`);
  await video.waitFor();
  assert.equal(await video.getAttribute('controls'), '');
  await page.waitForFunction((f) => document.querySelector(`li.resource[data-file="${f}"] video`).readyState >= 1, fileName);
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(duration > 1.5 && duration < 2.5, `duration ${duration}`);
  // Seeking to the middle needs the server to answer byte ranges.
  await video.evaluate((v) => new Promise((resolve, reject) => {
    v.addEventListener('seeked', resolve, { once: true });
    v.addEventListener('error', () => reject(new Error(`video error ${v.error?.code}`)), { once: true });
    v.currentTime = 1.5;
  }));
  await page.waitForFunction((f) => document.querySelector(`li.resource[data-file="${f}"] video`).readyState >= 2, fileName);
  assert.ok(Math.abs((await video.evaluate((v) => v.currentTime)) - 1.5) < 0.2);
  const ranges = await video.evaluate((v) => v.seekable.length);
  assert.ok(ranges >= 1, 'the video is seekable');
  const fetched = page.responses.filter((r) => r.url.endsWith(`/${encodeURIComponent(fileName)}`));
  assert.ok(fetched.some((r) => r.status === 206), `the video was fetched in ranges: ${JSON.stringify(fetched)}`);
  await video.evaluate((v) => v.play().then(() => new Promise((r) => setTimeout(r, 300))).then(() => v.pause()));
  assert.ok((await video.evaluate((v) => v.currentTime)) > 1.5, 'playback moves on');
}
