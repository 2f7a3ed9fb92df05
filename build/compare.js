// Two or more runs side by side (/compare?ids=3,7,9): their times, their
// configurations as one table of flattened keys with the differing keys
// marked, their recorded curves overlaid, and their files by name: videos
// of one name play in lockstep under one control, images sit next to each
// other. Runs are added and taken out on the page; the address follows, so
// a reload or Back to the page finds the same set.
import { el, append, replaceChildren } from './dom.js';
import { getSimulation, resultUrl } from './api.js';
import { seconds, timestampText, humanSize } from './format.js';
import { previewKind, preview } from './file_preview.js';
import { loading, failure } from './states.js';
import { parseConfig, patternsOf, flattenAll } from './run_config.js';
import { lockstep } from './video_sync.js';
import { curvesSection } from './compare_curves.js';
import { runColour, RUN_COLOUR_COUNT } from './curves.js';
import { runsBar, catalogueList } from './compare_runs.js';

const MIN_RUNS = 2;
// As many runs as there are distinct run colours.
const MAX_RUNS = RUN_COLOUR_COUNT;

export function compareIds(search) {
  const text = new URLSearchParams(search).get('ids') || '';
  // "007" and "7" name one run: compare it once.
  return [...new Set(text.split(',').map((s) => s.trim()).filter((s) => /^\d+$/.test(s))
    .map((s) => s.replace(/^0+(?=\d)/, '')))];
}

export function compareView(main, _params, { isCurrent, navigated }) {
  document.title = 'Compare · Tarnwell';
  const ids = compareIds(location.search);
  const heading = el('h1', { tabindex: '-1' }, 'Compare simulations');
  const body = el('div', { class: 'compare-body' });
  append(main, [
    el('p', { class: 'crumbs' }, el('a', { href: '/', dataset: { nav: '' } }, '← All simulations')),
    el('div', { class: 'page-head' }, heading),
    body,
  ]);
  if (ids.length < MIN_RUNS || ids.length > MAX_RUNS) {
    replaceChildren(body, failure(`Choose ${MIN_RUNS} to ${MAX_RUNS} runs to compare.`,
      `The address names ${ids.length}: select them in the catalogue and press Compare.`));
    return;
  }
  let runs = [];
  // A run keeps its colour while it stays compared; one added takes the
  // first colour free.
  const colours = new Map();
  const colourOf = (run) => runColour(colours.get(String(run.id)) ?? 0);
  const giveColour = (run) => {
    const taken = new Set(runs.map((r) => colours.get(String(r.id))));
    let index = 0;
    while (taken.has(index)) index += 1;
    colours.set(String(run.id), index);
  };
  const catalogue = catalogueList();
  // What the curves section shows, kept while runs come and go.
  const curveChoice = {};
  load();

  async function load() {
    replaceChildren(body, loading('Loading the runs…'));
    const answers = await Promise.allSettled(ids.map((id) => getSimulation(id)));
    if (!isCurrent()) return;
    const failed = answers.map((a, i) => [a, ids[i]]).filter(([a]) => a.status === 'rejected');
    if (failed.length) {
      replaceChildren(body, failure('Some runs could not be loaded.',
        failed.map(([a, id]) => `#${id}: ${a.reason.message}`).join('\n'), load));
      return;
    }
    runs = [];
    for (const answer of answers) {
      giveColour(answer.value);
      runs.push(answer.value);
    }
    draw();
    if (navigated) heading.focus({ preventScroll: true });
  }

  function draw() {
    heading.textContent = `Compare ${runs.map((r) => r.name).join(', ')}`;
    document.title = `Compare ${runs.length} runs · Tarnwell`;
    replaceChildren(body,
      el('section', { class: 'card compare-section', 'aria-label': 'Runs' },
        runsBar({ runs, colourOf, min: MIN_RUNS, max: MAX_RUNS, onAdd: add, onRemove: remove, catalogue })),
      section('Times', timesTable(runs, colourOf)),
      section('Configuration', configTable(runs, colourOf)),
      section('Curves', curvesSection(runs, body, { colourOf, choice: curveChoice })),
      section('Files', filesGrid(runs)));
  }

  // The address holds the set in place of the entry that led here, so Back
  // still leaves the page and a reload keeps what was added.
  function keepInAddress() {
    history.replaceState(history.state, '', `/compare?ids=${runs.map((r) => r.id).join(',')}`);
  }

  async function add(listed) {
    let run;
    try {
      run = await getSimulation(listed.id);
    } catch (error) {
      const message = body.querySelector('#compare-add-message');
      if (message) message.textContent = `#${listed.id} could not be loaded: ${error.message}`;
      return;
    }
    if (!isCurrent() || runs.length >= MAX_RUNS || runs.some((r) => String(r.id) === String(run.id))) return;
    giveColour(run);
    runs = [...runs, run];
    keepInAddress();
    draw();
    const input = body.querySelector('#compare-add');
    (input && !input.disabled ? input : heading).focus();
  }

  function remove(run) {
    const at = runs.indexOf(run);
    runs = runs.filter((r) => r !== run);
    colours.delete(String(run.id));
    keepInAddress();
    draw();
    // Focus stays in the list: on the chip that took the removed one's place.
    const buttons = [...body.querySelectorAll('.run-chip button:not([disabled])')];
    (buttons[Math.min(at, buttons.length - 1)] ?? body.querySelector('#compare-add') ?? heading).focus();
  }
}

function section(title, content) {
  return el('section', { class: 'card compare-section' }, el('h2', {}, title), content);
}

function runHeader(runs, colourOf) {
  return el('tr', {}, el('td', {}),
    runs.map((r) => el('th', { scope: 'col' },
      el('span', { class: 'curve-swatch', style: `background: ${colourOf(r)}`, 'aria-hidden': 'true' }),
      el('a', { href: `/simulations/${encodeURIComponent(r.id)}`, dataset: { nav: '' } }, String(r.name)))));
}

function timesTable(runs, colourOf) {
  const fastest = (key) => {
    const values = runs.map((r) => r[key]).filter((v) => typeof v === 'number' && Number.isFinite(v));
    return values.length > 1 ? Math.min(...values) : null;
  };
  const rows = [
    ['Pattern', (r) => patternsOf(r.config ?? '', parseConfig(r.config)).join('+') || '—'],
    ['Search time', (r) => seconds(r.search_time), 'search_time'],
    ['Total time', (r) => seconds(r.total_time), 'total_time'],
    ['Created', (r) => timestampText(r.created_at)],
    ['Files', (r) => `${r.resources.length} (${humanSize(r.total_size_bytes)})`],
  ];
  return el('div', { class: 'table-wide' }, el('table', { class: 'compare-table' },
    el('thead', {}, runHeader(runs, colourOf)),
    el('tbody', {}, rows.map(([label, text, key]) => {
      const best = key ? fastest(key) : null;
      return el('tr', { dataset: { row: key || label } }, el('th', { scope: 'row' }, label),
        runs.map((r) => el('td', { class: `${key ? 'numeric' : ''}${best !== null && r[key] === best ? ' best' : ''}` },
          text(r), best !== null && r[key] === best ? el('span', { class: 'visually-hidden' }, ' (fastest)') : null)));
    }))));
}

const shownValue = (v) => (v === undefined ? '—' : typeof v === 'string' ? v : JSON.stringify(v));

// Keys in the order first met, run after run; a key counts as differing when
// any run lacks it or holds another value (type included: 1 is not "1").
export function configDiff(configs) {
  const flats = configs.map((text) => {
    if (typeof text !== 'string') return new Map();
    const parsed = parseConfig(text);
    return parsed === undefined ? new Map([['(text)', text]]) : flattenAll(parsed);
  });
  const keys = [...new Set(flats.flatMap((f) => [...f.keys()]))];
  return keys.map((key) => {
    const values = flats.map((f) => (f.has(key) ? f.get(key) : undefined));
    const texts = values.map((v) => (v === undefined ? undefined : JSON.stringify(v)));
    return { key, values, differs: texts.some((t) => t !== texts[0]) };
  });
}

function configTable(runs, colourOf) {
  const rows = configDiff(runs.map((r) => r.config));
  const same = rows.filter((r) => !r.differs).length;
  const tbody = el('tbody', {}, rows.map(({ key, values, differs }) => el('tr', {
    class: differs ? 'differs' : 'same', dataset: { key }, hidden: !differs && same > 0 ? true : null,
  }, el('th', { scope: 'row' }, el('code', {}, key || '(whole)')),
  values.map((v) => el('td', { class: v === undefined ? 'missing' : '' }, shownValue(v))))));
  const toggle = same ? el('button', { type: 'button', class: 'button button-small', 'aria-expanded': 'false' },
    `Show ${same} equal key${same === 1 ? '' : 's'}`) : null;
  toggle?.addEventListener('click', () => {
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', String(open));
    toggle.textContent = `${open ? 'Hide' : 'Show'} ${same} equal key${same === 1 ? '' : 's'}`;
    for (const tr of tbody.querySelectorAll('tr.same')) tr.hidden = !open;
  });
  const differing = rows.length - same;
  return el('div', {},
    el('p', { class: 'help' }, rows.length
      ? `${differing} of ${rows.length} keys differ${differing ? ' (marked)' : ''}.` : 'No run has a configuration.'),
    el('div', { class: 'table-wide' }, el('table', { class: 'compare-table config-diff' },
      el('thead', {}, runHeader(runs, colourOf)), tbody)),
    toggle);
}

// Past this many images (the frames of a run, say), they are paged through
// one name at a time instead of all stacked on one page.
const IMAGES_STACKED_AT_MOST = 12;

function filesGrid(runs) {
  const names = [...new Set(runs.flatMap((r) => r.resources))]
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  if (!names.length) return el('p', { class: 'help' }, 'None of these runs has files.');
  const previews = lazyPreviews();
  const images = names.filter((name) => previewKind(name) === 'image');
  const paged = images.length > IMAGES_STACKED_AT_MOST;
  const stacked = paged ? names.filter((name) => previewKind(name) !== 'image') : names;
  return el('div', { class: 'file-groups' },
    paged ? imagePager(images, runs, previews) : null,
    stacked.map((name) => fileGroup(name, runs, previews)));
}

// One image name at a time, each run's side by side; Previous, Next and a
// slider move through the names.
function imagePager(names, runs, previews) {
  let index = 0;
  const slot = el('div');
  const where = el('output', { class: 'sync-time', 'aria-live': 'polite' });
  const previous = el('button', { type: 'button', class: 'button button-small' }, '◀ Previous');
  const next = el('button', { type: 'button', class: 'button button-small' }, 'Next ▶');
  const slider = el('input', {
    type: 'range', min: '0', max: String(names.length - 1), step: '1', value: '0', 'aria-label': 'Image',
  });
  const show = (to) => {
    index = Math.min(names.length - 1, Math.max(0, to));
    slider.value = String(index);
    previous.disabled = index === 0;
    next.disabled = index === names.length - 1;
    where.textContent = `${index + 1} of ${names.length}: ${names[index]}`;
    replaceChildren(slot, fileGroup(names[index], runs, previews));
  };
  previous.addEventListener('click', () => show(index - 1));
  next.addEventListener('click', () => show(index + 1));
  slider.addEventListener('input', () => show(Number(slider.value)));
  show(0);
  return el('div', { class: 'image-pager', role: 'group', 'aria-label': `${names.length} images` },
    el('h3', {}, `Images (${names.length})`),
    el('div', { class: 'sync-controls' }, previous, slider, next, where),
    slot);
}

// Text, logs, JSON and CSV of every run are read only when their group
// comes near the window, so a long list of files costs nothing up front.
function lazyPreviews() {
  const waiting = new Map();
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      entry.target.replaceWith(waiting.get(entry.target)());
      waiting.delete(entry.target);
    }
  }, { rootMargin: '400px 0px' });
  return (build) => {
    const slot = el('p', { class: 'help' }, 'Loading…');
    waiting.set(slot, build);
    observer.observe(slot);
    return slot;
  };
}

const SIDE_BY_SIDE_TEXT = ['csv', 'tsv', 'json', 'text'];

function fileGroup(name, runs, previews) {
  // Markup and unknown types are only ever linked, as on the run page.
  const kind = previewKind(name) || 'file';
  const holders = runs.filter((r) => r.resources.includes(name));
  const lacking = runs.filter((r) => !r.resources.includes(name));
  const cells = holders.map((r) => {
    const url = resultUrl(r.name, name);
    const caption = el('a', { href: url, class: 'resource-link' }, String(r.name));
    if (kind === 'video') {
      return el('div', { class: 'file-cell' }, el('video', {
        src: url, preload: 'metadata', muted: true, playsinline: true, class: 'preview', dataset: { run: String(r.id) },
        'aria-label': `${name} of ${r.name}`,
      }), caption);
    }
    if (kind === 'image') {
      return el('div', { class: 'file-cell' },
        el('img', { src: url, alt: `${name} of ${r.name}`, class: 'preview', loading: 'lazy' }), caption);
    }
    if (SIDE_BY_SIDE_TEXT.includes(kind)) {
      return el('div', { class: 'file-cell' }, caption, previews(() => preview(kind, { url, name })));
    }
    return el('div', { class: 'file-cell' }, caption);
  });
  const group = el('div', { class: `file-group file-${kind}`, dataset: { file: name } },
    el('h3', {}, el('code', {}, name)),
    lacking.length ? el('p', { class: 'help file-lacking' }, `Not in ${lacking.map((r) => r.name).join(', ')}.`) : null,
    el('div', { class: 'file-row', style: `--runs: ${runs.length}` }, cells));
  const videos = [...group.querySelectorAll('video')];
  if (videos.length > 1) group.insertBefore(lockstep(videos, { label: name }), group.querySelector('.file-row'));
  else for (const v of videos) v.controls = true;
  return group;
}
