// The catalogue page and creation: what a person sees in the table, how it
// sorts and filters, and how refusals of the server reach the page.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, api, createSimulation, BASE } from './harness.mjs';

const fixture = usePageFixture('catalogue');
let page;
beforeEach(() => ({ page } = fixture));

const rowNames = () => page.$$eval('table.catalogue tbody tr td.name', (cells) => cells.map((c) => c.textContent));
const rowIds = () => page.$$eval('table.catalogue tbody tr', (rows) => rows.map((r) => Number(r.dataset.id)));

test('catalogue lists the simulations the server holds, created through the API and through the form', async () => {
  const first = await createSimulation({ search: { spiral: { step: 1 } } });
  const second = await createSimulation({ search: { levy: null }, agents: 2 });
  await api('PUT', `/api/simulations/${second.id}/time`, { search_time: 12.5, total_time: 40 });

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue');
  assert.deepEqual(await rowNames(), [first.name, second.name]);
  const cells = (id) => page.$$eval(`tr[data-id="${id}"] td[data-col]`, (tds) => tds.map((td) => td.textContent));
  const [id, , pattern, , search, total] = await cells(second.id);
  assert.equal(id, String(second.id));
  assert.equal(pattern, 'levy');
  assert.match(search, /^12\.5\s*s$/);
  assert.match(total, /^40\s*s$/);
  assert.deepEqual((await cells(first.id)).slice(4), ['—', '—']);

  // Create from the form: the page moves to the new simulation's own address.
  await page.click('text=New simulation >> nth=-1');
  await page.waitForURL(`${BASE}/new`);
  const example = await page.inputValue('#config');
  assert.ok(JSON.parse(example).search.spiral, 'the form starts from a valid example');
  await page.fill('#config', '{"search": {"lawnmower": {"width": 3}}}');
  await page.click('button:has-text("Create simulation")');
  await page.waitForURL(/\/simulations\/\d+$/);
  const newId = Number(new URL(page.url()).pathname.split('/').pop());
  const record = await api('GET', `/api/simulations/${newId}`);
  assert.equal(record.config, '{"search": {"lawnmower": {"width": 3}}}', 'the text is posted as typed');
  await page.waitForSelector(`h1:has-text("${record.name}")`);
  assert.match(await page.textContent('pre.config'), /"lawnmower": \{\n\s+"width": 3/);

  // Back goes to the catalogue, which now holds all three.
  await page.goBack();
  await page.waitForURL(`${BASE}/new`);
  await page.goBack();
  await page.waitForURL(`${BASE}/`);
  await page.waitForSelector(`tr[data-id="${newId}"]`);
  assert.deepEqual(await rowNames(), [first.name, second.name, record.name]);

  // A deep link loads the details directly.
  await page.goto(`${BASE}/simulations/${second.id}`);
  await page.waitForSelector(`h1:has-text("${second.name}")`);
  assert.match(await page.textContent('[data-fact="search_time"]'), /12\.5/);
});

test('columns sort both ways with untimed runs last, and the filter narrows by name', async () => {
  const ids = [];
  for (const [n, total] of [[1, 30], [2, null], [3, 5], [4, 300]]) {
    const sim = await createSimulation({ search: { spiral: { step: n } } });
    if (total !== null) await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: 1, total_time: total });
    ids.push(sim.id);
  }
  await api('PUT', `/api/simulations/${ids[3]}/rename`, { name: 'alpha run' });
  await api('PUT', `/api/simulations/${ids[0]}/rename`, { name: 'Beta run' });

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue');
  const cases = [
    { column: 'total_time', want: [ids[2], ids[0], ids[3], ids[1]], sort: 'ascending' },
    { column: 'total_time', want: [ids[3], ids[0], ids[2], ids[1]], sort: 'descending' },
    { column: 'name', want: [ids[3], ids[0], ids[1], ids[2]], sort: 'ascending' },
    { column: 'id', want: [ids[0], ids[1], ids[2], ids[3]], sort: 'ascending' },
    { column: 'id', want: [ids[3], ids[2], ids[1], ids[0]], sort: 'descending' },
  ];
  for (const { column, want, sort } of cases) {
    await page.click(`th button[data-sort="${column}"]`);
    assert.deepEqual(await rowIds(), want, `after sorting by ${column}`);
    assert.equal(await page.getAttribute(`th:has(button[data-sort="${column}"])`, 'aria-sort'), sort);
  }
  // Sorting is reachable from the keyboard: the header is a real button.
  await page.focus('th button[data-sort="name"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await rowIds(), [ids[3], ids[0], ids[1], ids[2]]);

  for (const [filter, want] of [['RUN', [ids[0], ids[3]]], ['simulation_', [ids[1], ids[2]]], ['zzz', []]]) {
    await page.fill('#filter', filter);
    if (want.length) {
      assert.deepEqual((await rowIds()).sort(), [...want].sort(), `filter ${filter}`);
    } else {
      await page.waitForSelector('text=No simulation matches this filter.');
    }
  }
  await page.click('button:has-text("Clear filter")');
  assert.equal((await rowIds()).length, 4);
});

test('an empty catalogue says so and offers creation', async () => {
  await page.goto(`${BASE}/`);
  await page.waitForSelector('text=No simulations yet.');
  assert.equal(await page.isVisible('table.catalogue'), false);
  assert.ok(await page.$('.state-empty a[href="/new"]'));
});
