// The catalogue's "Charts" disclosure: search and total time per pattern as
// strip plots, and one numeric setting against a time as a scatter. It draws
// the rows that pass the current filters, and only while it is open.
import { el, replaceChildren } from './dom.js';
import { stripPlot, scatterPlot } from './chart.js';
import { navigate } from './router.js';
import { configColumn } from './catalogue_columns.js';

const TIMES = [['search_time', 'Search time'], ['total_time', 'Total time']];
const seconds = (v) => `${Number(v.toPrecision(6))} s`;
const HOVER_HINT = 'Point at a run to see it; click to open it.';

export function chartsPanel({ onChange }) {
  const hover = el('p', { class: 'chart-hover', 'aria-live': 'polite' }, HOVER_HINT);
  const strips = el('div', { class: 'chart-strips' });
  const xSelect = el('select', { id: 'chart-x' });
  const ySelect = el('select', { id: 'chart-y' }, TIMES.map(([key, label]) => el('option', { value: key }, label)));
  const scatter = el('div', { class: 'chart-scatter' });
  const root = el('details', { class: 'charts card' },
    el('summary', {}, el('h2', {}, 'Charts')),
    hover,
    strips,
    el('div', { class: 'chart-controls' },
      el('label', { for: 'chart-x' }, 'Setting'), xSelect,
      el('label', { for: 'chart-y' }, 'against'), ySelect),
    scatter);
  let last = null;

  root.addEventListener('toggle', () => {
    onChange({ open: root.open });
    if (root.open && last) draw(last);
  });
  xSelect.addEventListener('change', () => onChange({ x: xSelect.value }));
  ySelect.addEventListener('change', () => onChange({ y: ySelect.value }));
  root.addEventListener('click', (event) => {
    const link = event.target.closest('a.chart-point');
    if (!link) return;
    event.preventDefault();
    navigate(link.getAttribute('href'));
  });
  // The dense charts (a canvas of points) report the point picked.
  const picks = {
    onHover: (point) => { hover.textContent = point ? point.title : HOVER_HINT; },
    onOpen: (point) => navigate(point.href),
  };
  const showHover = (event) => {
    const link = event.target.closest('a.chart-point');
    if (link) hover.textContent = link.getAttribute('aria-label');
  };
  root.addEventListener('mouseover', showHover);
  root.addEventListener('focusin', showHover);

  // rows: the filtered records; numericPaths: setting paths with numbers.
  function draw({ rows, numericPaths, state }) {
    last = { rows, numericPaths, state };
    root.open = state.chartsOpen;
    if (!root.open) return;
    replaceChildren(strips, TIMES.map(([key, label]) => strip(rows, key, label, picks)));
    const x = numericPaths.includes(state.chartX) ? state.chartX : numericPaths[0];
    replaceChildren(xSelect, numericPaths.map((p) => el('option', { value: p, selected: p === x }, p)));
    ySelect.value = state.chartY;
    replaceChildren(scatter, x === undefined ? el('p', { class: 'help' }, 'No numeric setting to plot.')
      : scatterOf(rows, x, state.chartY, picks));
  }

  return { root, draw };
}

function pointOf(r, value, detail) {
  return {
    value, id: r.id, href: `/simulations/${encodeURIComponent(r.id)}`,
    title: `${r.name} · ${r.patternText} · ${detail}`,
  };
}

function strip(rows, key, label, picks) {
  const byPattern = new Map();
  for (const r of rows) {
    const v = r.sim[key];
    if (typeof v !== 'number' || !Number.isFinite(v)) continue;
    if (!byPattern.has(r.patternText)) byPattern.set(r.patternText, []);
    byPattern.get(r.patternText).push(pointOf(r, v, `${label.toLowerCase()} ${seconds(v)}`));
  }
  const title = `${label} per pattern, median marked`;
  if (!byPattern.size) return el('p', { class: 'help' }, `${label}: no run shown has one.`);
  const groups = [...byPattern].sort((a, b) => a[0].localeCompare(b[0])).map(([group, points]) => ({ label: group, points }));
  return el('figure', { class: 'chart-figure' },
    stripPlot({ groups, axisLabel: `${label} (s)`, format: seconds, title, ...picks }), el('figcaption', {}, title));
}

function scatterOf(rows, path, yKey, picks) {
  const column = configColumn(path, rows);
  const yLabel = TIMES.find(([k]) => k === yKey)[1];
  const points = [];
  for (const r of rows) {
    const x = column.value(r);
    const y = r.sim[yKey];
    if (typeof x !== 'number' || !Number.isFinite(x) || typeof y !== 'number' || !Number.isFinite(y)) continue;
    const p = pointOf(r, y, `${path} ${x}, ${yLabel.toLowerCase()} ${seconds(y)}`);
    points.push({ ...p, x, y });
  }
  if (!points.length) return el('p', { class: 'help' }, `No run shown has both ${path} and a ${yLabel.toLowerCase()}.`);
  const title = `${yLabel} against ${path}`;
  return el('figure', { class: 'chart-figure' },
    scatterPlot({ points, xLabel: path, yLabel: `${yLabel} (s)`, formatY: seconds, formatX: (v) => String(Number(v.toPrecision(6))), title, ...picks }),
    el('figcaption', {}, title));
}
