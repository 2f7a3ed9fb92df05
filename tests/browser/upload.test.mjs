// Uploads from the run page: picked or dropped files, per-file progress and
// outcome, Cancel and Retry, the question before a file is replaced, the
// stored files appearing in the table, and media that play or show.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  usePageFixture, api, createSimulation, makeMedia, makeVideo, uploadBytes, BASE,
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
  for (const { name } of files) {
    await uploadRow(name).locator('.upload-status:has-text("Uploaded, stored as")').waitFor();
    assert.equal(await uploadRow(name).locator('.stored-name').textContent(), name);
    assert.equal(await uploadRow(name).locator('progress').evaluate((p) => p.value), 1);
  }

  // The table now lists every file; each link fetches the bytes uploaded.
  await page.waitForFunction((n) => document.querySelectorAll('tr.file').length === n, files.length);
  const links = await page.$$eval('tr.file a.file-name', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
  assert.deepEqual(links.map(([text]) => text).sort(), files.map((f) => f.name).sort());
  for (const [name, href] of links) {
    assert.ok(href.startsWith(`/results/${encodeURIComponent(sim.name)}/`), href);
    const body = Buffer.from(await (await fetch(`${BASE}${href}`)).arrayBuffer());
    assert.deepEqual(body, files.find((f) => f.name === name).buffer, `content behind ${href}`);
  }
  const total = files.reduce((sum, f) => sum + f.buffer.length, 0);
  assert.equal(await page.getAttribute('[data-fact="total_size"] span', 'title'), `${total} bytes`);

  // The image previews as a thumbnail.
  await page.click('tr.file[data-file="frame.png"] .preview-toggle');
  await page.waitForFunction(() => document.querySelector('tr.preview-row img.thumbnail')?.naturalWidth === 32);
});

test('a refused upload says why in plain words, keeps the server\'s text under Details, and can be retried', async () => {
  const sim = await openNewSimulation();
  // Without its directory the server cannot store the file.
  const dir = path.join(server.results, sim.name);
  fs.rmSync(dir, { recursive: true, force: true });
  await page.setInputFiles('#upload-files', { name: 'lost.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await page.waitForSelector('li.upload[data-state="failed"]');
  const row = uploadRow('lost.txt');
  assert.equal(await row.locator('.refusal-text').textContent(),
    'The file could not be stored: the simulation’s results folder is missing or can’t be written.');
  // The server's words name internal paths: folded away, not in the sentence.
  assert.equal(await row.locator('.refusal-detail').getAttribute('open'), null);
  assert.match(await row.locator('.refusal-detail code').textContent(), /^Error creating destination file: open .*lost\.txt/);
  assert.equal(await page.$('tr.file'), null, 'nothing is listed');
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources, []);

  fs.mkdirSync(dir);
  await row.locator('button:has-text("Retry")').click();
  await row.locator('.stored-name').waitFor();
  await page.waitForSelector('tr.file[data-file="lost.txt"]');
});

test('an uploaded MP4 plays in the page and seeks', async () => {
  await openNewSimulation();
  const mp4 = makeVideo(scratch, 'x.mp4', ['-pix_fmt', 'yuv420p']);
  await page.setInputFiles('#upload-files', mp4);
  await uploadRow('x.mp4').locator('.stored-name').waitFor();
  await playAndSeek('x.mp4');
});

test('an AVI says it is converting, then plays as the MP4 the server stored', async () => {
  await openNewSimulation();
  const avi = makeVideo(scratch, 'clip.avi', ['-c:v', 'mjpeg', '-q:v', '3']);
  await recordUploadStates();
  await page.setInputFiles('#upload-files', avi);
  await uploadRow('clip.avi').locator('.stored-name').waitFor({ timeout: 120_000 });
  assert.equal(await uploadRow('clip.avi').locator('.stored-name').textContent(), 'clip.mp4');
  const seen = await page.evaluate(() => window.seenStates);
  assert.ok(seen.includes('Converting video…'), `states shown: ${JSON.stringify(seen)}`);
  assert.ok(seen.indexOf('Converting video…') < seen.findIndex((s) => s.startsWith('Uploaded')));
  await playAndSeek('clip.mp4');
  assert.equal(await page.$('tr.file[data-file="clip.avi"]'), null, 'the AVI is gone');
});

async function playAndSeek(fileName) {
  const selector = `tr.file[data-file="${fileName}"] + tr.preview-row video`;
  await page.click(`tr.file[data-file="${fileName}"] .preview-toggle`);
  const video = page.locator(selector);
  await video.waitFor();
  assert.equal(await video.getAttribute('controls'), '');
  await page.waitForFunction((s) => document.querySelector(s).readyState >= 1, selector);
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(duration > 1.5 && duration < 2.5, `duration ${duration}`);
  // Seeking to the middle needs the server to answer byte ranges.
  await video.evaluate((v) => new Promise((resolve, reject) => {
    v.addEventListener('seeked', resolve, { once: true });
    v.addEventListener('error', () => reject(new Error(`video error ${v.error?.code}`)), { once: true });
    v.currentTime = 1.5;
  }));
  await page.waitForFunction((s) => document.querySelector(s).readyState >= 2, selector);
  assert.ok(Math.abs((await video.evaluate((v) => v.currentTime)) - 1.5) < 0.2);
  const ranges = await video.evaluate((v) => v.seekable.length);
  assert.ok(ranges >= 1, 'the video is seekable');
  const fetched = page.responses.filter((r) => r.url.endsWith(`/${encodeURIComponent(fileName)}`));
  assert.ok(fetched.some((r) => r.status === 206), `the video was fetched in ranges: ${JSON.stringify(fetched)}`);
  await video.evaluate((v) => v.play().then(() => new Promise((r) => setTimeout(r, 300))).then(() => v.pause()));
  assert.ok((await video.evaluate((v) => v.currentTime)) > 1.5, 'playback moves on');
}

function countUploads() {
  const sent = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/upload')) sent.push(request.url());
  });
  return sent;
}

test('files dropped anywhere on the page are uploaded and listed', async () => {
  const sim = await openNewSimulation();
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['dropped text\n'], 'dropped.txt', { type: 'text/plain' }));
    data.items.add(new File(['a,b\n1,2\n'], 'dropped.csv', { type: 'text/csv' }));
    // Onto the configuration, far from the drop zone.
    const target = document.querySelector('.run-config');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  });
  for (const name of ['dropped.txt', 'dropped.csv']) {
    await uploadRow(name).locator('.stored-name').waitFor();
    await page.waitForSelector(`tr.file[data-file="${name}"]`);
  }
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources.sort(), ['dropped.csv', 'dropped.txt']);
  assert.equal(fs.readFileSync(path.join(server.results, sim.name, 'dropped.txt'), 'utf8'), 'dropped text\n');
});

test('a file already there is replaced only after asking; an AVI beside its MP4 is not sent', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await uploadBytes(sim.id, 'a.txt', 'old');
  await uploadBytes(sim.id, 'clip.mp4', 'an mp4');
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('tr.file[data-file="a.txt"]');
  const sent = countUploads();
  const stored = () => fs.readFileSync(path.join(server.results, sim.name, 'a.txt'), 'utf8');
  const pick = (name, text) => page.setInputFiles('#upload-files', { name, mimeType: 'text/plain', buffer: Buffer.from(text) });

  await pick('a.txt', 'new');
  const dialog = page.locator('dialog[open]');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Replace “a\.txt”\?.*already in this simulation/);
  await dialog.locator('button:has-text("Cancel")').click();
  await page.waitForSelector('li.upload[data-state="skipped"]');
  assert.deepEqual([sent.length, stored()], [0, 'old']);

  await pick('a.txt', 'newer');
  await dialog.waitFor();
  await dialog.locator('button:has-text("Replace")').click();
  await uploadRow('a.txt').locator('.stored-name').first().waitFor();
  assert.deepEqual([sent.length, stored()], [1, 'newer']);

  // The server would keep clip.mp4 and drop the AVI: said, and nothing sent.
  await pick('clip.avi', 'an avi');
  await page.waitForFunction(() => [...document.querySelectorAll('li.upload')].some((row) => row.textContent.includes('clip.avi')
    && row.dataset.state === 'skipped'));
  assert.match(await uploadRow('clip.avi').locator('.upload-status').textContent(), /“clip\.mp4” is already here.*keeps an existing MP4/);
  assert.equal(await page.$('dialog[open]'), null, 'no question for a replacement that would not happen');
  assert.equal(sent.length, 1);
  assert.equal(fs.readFileSync(path.join(server.results, sim.name, 'clip.mp4'), 'utf8'), 'an mp4');

  // A file the disk has lost is put back without a question.
  fs.rmSync(path.join(server.results, sim.name, 'a.txt'));
  await page.reload();
  await page.waitForSelector('tr.file[data-file="a.txt"][data-state="missing"]');
  await pick('a.txt', 'again');
  await uploadRow('a.txt').locator('.stored-name').waitFor();
  assert.equal(stored(), 'again');
});

test('a large upload warns before the page is left, cancels without leaving a file, and retries', async () => {
  const sim = await openNewSimulation();
  const big = path.join(scratch, 'big.bin');
  fs.writeFileSync(big, Buffer.alloc(48 * 1024 * 1024, 7));
  // Slow the link so that the upload is still going while the test acts.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024,
  });
  await page.setInputFiles('#upload-files', big);
  const row = uploadRow('big.bin');
  await page.waitForFunction(() => /Uploading… [1-9]\d?%/.test(document.querySelector('li.upload .upload-status')?.textContent));

  // Leaving the page now asks first; staying keeps the upload going.
  page.removeAllListeners('dialog');
  const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
    resolve(dialog.type());
    await dialog.dismiss();
  }));
  await page.evaluate(() => setTimeout(() => location.reload(), 0));
  assert.equal(await asked, 'beforeunload');
  assert.equal(await row.getAttribute('data-state'), 'sending');

  await row.locator('button:has-text("Cancel")').click();
  await page.waitForSelector('li.upload[data-state="cancelled"]');
  assert.match(await row.locator('.upload-status').textContent(), /Cancelled; nothing was stored/);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(fs.readdirSync(path.join(server.results, sim.name)), []);
  assert.deepEqual((await api('GET', `/api/simulations/${sim.id}`)).resources, []);

  // With nothing running the page may be left freely again.
  assert.equal(await page.evaluate(() => {
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  }), false);

  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await row.locator('button:has-text("Retry")').click();
  await row.locator('.stored-name').waitFor({ timeout: 60_000 });
  assert.equal(fs.statSync(path.join(server.results, sim.name, 'big.bin')).size, 48 * 1024 * 1024);
});
