// The run page following the server's changes to its run: times, files,
// a rename, records and metrics made elsewhere show without a reload, a
// reset reads everything again, a delete is said; a server without the
// stream of changes leaves the page as it was.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { usePageFixture, api, uploadBytes, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('run-live');
let page;
beforeEach(() => ({ page } = fixture));

const create = (name) => api('POST', '/api/catalogue/create', { name, config: { search: { spiral: {} }, name } });
const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 10_000 });

async function openRun(run) {
  // The stream's answer head means the server has the page as a listener.
  const streaming = page.waitForResponse((r) => r.url().endsWith('/api/catalogue/events'));
  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.waitForSelector('.run-records');
  await streaming;
}

test('changes made elsewhere show in place: times, a file, tags, note, status, metrics, a rename; other runs\u2019 changes touch nothing', async () => {
  const run = await create('live-a');
  const other = await create('live-b');
  await openRun(run);
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/')) asked.push(new URL(r.url()).pathname); });

  // Another run's changes ask for nothing.
  await api('PUT', `/api/catalogue/${other.id}/tags`, ['elsewhere']);
  await uploadBytes(other.id, 'x.txt', 'x');
  await sleep(1500);
  assert.deepEqual(asked, [], 'nothing read for another run');

  // The note is being edited meanwhile: a tag change elsewhere leaves the box alone.
  await page.click('button:text-is("Add a note")');
  await page.fill('#note-text', 'half typed');
  await api('PUT', `/api/catalogue/${run.id}/tags`, ['wind-3', 'baseline']);
  await until(() => [...document.querySelectorAll('.tag-chip')].map((c) => c.firstChild.textContent).join() === 'baseline,wind-3');
  assert.equal(await page.inputValue('#note-text'), 'half typed');
  await page.click('.run-note button:text-is("Cancel")');

  await api('PUT', `/api/catalogue/${run.id}/note`, { note: 'line one\nline two' });
  await until(() => document.querySelector('.note-text')?.textContent === 'line one\nline two');
  await api('PUT', `/api/catalogue/${run.id}/status`, { state: 'running', host: 'node-3' });
  await until(() => document.querySelector('.run-status .status')?.textContent === 'running');

  await api('PUT', `/api/simulations/${run.id}/time`, { search_time: 12.5, total_time: 40 });
  await until(() => /12\.5/.test(document.querySelector('[data-fact="search_time"] dd')?.textContent));
  await uploadBytes(run.id, 'trace.csv', 't,x\n0,1\n');
  await until(() => document.querySelector('tr.file[data-file="trace.csv"]'));

  // Metrics: the card comes with the first points; more points redraw the chart.
  await api('POST', `/api/catalogue/${run.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1], value: [5, 4] }] });
  await until(() => document.querySelector('.run-curves .curve-chart')?.plotted().series[0].points.length === 2);
  await api('POST', `/api/catalogue/${run.id}/metrics`, { metrics: [{ key: 'loss', step: [2, 3, 4], value: [3, 2, 1] }] });
  await until(() => document.querySelector('.run-curves .curve-chart')?.plotted().series[0].points.length === 5);
  assert.equal(await page.$$eval('.run-curves .curve-chart', (charts) => charts.length), 1, 'the same chart, drawn again');

  await api('PUT', `/api/simulations/${run.id}/rename`, { name: 'live-renamed' });
  await until(() => document.querySelector('h1.sim-name')?.textContent === 'live-renamed');
  await until(() => document.querySelector('tr.file[data-file="trace.csv"] a.file-name')?.getAttribute('href') === '/results/live-renamed/trace.csv');
  assert.equal(await page.title(), 'live-renamed · Tarnwell');

  // No reading on a timer: a quiet page asks for nothing.
  asked.length = 0;
  await sleep(2500);
  assert.deepEqual(asked, []);
  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }

  await api('DELETE', `/api/simulations/${run.id}`);
  await until(() => /has been deleted/.test(document.querySelector('.run-notice')?.textContent));
});

test('a reset from the stream reads the run again; a server without the stream leaves the page as it was', async () => {
  const run = await create('reset-a');
  await uploadBytes(run.id, 'a.txt', 'a');
  // The first connection opens (the page then reads its run) and ends at
  // once; the second answers one reset, a while later, and ends; EventSource
  // then reconnects to the real stream.
  let connections = 0;
  await page.route('**/api/catalogue/events', async (route) => {
    connections += 1;
    if (connections > 2) return route.continue();
    if (connections === 1) return route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'retry: 200\n\n' });
    await sleep(800);
    return route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'retry: 200\n\nevent: reset\ndata: {}\n\n' });
  });
  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.waitForSelector('tr.file[data-file="a.txt"]');
  // Made before the reset arrives, with no event of its own reaching the page.
  await api('PUT', `/api/catalogue/${run.id}/tags`, ['after-reset']);
  await uploadBytes(run.id, 'b.txt', 'b');
  await until(() => document.querySelector('tr.file[data-file="b.txt"]'));
  await until(() => document.querySelector('.tag-chip')?.firstChild.textContent === 'after-reset');
  // The page reads the run again at the reset itself, before its stream
  // reconnects: wait for that, or the reconnection would land in the route
  // below and be counted as the next page's.
  for (let tries = 0; tries < 200 && connections < 3; tries += 1) await sleep(50);
  assert.equal(connections, 3, 'the stream reconnected after the reset');
  await page.unroute('**/api/catalogue/events');

  // An older server answers the page itself for the route.
  const old = await create('old-server');
  let asked = 0;
  await page.route('**/api/catalogue/events', (route) => {
    asked += 1;
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Tarnwell</title>' });
  });
  await page.goto(`${BASE}/simulations/${old.id}`);
  await page.waitForSelector('.run-records');
  await api('PUT', `/api/catalogue/${old.id}/tags`, ['unseen']);
  await sleep(2500);
  assert.equal(asked, 1, 'asked once, not again and again');
  assert.equal(await page.$$eval('.tag-chip', (chips) => chips.length), 0, 'shown as it was loaded');
  assert.match(await page.textContent('.run-tags'), /No tags\./);
});

// As on the catalogue: the stream opens late, and the run changes just
// after the page has read it.
test('a change made between the read of the run and the opening of the stream still shows', async () => {
  const run = await create('gap-before');
  let opened = false;
  await page.route('**/api/catalogue/events', async (route) => {
    await sleep(700);
    opened = true;
    await route.continue();
  });
  let readAfterOpen = null;
  await page.route((url) => url.pathname === `/api/simulations/${run.id}`, async (route) => {
    const response = await route.fetch();
    if (readAfterOpen === null) {
      readAfterOpen = opened;
      await api('PUT', `/api/simulations/${run.id}/rename`, { name: 'gap-after' });
      await api('PUT', `/api/catalogue/${run.id}/note`, { note: 'written in the gap' });
    }
    await route.fulfill({ response });
  });
  await page.goto(`${BASE}/simulations/${run.id}`);
  await until(() => document.querySelector('h1.sim-name')?.textContent === 'gap-after');
  await until(() => document.querySelector('.run-records')?.textContent.includes('written in the gap'));
  assert.equal(readAfterOpen, true, 'the run was read once the stream was asked for');
  assert.deepEqual(await accessibilityViolations(page), []);
  await page.setViewportSize({ width: 390, height: 844 });
  assert.deepEqual(await accessibilityViolations(page), []);
});
