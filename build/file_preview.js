// Looking at a result file without leaving the page: videos play, images show
// as thumbnails that open large, text, logs, JSON and CSV show from their first
// 256 KiB, and HTML shows in a sandbox where none of its scripts run.
import { el, replaceChildren } from './dom.js';
import { fetchHead } from './api.js';
import { humanSize } from './format.js';
import { parseDelimited } from './delimited_text.js';
import { findSyntaxError, indentJson } from './json_check.js';

export const TEXT_LIMIT = 256 * 1024;
export const CSV_ROW_LIMIT = 500;

const BY_EXTENSION = {
  video: ['mp4', 'm4v', 'webm', 'ogv'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp'],
  svg: ['svg'],
  html: ['html', 'htm', 'xhtml'],
  csv: ['csv'],
  tsv: ['tsv'],
  json: ['json', 'geojson'],
  xml: ['xml', 'xsl', 'xslt', 'kml', 'gpx'],
  text: ['txt', 'log', 'md', 'yaml', 'yml', 'out', 'err', 'ini', 'cfg', 'conf', 'toml', 'dat'],
};

// The way a file is previewed, from its name and (when known) its content
// type: one of the keys above, or null for download only.
export function previewKind(name, type) {
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  for (const [kind, extensions] of Object.entries(BY_EXTENSION)) {
    if (extensions.includes(extension)) return kind;
  }
  const media = String(type || '').split(';')[0].trim().toLowerCase();
  if (media === 'text/html' || media === 'application/xhtml+xml') return 'html';
  if (media === 'image/svg+xml') return 'svg';
  if (media === 'video/mp4' || media === 'video/webm') return 'video';
  if (media.startsWith('image/')) return 'image';
  if (media === 'text/csv') return 'csv';
  if (media === 'application/json' || media.endsWith('+json')) return 'json';
  if (media.endsWith('/xml') || media.endsWith('+xml')) return 'xml';
  if (media.startsWith('text/')) return 'text';
  return null;
}

// Whether the browser may open the file as a page of its own. Markup (HTML,
// SVG, XML) could run scripts in the app's origin, and so could anything of
// unknown type: those are only ever downloaded.
export function opensSafely(kind) {
  return ['video', 'image', 'csv', 'tsv', 'json', 'text'].includes(kind);
}

export function preview(kind, { url, name, plot = null }) {
  const box = el('div', { class: `preview preview-${kind}` });
  const build = {
    video: videoPreview, image: imagePreview, svg: imagePreview, html: htmlPreview,
    csv: textPreview, tsv: textPreview, json: textPreview, xml: textPreview, text: textPreview,
  }[kind];
  build(box, { url, name, kind, plot });
  return box;
}

function downloadLink(url, name, label = 'download it') {
  return el('a', { href: url, download: name }, label);
}

function problem(box, ...text) {
  replaceChildren(box, el('p', { class: 'preview-problem', role: 'status' }, ...text));
}

// A video the browser can't decode either fails outright or loads with no
// picture; both end in the same message instead of a player stuck at 0:00.
function videoPreview(box, { url, name }) {
  const video = el('video', { controls: true, preload: 'metadata', src: url });
  video.setAttribute('aria-label', `Video ${name}`);
  const unplayable = () => problem(box,
    'This video can’t be played in the browser (codec); ', downloadLink(url, name), '.');
  video.addEventListener('error', unplayable);
  video.addEventListener('loadedmetadata', () => {
    if (!video.videoWidth) unplayable();
  });
  replaceChildren(box, video);
}

function imagePreview(box, { url, name }) {
  const image = el('img', { src: url, alt: name, class: 'thumbnail' });
  image.addEventListener('error', () => problem(box, 'This image can’t be shown; ', downloadLink(url, name), '.'));
  replaceChildren(box, el('button', {
    type: 'button', class: 'thumbnail-button', title: 'Show full size',
    onclick: () => lightbox(url, name),
  }, image, el('span', { class: 'visually-hidden' }, `Show ${name} full size`)));
}

// Full size over the page; Escape, the button or a click beside the image
// closes it.
function lightbox(url, name) {
  const close = el('button', { type: 'button', class: 'button lightbox-close' }, 'Close');
  const dialog = el('dialog', { class: 'lightbox', 'aria-label': name },
    el('img', { src: url, alt: name }),
    el('div', { class: 'lightbox-bar' }, el('span', { class: 'lightbox-name' }, name), close));
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
}

// No allow-scripts and no allow-same-origin: the page is drawn, but nothing
// in it runs, and it has no access to this app.
function htmlPreview(box, { url, name }) {
  replaceChildren(box,
    el('iframe', { src: url, sandbox: '', title: `Preview of ${name}`, referrerpolicy: 'no-referrer' }),
    el('p', { class: 'help' }, 'Shown without its scripts. ', downloadLink(url, name, 'Download'), ' to open it fully.'));
}

async function textPreview(box, { url, name, kind, plot }) {
  replaceChildren(box, el('p', { class: 'help' }, 'Loading…'));
  let head;
  try {
    head = await fetchHead(url, TEXT_LIMIT);
  } catch (error) {
    problem(box, `${error.message} `, downloadLink(url, name, 'Download it'), ' instead.');
    return;
  }
  if (head.missing) {
    problem(box, 'This file is missing on disk.');
    return;
  }
  // A cut can split a character: streaming decode keeps its first bytes back.
  const text = new TextDecoder().decode(head.bytes, { stream: head.cut });
  const note = head.cut
    ? el('p', { class: 'preview-note' }, `Showing the first ${humanSize(TEXT_LIMIT)} of ${humanSize(head.total)}. `,
      downloadLink(url, name, 'Download'), ' for the whole file.')
    : null;
  if (text === '') {
    problem(box, 'This file is empty.');
    return;
  }
  if (kind === 'csv' || kind === 'tsv') {
    replaceChildren(box, csvTable(head.cut ? text.slice(0, text.lastIndexOf('\n') + 1) : text, kind, head.cut), note,
      plot ? plotOffer(name, plot) : null);
  } else if (kind === 'json' && !head.cut && !findSyntaxError(text)) {
    replaceChildren(box, textBlock(indentJson(text)), note);
  } else {
    const notJson = kind === 'json' && !head.cut ? el('p', { class: 'preview-note' }, 'This is not valid JSON; shown as it is.') : null;
    replaceChildren(box, notJson, textBlock(text), note);
  }
}

// A Plot button under a table's preview; the chart takes its place.
function plotOffer(name, plot) {
  const button = el('button', { type: 'button', class: 'button button-small' }, 'Plot',
    el('span', { class: 'visually-hidden' }, ` ${name}`));
  const slot = el('div', { class: 'preview-plot' }, button);
  button.addEventListener('click', () => replaceChildren(slot, plot(name)));
  return slot;
}

function textBlock(text) {
  return el('pre', { class: 'preview-text', tabindex: '0' }, el('code', {}, text));
}

function csvTable(text, kind, cut) {
  const { rows, more } = parseDelimited(text, { separator: kind === 'tsv' ? '\t' : ',', maxRows: CSV_ROW_LIMIT + 1 });
  const [header = [], ...body] = rows;
  const shown = body.slice(0, CSV_ROW_LIMIT);
  const rowsCut = more || body.length > CSV_ROW_LIMIT;
  return el('div', { class: 'preview-csv' },
    el('div', { class: 'table-scroll', tabindex: '0' },
      el('table', { class: 'csv' },
        el('thead', {}, el('tr', {}, header.map((cell) => el('th', { scope: 'col' }, cell)))),
        el('tbody', {}, shown.map((row) => el('tr', {}, row.map((cell) => el('td', {}, cell))))))),
    rowsCut || cut
      ? el('p', { class: 'preview-note' }, `Showing the first ${shown.length} rows${rowsCut ? '' : ' in the part read'}.`)
      : el('p', { class: 'preview-note' }, `${shown.length} row${shown.length === 1 ? '' : 's'}.`));
}
