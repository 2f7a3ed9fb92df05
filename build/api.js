// The server's JSON API. A refusal comes back as a plain-text body holding the
// message; we surface that text unchanged in an ApiError.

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

async function request(method, path, body, contentType) {
  let response;
  try {
    response = await fetch(path, {
      method,
      body,
      headers: contentType ? { 'Content-Type': contentType } : undefined,
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(0, 'The server could not be reached. Check that it is running.');
  }
  if (!response.ok) throw await errorFrom(response);
  try {
    return await response.json();
  } catch {
    throw new ApiError(response.status, 'The server sent an answer that is not valid JSON.');
  }
}

const item = (id) => `/api/simulations/${encodeURIComponent(id)}`;
const asJson = (value) => JSON.stringify(value);

export const listSimulations = () => request('GET', '/api/simulations');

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

// Registers directories and files that appeared under the results root
// while the server ran; answers {"simulations","resources"}.
export const rescanCatalogue = () => request('POST', '/api/catalogue/rescan');

export function resultUrl(simulationName, fileName) {
  return `/results/${encodeURIComponent(simulationName)}/${encodeURIComponent(fileName)}`;
}

// Uploads one file as the multipart field "file". fetch() has no upload
// progress, so this uses XMLHttpRequest. Callbacks:
//   onProgress(loaded, total) while bytes go out,
//   onSent() once the last byte is out and the answer is still pending.
// Resolves with the server's {"filename","status"}; rejects with an ApiError.
export function uploadFile(id, file, { onProgress, onSent } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${item(id)}/upload`);
    xhr.upload.onprogress = (event) => {
      if (onProgress) onProgress(event.loaded, event.lengthComputable ? event.total : file.size);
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
    xhr.onabort = () => reject(new ApiError(0, 'The upload was cancelled.'));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
