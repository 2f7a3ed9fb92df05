// The catalogue following the server's live change events: a changed run
// redrawn in its row with only what changed fetched, the other rows left
// as they are and nothing moving; new and deleted runs announced; a
// restarted server's reset; and a server without the events, where the
// list is fetched again every 15 s and records alone still redraw a run.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, startServer, api, createSimulation, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('catalogue-live');
let page;
beforeEach(() => ({ page } = fixture));

const rowIds = () => page.$$eval('table.catalogue tbody tr', (rows) => rows.map((r) => Number(r.dataset.id)));
const cell = (id, column) => page.textContent(`tr[data-id="${id}"] td[data-col="${column}"]`);
const hint = () => page.textContent('.changed-hint > span');
const listFetches = () => page.responses.filter((r) => new URL(r.url).pathname === '/api/simulations').length;
const recordFetches = () => page.responses.filter((r) => new URL(r.url).pathname === '/api/catalogue/records').length;

// Every row drawn so far gets a mark; a row drawn anew has none.
const markRows = () => page.$$eval('table.catalogue tbody tr', (rows) => { for (const r of rows) r.dataset.mark = 'old'; });
const unmarked = () => page.$$eval('table.catalogue tbody tr:not([data-mark])', (rows) => rows.map((r) => Number(r.dataset.id)));

async function openCatalogue(address = '/') {
  const streaming = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/catalogue/events');
  await page.goto(`${BASE}${address}`);
  await page.waitForSelector('table.catalogue tbody tr');
  await streaming;
}

test('a run renamed, timed or given records is redrawn in its row from the event; the others and the order stay', async () => {
  const a = await createSimulation({ search: { spiral: {} }, label: 'north' });
  const b = await createSimulation({ search: { levy: {} } });
  const c = await createSimulation({ search: { lawnmower: {} } });
  await api('PUT', `/api/simulations/${b.id}/rename`, { name: 'beta' });
  await openCatalogue('/?sort=name&rcol=last:loss');
  assert.deepEqual(await rowIds(), [b.id, a.id, c.id]);
  const lists = listFetches();
  const records = recordFetches();

  // A new name that sorts last: the row stays where it is.
  await markRows();
  await api('PUT', `/api/simulations/${b.id}/rename`, { name: 'zulu' });
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td.name a`).textContent === 'zulu', b.id);
  assert.deepEqual(await rowIds(), [b.id, a.id, c.id]);
  assert.deepEqual(await unmarked(), [b.id]);
  assert.equal(await page.getAttribute(`input[data-select="${b.id}"]`, 'aria-label'), 'Select zulu');

  await markRows();
  await api('PUT', `/api/simulations/${c.id}/time`, { search_time: 1.5, total_time: 8 });
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td[data-col="search_time"]`).textContent === '1.5 s', c.id);
  assert.equal(await cell(c.id, 'total_time'), '8 s');
  assert.deepEqual(await unmarked(), [c.id]);
  assert.equal(recordFetches(), records, 'the times come with their event');

  // Records: fetched once the burst is over, and only the run they changed redrawn.
  await markRows();
  await api('POST', `/api/catalogue/${a.id}/metrics`, { metrics: [{ key: 'loss', step: [0, 1], value: [0.9, 0.25] }] });
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td[data-col="rec.last:loss"]`).textContent === '0.25', a.id);
  assert.deepEqual(await unmarked(), [a.id]);

  // A first status brings its column: every row drawn again, none moved.
  await api('PUT', `/api/catalogue/${c.id}/status`, { state: 'failed', message: 'out of memory' });
  await page.waitForSelector(`tr[data-id="${c.id}"] td[data-col="status"]:text-is("failed")`);
  assert.equal(await page.getAttribute(`tr[data-id="${c.id}"] td[data-col="status"]`, 'title'), 'out of memory');
  assert.deepEqual(await rowIds(), [b.id, a.id, c.id]);

  assert.equal(listFetches(), lists, 'the list was not fetched again');
  assert.ok(recordFetches() <= records + 2, `records fetched ${recordFetches() - records} times for two changes`);
  const asked = page.responses.filter((r) => new URL(r.url).pathname === '/api/catalogue/records').slice(records)
    .map((r) => new URL(r.url).search);
  assert.deepEqual([...new Set(asked)], [`?ids=${a.id}`, `?ids=${c.id}`], 'only the changed run\'s records are read again');
  assert.equal(await page.isHidden('.changed-hint'), true);
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('new and deleted runs are announced; a deleted row stays, marked, until the changes are shown', async () => {
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  await openCatalogue();
  await page.click(`input[data-select="${b.id}"]`);
  await page.click(`input[data-select="${a.id}"]`);
  assert.equal(await page.textContent('.selection-text'), '2 selected');

  await api('DELETE', `/api/simulations/${b.id}`);
  await page.waitForSelector(`tr.gone[data-id="${b.id}"]`);
  assert.match(await hint(), /: 1 removed\.$/);
  assert.deepEqual(await rowIds(), [a.id, b.id]);
  assert.equal(await page.isDisabled(`input[data-select="${b.id}"]`), true);
  assert.equal(await page.textContent('.selection-text'), '1 selected', 'a deleted run leaves the selection');

  const c = await createSimulation({ search: { lawnmower: {} } });
  await page.waitForFunction(() => /1 new, 1 removed\.$/.test(document.querySelector('.changed-hint > span').textContent));
  assert.deepEqual(await rowIds(), [a.id, b.id]);
  assert.deepEqual(await accessibilityViolations(page), []);

  await page.click('button:text-is("Show the changes")');
  await page.waitForFunction((ids) => [...document.querySelectorAll('table.catalogue tbody tr')].map((r) => Number(r.dataset.id)).join() === ids, `${a.id},${c.id}`);
  assert.equal(await page.isHidden('.changed-hint'), true);
  assert.equal(await page.isChecked(`input[data-select="${a.id}"]`), true);
});

test('after the server restarts the page reconnects, and its reset sets the new list beside the one shown', async () => {
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  await openCatalogue();
  assert.deepEqual(await rowIds(), [a.id, b.id]);

  // A new server over a new, empty tree: its run 1 is another run, run 2 is gone.
  const reconnected = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/catalogue/events', { timeout: 30_000 });
  await fixture.server.stop();
  fixture.server = await startServer();
  const other = await api('POST', '/api/catalogue/create', { name: 'after-restart', config: { search: { lawnmower: {} } } });
  assert.equal(other.id, a.id);
  await reconnected;
  await page.waitForSelector(`tr.gone[data-id="${b.id}"]`, { timeout: 30_000 });
  assert.equal(await page.textContent(`tr[data-id="${a.id}"] td.name a`), 'after-restart');
  assert.equal(await cell(a.id, 'pattern'), 'lawnmower');
  assert.match(await hint(), /: 1 removed\.$/);

  // The new stream carries on: a change after the restart is drawn too.
  await api('PUT', `/api/simulations/${a.id}/time`, { search_time: 2, total_time: 3 });
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td[data-col="total_time"]`).textContent === '3 s', a.id);
});

test('without live changes the list is fetched every 15 s, and records alone redraw their run without a hint', async () => {
  await page.route('**/api/catalogue/events', (route) =>
    route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found' }));
  const a = await api('POST', '/api/catalogue/create', { name: 'quiet', config: { search: { spiral: {} } } });
  await api('PUT', `/api/catalogue/${a.id}/status`, { state: 'running' });
  await page.clock.install();
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal(await cell(a.id, 'status'), 'running');

  await api('PUT', `/api/catalogue/${a.id}/status`, { state: 'finished' });
  await page.clock.fastForward(15_000);
  await page.waitForSelector(`tr[data-id="${a.id}"] td[data-col="status"]:text-is("finished")`);
  assert.equal(await page.isHidden('.changed-hint'), true);
});

test('the name box also finds runs by the values of their configuration', async () => {
  const north = await createSimulation({ search: { spiral: {} }, arena: { map: 'North-Coast.png' }, drones: 12 });
  const south = await createSimulation({ search: { levy: {} }, arena: { map: 'south.png' }, drones: 3 });
  await openCatalogue();
  const cases = [['north-coast', [north.id]], ['.png', [north.id, south.id]], ['12', [north.id]], ['arena', []]];
  for (const [query, want] of cases) {
    await page.fill('#filter', query);
    assert.deepEqual(await rowIds(), want, `for ${JSON.stringify(query)}`);
  }
});

// The stream opens late (held here for a while) and the server changes runs
// just after it has read the list and the records for the page: those
// changes come only as events, which the page must be listening for by
// then, and draw once the list is shown.
test('a change made between the reads of the list and the opening of the stream still shows', async () => {
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  let opened = false;
  await page.route('**/api/catalogue/events', async (route) => {
    await new Promise((resolve) => { setTimeout(resolve, 700); });
    opened = true;
    await route.continue();
  });
  // The first read of each; later ones (the page reading the changed run
  // again) pass untouched.
  const afterRead = (path, change) => {
    let changed = false;
    return page.route((url) => url.pathname === path, async (route) => {
      const response = await route.fetch();
      if (!changed) {
        changed = true;
        await change();
      }
      await route.fulfill({ response });
    });
  };
  const asked = [];
  await afterRead('/api/simulations', async () => {
    asked.push(['list', opened]);
    await api('PUT', `/api/simulations/${b.id}/rename`, { name: 'renamed-in-the-gap' });
  });
  await afterRead('/api/catalogue/records', async () => {
    asked.push(['records', opened]);
    await api('PUT', `/api/catalogue/${a.id}/status`, { state: 'running', message: 'set in the gap' });
  });
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td.name a`)?.textContent === 'renamed-in-the-gap', b.id);
  await page.waitForSelector(`tr[data-id="${a.id}"] td[data-col="status"][title="set in the gap"]`);
  assert.deepEqual(asked.sort(), [['list', true], ['records', true]], 'both read once the stream was asked for');
  assert.equal(await page.isHidden('.changed-hint'), true);
  assert.deepEqual(await accessibilityViolations(page), []);
  await page.setViewportSize({ width: 390, height: 844 });
  assert.deepEqual(await accessibilityViolations(page), []);
});
