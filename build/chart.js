// Two small charts: a strip plot (one row of points per group, the median
// marked) and a scatter plot, with axes and labels in SVG (text nodes, never
// markup). Up to DENSE_POINTS points each point is an SVG link to its run
// with a text title; beyond, the points are drawn faintly on a canvas under
// the SVG, so that where they crowd shows as depth, and the pointer (or the
// arrow keys) picks the nearest one.

const SVG = 'http://www.w3.org/2000/svg';
export const DENSE_POINTS = 400;
// How far from a point, in chart units, the pointer still picks it.
const PICK_RADIUS = 16;
const WIDTH = 640;
const MARGIN = { top: 12, right: 16, bottom: 42, left: 112 };

export function svgEl(tag, attrs = {}, ...children) {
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

export function scale([d0, d1], [r0, r1]) {
  return (v) => r0 + ((v - d0) / (d1 - d0)) * (r1 - r0);
}

export function xAxis(ticks, x, y, label, format) {
  return svgEl('g', { class: 'axis axis-x' },
    svgEl('line', { x1: x(ticks[0]), x2: x(ticks[ticks.length - 1]), y1: y, y2: y }),
    ...ticks.map((t) => svgEl('g', { transform: `translate(${x(t)},${y})` },
      svgEl('line', { y2: 5 }), svgEl('text', { y: 18, 'text-anchor': 'middle' }, format(t)))),
    svgEl('text', { class: 'axis-label', x: (x(ticks[0]) + x(ticks[ticks.length - 1])) / 2, y: y + 36, 'text-anchor': 'middle' }, label));
}

export function yAxis(ticks, y, x, label, format) {
  return svgEl('g', { class: 'axis axis-y' },
    svgEl('line', { x1: x, x2: x, y1: y(ticks[0]), y2: y(ticks[ticks.length - 1]) }),
    ...ticks.map((t) => svgEl('g', { transform: `translate(${x},${y(t)})` },
      svgEl('line', { x2: -5 }), svgEl('text', { x: -8, dy: '0.32em', 'text-anchor': 'end' }, format(t)))),
    svgEl('text', { class: 'axis-label', transform: `translate(${x - 64},${(y(ticks[0]) + y(ticks[ticks.length - 1])) / 2}) rotate(-90)`, 'text-anchor': 'middle' }, label));
}

// A point's `colour`, when given, fills it instead of the accent.
function point(cx, cy, { href, title, id, colour }) {
  return svgEl('a', { href, class: 'chart-point', 'data-id': id, 'aria-label': title },
    svgEl('circle', { cx: cx.toFixed(1), cy: cy.toFixed(1), r: 4, style: colour ? `fill: ${colour}` : null }),
    svgEl('title', {}, title));
}

// A stable small offset per run, so points of equal value spread a little
// and stay put between redraws.
function jitter(id, span) {
  const h = Math.imul(Number(id) ^ 0x9e3779b9, 0x85ebca6b) >>> 0;
  return ((h % 1000) / 1000 - 0.5) * span;
}

// groups: [{ label, points: [{ value, id, href, title }] }]; onHover(point
// or null) and onOpen(point) serve the dense form.
export function stripPlot({ groups, axisLabel, format = String, title, onHover, onOpen }) {
  const rowHeight = 44;
  const height = MARGIN.top + MARGIN.bottom + rowHeight * Math.max(groups.length, 1);
  const values = groups.flatMap((g) => g.points.map((p) => p.value));
  const ticks = niceTicks(Math.min(...values), Math.max(...values));
  const x = scale([ticks[0], ticks[ticks.length - 1]], [MARGIN.left, WIDTH - MARGIN.right]);
  const dense = values.length > DENSE_POINTS;
  const placed = [];
  const rows = groups.map((group, i) => {
    const cy = MARGIN.top + rowHeight * (i + 0.5);
    const mid = median(group.points.map((p) => p.value));
    const spots = group.points.map((p) => ({ point: p, cx: x(p.value), cy: cy + jitter(p.id, rowHeight * 0.55) }));
    placed.push(...spots);
    return svgEl('g', { class: 'strip' },
      svgEl('text', { class: 'strip-label', x: MARGIN.left - 10, y: cy, dy: '0.32em', 'text-anchor': 'end' },
        `${group.label} (${group.points.length})`),
      ...(dense ? [] : spots.map((spot) => point(spot.cx, spot.cy, spot.point))),
      mid === null ? null : svgEl('line', {
        class: 'median', x1: x(mid), x2: x(mid), y1: cy - rowHeight * 0.42, y2: cy + rowHeight * 0.42,
        'data-value': mid,
      }, svgEl('title', {}, `${group.label}: median ${format(mid)}`)));
  });
  const svg = svgEl('svg', { class: 'chart', viewBox: `0 0 ${WIDTH} ${height}`, role: 'group', 'aria-label': title },
    svgEl('title', {}, title), ...rows, xAxis(ticks, x, height - MARGIN.bottom, axisLabel, format));
  return dense ? denseChart(svg, placed, { height, onHover, onOpen }) : svg;
}

// points: [{ x, y, id, href, title, colour (optional) }]
export function scatterPlot({ points, xLabel, yLabel, formatX = String, formatY = String, title, onHover, onOpen }) {
  const height = 320;
  const xTicks = niceTicks(Math.min(...points.map((p) => p.x)), Math.max(...points.map((p) => p.x)));
  const yTicks = niceTicks(Math.min(...points.map((p) => p.y)), Math.max(...points.map((p) => p.y)));
  const x = scale([xTicks[0], xTicks[xTicks.length - 1]], [MARGIN.left, WIDTH - MARGIN.right]);
  const y = scale([yTicks[0], yTicks[yTicks.length - 1]], [height - MARGIN.bottom, MARGIN.top]);
  const placed = points.map((p) => ({ point: p, cx: x(p.x), cy: y(p.y) }));
  const dense = points.length > DENSE_POINTS;
  const svg = svgEl('svg', { class: 'chart', viewBox: `0 0 ${WIDTH} ${height}`, role: 'group', 'aria-label': title },
    svgEl('title', {}, title),
    ...(dense ? [] : placed.map((spot) => point(spot.cx, spot.cy, spot.point))),
    xAxis(xTicks, x, height - MARGIN.bottom, xLabel, formatX),
    yAxis(yTicks, y, MARGIN.left, yLabel, formatY));
  return dense ? denseChart(svg, placed, { height, onHover, onOpen }) : svg;
}

// The dense form: the points on a canvas under the SVG, one ring in the SVG
// marking the point picked. The pointer picks the nearest point within
// PICK_RADIUS; the arrow keys walk the points from left to right; a click or
// Enter opens the one picked.
function denseChart(svg, placed, { height, onHover = () => {}, onOpen = () => {} }) {
  const canvas = document.createElement('canvas');
  canvas.className = 'chart-canvas';
  canvas.setAttribute('aria-hidden', 'true');
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  canvas.width = WIDTH * ratio;
  canvas.height = height * ratio;
  const context = canvas.getContext('2d');
  context.scale(ratio, ratio);
  const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() || '#1f6f78';
  context.globalAlpha = 0.22;
  for (const { cx, cy, point: p } of placed) {
    context.fillStyle = p.colour || accent;
    context.beginPath();
    context.arc(cx, cy, 3.5, 0, 2 * Math.PI);
    context.fill();
  }

  const ring = svgEl('circle', { class: 'chart-pick', r: 6, visibility: 'hidden' });
  svg.append(ring);
  svg.setAttribute('tabindex', '0');
  svg.setAttribute('aria-roledescription', 'chart');
  svg.dataset.points = String(placed.length);
  const byX = [...placed].sort((a, b) => a.cx - b.cx);
  let picked = null;
  const pick = (spot) => {
    picked = spot;
    ring.setAttribute('visibility', spot ? 'visible' : 'hidden');
    if (spot) {
      ring.setAttribute('cx', spot.cx.toFixed(1));
      ring.setAttribute('cy', spot.cy.toFixed(1));
    }
    svg.style.cursor = spot ? 'pointer' : '';
    onHover(spot ? spot.point : null);
  };
  const toChart = (event) => {
    const box = svg.getBoundingClientRect();
    return [(event.clientX - box.left) * (WIDTH / box.width), (event.clientY - box.top) * (height / box.height)];
  };
  svg.addEventListener('pointermove', (event) => {
    const [px, py] = toChart(event);
    let best = null;
    let bestDistance = PICK_RADIUS * PICK_RADIUS;
    for (const spot of placed) {
      const d = (spot.cx - px) ** 2 + (spot.cy - py) ** 2;
      if (d <= bestDistance) {
        best = spot;
        bestDistance = d;
      }
    }
    if (best !== picked) pick(best);
  });
  svg.addEventListener('pointerleave', () => pick(null));
  svg.addEventListener('click', () => { if (picked) onOpen(picked.point); });
  svg.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (step) {
      event.preventDefault();
      const at = picked ? byX.indexOf(picked) : (step > 0 ? -1 : byX.length);
      pick(byX[Math.min(byX.length - 1, Math.max(0, at + step))] ?? null);
    } else if (event.key === 'Enter' && picked) {
      onOpen(picked.point);
    }
  });
  const wrap = document.createElement('div');
  wrap.className = 'chart-dense';
  wrap.append(canvas, svg);
  return wrap;
}
