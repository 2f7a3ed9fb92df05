// Uploading result files into a simulation, one request per file, each with
// its own progress bar. An AVI is converted to MP4 by the server before it
// answers, which can take a while: the row says so once the bytes are sent.
import { el, append, replaceChildren } from './dom.js';
import { uploadFile } from './api.js';
import { humanSize } from './format.js';

export function uploadPanel(id, { onStored }) {
  const input = el('input', { id: 'upload-files', type: 'file', multiple: true, name: 'file' });
  const submit = el('button', { type: 'submit', class: 'button button-primary' }, 'Upload');
  const list = el('ul', { class: 'uploads', 'aria-label': 'Uploads' });
  const form = el('form', { class: 'upload-form' },
    el('div', { class: 'field' },
      el('label', { for: 'upload-files' }, 'Files to add'),
      input,
      el('p', { class: 'help' }, 'Pick one or more files. AVI videos are converted to MP4 on the server.')),
    el('div', { class: 'actions' }, submit));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const files = [...input.files];
    if (!files.length) {
      input.focus();
      return;
    }
    submit.disabled = true;
    input.disabled = true;
    // The newest batch goes on top, its files in the order they were picked.
    const rows = files.map(uploadRow);
    list.prepend(...rows.map((row) => row.node));
    // One at a time: the server converts AVIs inside the request, and files
    // sent side by side would only compete for the same link.
    for (const row of rows) await row.run(id, onStored);
    form.reset();
    submit.disabled = false;
    input.disabled = false;
    input.focus();
  });

  return el('section', { class: 'card card-wide', 'aria-labelledby': 'upload-heading' },
    el('h2', { id: 'upload-heading' }, 'Upload files'), form, list);
}

function uploadRow(file) {
  const bar = el('progress', { max: 1, value: 0 });
  const status = el('span', { class: 'upload-status', role: 'status' }, 'Waiting…');
  const node = el('li', { class: 'upload', dataset: { state: 'waiting' } },
    el('div', { class: 'upload-head' },
      el('span', { class: 'upload-name' }, file.name),
      el('span', { class: 'upload-size' }, humanSize(file.size))),
    bar, status);
  bar.setAttribute('aria-label', `Upload of ${file.name}`);
  const isAvi = /\.avi$/i.test(file.name);

  function setState(state, text) {
    node.dataset.state = state;
    replaceChildren(status, text);
  }

  async function run(id, onStored) {
    setState('sending', 'Uploading… 0%');
    let stored;
    try {
      const answer = await uploadFile(id, file, {
        onProgress(loaded, total) {
          const fraction = total > 0 ? loaded / total : 1;
          bar.value = fraction;
          if (node.dataset.state === 'sending') setState('sending', `Uploading… ${Math.floor(fraction * 100)}%`);
        },
        onSent() {
          bar.value = 1;
          setState('processing', isAvi ? 'Converting video…' : 'Saving…');
        },
      });
      bar.value = 1;
      stored = String(answer.filename ?? file.name);
      setState('done', 'Uploaded, stored as ');
      append(status, el('code', { class: 'stored-name' }, stored), '.');
    } catch (error) {
      bar.hidden = true;
      setState('failed', `Failed: ${error.message}`);
      return;
    }
    if (onStored) await onStored(stored);
  }

  return { node, run };
}
