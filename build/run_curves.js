// The run page's curves: one small chart per metric key the run records,
// each zoomable into its real points, and the plot of two numeric columns
// of one of its CSV or TSV files.
import { el, replaceChildren } from './dom.js';
import { listMetrics, getMetric, getTableColumns, getTableColumn } from './api.js';
import { curveChart, runColour } from './curves.js';

const POINTS = 500;

// { card, refresh() }: the card stays out of the page (null) until the run
// records a metric; refresh() reads the keys again, adds charts of new ones
// and redraws the others with their new points, and answers the card.
export function runCurves(run) {
  const grid = el('div', { class: 'curve-grid' });
  const charts = new Map();
  let card = null;
  async function refresh() {
    const keys = await listMetrics(run.id).catch(() => null);
    if (!keys?.length) return card;
    card ??= el('section', { class: 'card run-curves', 'aria-labelledby': 'curves-heading' },
      el('h2', { id: 'curves-heading' }, 'Metrics'), grid);
    await Promise.all(keys.map(({ key }) => {
      if (!charts.has(key)) {
        const slot = el('div', { class: 'curve-cell' }, el('p', { class: 'help' }, `Loading ${key}…`));
        charts.set(key, { slot, chart: null });
        grid.append(slot);
      }
      return drawKey(charts.get(key), run, key);
    }));
    return card;
  }
  return { refresh };
}

// One series of this run, as the chart takes it.
const ofRun = (run, answer) => [{ id: String(run.id), label: String(run.name), colour: runColour(0), step: answer.step, value: answer.value }];

async function drawKey(held, run, key) {
  const asSeries = (answer) => ofRun(run, answer);
  try {
    const answer = await getMetric(run.id, key, { points: POINTS });
    if (held.chart) {
      held.chart.update(asSeries(answer));
      return;
    }
    const fetchRange = async (from, to) => asSeries(await getMetric(run.id, key,
      { points: POINTS, from: Math.max(0, from), to: Math.max(0, to) }));
    held.chart = curveChart({ series: asSeries(answer), title: key, xLabel: 'step', yLabel: key, fetchRange });
    replaceChildren(held.slot, held.chart);
  } catch (error) {
    if (!held.chart) replaceChildren(held.slot, el('p', { class: 'help' }, `${key} could not be loaded: ${error.message}`));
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
      const asSeries = (a) => ofRun(run, a);
      const fetchRange = async (from, to) => asSeries(await getTableColumn(run.id, path, xColumn, yColumn, { points: POINTS, from, to }));
      replaceChildren(slot, curveChart({
        series: asSeries(answer), title: `${yColumn} of ${path}`, xLabel: xColumn || 'row', yLabel: yColumn, fetchRange,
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
