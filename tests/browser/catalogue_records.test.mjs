// The catalogue with the runs' records: status column, tag chips that
// filter, and record columns (metrics, summary values) chosen in the picker.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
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
