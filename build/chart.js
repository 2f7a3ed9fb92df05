// Two small SVG charts: a strip plot (one row of points per group, the
// median marked) and a scatter plot. Every point is a link to its run with a
// text title; labels go in as text nodes, never as markup.

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 640;
const MARGIN = { top: 12, right: 16, bottom: 42, left: 112 };

function svgEl(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null) node.setAttribute(key, String(value));
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Round tick steps (1, 2 or 5 times a power of ten) across [low, high].
export function niceTicks(low, high, count = 5) {
  if (!(high > low)) {
    const pad = Math.abs(low) > 0 ? Math.abs(low) * 0.1 : 1;
    return niceTicks(low - pad, high + pad, count);
  }
  const raw = (high - low) / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
  const ticks = [];
  for (let t = Math.floor(low / step) * step; t <= high + step * 1e-9; t += step) {
    ticks.push(Number(t.toPrecision(12)));
  }
  if (ticks[ticks.length - 1] < high) ticks.push(Number((ticks[ticks.length - 1] + step).toPrecision(12)));
  return ticks;
}

export function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function scale([d0, d1], [r0, r1]) {
  return (v) => r0 + ((v - d0) / (d1 - d0)) * (r1 - r0);
}

function xAxis(ticks, x, y, label, format) {
  return svgEl('g', { class: 'axis axis-x' },
    svgEl('line', { x1: x(ticks[0]), x2: x(ticks[ticks.length - 1]), y1: y, y2: y }),
    ...ticks.map((t) => svgEl('g', { transform: `translate(${x(t)},${y})` },
      svgEl('line', { y2: 5 }), svgEl('text', { y: 18, 'text-anchor': 'middle' }, format(t)))),
    svgEl('text', { class: 'axis-label', x: (x(ticks[0]) + x(ticks[ticks.length - 1])) / 2, y: y + 36, 'text-anchor': 'middle' }, label));
}

function yAxis(ticks, y, x, label, format) {
  return svgEl('g', { class: 'axis axis-y' },
    svgEl('line', { x1: x, x2: x, y1: y(ticks[0]), y2: y(ticks[ticks.length - 1]) }),
    ...ticks.map((t) => svgEl('g', { transform: `translate(${x},${y(t)})` },
      svgEl('line', { x2: -5 }), svgEl('text', { x: -8, dy: '0.32em', 'text-anchor': 'end' }, format(t)))),
    svgEl('text', { class: 'axis-label', transform: `translate(${x - 64},${(y(ticks[0]) + y(ticks[ticks.length - 1])) / 2}) rotate(-90)`, 'text-anchor': 'middle' }, label));
}

function point(cx, cy, { href, title, id }) {
  return svgEl('a', { href, class: 'chart-point', 'data-id': id, 'aria-label': title },
    svgEl('circle', { cx: cx.toFixed(1), cy: cy.toFixed(1), r: 4 }), svgEl('title', {}, title));
}

// A stable small offset per run, so points of equal value spread a little
// and stay put between redraws.
function jitter(id, span) {
  const h = Math.imul(Number(id) ^ 0x9e3779b9, 0x85ebca6b) >>> 0;
  return ((h % 1000) / 1000 - 0.5) * span;
}

// groups: [{ label, points: [{ value, id, href, title }] }]
export function stripPlot({ groups, axisLabel, format = String, title }) {
  const rowHeight = 44;
  const height = MARGIN.top + MARGIN.bottom + rowHeight * Math.max(groups.length, 1);
  const values = groups.flatMap((g) => g.points.map((p) => p.value));
  const ticks = niceTicks(Math.min(...values), Math.max(...values));
  const x = scale([ticks[0], ticks[ticks.length - 1]], [MARGIN.left, WIDTH - MARGIN.right]);
  const rows = groups.map((group, i) => {
    const cy = MARGIN.top + rowHeight * (i + 0.5);
    const mid = median(group.points.map((p) => p.value));
    return svgEl('g', { class: 'strip' },
      svgEl('text', { class: 'strip-label', x: MARGIN.left - 10, y: cy, dy: '0.32em', 'text-anchor': 'end' },
        `${group.label} (${group.points.length})`),
      ...group.points.map((p) => point(x(p.value), cy + jitter(p.id, rowHeight * 0.55), p)),
      mid === null ? null : svgEl('line', {
        class: 'median', x1: x(mid), x2: x(mid), y1: cy - rowHeight * 0.42, y2: cy + rowHeight * 0.42,
        'data-value': mid,
      }, svgEl('title', {}, `${group.label}: median ${format(mid)}`)));
  });
  return svgEl('svg', { class: 'chart', viewBox: `0 0 ${WIDTH} ${height}`, role: 'group', 'aria-label': title },
    svgEl('title', {}, title), ...rows, xAxis(ticks, x, height - MARGIN.bottom, axisLabel, format));
}

// points: [{ x, y, id, href, title }]
export function scatterPlot({ points, xLabel, yLabel, formatX = String, formatY = String, title }) {
  const height = 320;
  const xTicks = niceTicks(Math.min(...points.map((p) => p.x)), Math.max(...points.map((p) => p.x)));
  const yTicks = niceTicks(Math.min(...points.map((p) => p.y)), Math.max(...points.map((p) => p.y)));
  const x = scale([xTicks[0], xTicks[xTicks.length - 1]], [MARGIN.left, WIDTH - MARGIN.right]);
  const y = scale([yTicks[0], yTicks[yTicks.length - 1]], [height - MARGIN.bottom, MARGIN.top]);
  return svgEl('svg', { class: 'chart', viewBox: `0 0 ${WIDTH} ${height}`, role: 'group', 'aria-label': title },
    svgEl('title', {}, title),
    ...points.map((p) => point(x(p.x), y(p.y), p)),
    xAxis(xTicks, x, height - MARGIN.bottom, xLabel, formatX),
    yAxis(yTicks, y, MARGIN.left, yLabel, formatY));
}
