// Changing a simulation from its details page: rename in place, record times,
// delete behind a confirmation; and server values always shown as text.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePageFixture, api, createSimulation, BASE } from './harness.mjs';

const fixture = usePageFixture('manage');
let server;
let page;
beforeEach(() => ({ server, page } = fixture));

const catalogueNames = () => page.$$eval('table.catalogue td.name', (cells) => cells.map((c) => c.textContent));
const HOSTILE = '<img src=x onerror=alert(1)>';
const HOSTILE_FILE = "<i>x&amp;y'.txt";

async function rename(to) {
  await page.click('button:has-text("Rename")');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'rename-input', 'focus moves to the field');
  await page.fill('#rename-input', to);
  await page.click('button:has-text("Save name")');
}

test('rename in place shows refusals, then the new name on the page and in the catalogue', async () => {
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  await page.goto(`${BASE}/simulations/${a.id}`);
  await page.waitForSelector(`h1:text-is("${a.name}")`);

  const refusals = [
    [b.name, 'A simulation with that name already exists'],
    [a.name, 'A simulation with that name already exists'],
    ['one/two', 'Invalid request body or missing name'],
    ['..', 'Invalid request body or missing name'],
    ['   ', 'Invalid request body or missing name'],
  ];
  for (const [name, message] of refusals) {
    await rename(name);
    await page.waitForFunction((want) => document.querySelector('.rename-form .form-message-error')?.textContent === want, message)
      .catch(async () => assert.fail(`rename to ${JSON.stringify(name)}: shown ${await page.textContent('.rename-form')}`));
    await page.click('.rename-form button:has-text("Cancel")');
    await page.waitForSelector(`h1:text-is("${a.name}")`);
  }

  // Escape leaves the field without renaming.
  await page.click('button:has-text("Rename")');
  await page.keyboard.press('Escape');
  await page.waitForSelector(`h1:text-is("${a.name}")`);

  await rename('  coastal sweep  ');
  await page.waitForSelector('h1:text-is("coastal sweep")');
  assert.equal((await api('GET', `/api/simulations/${a.id}`)).name, 'coastal sweep');
  assert.ok(fs.existsSync(path.join(server.results, 'coastal sweep')), 'the results folder moved');

  await page.click('text=← All simulations');
  await page.waitForURL(`${BASE}/`);
  await page.waitForSelector('table.catalogue');
  assert.deepEqual(await catalogueNames(), ['coastal sweep', b.name]);
});

test('delete asks first; cancel keeps the simulation, confirm removes it everywhere', async () => {
  const keep = await createSimulation({ search: { spiral: {} } });
  const gone = await createSimulation({ search: { lawnmower: {} } });
  await page.goto(`${BASE}/`);
  await page.waitForSelector(`a:text-is("${gone.name}")`);
  await page.click(`a:text-is("${gone.name}")`);
  await page.waitForURL(`${BASE}/simulations/${gone.id}`);

  await page.click('button:has-text("Delete")');
  const dialog = page.locator('dialog[open]');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), new RegExp(gone.name));
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel', 'the safe choice has focus');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await api('GET', `/api/simulations/${gone.id}`)).id, gone.id, 'still there after Escape');
  await page.click('button:has-text("Delete")');
  await page.click('dialog[open] button:has-text("Cancel")');
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await api('GET', `/api/simulations/${gone.id}`)).id, gone.id, 'still there after Cancel');

  await page.click('button:has-text("Delete")');
  await page.click('dialog[open] button:has-text("Delete simulation")');
  await page.waitForURL(`${BASE}/`);
  await page.waitForSelector('.notice');
  assert.equal(await page.textContent('.notice'), `Deleted “${gone.name}”.`);
  await page.waitForSelector('table.catalogue');
  assert.deepEqual(await catalogueNames(), [keep.name]);
  assert.deepEqual((await api('GET', '/api/simulations')).map((s) => s.id), [keep.id]);
  assert.equal(fs.existsSync(path.join(server.results, gone.name)), false);

  // Its old address now says the simulation is gone, with the server's words.
  await page.goto(`${BASE}/simulations/${gone.id}`);
  await page.waitForSelector('.state-error');
  assert.equal(await page.textContent('.state-error .server-message'), 'Simulation not found');
});

test('recorded times reach the server and the catalogue; bad input is refused', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('#search-time');
  await page.fill('#search-time', '');
  await page.fill('#total-time', '8');
  await page.click('button:has-text("Save times")');
  await page.waitForSelector('.times-form .form-message-error');
  assert.equal((await api('GET', `/api/simulations/${sim.id}`)).search_time, null);

  await page.fill('#search-time', '0.25');
  await page.fill('#total-time', '1500');
  await page.click('button:has-text("Save times")');
  await page.waitForSelector('.times-form .form-message-success');
  const record = await api('GET', `/api/simulations/${sim.id}`);
  assert.deepEqual([record.search_time, record.total_time], [0.25, 1500]);
  assert.match(await page.textContent('[data-fact="total_time"]'), /^1[,.\u202f]?500\s*s$/);

  await page.click('nav >> text=Catalogue');
  await page.waitForSelector(`tr[data-id="${sim.id}"]`);
  assert.match(await page.textContent(`tr[data-id="${sim.id}"] td[data-col="search_time"]`), /^0\.25\s*s$/);
});

test('a hostile name and configuration show as their characters, never as markup', async () => {
  const config = '{"search": {"spiral": {}}, "note": "<script>window.pwned = 1</script><b>bold</b>"}';
  const sim = await createSimulation(config);
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector(`h1:text-is("${sim.name}")`);
  await rename(HOSTILE);
  await page.waitForFunction((want) => document.querySelector('h1')?.textContent === want, HOSTILE);
  assert.equal(await page.title(), `${HOSTILE} · Tarnwell`);
  assert.match(await page.textContent('pre.config'), /<script>window\.pwned = 1<\/script><b>bold<\/b>/);
  assert.equal(await page.$$eval('main img, main script, main b', (nodes) => nodes.length), 0);

  // An uploaded file under the new name links into the renamed folder.
  await page.setInputFiles('#upload-files', { name: HOSTILE_FILE, mimeType: 'text/plain', buffer: Buffer.from('ok') });
  await page.click('button:has-text("Upload")');
  await page.waitForSelector('li.resource');
  const href = await page.getAttribute('li.resource a.resource-link', 'href');
  assert.equal(href, `/results/${encodeURIComponent(HOSTILE)}/${encodeURIComponent(HOSTILE_FILE)}`);
  assert.equal(await (await fetch(`${BASE}${href}`)).text(), 'ok');
  assert.equal(await page.textContent('li.resource a.resource-link'), HOSTILE_FILE);

  await page.click('text=← All simulations');
  await page.waitForSelector('table.catalogue');
  assert.deepEqual(await catalogueNames(), [HOSTILE]);
  await page.fill('#filter', '<img');
  assert.deepEqual(await catalogueNames(), [HOSTILE]);
  assert.equal(await page.$$eval('main img, main i', (nodes) => nodes.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});
