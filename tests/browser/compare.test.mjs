// The compare view: runs chosen in the catalogue side by side, their
// configuration differences, and their videos driven by one control.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  usePageFixture, api, createSimulation, makeVideo, makeMedia, uploadBytes, accessibilityViolations, BASE,
} from './harness.mjs';

const fixture = usePageFixture('compare');
let page;
beforeEach(() => ({ page } = fixture));

async function upload(id, file, name = path.basename(file)) {
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(file)]), name);
  const response = await fetch(`${BASE}/api/simulations/${id}/upload`, { method: 'POST', body: form });
  assert.equal(response.status, 200, await response.text());
}

const videoTimes = () => page.$$eval('[data-file="run.mp4"] video', (vs) => vs.map((v) => v.currentTime));

test('two runs compared: differing keys marked, times side by side, videos play and seek in lockstep', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-compare-'));
  try {
    const a = await createSimulation({ search: { spiral: { step: 1 } }, drones: 4, seed: '7', world: { w: 100 }, hostile: '<b>x</b>' });
    const b = await createSimulation({ search: { spiral: { step: 2 } }, drones: 4, seed: 7, world: { w: 100 }, hostile: '<b>x</b>', extra: [true] });
    await api('PUT', `/api/simulations/${a.id}/time`, { search_time: 12.5, total_time: 30 });
    await api('PUT', `/api/simulations/${b.id}/time`, { search_time: 8, total_time: 31 });
    const video = makeVideo(scratch, 'run.mp4', ['-pix_fmt', 'yuv420p']);
    const image = makeMedia(scratch, 'map.png', 'testsrc=size=64x48', ['-frames:v', '1']);
    for (const sim of [a, b]) {
      await upload(sim.id, video);
      await upload(sim.id, image);
    }
    fs.writeFileSync(path.join(scratch, 'only-a.csv'), 't\n1\n');
    await upload(a.id, path.join(scratch, 'only-a.csv'));

    await page.goto(`${BASE}/`);
    await page.waitForSelector('table.catalogue tbody tr');
    await page.click(`input[data-select="${a.id}"]`);
    await page.click(`input[data-select="${b.id}"]`);
    await page.click('button:text-is("Compare")');
    await page.waitForURL(`${BASE}/compare?ids=${a.id},${b.id}`);
    await page.waitForSelector('.config-diff');
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'H1');

    const keys = (selector) => page.$$eval(selector, (trs) => trs.map((tr) => tr.dataset.key));
    assert.deepEqual(await keys('.config-diff tr.differs'), ['search.spiral.step', 'seed', 'extra[0]']);
    assert.deepEqual(await keys('.config-diff tr.same'), ['drones', 'world.w', 'hostile']);
    assert.equal(await page.isVisible('.config-diff tr[data-key="drones"]'), false, 'equal keys start folded');
    await page.click('button:text-is("Show 3 equal keys")');
    assert.equal(await page.isVisible('.config-diff tr[data-key="drones"]'), true);
    assert.deepEqual(await page.$$eval('.config-diff tr[data-key="hostile"] td', (tds) => tds.map((td) => td.textContent)),
      ['<b>x</b>', '<b>x</b>']);
    assert.equal(await page.$$eval('main b', (n) => n.length), 0);
    assert.deepEqual(await page.$$eval('.config-diff tr[data-key="seed"] td', (tds) => tds.map((td) => td.textContent)), ['7', '7'],
      'a text and a number that read alike still differ');
    assert.match(await page.textContent('tr[data-row="search_time"] td.best'), /^8\s*s/);

    assert.equal(await page.$$eval('[data-file="map.png"] img', (n) => n.length), 2);
    assert.equal(await page.textContent('[data-file="only-a.csv"] .file-lacking'), `Not in ${b.name}.`);

    // One control drives both players.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-file="run.mp4"] video')].every((v) => v.readyState >= 2));
    await page.click('[data-file="run.mp4"] .sync-controls button:text-is("Play")');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-file="run.mp4"] video')]
      .every((v) => !v.paused && v.currentTime > 0.4));
    await page.click('[data-file="run.mp4"] .sync-controls button:text-is("Pause")');
    const frame = 0.1; // the test video has 10 frames a second
    const [p1, p2] = await videoTimes();
    assert.ok(Math.abs(p1 - p2) <= frame, `paused together: ${p1} ${p2}`);

    await page.$eval('[data-file="run.mp4"] input[type="range"]', (range) => {
      range.value = '1.25';
      range.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-file="run.mp4"] video')].every((v) => !v.seeking));
    for (const t of await videoTimes()) assert.ok(Math.abs(t - 1.25) <= frame, `seeked to ${t}`);

    // The frame length was measured while playing: one step is one frame.
    await page.click('[data-file="run.mp4"] button:text-is("Frame ▶")');
    for (const t of await videoTimes()) assert.ok(Math.abs(t - 1.35) < 0.01, `stepped to ${t}`);
    await page.click('[data-file="run.mp4"] button:text-is("◀ Frame")');
    await page.click('[data-file="run.mp4"] button:text-is("◀ Frame")');
    for (const t of await videoTimes()) assert.ok(Math.abs(t - 1.15) < 0.01, `stepped back to ${t}`);

    await page.selectOption('[data-file="run.mp4"] .sync-controls select', '2');
    assert.deepEqual(await page.$$eval('[data-file="run.mp4"] video', (vs) => vs.map((v) => v.playbackRate)), [2, 2]);

    assert.deepEqual(await accessibilityViolations(page), []);
    await page.setViewportSize({ width: 390, height: 844 });
    assert.deepEqual(await accessibilityViolations(page), [], 'at phone width');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('compare asks for 2 to 8 runs and names the runs it cannot load', async () => {
  const a = await createSimulation({ search: { levy: {} } });
  const cases = [
    [`ids=${a.id}`, 'Choose 2 to 8 runs to compare.'],
    ['ids=1,2,3,4,5,6,7,8,9', 'Choose 2 to 8 runs to compare.'],
    ['ids=x,y', 'Choose 2 to 8 runs to compare.'],
    [`ids=${a.id},999`, 'Some runs could not be loaded.'],
  ];
  for (const [query, title] of cases) {
    await page.goto(`${BASE}/compare?${query}`);
    await page.waitForSelector('.state-error');
    assert.equal(await page.textContent('.state-error .state-title'), title, query);
  }
  assert.equal(await page.textContent('.state-error .server-message'), '#999: Simulation not found');
});

test('four runs: every differing key in view, a file some lack named once, CSV, JSON and logs side by side', async () => {
  const runs = [];
  for (let i = 0; i < 4; i += 1) {
    const config = { search: { spiral: { step: i } } };
    for (let k = 0; k < 11; k += 1) config[`setting_${k}`] = k * 10 + i;
    config.shared = 'same';
    runs.push(await createSimulation(config));
  }
  for (const [i, run] of runs.entries()) {
    await uploadBytes(run.id, 'trace.csv', `step,value\n1,${i}0\n2,${i}1\n`);
    await uploadBytes(run.id, 'summary.json', `{"run":${i},"found":true}`);
    await uploadBytes(run.id, 'run.log', `run ${i} started\n<b>no markup</b>\n`);
  }
  await uploadBytes(runs[1].id, 'only-b.txt', 'only here');
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto(`${BASE}/compare?ids=${runs.map((r) => r.id).join(',')}`);
  await page.waitForSelector('.config-diff');

  assert.equal(await page.textContent('section:has(.config-diff) .help'), '12 of 13 keys differ (marked).');
  const clipped = await page.$$eval('.config-diff tr.differs', (rows) => rows.filter((tr) => {
    const box = tr.getBoundingClientRect();
    for (let node = tr.parentElement; node; node = node.parentElement) {
      const outer = node.getBoundingClientRect();
      if (getComputedStyle(node).overflowY !== 'visible' && (box.top < outer.top || box.bottom > outer.bottom + 0.5)) return true;
    }
    return false;
  }).map((tr) => tr.dataset.key));
  assert.deepEqual(clipped, [], 'no differing key is hidden in an inner scroll box');

  // One line for the runs that lack a file, and a cell for the one that has it.
  assert.equal(await page.$$eval('[data-file="only-b.txt"] .file-cell', (cells) => cells.length), 1);
  assert.equal(await page.textContent('[data-file="only-b.txt"] .file-lacking'),
    `Not in ${runs[0].name}, ${runs[2].name}, ${runs[3].name}.`);

  const group = (name) => `[data-file="${name}"]`;
  // Previews are read as their files come near the window.
  assert.equal(await page.$$eval('table.csv, .preview-text', (n) => n.length), 0, 'nothing read while out of sight');
  await page.$eval(group('trace.csv'), (node) => node.scrollIntoView());
  await page.waitForFunction(() => document.querySelectorAll('[data-file="trace.csv"] table.csv').length === 4);
  const csv = await page.$$eval(`${group('trace.csv')} table.csv`, (tables) => tables.map((t) => [...t.querySelectorAll('td')].map((td) => td.textContent)));
  assert.deepEqual(csv, [0, 1, 2, 3].map((i) => ['1', `${i}0`, '2', `${i}1`]));
  const tops = await page.$$eval(`${group('trace.csv')} .file-cell`, (cells) => cells.map((c) => Math.round(c.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 1, `the four sit side by side (${tops})`);
  await page.$eval(group('summary.json'), (node) => node.scrollIntoView());
  await page.waitForFunction(() => document.querySelectorAll('[data-file="summary.json"] pre, [data-file="run.log"] pre').length === 8);
  assert.deepEqual(await page.$$eval(`${group('summary.json')} pre`, (pres) => pres.map((p) => p.textContent)),
    [0, 1, 2, 3].map((i) => `{\n  "run": ${i},\n  "found": true\n}`));
  assert.match(await page.textContent(`${group('run.log')} pre`), /^run 0 started\n<b>no markup<\/b>/);
  assert.equal(await page.$$eval('main b', (n) => n.length), 0);
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('at phone width compare breaks no word inside its letters and cuts no date', async () => {
  const runs = [];
  for (let i = 0; i < 4; i += 1) runs.push(await createSimulation({ search: { levy: { n: i } }, long_setting_name_here: `value number ${i}` }));
  for (const run of runs) await api('PUT', `/api/simulations/${run.id}/time`, { search_time: 1234.5, total_time: 98765.25 });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${BASE}/compare?ids=${runs.map((r) => r.id).join(',')}`);
  await page.waitForSelector('.config-diff');
  const faults = await page.evaluate(() => {
    const found = [];
    for (const cell of document.querySelectorAll('.compare-table th, .compare-table td')) {
      if (cell.scrollWidth > cell.clientWidth + 1) found.push(`cut: ${cell.textContent}`);
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const match of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          if (range.getClientRects().length > 1) found.push(`broken: ${match[0]}`);
        }
      }
    }
    for (const wide of document.querySelectorAll('.table-wide')) {
      const box = wide.getBoundingClientRect();
      if (box.right > window.innerWidth + 1) found.push('a table reaches past the window');
    }
    if (document.documentElement.scrollWidth > window.innerWidth) {
      const wide = [...document.querySelectorAll('body *')].filter((n) => n.getBoundingClientRect().right > window.innerWidth + 1
        && !n.parentElement.closest('.table-wide'));
      found.push(`the page scrolls sideways (${document.documentElement.scrollWidth}): ${wide.slice(0, 3).map((n) => n.outerHTML.slice(0, 60)).join(' | ')}`);
    }
    return found;
  });
  assert.deepEqual(faults, []);
  assert.deepEqual(await accessibilityViolations(page), []);
});

test('frame steps before the first play move one frame of the video (25 fps), and the readout ends at the end', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-compare-'));
  try {
    const video = makeMedia(scratch, 'run.mp4', 'testsrc=duration=1:size=160x120:rate=25', ['-pix_fmt', 'yuv420p']);
    const runs = [];
    for (let i = 0; i < 2; i += 1) {
      runs.push(await createSimulation({ search: { spiral: { step: i } } }));
      await upload(runs[i].id, video);
    }
    await page.goto(`${BASE}/compare?ids=${runs.map((r) => r.id).join(',')}`);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-file="run.mp4"] video')].every((v) => v.readyState >= 2));
    const steps = [];
    let before = 0;
    for (let i = 0; i < 7; i += 1) {
      await page.click('[data-file="run.mp4"] button:text-is("Frame ▶")');
      // The first step may wait for the frame length to be measured.
      await page.waitForFunction((t) => [...document.querySelectorAll('[data-file="run.mp4"] video')]
        .every((v) => v.currentTime > t + 0.001 && !v.seeking), before);
      const times = await videoTimes();
      steps.push(...times.map((t) => Math.round(t * 1000)));
      before = Math.min(...times);
    }
    assert.deepEqual(steps, [40, 80, 120, 160, 200, 240, 280].flatMap((ms) => [ms, ms]), 'each step is 40 ms, for both videos');

    await page.selectOption('[data-file="run.mp4"] .sync-controls select', '4');
    await page.click('[data-file="run.mp4"] .sync-controls button:text-is("Play")');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-file="run.mp4"] video')].every((v) => v.ended));
    await page.waitForFunction(() => document.querySelector('[data-file="run.mp4"] .sync-time').textContent === '1.00 s');
    const range = await page.$eval('[data-file="run.mp4"] input[type="range"]', (r) => [Number(r.value), Number(r.max)]);
    assert.equal(range[0], range[1], 'the position bar is at its end');
    assert.equal(await page.textContent('[data-file="run.mp4"] .sync-controls button:first-child'), 'Play');
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('runs with many frames page through them one name at a time instead of one endless page', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-compare-'));
  try {
    const image = fs.readFileSync(makeMedia(scratch, 'frame.png', 'testsrc=size=64x48', ['-frames:v', '1']));
    const frames = Array.from({ length: 40 }, (_, i) => `frame_${String(i).padStart(3, '0')}.png`);
    const runs = [];
    for (let r = 0; r < 2; r += 1) {
      runs.push(await createSimulation({ search: { spiral: { step: r } } }));
      for (const name of frames) await uploadBytes(runs[r].id, name, image);
    }
    await page.goto(`${BASE}/compare?ids=${runs.map((r) => r.id).join(',')}`);
    await page.waitForSelector('.image-pager img');
    const shown = () => page.$$eval('.image-pager img', (imgs) => imgs.map((img) => decodeURIComponent(new URL(img.src).pathname)));
    assert.deepEqual(await shown(), runs.map((r) => `/results/${r.name}/frame_000.png`));
    assert.equal(await page.textContent('.image-pager output'), '1 of 40: frame_000.png');
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height < 3000, `the page is ${height} px high`);

    await page.click('.image-pager button:text-is("Next ▶")');
    assert.deepEqual(await shown(), runs.map((r) => `/results/${r.name}/frame_001.png`));
    await page.$eval('.image-pager input[type="range"]', (range) => {
      range.value = '39';
      range.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.textContent('.image-pager output'), '40 of 40: frame_039.png');
    assert.equal(await page.isDisabled('.image-pager button:text-is("Next ▶")'), true);
    assert.deepEqual(await accessibilityViolations(page), []);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('runs added and taken out on the page: the address follows, colours stay with their runs, reload and Back keep the set', async () => {
  const runs = [];
  for (let i = 0; i < 4; i += 1) {
    runs.push(await createSimulation({ search: { spiral: { step: i } }, seed: i }));
    await api('PUT', `/api/simulations/${runs[i].id}/time`, { search_time: i + 1, total_time: 10 + i });
  }
  await api('PUT', `/api/simulations/${runs[3].id}/rename`, { name: 'wind-tunnel' });
  const [a, b, c] = runs;
  await page.goto(`${BASE}/compare?ids=${a.id},${b.id}`);
  await page.waitForSelector('.config-diff');
  const chips = () => page.$$eval('.run-chip', (lis) => lis.map((li) => [li.dataset.run, li.querySelector('.curve-swatch').style.background]));
  const headers = () => page.$$eval('.config-diff thead th', (ths) => ths.map((th) => th.textContent));
  const [[, colourA], [, colourB]] = await chips();
  assert.notEqual(colourA, colourB);
  // With two runs neither can be taken out.
  assert.equal(await page.$$eval('.run-chip button:not([disabled])', (bs) => bs.length), 0);

  // By id, then by a part of the name that only one run has.
  const addRun = async (typed) => {
    await page.fill('#compare-add', typed);
    await page.click('.compare-add button:text-is("Add")');
  };
  await addRun(String(c.id));
  await page.waitForFunction((id) => location.search === `?ids=${id}`, `${a.id},${b.id},${c.id}`);
  await page.waitForFunction(() => document.querySelectorAll('.config-diff thead th').length === 3);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'compare-add', 'focus stays in the box for the next one');
  await addRun('tunnel');
  await page.waitForFunction(() => document.querySelectorAll('.run-chip').length === 4);
  assert.deepEqual(await headers(), [a.name, b.name, c.name, 'wind-tunnel']);
  assert.equal(new URL(page.url()).search, `?ids=${a.id},${b.id},${c.id},${runs[3].id}`);
  assert.deepEqual(await page.$$eval('tr[data-row="search_time"] td', (tds) => tds.map((td) => td.firstChild.textContent)),
    ['1 s', '2 s', '3 s', '4 s'], 'the times of all four');

  // Refused, with the reason at the box: a run already there, one that doesn't exist.
  for (const [typed, reason] of [[a.name, `${a.name} is already compared.`], ['no-such-run', 'No run is named “no-such-run”.'],
    ['99999', 'There is no run #99999.']]) {
    await addRun(typed);
    await page.waitForFunction((text) => document.querySelector('#compare-add-message').textContent === text, reason);
    assert.equal(await page.getAttribute('#compare-add', 'aria-invalid'), 'true');
  }
  assert.equal(await page.$$eval('.run-chip', (lis) => lis.length), 4);

  // Taking b out leaves the others their colours.
  const before = new Map(await chips());
  await page.click(`.run-chip[data-run="${b.id}"] button`);
  await page.waitForFunction(() => document.querySelectorAll('.run-chip').length === 3);
  assert.equal(new URL(page.url()).search, `?ids=${a.id},${c.id},${runs[3].id}`);
  for (const [id, colour] of await chips()) assert.equal(colour, before.get(id), `run ${id} keeps its colour`);
  assert.deepEqual(await headers(), [a.name, c.name, 'wind-tunnel']);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.run-chip')?.dataset.run), String(c.id));
  for (const width of [1200, 390]) {
    await page.setViewportSize({ width, height: 850 });
    assert.deepEqual(await accessibilityViolations(page), [], `axe at ${width} px`);
  }

  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.config-diff thead th').length === 3);
  assert.deepEqual(await headers(), [a.name, c.name, 'wind-tunnel']);
  // Into a run and Back: the same three.
  await page.click(`.run-chip[data-run="${c.id}"] a`);
  await page.waitForURL(`${BASE}/simulations/${c.id}`);
  await page.goBack();
  await page.waitForFunction(() => document.querySelectorAll('.config-diff thead th').length === 3);
  assert.deepEqual(await headers(), [a.name, c.name, 'wind-tunnel']);
});
