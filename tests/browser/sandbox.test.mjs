// Files under /results/ are whatever anyone uploaded: a page or an SVG there
// must not run script as the app, while listings, downloads and the app's own
// media of results keep working.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  usePageFixture, api, createSimulation, makeMedia, makeVideo, BASE,
} from './harness.mjs';

const fixture = usePageFixture('sandbox');
let server;
let page;
beforeEach(() => ({ server, page } = fixture));

async function upload(simId, name, type, content) {
  const form = new FormData();
  form.append('file', new Blob([content], { type }), name);
  const response = await fetch(`${BASE}/api/simulations/${simId}/upload`, { method: 'POST', body: form });
  assert.equal(response.status, 200, await response.text());
}

// The API requests the server logged in a slice of its log.
const apiRequests = (log) => log.split('\n').filter((line) => /\] \S+ \/api\//.test(line));

test('an uploaded page or SVG opened from the run page runs no script as the app', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  const victim = await createSimulation({ search: { levy: {} } });
  // Run as the app, this reads the catalogue, deletes a run and says so.
  const attack = `fetch('/api/simulations').then(() => fetch('/api/simulations/${victim.id}', { method: 'DELETE' }));`
    + "document.title = 'script ran'; alert('script ran as the app');";
  await upload(sim.id, 'notes.html', 'text/html',
    `<!doctype html><title>notes</title><p>plain notes</p><script>${attack}</script>`);
  await upload(sim.id, 'evil.svg', 'image/svg+xml',
    `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><title>svg</title><script>${attack}</script></svg>`);

  for (const name of ['notes.html', 'evil.svg']) {
    await page.goto(`${BASE}/simulations/${sim.id}`);
    const link = page.locator(`tr.file[data-file="${name}"] a.file-name`);
    await link.waitFor();
    // The run page only ever downloads such a file; its address opened
    // directly (a pasted link) is what the server itself must keep harmless.
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    await download.cancel();
    const logMark = server.log().length;
    await page.goto(await link.evaluate((a) => a.href));
    await page.waitForLoadState('load');
    await sleep(500);  // time for any script to reach the server
    assert.deepEqual(apiRequests(server.log().slice(logMark)), [], `${name} made requests`);
    assert.notEqual(await page.title(), 'script ran', name);
    assert.deepEqual(page.problems, [], `${name} raised a dialog`);
  }
  assert.equal((await api('GET', `/api/simulations/${victim.id}`)).id, victim.id);
  // Back on the app's page for the closing screenshot, which a page that
  // runs no script can't give.
  await page.goto(`${BASE}/simulations/${sim.id}`);
});

test('listings link and download, and the app still shows and downloads its results', async () => {
  const sim = await createSimulation({ search: { spiral: { step: 2 } } });
  // Made beside the server's own directories, in the tree it removes at the end.
  const png = makeMedia(server.root, 'frame.png', 'color=c=teal:s=32x24', ['-frames:v', '1']);
  const mp4 = makeVideo(server.root, 'clip.mp4', ['-pix_fmt', 'yuv420p']);
  const data = Buffer.from([0, 1, 2, 3, 255, 254, 0, 7]);
  await upload(sim.id, 'frame.png', 'image/png', fs.readFileSync(png));
  await upload(sim.id, 'clip.mp4', 'video/mp4', fs.readFileSync(mp4));
  await upload(sim.id, 'notes.txt', 'text/plain', 'search finished\n');
  await upload(sim.id, 'data.bin', 'application/octet-stream', data);

  // From the results root to the run's listing to one of its files.
  await page.goto(`${BASE}/results/`);
  await Promise.all([page.waitForURL(`**/results/${sim.name}/`), page.click(`a:text-is("${sim.name}/")`)]);
  await Promise.all([page.waitForURL('**/notes.txt'), page.click('a:text-is("notes.txt")')]);
  assert.equal(await page.textContent('body'), 'search finished\n');
  await page.goBack();
  const [fromListing] = await Promise.all([page.waitForEvent('download'), page.click('a:text-is("data.bin")')]);
  assert.deepEqual(fs.readFileSync(await fromListing.path()), data);

  // The app's own page: the image is drawn, the video loads, Download saves.
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.click('tr.file[data-file="frame.png"] .preview-toggle');
  await page.click('tr.file[data-file="clip.mp4"] .preview-toggle');
  await page.waitForFunction(() => document.querySelector('tr.preview-row img.thumbnail')?.naturalWidth === 32);
  await page.waitForFunction(() => document.querySelector('tr.preview-row video')?.readyState >= 1);
  const [fromApp] = await Promise.all([
    page.waitForEvent('download'),
    page.click('tr.file[data-file="frame.png"] a[download]'),
  ]);
  assert.deepEqual(fs.readFileSync(await fromApp.path()), fs.readFileSync(png));
});
