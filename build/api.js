// The server's JSON API. A refusal comes back as a plain-text body holding the
// message; we surface that text unchanged in an ApiError.
import { readJsonInPieces } from './json_pieces.js';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

async function errorFrom(response) {
  let text = '';
  try {
    text = (await response.text()).trim();
  } catch {
    // The body could not be read; fall back to the status line below.
  }
  return new ApiError(response.status, text || `Request failed (HTTP ${response.status})`);
}

const UNREACHABLE = 'The server could not be reached. Check that it is running.';
const NOT_JSON = 'The server sent an answer that is not valid JSON.';

// The response of a request the server accepted; an ApiError otherwise.
// started: the response's promise where the request was sent already.
async function accepted(method, path, body, contentType, started = null) {
  let response;
  try {
    response = await (started ?? fetch(path, {
      method,
      body,
      headers: contentType ? { 'Content-Type': contentType } : undefined,
      cache: 'no-store',
    }));
  } catch {
    throw new ApiError(0, UNREACHABLE);
  }
  if (!response.ok) throw await errorFrom(response);
  return response;
}

async function request(method, path, body, contentType) {
  const response = await accepted(method, path, body, contentType);
  try {
    return await response.json();
  } catch {
    throw new ApiError(response.status, NOT_JSON);
  }
}

const item = (id) => `/api/simulations/${encodeURIComponent(id)}`;
const asJson = (value) => JSON.stringify(value);

export const listSimulations = () => request('GET', '/api/simulations');

// The same list handed over as it arrives: onRuns(runs, last) for the runs
// of each piece of the answer, in the list's order, last true with the
// piece that ends it. started: as in accepted.
export async function listSimulationsInPieces(started, onRuns) {
  await readInPieces(await accepted('GET', '/api/simulations', undefined, undefined, started), (part, last) => {
    if (!Array.isArray(part)) throw new SyntaxError('not a list');
    onRuns(part, last);
  });
}

async function readInPieces(response, onPart) {
  try {
    await readJsonInPieces(response, onPart);
  } catch (error) {
    throw new ApiError(response.status, error instanceof SyntaxError ? NOT_JSON : UNREACHABLE);
  }
}

export const getSimulation = (id) => request('GET', item(id));

// The configuration is stored byte for byte as posted, so it goes out as the
// raw text the user typed, not re-serialised.
export const createSimulation = (configText) =>
  request('POST', '/api/simulations/create', configText, 'application/json');

export const renameSimulation = (id, name) =>
  request('PUT', `${item(id)}/rename`, asJson({ name }), 'application/json');

export const deleteSimulation = (id) => request('DELETE', item(id));

export const recordTimes = (id, searchTime, totalTime) =>
  request('PUT', `${item(id)}/time`,
    asJson({ search_time: searchTime, total_time: totalTime }), 'application/json');

// fileName may be a path below the run's folder (out/trace.csv).
export function resultUrl(simulationName, fileName) {
  return `/results/${encodeURIComponent(simulationName)}/${filePath(fileName)}`;
}

const filePath = (path) => path.split('/').map(encodeURIComponent).join('/');

// Run operations under /api/catalogue/. Until a server has them, such a path
// falls through to the front end and comes back as index.html (or 404): then
// these answer null and the page does without.
const run = (id) => `/api/catalogue/${encodeURIComponent(id)}`;

async function runOperation(method, path) {
  const response = await runResponse(method, path);
  return response && response.json();
}

// The JSON answer's response, or null as above; started as in accepted.
async function runResponse(method, path, started = null) {
  let response;
  try {
    response = await (started ?? fetch(path, { method, cache: 'no-store' }));
  } catch {
    throw new ApiError(0, UNREACHABLE);
  }
  const type = response.headers.get('Content-Type') || '';
  if (response.ok && type.startsWith('application/json')) return response;
  if (response.ok || !type.startsWith('text/plain')) return null;
  const error = await errorFrom(response);
  if (error.status === 404 && error.message === '404 page not found') return null;
  throw error;
}

// [{"name","kind","size","modified","type","registered"}] or null.
export const listRunFiles = (id) => runOperation('GET', `${run(id)}/files`);

export const rescanRun = (id) => runOperation('POST', `${run(id)}/rescan`);

// Registers directories and files that appeared under the results root
// while the server ran: {"simulations","resources"}, or null without the route.
export const rescanCatalogue = () => runOperation('POST', '/api/catalogue/rescan');

export const runArchiveUrl = (id) => `${run(id)}/archive`;

// What the results tree says about one file without fetching it.
export async function headResult(url) {
  try {
    const response = await fetch(url, { method: 'HEAD', cache: 'no-store' });
    if (!response.ok) return { status: response.status };
    const length = response.headers.get('Content-Length');
    const modified = response.headers.get('Last-Modified');
    return {
      status: response.status,
      size: length === null ? null : Number(length),
      modified: modified ? new Date(modified).toISOString() : null,
      type: response.headers.get('Content-Type'),
    };
  } catch {
    return { status: 0 };
  }
}

// The first `limit` bytes of a result file: {bytes, total, cut}, or
// {missing: true}. An empty file answers 416 to any range.
export async function fetchHead(url, limit) {
  const response = await fetch(url, { headers: { Range: `bytes=0-${limit - 1}` }, cache: 'no-store' });
  if (response.status === 416) return { bytes: new Uint8Array(0), total: 0, cut: false };
  if (response.status === 404) return { missing: true };
  if (!response.ok) throw new ApiError(response.status, `The file could not be read (HTTP ${response.status}).`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  const range = /\/(\d+)$/.exec(response.headers.get('Content-Range') || '');
  const total = range ? Number(range[1]) : bytes.length;
  return { bytes: bytes.subarray(0, limit), total, cut: total > Math.min(bytes.length, limit) };
}

// Uploads one file as the multipart field "file". fetch() has no upload
// progress, so this uses XMLHttpRequest. Callbacks:
//   onProgress(loaded, total) while bytes go out,
//   onSent() once the last byte is out and the answer is still pending.
// An abort of `signal` cancels the request (the error then has .cancelled).
// Resolves with the server's {"filename","status"}; rejects with an ApiError.
export function uploadFile(id, file, callbacks = {}) {
  const form = new FormData();
  form.append('file', file, file.name);
  return sendWithProgress('POST', `${item(id)}/upload`, form, file.size, callbacks);
}

// Stores a file's bytes at a path below the run's folder (folders made on
// the way), with the callbacks of uploadFile; resolves with {"name","size"}.
export const putRunFile = (id, path, file, callbacks = {}) =>
  sendWithProgress('PUT', `${run(id)}/files/${filePath(path)}`, file, file.size, callbacks);

function sendWithProgress(method, url, body, size, { onProgress, onSent, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    xhr.upload.onprogress = (event) => {
      if (onProgress) onProgress(event.loaded, event.lengthComputable ? event.total : size);
    };
    xhr.upload.onload = () => {
      if (onSent) onSent();
    };
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status >= 300) {
        const text = (xhr.responseText || '').trim();
        reject(new ApiError(xhr.status, text || `Upload failed (HTTP ${xhr.status})`));
        return;
      }
      try {
        resolve(JSON.parse(xhr.responseText));
      } catch {
        reject(new ApiError(xhr.status, 'The server sent an answer that is not valid JSON.'));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, 'The upload was interrupted: the server could not be reached.'));
    xhr.onabort = () => reject(Object.assign(new ApiError(0, 'The upload was cancelled.'), { cancelled: true }));
    if (signal) signal.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(body);
  });
}

// Every run's records: {"ID":{"tags","note","status","metrics":{KEY:{…}},"values"}}, or null.
// With ids, only those runs' records (as many as RECORDS_IDS_AT_MOST).
export const RECORDS_IDS_AT_MOST = 1000;
export const getRecords = (ids = null) => runOperation('GET', `/api/catalogue/records${idsQuery(ids)}`);
const idsQuery = (ids) => (ids ? `?ids=${ids.map(encodeURIComponent).join(',')}` : '');

// Every run's records as they arrive: onPart({"ID":{…}}) for the runs of
// each piece; answers false (and calls nothing) where the server has no
// records. started: as in accepted.
export async function getRecordsInPieces(started, onPart) {
  const response = await runResponse('GET', '/api/catalogue/records', started);
  if (!response) return false;
  await readInPieces(response, (part) => {
    if (Array.isArray(part)) throw new SyntaxError('not an object');
    onPart(part);
  });
  return true;
}

// points, the inclusive x bounds from and to, and for a metric x=time (each
// point's wall time beside its step). Steps are whole numbers,
// so a metric's bounds widen to them; a table's x column may hold any number.
const anyRange = ({ points, from, to, x }, low = (v) => v, high = (v) => v) => [
  points ? `&points=${points}` : '', from !== undefined ? `&from=${low(from)}` : '',
  to !== undefined ? `&to=${high(to)}` : '', x ? `&x=${encodeURIComponent(x)}` : ''].join('');
const rangeQuery = (range) => anyRange(range, Math.floor, Math.ceil);
const tableRangeQuery = (range) => anyRange(range);

// The columns of one run's CSV or TSV file: {"columns":[{"name","numeric",…}],"rows","delimiter"}.
export const getTableColumns = (id, path) =>
  runOperation('GET', `${run(id)}/table/${filePath(path)}`);

// Column y against column x of one file shared by several runs: {"ID":{"key","count","step","value","exact"}}.
export const getTableSeries = (ids, path, xColumn, yColumn, range = {}) =>
  runOperation('GET', `/api/catalogue/table?ids=${ids.join(',')}&path=${encodeURIComponent(path)}`
    + `${xColumn ? `&x=${encodeURIComponent(xColumn)}` : ''}&y=${encodeURIComponent(yColumn)}${tableRangeQuery(range)}`);

// Every entry below the run's folder, each name its path, or null.
export const listRunFilesDeep = (id) => runOperation('GET', `${run(id)}/files?recursive=1`);

// One run's metric keys: [{"key","count","first_step","last_step","min","max","last"}], or null.
export const listMetrics = (id) => runOperation('GET', `${run(id)}/metrics`);

// One metric of one run: {"key","count","step","value","exact"}.
export const getMetric = (id, key, range = {}) =>
  runOperation('GET', `${run(id)}/metrics/${encodeURIComponent(key)}?${rangeQuery(range).slice(1)}`);

// Column y against column x (the row number when x is empty) of one run's table.
export const getTableColumn = (id, path, xColumn, yColumn, range = {}) =>
  runOperation('GET', `${run(id)}/table/${filePath(path)}?y=${encodeURIComponent(yColumn)}`
    + `${xColumn ? `&x=${encodeURIComponent(xColumn)}` : ''}${tableRangeQuery(range)}`);

// Replaces a run's tags; answers them sorted, without duplicates.
export const putTags = (id, tags) => request('PUT', `${run(id)}/tags`, asJson(tags), 'application/json');

// Replaces a run's note (empty removes it); answers {"note","updated_at"}.
export const putNote = (id, note) => request('PUT', `${run(id)}/note`, asJson({ note }), 'application/json');
