// The run page's curves: one small chart per metric key the run records,
// each zoomable into its real points, and the plot of two numeric columns
// of one of its CSV or TSV files.
import { el, replaceChildren } from './dom.js';
import { listMetrics, getMetric, getTableColumns, getTableColumn } from './api.js';
import { curveChart, runColour } from './curves.js';

const POINTS = 500;

// Null until the run turns out to record metrics; then a card filling in.
export async function runCurves(run) {
  const keys = await listMetrics(run.id).catch(() => null);
  if (!keys?.length) return null;
  const grid = el('div', { class: 'curve-grid' });
  const card = el('section', { class: 'card run-curves', 'aria-labelledby': 'curves-heading' },
    el('h2', { id: 'curves-heading' }, 'Metrics'), grid);
  replaceChildren(grid, keys.map(({ key }) => {
    const slot = el('div', { class: 'curve-cell' }, el('p', { class: 'help' }, `Loading ${key}…`));
    drawKey(slot, run, key);
    return slot;
  }));
  return card;
}

async function drawKey(slot, run, key) {
  const asSeries = (answer) => [{ id: String(run.id), label: String(run.name), colour: runColour(0), step: answer.step, value: answer.value }];
  try {
    const answer = await getMetric(run.id, key, { points: POINTS });
    const fetchRange = async (from, to) => asSeries(await getMetric(run.id, key,
      { points: POINTS, from: Math.max(0, from), to: Math.max(0, to) }));
    replaceChildren(slot, curveChart({ series: asSeries(answer), title: key, xLabel: 'step', yLabel: key, fetchRange }));
  } catch (error) {
    replaceChildren(slot, el('p', { class: 'help' }, `${key} could not be loaded: ${error.message}`));
  }
}

// x and y picked among the file's numeric columns (x may be the row number),
// then the chart of y against x.
export function tablePlot(run, path) {
  const box = el('div', { class: 'table-plot' }, el('p', { class: 'help' }, 'Reading the columns…'));
  fillTablePlot(box, run, path);
  return box;
}

async function fillTablePlot(box, run, path) {
  let numeric;
  try {
    const table = await getTableColumns(run.id, path);
    if (!table) throw new Error('this server does not read tables');
    numeric = table.columns.filter((c) => c.numeric).map((c) => c.name);
  } catch (error) {
    replaceChildren(box, el('p', { class: 'help' }, `The columns could not be read: ${error.message}`));
    return;
  }
  if (!numeric.length) {
    replaceChildren(box, el('p', { class: 'help' }, 'This file has no numeric column to plot.'));
    return;
  }
  const xPick = el('select', { name: 'plot-x' }, el('option', { value: '' }, 'row number'),
    numeric.map((n) => el('option', { value: n }, n)));
  const yPick = el('select', { name: 'plot-y' }, numeric.map((n) => el('option', { value: n }, n)));
  if (numeric.length > 1) {
    xPick.value = numeric[0];
    yPick.value = numeric[1];
  }
  const slot = el('div');
  const draw = async () => {
    const [xColumn, yColumn] = [xPick.value, yPick.value];
    try {
      const answer = await getTableColumn(run.id, path, xColumn, yColumn, { points: POINTS });
      if (xColumn !== xPick.value || yColumn !== yPick.value) return;
      replaceChildren(slot, curveChart({
        series: [{ id: String(run.id), label: String(run.name), colour: runColour(0), step: answer.step, value: answer.value }],
        title: `${yColumn} of ${path}`, xLabel: xColumn || 'row', yLabel: yColumn,
      }));
    } catch (error) {
      replaceChildren(slot, el('p', { class: 'help' }, `The columns could not be plotted: ${error.message}`));
    }
  };
  xPick.addEventListener('change', draw);
  yPick.addEventListener('change', draw);
  replaceChildren(box, el('div', { class: 'curve-picker' }, el('label', {}, 'x', xPick), el('label', {}, 'y', yPick)), slot);
  draw();
}
