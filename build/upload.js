// Uploading result files into a simulation: picked or dropped files queue up
// and go one request at a time, each with its own progress, Cancel while its
// bytes go out and Retry after a failure. Before anything is sent the page
// works out the name the server will store (an AVI becomes its MP4) and asks
// before replacing a file that is already there.
import { el, append, replaceChildren } from './dom.js';
import { uploadFile, putRunFile } from './api.js';
import { humanSize } from './format.js';
import { confirmDialog } from './dialog.js';
import { storedNameOf } from './name_rules.js';
import { refusalMessage } from './refusals.js';

// Uploads of every run page share one warning before the tab is closed or
// reloaded: the request dies with the page, half a file never arrives.
const running = new Set();
function warnBeforeUnload(event) {
  event.preventDefault();
  event.returnValue = '';
}
function setRunning(row, busy) {
  if (busy) running.add(row);
  else running.delete(row);
  if (running.size) window.addEventListener('beforeunload', warnBeforeUnload);
  else window.removeEventListener('beforeunload', warnBeforeUnload);
}

// folder() gives the folder files go into now ('' for the run's own, where
// they become catalogue resources; a sub-folder takes them as they are);
// existingNames(folder) gives the names already there; onStored() is called
// after each stored file.
export function uploadPanel(id, { existingNames, onStored, folder = () => '' }) {
  const input = el('input', { id: 'upload-files', type: 'file', multiple: true, name: 'file', class: 'visually-hidden' });
  const zone = el('label', { for: 'upload-files', class: 'drop-zone' },
    el('span', { class: 'drop-zone-title' }, 'Drop files here or ', el('span', { class: 'drop-zone-pick' }, 'choose files')),
    el('span', { class: 'help' }, 'Files can be dropped anywhere on this page. AVI videos are converted to MP4 on the server.'));
  const target = el('p', { class: 'help upload-target', 'aria-live': 'polite' });
  const list = el('ul', { class: 'uploads', 'aria-label': 'Uploads' });
  const queue = [];
  let busy = false;

  input.addEventListener('change', () => {
    addFiles([...input.files]);
    input.value = '';
  });
  for (const type of ['dragenter', 'dragover']) {
    zone.addEventListener(type, () => zone.classList.add('drop-zone-active'));
  }
  for (const type of ['dragleave', 'drop']) {
    zone.addEventListener(type, () => zone.classList.remove('drop-zone-active'));
  }

  // Says where files go while a sub-folder is open.
  function showFolder() {
    const into = folder();
    target.hidden = !into;
    target.textContent = into ? `Files go into ${into}/ (the folder open under Files).` : '';
  }
  showFolder();

  async function addFiles(files) {
    if (!files.length) return;
    const into = folder();
    const taken = new Set(existingNames(into));
    for (const row of queue) if (row.folder === into) taken.add(row.storedName);
    const rows = files.map((file) => uploadRow(file, into));
    // An AVI whose MP4 is already there is dropped by the server in favour
    // of that MP4; say so rather than offer a replacement that won't happen.
    const kept = [];
    for (const row of rows) {
      if (row.storedName !== row.file.name && taken.has(row.storedName)) row.discarded();
      else kept.push(row);
    }
    const clashing = kept.filter((row) => taken.has(row.file.name) || taken.has(row.storedName));
    let replace = true;
    if (clashing.length) {
      const names = clashing.map((row) => `“${row.storedName}”`).join(', ');
      replace = await confirmDialog({
        title: clashing.length === 1 ? `Replace ${names}?` : `Replace ${clashing.length} files?`,
        message: [`${names} ${clashing.length === 1 ? 'is' : 'are'} already in this simulation. Uploading replaces ${clashing.length === 1 ? 'it' : 'them'}; the old content is lost.`,
          kept.length > clashing.length ? 'Cancel uploads only the other files.' : 'Cancel uploads nothing.'],
        confirmLabel: clashing.length === 1 ? 'Replace' : 'Replace them',
      });
    }
    // The newest batch goes on top, its files in the order they were given.
    list.prepend(...rows.map((row) => row.node));
    for (const row of kept) {
      if (!replace && clashing.includes(row)) row.skipped();
      else enqueue(row);
    }
  }

  function enqueue(row) {
    row.waiting();
    queue.push(row);
    pump();
  }

  // One at a time: the server converts AVIs inside the request, and files
  // sent side by side would only compete for the same link.
  async function pump() {
    if (busy) return;
    busy = true;
    while (queue.length) {
      const row = queue.shift();
      if (await row.run(id)) await onStored(row.storedName);
    }
    busy = false;
  }

  function uploadRow(file, into) {
    // Only files at the top are converted.
    const storedName = into ? file.name : storedNameOf(file.name);
    const isAvi = storedName !== file.name;
    const bar = el('progress', { max: 1, value: 0 });
    bar.setAttribute('aria-label', `Upload of ${file.name}`);
    const status = el('div', { class: 'upload-status', role: 'status' });
    const actions = el('div', { class: 'upload-actions' });
    const node = el('li', { class: 'upload', dataset: { state: 'new' } },
      el('div', { class: 'upload-head' },
        el('span', { class: 'upload-name' }, into ? `${into}/${file.name}` : file.name),
        el('span', { class: 'upload-size' }, humanSize(file.size))),
      bar, el('div', { class: 'upload-foot' }, status, actions));
    let controller = null;

    function setState(state, ...content) {
      node.dataset.state = state;
      bar.hidden = !['waiting', 'sending', 'processing', 'done'].includes(state);
      replaceChildren(status, ...content);
      replaceChildren(actions);
      setRunning(row, ['waiting', 'sending', 'processing'].includes(state));
    }
    const button = (label, onclick) => append(actions,
      el('button', { type: 'button', class: 'button button-small', onclick }, label,
        el('span', { class: 'visually-hidden' }, ` ${file.name}`)));
    const retry = () => button('Retry', () => enqueue(row));

    const row = {
      file, storedName, node, folder: into,
      waiting() {
        bar.value = 0;
        setState('waiting', 'Waiting…');
        button('Cancel', () => {
          const at = queue.indexOf(row);
          if (at >= 0) queue.splice(at, 1);
          row.cancelled();
        });
      },
      cancelled() {
        setState('cancelled', 'Cancelled; nothing was stored.');
        retry();
      },
      skipped() {
        setState('skipped', 'Not uploaded: the file already there was kept.');
        button('Upload anyway', () => enqueue(row));
      },
      discarded() {
        setState('skipped', `Not uploaded: “${storedName}” is already here, and the server keeps an existing MP4 rather than converting an AVI of the same name. Rename the AVI to upload it.`);
      },
      // Resolves true once the server has stored the file.
      async run(simulationId) {
        controller = new AbortController();
        setState('sending', 'Uploading… 0%');
        button('Cancel', () => controller.abort());
        try {
          const send = into ? (sim, f, callbacks) => putRunFile(sim, `${into}/${f.name}`, f, callbacks) : uploadFile;
          const answer = await send(simulationId, file, {
            signal: controller.signal,
            onProgress(loaded, total) {
              const fraction = total > 0 ? loaded / total : 1;
              bar.value = fraction;
              if (node.dataset.state === 'sending') replaceChildren(status, `Uploading… ${Math.floor(fraction * 100)}%`);
            },
            // The bytes are out; the request can no longer be called back.
            onSent() {
              bar.value = 1;
              setState('processing', isAvi ? 'Converting video…' : 'Saving…');
            },
          });
          bar.value = 1;
          row.storedName = String(answer.filename ?? answer.name?.split('/').pop() ?? storedName);
          setState('done', 'Uploaded, stored as ', el('code', { class: 'stored-name' }, into ? `${into}/${row.storedName}` : row.storedName), '.');
          return true;
        } catch (error) {
          if (error.cancelled) row.cancelled();
          else {
            setState('failed', refusalMessage('upload', error));
            retry();
          }
          return false;
        }
      },
    };
    return row;
  }

  const node = el('section', { class: 'card', 'aria-labelledby': 'upload-heading' },
    el('h2', { id: 'upload-heading' }, 'Upload files'), input, zone, target, list);
  return { node, addFiles, showFolder };
}
