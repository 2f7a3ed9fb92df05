// The run page's records: status with its details, tags edited in place,
// and a note kept as plain text with its line breaks.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, api, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('run-records');
let page;
beforeEach(() => ({ page } = fixture));

test('status shown with host, command and commit; tags added and removed in place; a note of markup stays text', async () => {
  const run = await api('POST', '/api/catalogue/create', { name: 'recorded', config: { search: { lawnmower: {} } } });
  await api('PUT', `/api/catalogue/${run.id}/status`, {
    state: 'failed', message: 'out of memory', host: 'node-7', command: 'sim --fast', commit: 'abc123',
    started_at: '2027-01-01T10:00:00Z', ended_at: '2027-01-01T11:00:00Z',
  });
  await api('PUT', `/api/catalogue/${run.id}/tags`, ['wind-3']);

  await page.goto(`${BASE}/simulations/${run.id}`);
  await page.waitForSelector('.run-records');
  const status = await page.$$eval('.run-status div', (ds) => ds.map((d) => `${d.querySelector('dt').textContent}=${d.querySelector('dd').textContent}`));
  assert.deepEqual(status.filter((s) => !/^(Started|Ended)=/.test(s)),
    ['Status=failed', 'Host=node-7', 'Command=sim --fast', 'Commit=abc123', 'Message=out of memory']);
  assert.ok(status.some((s) => /^Started=.*2027/.test(s)));
  // The page reads its own run's records, not every run's.
  const asked = page.responses.filter((r) => new URL(r.url).pathname === '/api/catalogue/records').map((r) => new URL(r.url).search);
  assert.deepEqual([...new Set(asked)], [`?ids=${run.id}`]);

  const chips = () => page.$$eval('.tag-chip', (cs) => cs.map((c) => c.firstChild.textContent));
  assert.deepEqual(await chips(), ['wind-3']);
  await page.fill('#tag-new', 'baseline');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.tag-chip').length === 2);
  assert.deepEqual(await chips(), ['baseline', 'wind-3'], 'sorted as the server answers');
  await page.click('button[aria-label="Remove tag wind-3"]');
  await page.waitForFunction(() => document.querySelectorAll('.tag-chip').length === 1);
  assert.deepEqual((await api('GET', '/api/catalogue/records'))[run.id].tags, ['baseline']);
  await page.fill('#tag-new', 'a,b');
  await page.click('button:text-is("Add tag")');
  await page.waitForSelector('.run-tags [role="status"]:has-text("could not be saved")');
  assert.deepEqual(await chips(), ['baseline'], 'a refused tag is not shown as kept');

  await page.click('button:text-is("Add a note")');
  await page.fill('#note-text', 'gusty <b>day</b>\nsecond line');
  await page.click('button:text-is("Save note")');
  await page.waitForSelector('.note-text');
  assert.equal(await page.textContent('.note-text'), 'gusty <b>day</b>\nsecond line');
  assert.equal(await page.$$eval('.run-note b', (n) => n.length), 0);
  const lines = await page.$eval('.note-text', (p) => Math.round(p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight)));
  assert.equal(lines, 2, 'the line break is kept');
  assert.equal((await api('GET', '/api/catalogue/records'))[run.id].note, 'gusty <b>day</b>\nsecond line');

  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }
});
