// Compare's curves: one metric of the runs' records, or two columns of a CSV
// file the runs share, the runs' lines overlaid in one chart. Each run keeps
// the colour of its place among the compared runs.
//
// Where the page plays the runs' videos in lockstep, the chart follows them:
// the videos' position is a cursor on the chart, and a click on the chart
// seeks every video there. Video time maps to x either as seconds or by
// stretching the series' x range over the video's length; the choice is
// stated beside the chart and kept in localStorage.
import { el, replaceChildren } from './dom.js';
import { listMetrics, getMetric, getTableColumns, getTableSeries, listRunFilesDeep } from './api.js';
import { curveChart } from './curves.js';

// Points asked for per run and range: enough for a smooth line, few enough
// to draw at once.
const POINTS = 1000;
const ROW_NUMBER = '';

const isTable = (name) => /\.(csv|tsv)$/i.test(name);
const MAPPING_KEY = 'tarnwell.curves.video-mapping';
const MAPPINGS = { stretch: 'series stretched over the video', seconds: 'x in seconds' };

// page: the element holding the lockstep video controls, if any;
// colourOf(run): the run's colour on the page; choice: what is plotted
// ({source, x, y}), read on the way in and kept up to date, so a section
// drawn again for another set of runs plots the same thing.
export function curvesSection(runs, page, { colourOf, choice = {} }) {
  const box = el('div', { class: 'curves' }, el('p', { class: 'help' }, 'Loading the runs\u2019 records…'));
  fill(box, runs, videoLink(page), colourOf, choice);
  return box;
}

function storedMapping() {
  try {
    const kept = localStorage.getItem(MAPPING_KEY);
    return kept in MAPPINGS ? kept : 'stretch';
  } catch {
    return 'stretch';
  }
}

// The tie between the shown chart and the page's lockstep videos.
function videoLink(page) {
  let chart = null;
  let range = [0, 1];
  let last = null;
  let mapping = storedMapping();
  const controls = () => [...(page?.querySelectorAll('.lockstep') ?? [])];
  const pick = el('select', { name: 'video-mapping' },
    Object.entries(MAPPINGS).map(([value, text]) => el('option', { value, selected: value === mapping }, text)));
  const statement = el('p', { class: 'help curve-video-map' });
  const box = el('div', { class: 'curve-video', hidden: true }, el('label', {}, 'Video time on x: ', pick), statement);

  const duration = () => last?.duration || Math.max(0, ...controls().map((c) => c.duration()));
  const toX = (t) => (mapping === 'seconds' ? t : range[0] + (duration() > 0 ? t / duration() : 0) * (range[1] - range[0]));
  const toTime = (xValue) => (mapping === 'seconds' ? xValue
    : range[1] > range[0] ? ((xValue - range[0]) / (range[1] - range[0])) * duration() : 0);
  const state = () => {
    box.hidden = !chart || controls().length === 0;
    statement.textContent = mapping === 'seconds'
      ? 'The red line is the videos\u2019 position, x read as seconds of video.'
      : `The red line is the videos\u2019 position: x from ${range[0]} to ${range[1]} stretched over the video\u2019s ${duration().toFixed(2)} s.`;
    chart?.setMark(last ? toX(last.time) : null);
  };
  const listen = (event) => {
    // A section drawn again for another set of runs replaces this one.
    if (!box.isConnected && chart) {
      page.removeEventListener('lockstep-time', listen);
      return;
    }
    last = event.detail;
    state();
  };
  page?.addEventListener('lockstep-time', listen);
  pick.addEventListener('change', () => {
    mapping = pick.value;
    try {
      localStorage.setItem(MAPPING_KEY, mapping);
    } catch {
      // Not kept: the choice holds for this page only.
    }
    state();
  });
  return {
    box,
    // A chart was drawn over this x range.
    attach(drawn, xRange) {
      chart = drawn;
      range = xRange;
      state();
    },
    seek(xValue) {
      for (const control of controls()) control.seekTo(toTime(xValue));
    },
  };
}

async function fill(box, runs, video, colourOf, choice) {
  let keyLists = null;
  let tables = null;
  try {
    [keyLists, tables] = await Promise.all([Promise.all(runs.map((r) => listMetrics(r.id))),
      Promise.all(runs.map((r) => tablesOf(r)))]);
  } catch (error) {
    replaceChildren(box, el('p', { class: 'help' }, `The records could not be loaded: ${error.message}`));
    return;
  }
  const keys = [...new Set(keyLists.flatMap((list) => (list ?? []).map((m) => m.key)))].sort();
  const holders = (path) => runs.filter((_, i) => tables[i].includes(path));
  const files = [...new Set(tables.flat())].filter((path) => holders(path).length > 1).sort();
  if (!keys.length && !files.length) {
    replaceChildren(box, el('p', { class: 'help' }, 'These runs record no metrics and share no CSV file.'));
    return;
  }
  const source = el('select', { name: 'source' },
    keys.length ? el('optgroup', { label: 'Metrics' }, keys.map((k) => el('option', { value: `metric:${k}` }, k))) : null,
    files.length ? el('optgroup', { label: 'CSV files' }, files.map((f) => el('option', { value: `file:${f}` }, f))) : null);
  if ([...source.options].some((o) => o.value === choice.source)) source.value = choice.source;
  const metricX = el('select', { name: 'metric-x' },
    el('option', { value: 'step' }, 'step'), el('option', { value: 'time' }, 'wall time'));
  if (choice.metricX === 'time') metricX.value = 'time';
  const metricXBox = el('span', { class: 'curve-picker', hidden: true }, el('label', {}, 'x', metricX));
  const xPick = el('select', { name: 'x' });
  const yPick = el('select', { name: 'y' });
  const columns = el('span', { class: 'curve-picker', hidden: true },
    el('label', {}, 'x column', xPick), el('label', {}, 'y column', yPick));
  const slot = el('div', { class: 'curve-slot' });
  replaceChildren(box, el('div', { class: 'curve-picker' }, el('label', {}, 'Plot', source), metricXBox, columns), video.box, slot);

  let shownAsk = 0;
  const show = async (load) => {
    const ask = ++shownAsk;
    replaceChildren(slot, el('p', { class: 'help' }, 'Loading the series…'));
    try {
      const shown = await load();
      if (ask !== shownAsk) return;
      replaceChildren(slot, shown);
      const chart = shown.querySelector('.curve-chart');
      if (chart) video.attach(chart, chart.dataRange());
    } catch (error) {
      if (ask === shownAsk) replaceChildren(slot, el('p', { class: 'help' }, `The series could not be loaded: ${error.message}`));
    }
  };
  // xOf(run, answer) gives the x of each point: its step unless said otherwise.
  const seriesOf = (answer, xOf = (r, s) => s.step) => runs.flatMap((r) => {
    const s = answer?.[r.id];
    return s ? [{ id: String(r.id), label: String(r.name), colour: colourOf(r), step: xOf(r, s), value: s.value, steps: s.step }] : [];
  });

  const plotMetricByStep = (key) => show(async () => {
    const ids = runs.map((r) => r.id);
    const fetchRange = async (from, to) => seriesOf(
      await metricOfRuns(ids, key, { points: POINTS, from: Math.max(0, from), to: Math.max(0, to) }));
    return chartOf(runs, seriesOf(await metricOfRuns(ids, key, { points: POINTS })), key, 'step', fetchRange, video.seek);
  });

  // Wall time as seconds since each run's first step, so that runs started
  // at different moments line up. The server buckets by step, so a zoom's
  // time range becomes each run's step range through the points it holds.
  const plotMetricByTime = (key) => show(async () => {
    const firstStep = new Map(runs.map((r, i) => [r.id, (keyLists[i] ?? []).find((m) => m.key === key)?.first_step]));
    const ids = runs.map((r) => r.id).filter((id) => firstStep.get(id) !== undefined);
    const firsts = await metricOfRuns(ids, key, (id) => ({ from: firstStep.get(id), to: firstStep.get(id), x: 'time' }));
    const elapsed = (r, s) => s.time.map((t) => t - firsts[r.id].time[0]);
    const whole = seriesOf(await metricOfRuns(Object.keys(firsts), key, { points: POINTS, x: 'time' }), elapsed);
    const fetchRange = async (from, to) => {
      const held = new Map(whole.map((line) => [line.id, line]));
      return seriesOf(await metricOfRuns([...held.keys()], key,
        (id) => ({ points: POINTS, x: 'time', ...stepsAround(held.get(String(id)), from, to) })), elapsed);
    };
    return chartOf(runs, whole, key, 'seconds since the first step', fetchRange, video.seek);
  });
  const plotMetric = (key) => {
    choice.metricX = metricX.value;
    return metricX.value === 'time' ? plotMetricByTime(key) : plotMetricByStep(key);
  };

  const plotColumns = (path) => show(async () => {
    const ids = holders(path).map((r) => r.id);
    const [xColumn, yColumn] = [xPick.value, yPick.value];
    Object.assign(choice, { x: xColumn, y: yColumn });
    const ask = (range) => getTableSeries(ids, path, xColumn, yColumn, { points: POINTS, ...range });
    const fetchRange = async (from, to) => seriesOf(await ask({ from, to }));
    return chartOf(runs, seriesOf(await ask({})), `${yColumn} of ${path}`, xColumn || 'row', fetchRange, video.seek);
  });

  const pickColumns = async (path) => {
    const table = await getTableColumns(holders(path)[0].id, path);
    const numeric = (table?.columns ?? []).filter((c) => c.numeric).map((c) => c.name);
    replaceChildren(xPick, el('option', { value: ROW_NUMBER }, 'row number'), numeric.map((n) => el('option', { value: n }, n)));
    replaceChildren(yPick, numeric.map((n) => el('option', { value: n }, n)));
    if (numeric.length > 1) {
      xPick.value = numeric[0];
      yPick.value = numeric[1];
    }
    // The columns picked before, where this file has them.
    if (choice.x !== undefined && [...xPick.options].some((o) => o.value === choice.x)) xPick.value = choice.x;
    if (choice.y !== undefined && numeric.includes(choice.y)) yPick.value = choice.y;
    columns.hidden = false;
    if (!numeric.length) replaceChildren(slot, el('p', { class: 'help' }, `${path} has no numeric column.`));
    else plotColumns(path);
  };

  const choose = () => {
    const [kind, ...rest] = source.value.split(':');
    const name = rest.join(':');
    columns.hidden = kind !== 'file';
    metricXBox.hidden = kind !== 'metric';
    if (choice.source !== source.value) Object.assign(choice, { source: source.value, x: undefined, y: undefined });
    if (kind === 'metric') plotMetric(name);
    else pickColumns(name);
  };
  source.addEventListener('change', choose);
  metricX.addEventListener('change', () => plotMetric(source.value.slice('metric:'.length)));
  for (const pick of [xPick, yPick]) pick.addEventListener('change', () => plotColumns(source.value.slice('file:'.length)));
  choose();
}

// One metric of several runs as {ID: series}, the runs lacking it left out.
// Asked one run a request, side by side: the server reads each on a thread
// of its own, where the many-runs route reads them one after another (a
// zoom into four runs of a million points comes back in half the time).
// range: the same for every run, or a function of the run's id.
async function metricOfRuns(ids, key, range) {
  const rangeOf = typeof range === 'function' ? range : () => range;
  const answers = await Promise.all(ids.map((id) => getMetric(id, key, rangeOf(id)).catch((error) => {
    if (error.status === 404) return null;
    throw error;
  })));
  return Object.fromEntries(ids.map((id, i) => [id, answers[i]]).filter(([, answer]) => answer));
}

// The steps that hold the x range [from, to] of a line whose points are in
// step order: from the last point at or before `from` to the first at or
// after `to`, so the range's edges are drawn too.
function stepsAround(line, from, to) {
  const xs = line.step;
  let lo = 0;
  while (lo + 1 < xs.length && xs[lo + 1] <= from) lo += 1;
  let hi = xs.length - 1;
  while (hi > 0 && xs[hi - 1] >= to) hi -= 1;
  return { from: line.steps[lo], to: line.steps[Math.max(lo, hi)] };
}

// The CSV and TSV files anywhere in a run's folder, by their paths; the
// registered resources where the server lists no folders.
async function tablesOf(run) {
  const entries = await listRunFilesDeep(run.id);
  const names = entries ? entries.filter((e) => e.kind === 'file').map((e) => e.name) : run.resources;
  return names.filter(isTable);
}

function chartOf(runs, series, title, xLabel, fetchRange, onPick) {
  const held = new Set(series.map((s) => s.id));
  const lacking = runs.filter((r) => !held.has(String(r.id)));
  if (!series.length) return el('p', { class: 'help' }, `None of these runs has ${title}.`);
  return el('div', {},
    curveChart({ series, title, xLabel, yLabel: title, fetchRange, onPick }),
    lacking.length ? el('p', { class: 'help' }, `Not in ${lacking.map((r) => r.name).join(', ')}.`) : null);
}
