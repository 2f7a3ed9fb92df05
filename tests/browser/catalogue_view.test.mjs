// The catalogue as a researcher uses it: configuration columns and pattern
// chips, column filters, several sort keys and pages that survive reload and
// Back, selection with bulk delete, CSV export, charts and live refresh.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePageFixture, api, createSimulation, accessibilityViolations, BASE } from './harness.mjs';

const fixture = usePageFixture('catalogue-view');
let page;
beforeEach(() => ({ page } = fixture));

const rowIds = () => page.$$eval('table.catalogue tbody tr', (rows) => rows.map((r) => Number(r.dataset.id)));
const cellTexts = (column) => page.$$eval(`table.catalogue tbody td[data-col="${column}"]`, (tds) => tds.map((td) => td.textContent));
const sameSet = (a, b) => assert.deepEqual([...a].sort((x, y) => x - y), [...b].sort((x, y) => x - y));

async function typeFilter(selector, text) {
  await page.fill(selector, text);
  await page.waitForFunction(() => !document.querySelector('.catalogue-body[aria-busy]'));
}

test('pattern column and chips, chosen setting columns with aligned decimals, range filters; reload restores them', async () => {
  const a = await createSimulation({ search: { spiral: { step: 1 } }, drones: 2 });
  const b = await createSimulation({ search: { spiral: { step: 2.25 } }, drones: 4 });
  const c = await createSimulation({ 'search.yaml': { levy: {}, lawnmower: {} }, drones: 8 });
  const d = await createSimulation('{"search": {"levy": {}}, "search": {"spiral": {}}}');
  const e = await createSimulation({ search: { lawnmower: { width: 3 } }, label: 'north' });

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  // Of a repeated "search" the last counts, as the server decides it.
  assert.deepEqual(await cellTexts('pattern'), ['spiral', 'spiral', 'lawnmower+levy', 'spiral', 'lawnmower']);
  const chips = await page.$$eval('.chip', (els) => els.map((x) => x.textContent));
  assert.deepEqual(chips, ['spiral3', 'lawnmower2', 'levy1']);
  await page.click('.chip[data-pattern="levy"]');
  sameSet(await rowIds(), [c.id]);
  await page.click('.chip[data-pattern="spiral"]');
  sameSet(await rowIds(), [a.id, b.id, c.id, d.id]);
  await page.click('.chip[data-pattern="levy"]');
  await page.click('.chip[data-pattern="spiral"]');

  await page.click('.column-picker summary');
  for (const path of ['drones', 'search.spiral.step', 'label']) await page.check(`.picker-list input[data-path="${path}"]`);
  await page.keyboard.press('Escape');
  assert.deepEqual(await cellTexts('cfg.search.spiral.step'), ['1.00', '2.25', '—', '—', '—']);
  assert.deepEqual(await cellTexts('cfg.drones'), ['2', '4', '8', '—', '—']);
  assert.deepEqual(await cellTexts('cfg.label'), ['—', '—', '—', '—', 'north']);
  const align = (col) => page.$eval(`td[data-col="${col}"]`, (td) => getComputedStyle(td).textAlign);
  assert.equal(await align('cfg.drones'), 'right');
  assert.equal(await align('cfg.label'), 'left');

  const cases = [
    ['cfg.drones', '2..4', [a.id, b.id]],
    ['cfg.drones', '>= 4', [b.id, c.id]],
    ['cfg.drones', '<2', []],
    ['cfg.search.spiral.step', '> 1', [b.id]],
    ['cfg.label', 'NOR', [e.id]],
    ['id', `${c.id}..`, [c.id, d.id, e.id]],
  ];
  for (const [column, text, want] of cases) {
    await typeFilter(`input[data-filter="${column}"]`, text);
    sameSet(await rowIds(), want);
    await typeFilter(`input[data-filter="${column}"]`, '');
  }

  await typeFilter('input[data-filter="cfg.drones"]', '>= 4');
  await page.click('th button[data-sort="cfg.drones"]');
  await page.click('th button[data-sort="cfg.drones"]');
  // The address follows the view once the page is idle.
  await page.waitForURL(/[?&]sort=-cfg\.drones/);
  const url = new URL(page.url());
  assert.deepEqual(url.searchParams.getAll('col'), ['drones', 'search.spiral.step', 'label']);
  assert.equal(url.searchParams.get('f.cfg.drones'), '>= 4');
  assert.deepEqual(url.searchParams.getAll('sort'), ['-cfg.drones']);

  await page.reload();
  await page.waitForSelector('table.catalogue tbody tr');
  assert.deepEqual(await rowIds(), [c.id, b.id]);
  assert.equal(await page.inputValue('input[data-filter="cfg.drones"]'), '>= 4');
  assert.equal(await page.getAttribute('th:has(button[data-sort="cfg.drones"])', 'aria-sort'), 'descending');

  // The chosen columns stay for a plain "/" in a new session; filters do not.
  await page.evaluate(() => sessionStorage.clear());
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal((await rowIds()).length, 5);
  assert.deepEqual(await cellTexts('cfg.drones'), ['2', '4', '8', '—', '—']);
});

test('several sort keys and pages survive reload; Back from a run restores page, scroll and focus', async () => {
  const sims = [];
  for (let start = 0; start < 230; start += 23) {
    sims.push(...await Promise.all(Array.from({ length: 23 }, (_, k) =>
      createSimulation({ search: { spiral: { step: start + k } } }))));
  }
  for (const [i, s] of sims.entries()) await api('PUT', `/api/simulations/${s.id}/time`, { search_time: 1, total_time: i % 10 });
  const totals = new Map(sims.map((s, i) => [s.id, i % 10]));
  const want = [...totals.keys()].sort((x, y) => totals.get(x) - totals.get(y) || y - x);

  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  await page.click('th button[data-sort="total_time"]');
  await page.click('th button[data-sort="id"]', { modifiers: ['Shift'] });
  await page.click('th button[data-sort="id"]', { modifiers: ['Shift'] });
  assert.deepEqual(await rowIds(), want.slice(0, 100));
  await page.click('.pager button:text-is("Next")');
  assert.deepEqual(await rowIds(), want.slice(100, 200));
  await page.waitForURL(/[?&]page=2(&|$)/);

  await page.reload();
  await page.waitForSelector('table.catalogue tbody tr');
  assert.deepEqual(await rowIds(), want.slice(100, 200));
  assert.equal(await page.textContent('.pager-where'), 'Page 2 of 3');

  // A click anywhere on the row opens the run; Back comes to the same place.
  const target = want[160];
  await page.$eval(`tr[data-id="${target}"]`, (tr) => tr.scrollIntoView({ block: 'center' }));
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 500, `the page scrolled (${scrolled})`);
  const headerTop = await page.$eval('table.catalogue thead', (h) => h.getBoundingClientRect().top);
  assert.ok(Math.abs(headerTop) <= 1, `the header row sticks to the top of the window (${headerTop})`);
  await page.click(`tr[data-id="${target}"] td[data-col="created_at"]`);
  await page.waitForURL(`${BASE}/simulations/${target}`);
  await page.goBack();
  await page.waitForSelector(`tr[data-id="${target}"]`);
  await page.waitForFunction((y) => Math.abs(window.scrollY - y) <= 2, scrolled);
  assert.deepEqual(await rowIds(), want.slice(100, 200));
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'H1');

  // A click that ends a text selection selects; it does not navigate.
  const cell = await page.$(`tr[data-id="${target}"] td[data-col="created_at"]`);
  const box = await cell.boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.ok((await page.evaluate(() => String(window.getSelection()))).length > 0);
  assert.equal(new URL(page.url()).pathname, '/');
});

test('Compare takes up to eight runs, as the compare page does', async () => {
  const sims = [];
  for (let i = 0; i < 9; i += 1) sims.push(await createSimulation({ search: { levy: { n: i } } }));
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  for (const sim of sims.slice(0, 8)) await page.click(`input[data-select="${sim.id}"]`);
  assert.equal(await page.isEnabled('button:text-is("Compare")'), true, 'eight runs');
  await page.click(`input[data-select="${sims[8].id}"]`);
  assert.equal(await page.isDisabled('button:text-is("Compare")'), true, 'nine runs');
});

test('a shift-click range selects runs; bulk delete asks once and reports each run', async () => {
  const sims = [];
  for (let i = 0; i < 5; i += 1) sims.push(await createSimulation({ search: { levy: { n: i } } }));
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal(await page.isDisabled('button:text-is("Delete")'), true);
  await page.click(`input[data-select="${sims[0].id}"]`);
  await page.click(`input[data-select="${sims[2].id}"]`, { modifiers: ['Shift'] });
  assert.equal(await page.textContent('.selection-text'), '3 selected');
  assert.equal(await page.isEnabled('button:text-is("Compare")'), true);

  await page.click('button:text-is("Delete")');
  await page.waitForSelector('dialog[open]');
  assert.equal(await page.textContent('dialog h2'), 'Delete 3 simulations?');
  // One of them goes meanwhile: its own line says so, the others still go.
  await api('DELETE', `/api/simulations/${sims[1].id}`);
  await page.click('dialog button:text-is("Delete 3")');
  await page.waitForSelector('.bulk-result .form-message-error');
  assert.deepEqual(await page.$$eval('.bulk-results li', (lis) => lis.map((li) => li.textContent)), [
    `Deleted ${sims[0].name}`, `${sims[1].name}: Simulation not found`, `Deleted ${sims[2].name}`,
  ]);
  assert.match(await page.textContent('.bulk-result p'), /^2 of 3 deleted; 1 failed\.$/);
  await page.waitForFunction(() => document.querySelectorAll('table.catalogue tbody tr').length === 2);
  assert.deepEqual(await rowIds(), [sims[3].id, sims[4].id]);
  assert.deepEqual((await api('GET', '/api/simulations')).map((s) => s.id), [sims[3].id, sims[4].id]);
  assert.equal(await page.textContent('.selection-text'), 'Select runs to compare or delete them.');

  // Cancel deletes nothing.
  await page.click(`input[data-select="${sims[3].id}"]`);
  await page.click('button:text-is("Delete")');
  await page.click('dialog button:text-is("Cancel")');
  assert.equal((await api('GET', '/api/simulations')).length, 2);
});

test('CSV export holds the shown columns and filtered rows; formula starts defused, numbers as numbers', async () => {
  const rows = [
    ['=HYPERLINK("evil.example")', '+cmd', -1.5, 2],
    ['@SUM(A1)', 'a,b "q"', 0.25, 4],
    ['-minus', '\tTab', 3, 9],
    ['plain', 'kept out by the filter', 1, 50],
  ];
  const ids = [];
  for (const [name, note, search, total] of rows) {
    const sim = await createSimulation({ search: { spiral: {} }, note, drones: total / 2 });
    await api('PUT', `/api/simulations/${sim.id}/rename`, { name });
    await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: search, total_time: total });
    ids.push(sim.id);
  }
  await page.goto(`${BASE}/?col=note&col=drones&f.total_time=${encodeURIComponent('<= 10')}`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.deepEqual(await cellTexts('name'), rows.slice(0, 3).map((r) => r[0]));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:text-is("Export CSV")')]);
  assert.equal(download.suggestedFilename(), 'simulations.csv');
  const text = fs.readFileSync(await download.path(), 'utf8');
  const created = (await api('GET', '/api/simulations')).map((s) => s.created_at);
  assert.equal(text, '\uFEFF' + [
    'ID,Name,Pattern,Created,Search time,Total time,note,drones',
    `${ids[0]},"'=HYPERLINK(""evil.example"")",spiral,${created[0]},-1.5,2,'+cmd,1`,
    `${ids[1]},'@SUM(A1),spiral,${created[1]},0.25,4,"a,b ""q""",2`,
    `${ids[2]},'-minus,spiral,${created[2]},3,9,'\tTab,4.5`,
  ].join('\r\n') + '\r\n');
});

test('charts follow the filters, show names as text, and a point opens its run', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const specs = [['spiral', 4, 10, 2], ['spiral', 6, 20, 4], ['levy', 2, 5, 1], ['lawnmower', 9, 30, 8], ['levy', null, null, 3]];
  const sims = [];
  for (const [pattern, search, total, drones] of specs) {
    const sim = await createSimulation({ search: { [pattern]: {} }, drones, [hostile]: drones * 2 });
    if (search !== null) await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: search, total_time: total });
    sims.push(sim);
  }
  await api('PUT', `/api/simulations/${sims[2].id}/rename`, { name: hostile });

  await page.goto(`${BASE}/?charts=1&col=${encodeURIComponent(hostile)}`);
  await page.waitForSelector('.chart-strips svg');
  assert.equal(await page.textContent(`th[data-col="cfg.${hostile}"] button`), `${hostile}↕`);
  await page.selectOption('#chart-x', hostile);
  assert.match(await page.textContent('.chart-scatter figcaption'), /^Search time against <img src=x onerror=alert\(1\)>$/);
  await page.selectOption('#chart-x', 'drones');
  const strip = (n) => `.chart-strips figure:nth-child(${n})`;
  assert.equal(await page.$$eval(`${strip(1)} .chart-point`, (p) => p.length), 4, 'untimed runs are left out');
  assert.deepEqual(await page.$$eval(`${strip(1)} .strip-label`, (t) => t.map((x) => x.textContent)),
    ['lawnmower (1)', 'levy (1)', 'spiral (2)']);
  // The spiral median sits between its two points: (4 + 6) / 2.
  assert.equal(await page.getAttribute(`${strip(1)} .strip:nth-of-type(3) .median`, 'data-value'), '5');
  assert.equal(await page.$$eval('.chart-scatter .chart-point', (p) => p.length), 4);

  await page.hover(`${strip(1)} .chart-point[data-id="${sims[2].id}"]`);
  assert.equal(await page.textContent('.chart-hover'), `${hostile} · levy · search time 2 s`);
  assert.equal(await page.$$eval('main img', (n) => n.length), 0);

  await typeFilter('input[data-filter="total_time"]', '>= 20');
  await page.waitForFunction(() => document.querySelectorAll('.chart-strips figure:nth-child(1) .chart-point').length === 2);
  await page.selectOption('#chart-y', 'total_time');
  await page.waitForURL(/[?&]y=total_time/);
  assert.equal(await page.$$eval('.chart-scatter .chart-point', (p) => p.length), 2);

  await page.click(`.chart-scatter .chart-point[data-id="${sims[3].id}"]`);
  await page.waitForURL(`${BASE}/simulations/${sims[3].id}`);
});

// A server from before the live change events: the path falls through to
// the front end's page, as any unknown path does there.
const asOlderServer = () => page.route('**/api/catalogue/events', (route) =>
  route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Tarnwell</title>' }));

test('without live changes, refresh announces changes without moving rows, keeps the selection; "/" focuses the filter', async () => {
  await asOlderServer();
  const a = await createSimulation({ search: { spiral: {} } });
  const b = await createSimulation({ search: { levy: {} } });
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  await page.click(`input[data-select="${a.id}"]`);
  const c = await createSimulation({ search: { lawnmower: {} } });
  await api('PUT', `/api/simulations/${b.id}/time`, { search_time: 1, total_time: 2 });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForSelector('.changed-hint:not([hidden])');
  assert.match(await page.textContent('.changed-hint'), /1 new, 1 changed\./);
  assert.deepEqual(await rowIds(), [a.id, b.id]);
  await page.click('button:text-is("Show the changes")');
  assert.deepEqual(await rowIds(), [a.id, b.id, c.id]);
  assert.equal(await page.isChecked(`input[data-select="${a.id}"]`), true);
  assert.equal(await page.isHidden('.changed-hint'), true);

  await page.click('h1');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
  await page.keyboard.type('simulation_2');
  assert.deepEqual(await rowIds(), [b.id]);
});

test('the catalogue with columns, selection and charts passes axe at desktop and phone width', async () => {
  for (let i = 0; i < 3; i += 1) {
    const sim = await createSimulation({ search: { spiral: { step: i } }, drones: i + 1 });
    await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: i + 1, total_time: 10 + i });
  }
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(viewport);
    await page.goto(`${BASE}/?col=drones&charts=1&sort=-total_time&sort=id`);
    await page.waitForSelector('.chart-strips svg');
    await page.click('input[data-select="1"]');
    assert.deepEqual(await accessibilityViolations(page), [], `at ${viewport.width} px`);
    if (viewport.width < 600) {
      const header = await page.$eval('.site-header', (h) => h.getBoundingClientRect().height);
      assert.ok(header < 844 / 8, `the header is ${header} px high`);
      const rowHeight = await page.$eval('table.catalogue tbody tr', (tr) => tr.getBoundingClientRect().height);
      assert.ok(rowHeight < 70, `a row is ${rowHeight} px high`);
    }
  }
});

test('without live changes, the list is fetched again every 15 s while shown', async () => {
  await asOlderServer();
  await createSimulation({ search: { spiral: {} } });
  await page.clock.install();
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  await createSimulation({ search: { levy: {} } });
  // The installed clock also runs in real time, and on a loaded machine the
  // page's load and the creation above take a while of it: 13 s leaves room.
  await page.clock.fastForward(13_000);
  await page.waitForTimeout(300);
  assert.equal(await page.isHidden('.changed-hint'), true, 'not before 15 s');
  await page.clock.fastForward(2_000);
  await page.waitForSelector('.changed-hint:not([hidden])');
  assert.match(await page.textContent('.changed-hint'), /1 new\./);
});

// WCAG's contrast ratio of two sRGB colours given as rgb(...) texts.
function contrast(a, b) {
  const luminance = (text) => {
    const [r, g, bl] = text.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('keyboard focus rings stand out by at least 3:1 on both themes and are not cut off by the table', async () => {
  await createSimulation({ search: { spiral: {} } });
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.goto(`${BASE}/`);
    await page.waitForSelector('table.catalogue tbody tr');
    await page.focus('#filter');
    for (const target of ['#filter', 'th button[data-sort="name"]', 'td.name a']) {
      while (!(await page.evaluate((sel) => document.activeElement.matches(sel), target))) await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const node = document.activeElement;
        const style = getComputedStyle(node);
        let back = node;
        while (back && getComputedStyle(back).backgroundColor.match(/rgba\(.*, 0\)|transparent/)) back = back.parentElement;
        const box = node.getBoundingClientRect();
        const wrap = node.closest('.table-wrap')?.getBoundingClientRect();
        const reach = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
        return {
          color: style.outlineColor, width: parseFloat(style.outlineWidth), style: style.outlineStyle,
          behind: getComputedStyle(back || document.documentElement).backgroundColor,
          inside: !wrap || (box.left - reach >= wrap.left - 0.5 && box.right + reach <= wrap.right + 0.5),
        };
      });
      assert.equal(ring.style, 'solid', `${colorScheme} ${target}`);
      assert.ok(ring.width >= 2, `${colorScheme} ${target}: ${ring.width}px`);
      assert.ok(contrast(ring.color, ring.behind) >= 3, `${colorScheme} ${target}: ${ring.color} on ${ring.behind}`);
      assert.ok(ring.inside, `${colorScheme} ${target}: the ring reaches past the table's edge`);
    }
  }
});

test('Rescan all registers a folder that appeared while the server ran, or says the server cannot', async () => {
  // A server without the rescan route hands the POST to the page handler.
  const probe = await fetch(`${BASE}/api/catalogue/rescan`, { method: 'POST' });
  const type = probe.headers.get('content-type') || '';
  const body = await probe.text();
  const missing = probe.ok ? !type.startsWith('application/json')
    : !type.startsWith('text/plain') || (probe.status === 404 && body.trim() === '404 page not found');
  if (missing) {
    await page.goto(`${BASE}/`);
    await page.click('button:text-is("Rescan all")');
    await page.waitForSelector('.bulk-result .form-message-error');
    assert.match(await page.textContent('.bulk-result .form-message'), /cannot rescan while it runs; restart it/);
    assert.equal(await page.isEnabled('button:text-is("Rescan all")'), true);
    return;
  }
  // With the route: the new folder becomes a run with no configuration.
  const made = await createSimulation({ search: { spiral: {} } });
  fs.mkdirSync(path.join(fixture.server.results, 'found later'));
  fs.writeFileSync(path.join(fixture.server.results, 'found later', 'trace.csv'), 't\n1\n');
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal((await rowIds()).length, 1);
  await page.click('button:text-is("Rescan all")');
  await page.waitForSelector('.bulk-result .form-message-success');
  assert.match(await page.textContent('.bulk-result .form-message'), /^Rescan done: \d+ simulations, \d+ files registered\./);
  await page.waitForFunction(() => document.querySelectorAll('table.catalogue tbody tr').length === 2);
  assert.deepEqual(await cellTexts('name'), [made.name, 'found later']);
  assert.deepEqual(await cellTexts('pattern'), ['spiral', '—']);
  await page.click('.chip[data-pattern="none"]');
  assert.deepEqual(await cellTexts('name'), ['found later']);
});

test('a wide catalogue scrolls inside its card with the box, ID and name kept in view; the header still sticks', async () => {
  const settings = { alpha_long_setting_name: 1, beta_long_setting_name: 2, gamma_long_setting_name: 'north-east corner',
    delta_long_setting_name: 4.5, epsilon_long_setting_name: 'a rather long label', zeta_long_setting_name: 6 };
  for (let i = 0; i < 40; i += 1) await createSimulation({ search: { spiral: { step: i } }, ...settings });
  await page.setViewportSize({ width: 1366, height: 768 });
  const columns = Object.keys(settings).map((c) => `col=${c}`).join('&');
  await page.goto(`${BASE}/?${columns}`);
  await page.waitForSelector('table.catalogue tbody tr');

  const layout = () => page.evaluate(() => {
    const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
    const first = document.querySelector('table.catalogue tbody tr');
    const cell = (col) => first.querySelector(col).getBoundingClientRect();
    return {
      pageWidth: document.documentElement.scrollWidth, window: window.innerWidth,
      wrapLeft: wrap.left, wrapRight: wrap.right,
      select: cell('td.select'), id: cell('td[data-col="id"]'), name: cell('td.name'),
      last: cell('td:last-child'),
      nameHead: document.querySelector('table.catalogue th[data-col="name"]').getBoundingClientRect(),
    };
  });
  const before = await layout();
  assert.ok(before.pageWidth <= before.window, `the page does not scroll sideways (${before.pageWidth} > ${before.window})`);
  assert.ok(before.last.right > before.wrapRight, 'the last column starts out of view, inside the card');

  await page.$eval('.table-wrap', (wrap) => { wrap.scrollLeft = wrap.scrollWidth; });
  const after = await layout();
  assert.ok(after.last.right <= after.wrapRight + 1, 'scrolled to the last column');
  for (const key of ['select', 'id', 'name', 'nameHead']) {
    assert.ok(Math.abs(after[key].left - before[key].left) <= 1, `${key} stays in view (${before[key].left} → ${after[key].left})`);
  }
  assert.ok(after.id.left >= after.select.right - 1 && after.name.left >= after.id.right - 1, 'the kept columns do not overlap');

  // The header row sticks to the window, and no row shows above it.
  await page.evaluate(() => window.scrollTo(0, 1200));
  const sticky = await page.evaluate(() => {
    const head = document.querySelector('table.catalogue thead').getBoundingClientRect();
    const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
    const atTop = [40, 300, 900].map((x) => document.elementFromPoint(wrap.left + x, 0.5));
    return { top: head.top, inHead: atTop.every((node) => node?.closest('thead')), what: atTop.map((node) => node?.outerHTML.slice(0, 80)) };
  });
  assert.ok(Math.abs(sticky.top) <= 1, `the header row sticks (${sticky.top})`);
  assert.ok(sticky.inHead, `the top pixel row of the window is the header, not a row behind it (${sticky.what})`);
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('the Columns picker keeps focus on a ticked box and closes on Escape or a click beside it', async () => {
  await createSimulation({ search: { spiral: { step: 1 } }, drones: 2, label: 'north' });
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  const picker = () => page.evaluate(() => ({
    open: document.querySelector('.column-picker').open,
    focused: document.activeElement?.dataset?.path ?? document.activeElement?.tagName,
  }));
  const closeBy = {
    Escape: async () => page.keyboard.press('Escape'),
    'a click beside it': async () => page.mouse.click(5, 300),
  };
  for (const [how, close] of Object.entries(closeBy)) {
    await page.click('.column-picker summary');
    await page.focus('.picker-list input[data-path="drones"]');
    await page.keyboard.press('Space');
    await page.waitForSelector('th[data-col="cfg.drones"]', { state: 'attached' });
    assert.deepEqual(await picker(), { open: true, focused: 'drones' }, `${how}: focus stays on the ticked box`);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.waitForSelector('th[data-col="cfg.label"]', { state: 'attached' });
    assert.deepEqual(await picker(), { open: true, focused: 'label' }, `${how}: and on the next one`);
    await close();
    assert.equal((await picker()).open, false, `${how} closes the picker`);
    if (how === 'Escape') assert.equal(await page.evaluate(() => document.activeElement.closest('summary') !== null), true);
    // Untick both for the next round.
    await page.click('.column-picker summary');
    for (const path of ['drones', 'label']) await page.uncheck(`.picker-list input[data-path="${path}"]`);
    await page.keyboard.press('Escape');
    assert.equal(await page.$('th[data-col="cfg.drones"]'), null);
  }
});

test('the selection survives Compare and the way back, by Back or by the link; Clear selection shows only with one', async () => {
  const sims = [];
  for (let i = 0; i < 3; i += 1) sims.push(await createSimulation({ search: { spiral: { step: i } } }));
  await page.goto(`${BASE}/`);
  await page.waitForSelector('table.catalogue tbody tr');
  const clear = 'button:text-is("Clear selection")';
  assert.equal(await page.isVisible(clear), false, 'nothing to clear yet');
  await page.click(`input[data-select="${sims[0].id}"]`);
  await page.click(`input[data-select="${sims[2].id}"]`);
  assert.equal(await page.isVisible(clear), true);
  const ways = {
    Back: () => page.goBack(),
    'the link': () => page.click('text=← All simulations'),
  };
  for (const [how, back] of Object.entries(ways)) {
    await page.click('button:text-is("Compare")');
    await page.waitForSelector('.config-diff');
    await back();
    await page.waitForSelector('table.catalogue tbody tr');
    const ticked = await page.$$eval('input[data-select]:checked', (boxes) => boxes.map((b) => Number(b.dataset.select)));
    assert.deepEqual(ticked, [sims[0].id, sims[2].id], how);
    assert.equal(await page.textContent('.selection-text'), '2 selected', how);
    assert.equal(await page.isEnabled('button:text-is("Compare")'), true, how);
  }
  await page.click(clear);
  assert.equal(await page.isVisible(clear), false, 'cleared');
  await page.reload();
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal(await page.$$eval('input[data-select]:checked', (boxes) => boxes.length), 0, 'a cleared selection stays cleared');
  // A fresh tab starts with nothing selected.
  const other = await page.context().newPage();
  await other.goto(`${BASE}/`);
  await other.waitForSelector('table.catalogue tbody tr');
  assert.equal(await other.$$eval('input[data-select]:checked', (boxes) => boxes.length), 0);
  await other.close();
});

test('a column filter accepts the unit shown, and one not understood says so at its field and filters nothing', async () => {
  const a = await createSimulation({ search: { spiral: {} }, drones: 2 });
  const b = await createSimulation({ search: { levy: {} }, drones: 4 });
  await api('PUT', `/api/simulations/${a.id}/time`, { search_time: 5, total_time: 20 });
  await api('PUT', `/api/simulations/${b.id}/time`, { search_time: 12, total_time: 30 });
  await page.goto(`${BASE}/?col=drones`);
  await page.waitForSelector('table.catalogue tbody tr');
  const problem = (column) => page.evaluate((col) => {
    const input = document.querySelector(`input[data-filter="${col}"]`);
    const note = document.getElementById(input.getAttribute('aria-describedby') || '-');
    return { invalid: input.getAttribute('aria-invalid'), note: note && !note.hidden ? note.textContent : null };
  }, column);
  const cases = [
    ['search_time', '<10s', [a.id], null],
    ['search_time', '>= 10 s', [b.id], null],
    ['total_time', '2s..25 s', [a.id], null],
    ['search_time', '>= abc', [a.id, b.id], 'Not understood; try >= 4, < 10 s or 2..8.'],
    ['cfg.drones', '<10s', [a.id, b.id], 'Not understood; try >= 4, < 10 or 2..8.'],
    ['created_at', '>= 2026-13-45', [a.id, b.id], 'Not understood; try >= 2026-12-01 or 2026-11..2026-12.'],
    ['search_time', '>=', [a.id, b.id], null],
  ];
  for (const [column, text, want, note] of cases) {
    await typeFilter(`input[data-filter="${column}"]`, text);
    sameSet(await rowIds(), want);
    assert.deepEqual(await problem(column), { invalid: note ? 'true' : null, note }, `${column} ${text}`);
    await typeFilter(`input[data-filter="${column}"]`, '');
    assert.deepEqual(await problem(column), { invalid: null, note: null }, `${column} cleared`);
  }
  // From the address too, and the note keeps axe content at both widths.
  await page.goto(`${BASE}/?col=drones&f.search_time=${encodeURIComponent('>= abc')}`);
  await page.waitForSelector('table.catalogue tbody tr');
  assert.equal((await problem('search_time')).note, 'Not understood; try >= 4, < 10 s or 2..8.');
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('the catalogue does not shift as it loads, with the charts folded or open', async () => {
  for (let start = 0; start < 120; start += 24) {
    const sims = await Promise.all(Array.from({ length: 24 }, (_, k) =>
      createSimulation({ search: { [['spiral', 'levy', 'lawnmower'][k % 3]]: {} }, drones: start + k })));
    for (const [k, sim] of sims.entries()) await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: k + 1, total_time: start + k + 10 });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  for (const address of ['/', '/?charts=1&col=drones']) {
    await page.goto(`${BASE}${address}`);
    await page.waitForSelector('table.catalogue tbody tr');
    if (address.includes('charts')) await page.waitForSelector('.chart-strips svg, .chart-strips canvas');
    await page.waitForTimeout(400);
    const shifts = await page.evaluate(() => new Promise((resolve) => {
      new PerformanceObserver((list) => resolve(list.getEntries().filter((e) => !e.hadRecentInput)
        .map((e) => ({ value: e.value, moved: e.sources.map((s) => s.node?.className || s.node?.nodeName) }))))
        .observe({ type: 'layout-shift', buffered: true });
      setTimeout(() => resolve([]), 500);
    }));
    const total = shifts.reduce((sum, e) => sum + e.value, 0);
    assert.ok(total < 0.01, `${address}: layout shift ${total.toFixed(3)} from ${JSON.stringify(shifts)}`);
  }
});

test('Back from a chart point comes back to the same scroll position', async () => {
  const sims = await Promise.all(Array.from({ length: 60 }, (_, k) => createSimulation({ search: { spiral: {} }, drones: k })));
  for (const [k, sim] of sims.entries()) await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: k + 1, total_time: k + 10 });
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto(`${BASE}/?charts=1`);
  await page.waitForSelector('.chart-scatter .chart-point');
  await page.$eval('.chart-scatter', (chart) => chart.scrollIntoView({ block: 'end' }));
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 1500, `scrolled down to the charts (${scrolled})`);
  const point = (await page.$$('.chart-scatter .chart-point'))[30];
  const id = await point.getAttribute('data-id');
  await point.click();
  await page.waitForURL(`${BASE}/simulations/${id}`);
  await page.goBack();
  await page.waitForSelector('.chart-scatter .chart-point');
  await page.waitForTimeout(300);
  const back = await page.evaluate(() => window.scrollY);
  assert.ok(Math.abs(back - scrolled) <= 2, `back at ${back}, left at ${scrolled}`);
});

test('dense charts draw their points on a canvas with the median kept, and pick the nearest point by pointer or keys', async () => {
  const count = 600;
  const sims = [];
  for (let start = 0; start < count; start += 25) {
    sims.push(...await Promise.all(Array.from({ length: Math.min(25, count - start) }, (_, k) =>
      createSimulation({ search: { spiral: {} }, drones: start + k }))));
  }
  // Nearly all between 1 and 100 s; one run far out at 1000 s.
  const searchOf = (i) => (i === 0 ? 1000 : 1 + (i % 100));
  for (const [i, sim] of sims.entries()) {
    await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: searchOf(i), total_time: searchOf(i) + 5 });
  }
  const outlier = sims[0];
  const searchTimes = sims.map((_, i) => searchOf(i)).sort((a, b) => a - b);
  const median = (searchTimes[count / 2 - 1] + searchTimes[count / 2]) / 2;
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto(`${BASE}/?charts=1`);
  await page.waitForSelector('.chart-strips canvas');

  const first = '.chart-strips figure:nth-child(1)';
  assert.equal(await page.$$eval('.charts .chart-point', (n) => n.length), 0, 'no SVG node per point');
  assert.ok(await page.$$eval('.charts svg *', (n) => n.length) < 300, 'a few hundred SVG nodes at most');
  assert.equal(await page.getAttribute(`${first} svg`, 'data-points'), String(count));
  assert.equal(Number(await page.getAttribute(`${first} .median`, 'data-value')), median);
  const painted = await page.$eval(`${first} canvas`, (canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let inked = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked += 1;
    return inked;
  });
  assert.ok(painted > 1000, `the canvas holds the points (${painted} pixels)`);

  // The outlier sits alone at the right end of the axis (1000 s).
  const at = await page.$eval(`${first} svg`, (svg) => {
    svg.scrollIntoView({ block: 'center' });
    const box = svg.getBoundingClientRect();
    const [, , width, height] = svg.getAttribute('viewBox').split(' ').map(Number);
    return { x: box.left + (624 / width) * box.width, y: box.top + (34 / height) * box.height };
  });
  await page.mouse.move(at.x, at.y);
  assert.match(await page.textContent('.chart-hover'), new RegExp(`^${outlier.name} · spiral · search time 1000 s$`));
  await page.mouse.click(at.x, at.y);
  await page.waitForURL(`${BASE}/simulations/${outlier.id}`);
  await page.goBack();
  await page.waitForSelector('.chart-strips canvas');

  // From the keyboard: Left from nothing picks the rightmost point; Enter opens it.
  await page.focus(`${first} svg`);
  await page.keyboard.press('ArrowLeft');
  assert.match(await page.textContent('.chart-hover'), new RegExp(`^${outlier.name} · `));
  await page.keyboard.press('ArrowLeft');
  assert.doesNotMatch(await page.textContent('.chart-hover'), new RegExp(`^${outlier.name} · `));
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.waitForURL(`${BASE}/simulations/${outlier.id}`);
  await page.goBack();
  await page.waitForSelector('.chart-strips canvas');
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('on a phone every value of a row is labelled, the total time too, in a row of two lines', async () => {
  const sim = await createSimulation({ search: { spiral: {} }, drones: 3 });
  await api('PUT', `/api/simulations/${sim.id}/time`, { search_time: 12.5, total_time: 1234.5 });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${BASE}/?col=drones`);
  await page.waitForSelector('table.catalogue tbody tr');
  const labels = await page.$$eval('table.catalogue tbody tr td[data-col]', (tds) => tds
    .filter((td) => getComputedStyle(td).display !== 'none' && !td.matches('.name, [data-col="pattern"]'))
    .map((td) => [td.dataset.col, getComputedStyle(td, '::before').content]));
  assert.deepEqual(labels.map(([col]) => col), ['search_time', 'total_time', 'cfg.drones']);
  for (const [col, content] of labels) assert.notEqual(content, 'none', `${col} has a label`);
  assert.match(labels.find(([col]) => col === 'total_time')[1], /Total/);
  const rowHeight = await page.$eval('table.catalogue tbody tr', (tr) => tr.getBoundingClientRect().height);
  assert.ok(rowHeight < 70, `a row is ${rowHeight} px high`);
});
