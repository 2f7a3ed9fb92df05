// Changing a simulation from its run page: rename in place, record times,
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

// The bodies of the page's requests to addresses ending in suffix, as sent.
function bodiesSentTo(suffix) {
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith(suffix)) sent.push(request.postData());
  });
  return sent;
}

async function rename(to) {
  await page.click('button:has-text("Rename")');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'rename-input', 'focus moves to the field');
  await page.fill('#rename-input', to);
  await page.click('button:has-text("Save name")');
}

test('rename states the rules, sends nothing for an unchanged or refused name, and explains the server\'s refusals', async () => {
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  await page.goto(`${BASE}/simulations/${a.id}`);
  await page.waitForSelector(`h1:text-is("${a.name}")`);
  const sent = bodiesSentTo('/rename');

  await page.click('button:has-text("Rename")');
  assert.match(await page.textContent('#rename-rules'), /can’t be empty, “\.” or “\.\.”, and can’t contain “\/” or a NUL/);
  await page.keyboard.press('Escape');

  // [typed, shown] with no request; the server trims the same white space,
  // U+0085 and U+00A0 included, so a name that only gains it is unchanged.
  const refusedHere = [
    [a.name, null],
    [`  ${a.name}\u00a0\u0085`, null],
    ['one/two', 'A name can’t contain “/”: the name is also the results folder’s name.'],
    ['..', '“..” can’t be used as a name: it means a folder, not a run.'],
    ['   ', 'Enter a name: it can’t be empty or only spaces.'],
    ['nul\u0000here', 'A name can’t contain a NUL character.'],
  ];
  for (const [name, shown] of refusedHere) {
    await rename(name);
    if (shown === null) {
      await page.waitForSelector(`h1:text-is("${a.name}")`);
      assert.equal(await page.$('.rename-form'), null, `${JSON.stringify(name)} closes the form`);
      continue;
    }
    assert.equal(await page.textContent('.rename-form .form-message-error'), shown, JSON.stringify(name));
    assert.equal(await page.getAttribute('#rename-input', 'aria-invalid'), 'true');
    await page.click('.rename-form button:has-text("Cancel")');
    await page.waitForSelector(`h1:text-is("${a.name}")`);
  }
  assert.deepEqual(sent, [], 'nothing was sent');

  // The server's refusal in a sentence, its own words under Details.
  await rename(b.name);
  await page.waitForSelector('.rename-form .refusal-text');
  assert.equal(await page.textContent('.rename-form .refusal-text'), 'Another simulation already has that name. Choose a different one.');
  assert.equal(await page.textContent('.rename-form .refusal-detail code'), 'A simulation with that name already exists');
  assert.equal(sent.length, 1);
  await page.click('.rename-form button:has-text("Cancel")');

  // A byte-order mark is no white space to the server: a real change.
  await rename(`\ufeff${a.name}`);
  await page.waitForSelector(`h1:text-is("\ufeff${a.name}")`);
  assert.equal(sent.length, 2);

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

test('times are both required and never negative, a search above the total is pointed out, and a result clears on edit', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('#search-time');
  const sent = bodiesSentTo('/time');
  const save = () => page.click('button:has-text("Save times")');
  const refusals = [
    ['', '8', 'Enter the search time; both times are saved together.'],
    ['-1', '8', 'Search time can’t be negative.'],
    ['2', '-0.5', 'Total time can’t be negative.'],
    ['1e999', '8', 'Search time isn’t a number.'],
  ];
  for (const [search, total, shown] of refusals) {
    await page.fill('#search-time', search);
    await page.fill('#total-time', total);
    await save();
    assert.equal(await page.textContent('.times-form .form-message-error'), shown, `${search} / ${total}`);
  }
  assert.deepEqual(sent, []);
  assert.equal((await api('GET', `/api/simulations/${sim.id}`)).search_time, null);

  await page.fill('#search-time', '90');
  await page.fill('#total-time', '60');
  assert.match(await page.textContent('.times-warning'), /search time is longer than the total time/);
  await page.fill('#total-time', '1500');
  assert.equal(await page.textContent('.times-warning'), '');
  await page.fill('#search-time', '0.25');
  await save();
  await page.waitForSelector('.times-form .form-message-success');
  const record = await api('GET', `/api/simulations/${sim.id}`);
  assert.deepEqual([record.search_time, record.total_time], [0.25, 1500]);
  assert.match(await page.textContent('[data-fact="total_time"] dd'), /^1[,.\u202f]?500\s*s$/);
  await page.fill('#total-time', '1501');
  assert.equal(await page.$('.times-form .form-message-success'), null, 'the old result is gone after an edit');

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
  await page.waitForSelector('tr.file');
  const href = await page.getAttribute('tr.file a.file-name', 'href');
  assert.equal(href, `/results/${encodeURIComponent(HOSTILE)}/${encodeURIComponent(HOSTILE_FILE)}`);
  assert.equal(await (await fetch(`${BASE}${href}`)).text(), 'ok');
  assert.equal(await page.textContent('tr.file a.file-name'), HOSTILE_FILE);

  await page.click('text=← All simulations');
  await page.waitForSelector('table.catalogue');
  assert.deepEqual(await catalogueNames(), [HOSTILE]);
  await page.fill('#filter', '<img');
  assert.deepEqual(await catalogueNames(), [HOSTILE]);
  assert.equal(await page.$$eval('main img, main i', (nodes) => nodes.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('a search time above the total is saved only from a second, confirming click', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector('#search-time');
  const sent = bodiesSentTo('/time');
  const saveButton = '.times-form button[type="submit"]';
  await page.fill('#search-time', '90');
  await page.fill('#total-time', '60');
  assert.equal(await page.textContent(saveButton), 'Save times');
  await page.click(saveButton);
  assert.equal(await page.textContent(saveButton), 'Save anyway');
  assert.match(await page.textContent('.times-warning'), /longer than the total time.*“Save anyway”/);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Save anyway');
  await page.waitForTimeout(200);
  assert.deepEqual(sent, [], 'the first click sends nothing');

  // An edit asks again; Enter in a field is a first click like any other.
  await page.fill('#total-time', '50');
  assert.equal(await page.textContent(saveButton), 'Save times');
  await page.press('#total-time', 'Enter');
  assert.equal(await page.textContent(saveButton), 'Save anyway');
  assert.deepEqual(sent, []);
  await page.click(saveButton);
  await page.waitForSelector('.times-form .form-message-success');
  assert.deepEqual(sent.map((body) => JSON.parse(body)), [{ search_time: 90, total_time: 50 }]);
  const record = await api('GET', `/api/simulations/${sim.id}`);
  assert.deepEqual([record.search_time, record.total_time], [90, 50]);
  assert.equal(await page.textContent(saveButton), 'Save times');
});

test('a name longer than 255 bytes in UTF-8 is refused in the page; 255 bytes are renamed on disk', async () => {
  const sim = await createSimulation({ search: { spiral: {} } });
  await page.goto(`${BASE}/simulations/${sim.id}`);
  await page.waitForSelector(`h1:text-is("${sim.name}")`);
  const sent = bodiesSentTo('/rename');
  await page.click('button:has-text("Rename")');
  assert.match(await page.textContent('#rename-rules'), /at most 255 bytes/);
  await page.keyboard.press('Escape');
  // [name, bytes]: "é" is two bytes, "𝄞" four, so the characters undercount.
  const refused = [['x'.repeat(300), 300], ['x'.repeat(256), 256], ['é'.repeat(128), 256], ['𝄞'.repeat(64), 256]];
  for (const [name, bytes] of refused) {
    await rename(name);
    assert.equal(await page.textContent('.rename-form .form-message-error'),
      `This name is ${bytes} bytes long; a name can be at most 255 bytes (in UTF-8), since it is also the results folder’s name.`);
    assert.equal(await page.getAttribute('#rename-input', 'aria-invalid'), 'true');
    await page.click('.rename-form button:has-text("Cancel")');
  }
  assert.deepEqual(sent, [], 'nothing was sent');

  const longest = `${'é'.repeat(127)}x`;
  await rename(longest);
  await page.waitForSelector(`h1:text-is("${longest}")`);
  assert.equal(sent.length, 1);
  assert.ok(fs.existsSync(path.join(server.results, longest)), 'the folder has the 255-byte name');
});
