// The run page's curves: one small chart per metric key the run records,
// each zoomable into its real points.
import { el, replaceChildren } from './dom.js';
import { listMetrics, getMetric } from './api.js';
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
