// The catalogue's "Charts" disclosure: search and total time per pattern as
// strip plots, and a scatter of one numeric setting or record column (a
// metric, a summary value) against a time or another record column, its
// points coloured by pattern when asked. It draws the rows that pass the
// current filters, and only while it is open.
import { el, replaceChildren } from './dom.js';
import { stripPlot, scatterPlot } from './chart.js';
import { navigate } from './router.js';
import { configColumn, recordColumn, recordLabel, recordKey } from './catalogue_columns.js';
import { PATTERNS } from './run_config.js';

const TIMES = [['search_time', 'Search time'], ['total_time', 'Total time']];
const seconds = (v) => `${Number(v.toPrecision(6))} s`;
const plain = (v) => String(Number(v.toPrecision(6)));
const HOVER_HINT = 'Point at a run to see it; click to open it.';
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function chartsPanel({ onChange }) {
  const hover = el('p', { class: 'chart-hover', 'aria-live': 'polite' }, HOVER_HINT);
  const strips = el('div', { class: 'chart-strips' });
  const xSelect = el('select', { id: 'chart-x' });
  const ySelect = el('select', { id: 'chart-y' });
  const colourBox = el('input', { type: 'checkbox', id: 'chart-colour' });
  const legend = el('ul', { class: 'chart-legend', 'aria-label': 'Patterns' });
  const scatter = el('div', { class: 'chart-scatter' });
  const root = el('details', { class: 'charts card' },
    el('summary', {}, el('h2', {}, 'Charts')),
    hover,
    strips,
    el('div', { class: 'chart-controls' },
      el('label', { for: 'chart-x' }, 'Setting'), xSelect,
      el('label', { for: 'chart-y' }, 'against'), ySelect,
      el('span', { class: 'chart-colour' }, colourBox, el('label', { for: 'chart-colour' }, 'Colour by pattern'))),
    legend,
    scatter);
  let last = null;

  root.addEventListener('toggle', () => {
    onChange({ open: root.open });
    if (root.open && last) draw(last);
  });
  xSelect.addEventListener('change', () => onChange({ x: xSelect.value }));
  ySelect.addEventListener('change', () => onChange({ y: ySelect.value }));
  colourBox.addEventListener('change', () => onChange({ colour: colourBox.checked ? 'pattern' : '' }));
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

  // rows: the filtered records; choices() the axes' choices, asked for
  // only while open: { numericPaths: setting paths with numbers, recordIds:
  // the record columns some run can fill ("last:loss", ...) }.
  function draw({ rows, choices, state }) {
    last = { rows, choices, state };
    root.open = state.chartsOpen;
    if (!root.open) return;
    const { numericPaths, recordIds } = choices();
    replaceChildren(strips, TIMES.map(([key, label]) => strip(rows, key, label, picks)));
    const records = recordIds.map((id) => [recordKey(id), recordLabel(id)]);
    const xKeys = [...numericPaths, ...records.map(([key]) => key)];
    const x = xKeys.includes(state.chartX) ? state.chartX : xKeys[0];
    replaceChildren(xSelect,
      optionGroup('Settings', numericPaths.map((p) => [p, p]), x),
      optionGroup('Metrics and summary values', records, x));
    const y = [...TIMES.map(([key]) => key), ...records.map(([key]) => key)].includes(state.chartY) ? state.chartY : 'search_time';
    replaceChildren(ySelect, optionGroup('Times', TIMES, y), optionGroup('Metrics and summary values', records, y));
    colourBox.checked = state.chartColour === 'pattern';
    const byPattern = colourBox.checked ? patternColours() : null;
    replaceChildren(legend);
    legend.hidden = true;
    if (x === undefined) {
      replaceChildren(scatter, el('p', { class: 'help' }, 'No numeric setting or record to plot.'));
      return;
    }
    const figure = scatterOf(rows, axisOf(x, rows), axisOf(y, rows), byPattern, picks);
    replaceChildren(scatter, figure.node);
    if (byPattern && figure.groups.size) {
      legend.hidden = false;
      replaceChildren(legend, [...figure.groups].map(([group, { colour, count }]) => el('li', {},
        el('span', { class: 'chart-swatch', style: `background: ${colour}`, 'aria-hidden': 'true' }), `${group} (${count})`)));
    }
  }

  return { root, draw };
}

function optionGroup(label, options, chosen) {
  if (!options.length) return null;
  return el('optgroup', { label }, options.map(([value, text]) => el('option', { value, selected: value === chosen }, text)));
}

// A scatter axis: its label, how a value reads in a point's title, and the
// value of a run (a number or null).
function axisOf(key, rows) {
  const time = TIMES.find(([k]) => k === key);
  if (time) {
    return { label: `${time[1]} (s)`, phrase: time[1].toLowerCase(), format: seconds, value: (r) => (finite(r.sim[key]) ? r.sim[key] : null) };
  }
  if (key.startsWith('rec.')) {
    const id = key.slice('rec.'.length);
    const label = recordLabel(id);
    return { label, phrase: label, format: plain, value: recordColumn(id, rows).value };
  }
  return { label: key, phrase: key, format: plain, raw: true, value: configColumn(key, rows).value };
}

// Each pattern's colour as the style sheet gives it; runs naming several
// patterns or none share one.
function patternColours() {
  const style = getComputedStyle(document.documentElement);
  const colour = (name) => style.getPropertyValue(`--pattern-${name}`).trim() || '#6b7280';
  const single = new Map(PATTERNS.map((p) => [p, colour(p)]));
  const other = colour('other');
  return (patternText) => single.get(patternText) ?? other;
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

function scatterOf(rows, xAxis, yAxis, colourOf, picks) {
  const points = [];
  const groups = new Map();
  for (const r of rows) {
    const x = xAxis.value(r);
    const y = yAxis.value(r);
    if (!finite(x) || !finite(y)) continue;
    const p = pointOf(r, y, `${xAxis.phrase} ${xAxis.raw ? x : xAxis.format(x)}, ${yAxis.phrase} ${yAxis.format(y)}`);
    if (colourOf) {
      p.colour = colourOf(r.patternText);
      const group = groups.get(r.patternText) ?? { colour: p.colour, count: 0 };
      group.count += 1;
      groups.set(r.patternText, group);
    }
    points.push({ ...p, x, y });
  }
  if (!points.length) {
    return { node: el('p', { class: 'help' }, `No run shown has both ${xAxis.phrase} and ${article(yAxis.phrase)}.`), groups };
  }
  const title = `${yAxis.label.replace(/ \(s\)$/, '')} against ${xAxis.label}`;
  const sorted = new Map([...groups].sort((a, b) => a[0].localeCompare(b[0])));
  return {
    node: el('figure', { class: 'chart-figure' },
      scatterPlot({ points, xLabel: xAxis.label, yLabel: yAxis.label, formatY: yAxis.format, formatX: plain, title, ...picks }),
      el('figcaption', {}, title)),
    groups: sorted,
  };
}

const article = (phrase) => (/^(search|total) time$/.test(phrase) ? `a ${phrase}` : phrase);
