// One simulation: its facts, files (with inline video and images), timing,
// configuration, and the actions that change it: rename, upload, delete.
import { el, append, replaceChildren } from './dom.js';
import * as api from './api.js';
import { humanSize, seconds, timestampText, prettyConfig, fileKind } from './format.js';
import { loading, empty, failure, formMessage } from './states.js';
import { uploadPanel } from './upload.js';
import { navigate } from './router.js';
import { noticeForNextPage } from './notice.js';
import { confirmDialog } from './dialog.js';

export function detailsView(main, [id], { isCurrent }) {
  document.title = 'Simulation · Tarnwell';
  const head = el('div', { class: 'page-head' }, el('h1', { tabindex: '-1' }, 'Simulation ', id));
  const body = el('div', { class: 'details-body' }, loading('Loading simulation…'));
  append(main, [
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
      el('a', { href: '/', dataset: { nav: '' } }, '← All simulations')),
    head,
    body,
  ]);

  let record = null;
  let renaming = false;
  const slots = {
    facts: el('section', { class: 'card', 'aria-labelledby': 'facts-heading' }),
    files: el('section', { class: 'card card-wide', 'aria-labelledby': 'files-heading' }),
    config: el('section', { class: 'card card-wide', 'aria-labelledby': 'config-heading' }),
  };
  let timesCard = null;

  async function load() {
    try {
      const answer = await api.getSimulation(id);
      if (!isCurrent()) return false;
      record = answer;
      draw();
      return true;
    } catch (error) {
      if (!isCurrent()) return false;
      if (!record) {
        const title = error.status === 404 ? 'This simulation does not exist.' : 'The simulation could not be loaded.';
        replaceChildren(body, failure(title, error.message, error.status === 404 ? null : load),
          el('p', {}, el('a', { href: '/', dataset: { nav: '' } }, 'Back to the catalogue')));
        document.title = 'Simulation not found · Tarnwell';
      }
      return false;
    }
  }

  function draw() {
    document.title = `${record.name} · Tarnwell`;
    if (!renaming) drawHead();
    drawFacts();
    drawFiles();
    drawConfig();
    if (!timesCard) {
      timesCard = timesForm();
      replaceChildren(body, el('div', { class: 'grid' },
        slots.facts, timesCard, slots.files,
        uploadPanel(record.id, { onStored: () => load() }),
        slots.config));
    }
  }

  function drawHead() {
    replaceChildren(head,
      el('h1', { tabindex: '-1', class: 'sim-name' }, String(record.name)),
      el('div', { class: 'head-actions' },
        el('button', { type: 'button', class: 'button', onclick: startRename }, 'Rename'),
        el('button', { type: 'button', class: 'button button-danger', onclick: askDelete }, 'Delete')));
  }

  function startRename() {
    renaming = true;
    const input = el('input', { id: 'rename-input', type: 'text', value: String(record.name), autocomplete: 'off', spellcheck: 'false', required: true });
    const message = el('div', { class: 'form-messages' });
    const save = el('button', { type: 'submit', class: 'button button-primary' }, 'Save name');
    const form = el('form', { class: 'rename-form' },
      el('label', { for: 'rename-input' }, 'New name'),
      el('div', { class: 'rename-row' }, input, save,
        el('button', { type: 'button', class: 'button', onclick: cancel }, 'Cancel')),
      message);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') cancel();
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      save.disabled = true;
      replaceChildren(message, formMessage('info', 'Renaming…'));
      try {
        await api.renameSimulation(record.id, input.value);
        if (!isCurrent()) return;
        renaming = false;
        if (!(await load())) drawHead();
        head.querySelector('h1')?.focus();
      } catch (error) {
        if (!isCurrent()) return;
        replaceChildren(message, formMessage('error', error.message));
        input.setAttribute('aria-invalid', 'true');
        input.focus();
      } finally {
        save.disabled = false;
      }
    });
    replaceChildren(head, el('h1', { tabindex: '-1', class: 'visually-hidden' }, String(record.name)), form);
    input.focus();
    input.select();

    function cancel() {
      renaming = false;
      drawHead();
      head.querySelector('button')?.focus();
    }
  }

  async function askDelete() {
    const confirmed = await confirmDialog({
      title: 'Delete this simulation?',
      message: [`“${record.name}” and every file in its results folder will be removed. This cannot be undone.`],
      confirmLabel: 'Delete simulation',
      danger: true,
    });
    if (!confirmed || !isCurrent()) return;
    try {
      await api.deleteSimulation(record.id);
      if (!isCurrent()) return;
      noticeForNextPage(`Deleted “${record.name}”.`);
      navigate('/');
    } catch (error) {
      if (!isCurrent()) return;
      await confirmDialog({ title: 'The simulation was not deleted.', message: [error.message], confirmLabel: 'Close', alertOnly: true });
    }
  }

  function drawFacts() {
    const fact = (term, value, extra = {}) => [el('dt', {}, term), el('dd', extra, value)];
    replaceChildren(slots.facts,
      el('h2', { id: 'facts-heading' }, 'Overview'),
      el('dl', { class: 'facts' },
        fact('ID', String(record.id)),
        fact('Created', el('time', { datetime: String(record.created_at ?? '') }, timestampText(record.created_at))),
        fact('Search time', seconds(record.search_time), { dataset: { fact: 'search_time' } }),
        fact('Total time', seconds(record.total_time), { dataset: { fact: 'total_time' } }),
        fact('Files', String(record.resources?.length ?? 0)),
        fact('Total size', el('span', { title: `${record.total_size_bytes} bytes` }, humanSize(record.total_size_bytes)),
          { dataset: { fact: 'total_size' } })));
  }

  function drawFiles() {
    const files = Array.isArray(record.resources) ? record.resources : [];
    replaceChildren(slots.files, el('h2', { id: 'files-heading' }, 'Files'),
      files.length
        ? el('ul', { class: 'resources' }, files.map((name) => resourceItem(record.name, String(name))))
        : empty('No files yet.', el('p', {}, 'Upload results below; they appear here once stored.')));
  }

  function drawConfig() {
    const pretty = prettyConfig(record.config);
    replaceChildren(slots.config, el('h2', { id: 'config-heading' }, 'Configuration'),
      pretty === null
        ? empty('No configuration recorded.', el('p', {}, 'This simulation was found in the results folder rather than created here.'))
        : el('pre', { class: 'config', tabindex: '0', 'aria-label': 'Configuration' }, el('code', {}, pretty)));
  }

  function timesForm() {
    const number = (fieldId, label, value) => el('div', { class: 'field' },
      el('label', { for: fieldId }, label),
      el('input', { id: fieldId, type: 'number', step: 'any', inputmode: 'decimal', required: true, value: value ?? '' }));
    const message = el('div', { class: 'form-messages' });
    const save = el('button', { type: 'submit', class: 'button button-primary' }, 'Save times');
    const form = el('form', { class: 'times-form', novalidate: true },
      el('div', { class: 'field-pair' },
        number('search-time', 'Search time (s)', record.search_time),
        number('total-time', 'Total time (s)', record.total_time)),
      el('div', { class: 'actions' }, save), message);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const searchTime = readNumber(form.querySelector('#search-time'));
      const totalTime = readNumber(form.querySelector('#total-time'));
      if (searchTime === null || totalTime === null) {
        replaceChildren(message, formMessage('error', 'Enter both times as numbers of seconds.'));
        return;
      }
      save.disabled = true;
      try {
        await api.recordTimes(record.id, searchTime, totalTime);
        if (!isCurrent()) return;
        await load();
        replaceChildren(message, formMessage('success', 'Times saved.'));
      } catch (error) {
        if (isCurrent()) replaceChildren(message, formMessage('error', error.message));
      } finally {
        save.disabled = false;
      }
    });
    return el('section', { class: 'card', 'aria-labelledby': 'times-heading' },
      el('h2', { id: 'times-heading' }, 'Record times'), form);
  }

  load();
}

function readNumber(input) {
  const text = input.value.trim();
  if (text === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

function resourceItem(simulationName, fileName) {
  const url = api.resultUrl(simulationName, fileName);
  const kind = fileKind(fileName);
  const link = el('a', { href: url, class: 'resource-link' }, fileName);
  let preview = null;
  if (kind === 'video') {
    preview = el('video', { controls: true, preload: 'metadata', src: url, class: 'preview' });
    preview.setAttribute('aria-label', `Video ${fileName}`);
    preview.append(el('p', {}, 'This browser cannot play the video; ', el('a', { href: url }, 'download it'), '.'));
  } else if (kind === 'image') {
    preview = el('img', { src: url, alt: fileName, loading: 'lazy', class: 'preview' });
  }
  return el('li', { class: `resource resource-${kind}`, dataset: { file: fileName } },
    el('div', { class: 'resource-head' }, link,
      el('a', { href: url, download: fileName, class: 'button button-small' }, 'Download', el('span', { class: 'visually-hidden' }, ` ${fileName}`))),
    preview);
}
