// The creation form: configurations checked in the page with the line and
// column of a fault, templates, a draft that outlives a reload, Ctrl+Enter,
// and a configuration that already exists named instead of silently opened.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageFixture, api, createSimulation, BASE } from './harness.mjs';

const fixture = usePageFixture('create');
let page;
beforeEach(() => ({ page } = fixture));

function countCreations() {
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/simulations/create')) sent.push(request.postData());
  });
  return sent;
}

test('a configuration the server would refuse is shown with its line and column, and nothing is posted', async () => {
  await page.goto(`${BASE}/new`);
  await page.waitForSelector('#config');
  const sent = countCreations();
  const cases = [
    ['', 'Enter a configuration: it can’t be empty.'],
    ['{\n  "search": {\n    "spiral": {},\n  }\n}', 'Line 4, column 3: A member is missing before “}” (a comma too many?).'],
    ['{\n  "search": {"levy": null},\n  "seed": 1e400\n}', 'Line 3, column 11: The number 1e400 is too large: it must fit a 64-bit floating value.'],
    ['{"search": {"spiral": {}}} trailing', 'Line 1, column 28: Unexpected text after the end of the configuration.'],
    ["{'search': 1}", 'Line 1, column 2: Expected a member name in double quotes, found “\'”.'],
    ['{"näme": "x\ny"}', 'Line 1, column 12: A line break can’t stand inside a text string; write it as \\n.'],
    ['[]', 'Line 1, column 1: The configuration must be one JSON object, written { … }.'],
    ['{"search": {"circle": {}}}', 'The configuration needs a "search" object naming a search pattern: spiral, lawnmower or levy.'],
    ['{"Search": {"spiral": {}}}', 'The configuration needs a "search" object naming a search pattern: spiral, lawnmower or levy.'],
  ];
  for (const [body, message] of cases) {
    await page.fill('#config', body);
    await page.click('button:has-text("Create simulation")');
    assert.equal(await page.textContent('.form-message-error'), message, JSON.stringify(body));
    assert.equal(await page.getAttribute('#config', 'aria-invalid'), 'true');
  }
  // The caret waits at the fault of the last syntax error shown.
  await page.fill('#config', '{"a": 1,\n "b": 2 "c": 3}');
  await page.click('button:has-text("Create simulation")');
  assert.equal(await page.textContent('.form-message-error'), 'Line 2, column 9: Expected “,” or “}” here, found “"”.');
  assert.equal(await page.evaluate(() => document.activeElement.selectionStart), 17);
  await page.keyboard.type('x');
  assert.equal(await page.$('.form-message-error'), null, 'an edit clears the message');
  assert.deepEqual(sent, []);
  assert.deepEqual(await api('GET', '/api/simulations'), []);
});

test('templates fill the form, the draft survives a reload, and Ctrl+Enter creates', async () => {
  await page.goto(`${BASE}/new`);
  await page.waitForSelector('#config');
  await page.click('button[data-template="lawnmower"]');
  assert.ok(JSON.parse(await page.inputValue('#config')).search.lawnmower, 'the template names its pattern');
  await page.fill('#config', '{"search": {"levy": {"alpha": 2}}, "note": "typed"}');
  // Typed text is only replaced after asking.
  await page.click('button[data-template="spiral"]');
  await page.click('dialog[open] button:has-text("Cancel")');
  assert.match(await page.inputValue('#config'), /"typed"/);

  await page.reload();
  await page.waitForSelector('#config');
  assert.equal(await page.inputValue('#config'), '{"search": {"levy": {"alpha": 2}}, "note": "typed"}');
  await page.focus('#config');
  await page.keyboard.press('Control+Enter');
  await page.waitForURL(/\/simulations\/\d+$/);
  const [created] = await api('GET', '/api/simulations');
  assert.equal(created.config, '{"search": {"levy": {"alpha": 2}}, "note": "typed"}');

  // Once created, the form starts afresh.
  await page.goto(`${BASE}/new`);
  await page.waitForSelector('#config');
  assert.ok(JSON.parse(await page.inputValue('#config')).search.spiral);
});

test('an existing configuration is named, not opened as if new; a run\'s configuration starts a new one', async () => {
  const config = '{"search":{"spiral":{"step":2}}}';
  const existing = await createSimulation(config);
  await api('PUT', `/api/simulations/${existing.id}/rename`, { name: 'first spiral' });
  await page.goto(`${BASE}/new`);
  await page.waitForSelector('#config');
  await page.fill('#config', config);
  await page.click('button:has-text("Create simulation")');
  await page.waitForSelector('.form-message-info a');
  assert.equal(await page.textContent('.form-message-info'), 'This configuration already exists as first spiral. Open first spiral');
  assert.equal(new URL(page.url()).pathname, '/new');
  assert.equal((await api('GET', '/api/simulations')).length, 1);
  await page.click('.form-message-info a');
  await page.waitForURL(`${BASE}/simulations/${existing.id}`);

  // Copy takes the configuration as stored, not as laid out on the page.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('.config-actions button:has-text("Copy")');
  await page.waitForSelector('.copy-status:text-is("Copied.")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), config);

  // From the run page, its configuration opens the form as the draft.
  await page.click('button:has-text("New simulation from this configuration")');
  await page.waitForURL(`${BASE}/new`);
  assert.equal(await page.inputValue('#config'), config);
  await page.fill('#config', '{"search": {"spiral": {"step": 3}}}');
  await page.click('button:has-text("Create simulation")');
  await page.waitForURL((url) => url.pathname !== '/new' && url.pathname !== `/simulations/${existing.id}`);
  assert.equal((await api('GET', '/api/simulations')).length, 2);
});
