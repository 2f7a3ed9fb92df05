// Line charts of series, several runs overlaid: the lines on a canvas (a
// series may hold thousands of points), the axes, texts, hover cursor and
// zoom box in SVG over it. Each chart carries its own controls: linear or
// log y, exponential smoothing (the raw line stays faint behind the smoothed
// one), a reset of the zoom and a table of the same numbers.
//
// Dragging across the plot zooms into that x range; the caller may refetch
// the range (so a long series shows its real points once zoomed) through
// fetchRange. A double click, the Reset button or Escape goes back.
import { el, replaceChildren } from './dom.js';
import { svgEl, scale, niceTicks, xAxis, yAxis } from './chart.js';

const WIDTH = 640;
const HEIGHT = 300;
const MARGIN = { top: 12, right: 16, bottom: 42, left: 112 };
// Below this many chart units a drag is taken for a click.
const MIN_DRAG = 4;

// One colour per run, by its place among the runs shown, so that every chart,
// legend and table of a page gives a run the same colour (a colour-blind-safe
// set, dark enough to read against the page in both schemes).
const RUN_COLOURS = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#8a6d00', '#56b4e9', '#6b4c9a', '#7f7f7f'];
export const runColour = (index) => RUN_COLOURS[index % RUN_COLOURS.length];
export const RUN_COLOUR_COUNT = RUN_COLOURS.length;

// Exponential smoothing: each point moves toward the new value by (1 - weight).
export function smooth(values, weight) {
  if (!(weight > 0)) return values;
  const out = new Array(values.length);
  let last = null;
  for (let i = 0; i < values.length; i += 1) {
    const v = values[i];
    if (!Number.isFinite(v)) { out[i] = v; continue; }
    last = last === null ? v : last * weight + v * (1 - weight);
    out[i] = last;
  }
  return out;
}

// The index of the point whose x is nearest to `at` in a sorted array.
function nearestIndex(xs, at) {
  if (!xs.length) return -1;
  let low = 0;
  let high = xs.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (xs[mid] < at) low = mid + 1;
    else high = mid;
  }
  return low > 0 && at - xs[low - 1] < xs[low] - at ? low - 1 : low;
}

const shortNumber = (v) => (Math.abs(v) >= 1e5 || (v !== 0 && Math.abs(v) < 1e-3) ? v.toExponential(2) : String(Number(v.toPrecision(6))));

// Ticks of a log axis: the powers of ten across the range, or round values of
// the exponent when the range spans less than two of them.
function logTicks(low, high) {
  const lo = Math.floor(Math.log10(low));
  const hi = Math.ceil(Math.log10(high));
  if (hi - lo >= 2) return Array.from({ length: hi - lo + 1 }, (_, i) => lo + i);
  return niceTicks(Math.log10(low), Math.log10(high), 4);
}

// The lowest and highest finite value of the arrays; with `inX`, only
// values whose x (the series' steps) lies in it, and with `positive` only
// those above zero. Plain index loops: a first chart is drawn before the
// engine has compiled much, and these run over every point.
function finiteRange(arrays, { steps = null, inX = null, positive = false } = {}) {
  let low = Infinity;
  let high = -Infinity;
  for (let a = 0; a < arrays.length; a += 1) {
    const values = arrays[a];
    const xs = steps?.[a];
    for (let i = 0; i < values.length; i += 1) {
      const v = values[i];
      if (!Number.isFinite(v) || (positive && !(v > 0))) continue;
      if (inX && !(xs[i] >= inX[0] && xs[i] <= inX[1])) continue;
      if (v < low) low = v;
      if (v > high) high = v;
    }
  }
  return low <= high ? [low, high] : [0, 1];
}

// [x, y] pairs of two coordinate arrays, for outside checks.
function pairs(xs, ys) {
  return Array.from(xs, (px, i) => [px, ys[i]]);
}

// series: [{ id, label, colour, step: [...], value: [...] }], steps sorted.
// fetchRange(from, to) answers the series again for that x range (or null to
// keep the ones held); xLabel and yLabel name the axes; onPick(x) hears a
// click (not a drag) on the plot. The chart's setMark(x) places a second,
// solid cursor (a video's position, say) at x, or takes it away with null.
export function curveChart({ series, title, xLabel = 'step', yLabel = '', fetchRange = null, onPick = null }) {
  let full = series;
  let shown = series;
  let xDomain = null; // null: the whole range
  let logY = false;
  let weight = 0;
  let cursorAt = null;
  let placed = [];
  let markAt = null;

  const canvas = el('canvas', { class: 'chart-canvas', 'aria-hidden': 'true' });
  const svg = svgEl('svg', {
    class: 'chart curve', viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: 'group', tabindex: '0',
    'aria-roledescription': 'chart', 'aria-label': `${title}. Arrow keys move the readout, Escape resets the zoom.`,
  });
  const plotBox = el('div', { class: 'chart-dense curve-plot' }, canvas, svg);
  const readout = el('output', { class: 'chart-hover curve-readout', 'aria-live': 'polite' });
  const legend = el('ul', { class: 'curve-legend' });
  const scaleBox = el('input', { type: 'checkbox' });
  const slider = el('input', { type: 'range', min: '0', max: '0.99', step: '0.01', value: '0' });
  const weightText = el('output', {}, '0');
  const reset = el('button', { type: 'button', class: 'button button-small', hidden: true }, 'Reset zoom');
  const tableToggle = el('button', { type: 'button', class: 'button button-small', 'aria-expanded': 'false' }, 'Show as table');
  const tableBox = el('div', { class: 'table-wide curve-table', hidden: true });
  const status = el('p', { class: 'help curve-status', 'aria-live': 'polite' });

  const figure = el('figure', { class: 'curve-chart chart-figure' },
    el('figcaption', {}, title),
    el('div', { class: 'chart-controls' },
      el('label', {}, scaleBox, ' Log y'),
      el('label', {}, 'Smoothing ', slider, ' ', weightText),
      reset, tableToggle),
    legend, plotBox, readout, status, tableBox);

  let x = null;
  // scale() keeps no domain: the x one is kept for turning pixels back into x.
  let xSpan = [0, 1];
  let y = null;
  const yOf = (v) => (logY ? (v > 0 ? y(Math.log10(v)) : NaN) : y(v));

  function draw() {
    const xs = finiteRange(shown.map((s) => s.step));
    const [x0, x1] = xDomain ?? xs;
    const xTicks = xDomain ? [x0, ...niceTicks(x0, x1).filter((t) => t > x0 && t < x1), x1] : niceTicks(x0, x1);
    xSpan = [xTicks[0], xTicks[xTicks.length - 1]];
    x = scale(xSpan, [MARGIN.left, WIDTH - MARGIN.right]);
    const inView = { steps: shown.map((s) => s.step), inX: xSpan };
    let yTicks;
    if (logY) {
      const [low, high] = finiteRange(shown.map((s) => s.value), { ...inView, positive: true });
      yTicks = logTicks(low > 0 ? low : 1, high > 0 ? high : 10);
    } else {
      const [low, high] = finiteRange(shown.map((s) => s.value), inView);
      yTicks = niceTicks(low, high);
    }
    y = scale([yTicks[0], yTicks[yTicks.length - 1]], [HEIGHT - MARGIN.bottom, MARGIN.top]);
    const formatY = logY ? (t) => shortNumber(10 ** t) : shortNumber;

    // Each line in chart units: xs, the smoothed ys, and the raw ys.
    placed = shown.map((s) => {
      const values = smooth(s.value, weight);
      const n = s.step.length;
      const xs = new Float64Array(n);
      const rawYs = new Float64Array(n);
      for (let i = 0; i < n; i += 1) {
        xs[i] = x(s.step[i]);
        rawYs[i] = yOf(s.value[i]);
      }
      let ys = rawYs;
      if (weight > 0) {
        ys = new Float64Array(n);
        for (let i = 0; i < n; i += 1) ys[i] = yOf(values[i]);
      }
      return { s, xs, ys, rawYs, values };
    });
    paint();
    replaceChildren(svg,
      svgEl('title', {}, title),
      xAxis(xTicks, x, HEIGHT - MARGIN.bottom, xLabel, shortNumber),
      yAxis(yTicks, y, MARGIN.left, logY ? `${yLabel} (log)` : yLabel, formatY),
      cursorLine, markLine, dragBox, ...cursorDots);
    svg.append(hitArea);
    showCursor(cursorAt);
    showMark();
    renderTable();
  }

  const plotRect = () => ({ x: MARGIN.left, y: MARGIN.top, width: WIDTH - MARGIN.left - MARGIN.right, height: HEIGHT - MARGIN.top - MARGIN.bottom });
  const hitArea = svgEl('rect', { class: 'curve-hit', ...plotRect(), fill: 'transparent' });
  const cursorLine = svgEl('line', { class: 'curve-cursor', visibility: 'hidden', y1: MARGIN.top, y2: HEIGHT - MARGIN.bottom });
  const markLine = svgEl('line', { class: 'curve-mark', visibility: 'hidden', y1: MARGIN.top, y2: HEIGHT - MARGIN.bottom });
  const dragBox = svgEl('rect', { class: 'curve-drag', visibility: 'hidden', y: MARGIN.top, height: HEIGHT - MARGIN.top - MARGIN.bottom });
  let cursorDots = [];

  function paint() {
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = WIDTH * ratio;
    canvas.height = HEIGHT * ratio;
    const context = canvas.getContext('2d');
    context.scale(ratio, ratio);
    const r = plotRect();
    context.beginPath();
    context.rect(r.x, r.y, r.width, r.height);
    context.clip();
    context.lineJoin = 'round';
    for (const p of placed) {
      context.strokeStyle = p.s.colour;
      if (weight > 0) stroke(context, p.xs, p.rawYs, 1, 0.25);
      stroke(context, p.xs, p.ys, 1.75, 1);
    }
    cursorDots = placed.map((p) => svgEl('circle', { class: 'curve-dot', r: 3.5, fill: p.s.colour, visibility: 'hidden' }));
  }

  function stroke(context, xs, ys, width, alpha) {
    context.lineWidth = width;
    context.globalAlpha = alpha;
    context.beginPath();
    let open = false;
    for (let i = 0; i < xs.length; i += 1) {
      const px = xs[i];
      const py = ys[i];
      if (!Number.isFinite(py)) { open = false; continue; }
      if (open) context.lineTo(px, py);
      else context.moveTo(px, py);
      open = true;
    }
    context.stroke();
  }

  // The readout: every run's value at the point nearest to x.
  function showCursor(at) {
    cursorAt = at;
    const visible = at !== null && placed.length > 0;
    cursorLine.setAttribute('visibility', visible ? 'visible' : 'hidden');
    if (!visible) {
      for (const dot of cursorDots) dot.setAttribute('visibility', 'hidden');
      readout.textContent = '';
      return;
    }
    const cx = x(at);
    cursorLine.setAttribute('x1', cx.toFixed(1));
    cursorLine.setAttribute('x2', cx.toFixed(1));
    const parts = placed.map((p, i) => {
      const k = nearestIndex(p.s.step, at);
      const dot = cursorDots[i];
      if (k < 0 || !Number.isFinite(p.ys[k])) {
        dot.setAttribute('visibility', 'hidden');
        return `${p.s.label}: —`;
      }
      dot.setAttribute('cx', p.xs[k].toFixed(1));
      dot.setAttribute('cy', p.ys[k].toFixed(1));
      dot.setAttribute('visibility', 'visible');
      return `${p.s.label}: ${shortNumber(p.values[k])}${weight > 0 ? ` (raw ${shortNumber(p.s.value[k])})` : ''}`;
    });
    readout.textContent = `${xLabel} ${shortNumber(at)} · ${parts.join(' · ')}`;
  }

  function showMark() {
    const px = markAt === null ? NaN : x(markAt);
    const visible = px >= MARGIN.left - 0.5 && px <= WIDTH - MARGIN.right + 0.5;
    markLine.setAttribute('visibility', visible ? 'visible' : 'hidden');
    if (visible) {
      markLine.setAttribute('x1', px.toFixed(1));
      markLine.setAttribute('x2', px.toFixed(1));
    }
  }

  function renderLegend() {
    replaceChildren(legend, full.map((s) => el('li', {},
      el('span', { class: 'curve-swatch', style: `background: ${s.colour}`, 'aria-hidden': 'true' }), String(s.label))));
  }

  // The numbers as a table: one row per x held by any run.
  function renderTable() {
    if (tableBox.hidden) return;
    const steps = [...new Set(shown.flatMap((s) => s.step))].sort((a, b) => a - b);
    const lookups = shown.map((s) => new Map(s.step.map((st, i) => [st, s.value[i]])));
    replaceChildren(tableBox, el('table', { class: 'compare-table' },
      el('caption', { class: 'visually-hidden' }, title),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, xLabel),
        shown.map((s) => el('th', { scope: 'col' },
          el('span', { class: 'curve-swatch', style: `background: ${s.colour}`, 'aria-hidden': 'true' }), String(s.label))))),
      el('tbody', {}, steps.map((st) => el('tr', {}, el('th', { scope: 'row', class: 'numeric' }, String(st)),
        lookups.map((m) => el('td', { class: 'numeric' }, m.has(st) ? String(m.get(st)) : '—')))))));
  }

  const toChart = (event) => {
    const box = svg.getBoundingClientRect();
    return (event.clientX - box.left) * (WIDTH / box.width);
  };
  const clampX = (px) => Math.min(WIDTH - MARGIN.right, Math.max(MARGIN.left, px));
  const xAtPixel = (px) => {
    const [d0, d1] = xSpan;
    return d0 + ((px - MARGIN.left) / (WIDTH - MARGIN.left - MARGIN.right)) * (d1 - d0);
  };
  let dragFrom = null;

  svg.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    dragFrom = clampX(toChart(event));
    svg.setPointerCapture?.(event.pointerId);
  });
  svg.addEventListener('pointermove', (event) => {
    const px = clampX(toChart(event));
    if (dragFrom !== null) {
      dragBox.setAttribute('x', Math.min(dragFrom, px).toFixed(1));
      dragBox.setAttribute('width', Math.abs(px - dragFrom).toFixed(1));
      dragBox.setAttribute('visibility', 'visible');
    }
    showCursor(xAtPixel(px));
  });
  svg.addEventListener('pointerup', (event) => {
    if (dragFrom === null) return;
    const px = clampX(toChart(event));
    const from = dragFrom;
    dragFrom = null;
    dragBox.setAttribute('visibility', 'hidden');
    if (Math.abs(px - from) >= MIN_DRAG) zoomTo(xAtPixel(Math.min(from, px)), xAtPixel(Math.max(from, px)));
    else onPick?.(xAtPixel(px));
  });
  svg.addEventListener('pointerleave', () => { if (dragFrom === null) showCursor(null); });
  svg.addEventListener('dblclick', () => resetZoom());
  svg.addEventListener('keydown', (event) => {
    const move = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (move) {
      event.preventDefault();
      const steps = [...new Set(shown.flatMap((s) => s.step))].sort((a, b) => a - b);
      if (!steps.length) return;
      const index = cursorAt === null ? (move > 0 ? 0 : steps.length - 1)
        : Math.min(steps.length - 1, Math.max(0, nearestIndex(steps, cursorAt) + move));
      showCursor(steps[index]);
    } else if (event.key === 'Escape' && xDomain) {
      resetZoom();
    }
  });

  let asked = 0;
  async function zoomTo(from, to) {
    xDomain = [from, to];
    reset.hidden = false;
    const ask = ++asked;
    if (fetchRange) {
      status.textContent = 'Loading the range…';
      try {
        const again = await fetchRange(from, to);
        if (ask !== asked) return;
        if (again) shown = again;
        status.textContent = '';
      } catch (error) {
        if (ask !== asked) return;
        status.textContent = `The range could not be loaded: ${error.message}`;
      }
    }
    draw();
  }

  function resetZoom() {
    asked += 1;
    xDomain = null;
    shown = full;
    reset.hidden = true;
    status.textContent = '';
    draw();
  }

  scaleBox.addEventListener('change', () => { logY = scaleBox.checked; draw(); });
  slider.addEventListener('input', () => {
    weight = Number(slider.value);
    weightText.textContent = slider.value;
    draw();
  });
  reset.addEventListener('click', () => resetZoom());
  tableToggle.addEventListener('click', () => {
    const open = tableBox.hidden;
    tableBox.hidden = !open;
    tableToggle.setAttribute('aria-expanded', String(open));
    tableToggle.textContent = open ? 'Hide table' : 'Show as table';
    renderTable();
  });

  // What the chart plots, in chart units, for checks from outside (the
  // tests read the lines back from here rather than from the pixels).
  // New data for the same chart (the run wrote more points): scale, smoothing
  // and the zoom stay, a zoomed range is asked for again.
  figure.update = (next) => {
    full = next;
    renderLegend();
    if (xDomain && fetchRange) zoomTo(xDomain[0], xDomain[1]);
    else {
      shown = full;
      draw();
    }
  };
  figure.setMark = (at) => {
    markAt = at;
    showMark();
  };
  // The x range of the whole series, zoom or not.
  figure.dataRange = () => finiteRange(full.map((s) => s.step));
  figure.plotted = () => ({
    xDomain: [xAtPixel(MARGIN.left), xAtPixel(WIDTH - MARGIN.right)],
    dataRange: figure.dataRange(),
    mark: markLine.getAttribute('visibility') === 'visible' ? { at: markAt, x: Number(markLine.getAttribute('x1')) } : null,
    plot: plotRect(),
    series: placed.map((p) => ({ id: p.s.id, colour: p.s.colour, points: pairs(p.xs, p.ys), raw: pairs(p.xs, p.rawYs) })),
  });

  renderLegend();
  draw();
  return figure;
}
