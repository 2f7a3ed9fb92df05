// The run page: a compact header (name, id, dates, times, files, size, and
// the actions), the configuration, the files as a table, then uploads and
// times. Files dropped anywhere on the page are uploaded into the folder
// open in the table. The page follows the server's changes to its run.
import { el, append, replaceChildren } from './dom.js';
import * as api from './api.js';
import { humanSize, seconds, timestampText, exactTimestampText, prettyConfig } from './format.js';
import { loading, empty, failure, formMessage } from './states.js';
import { uploadPanel } from './upload.js';
import { navigate } from './router.js';
import { noticeForNextPage } from './notice.js';
import { confirmDialog } from './dialog.js';
import { filesTable, gatherFiles } from './files_table.js';
import { timesForm } from './times_form.js';
import { newSimulationFrom } from './create.js';
import { trimName, nameProblem, NAME_RULES } from './name_rules.js';
import { explain, refusalMessage } from './refusals.js';
import { runCurves, tablePlot } from './run_curves.js';
import { runRecords } from './run_records.js';
import { followChanges, coalesce } from './change_events.js';

export function detailsView(main, [id], { isCurrent, onLeave = () => {} }) {
  document.title = 'Simulation · Tarnwell';
  const head = el('header', { class: 'run-head card' }, el('h1', { tabindex: '-1' }, 'Simulation ', id));
  const notice = el('div', { class: 'run-notice' });
  const body = el('div', { class: 'run-body' }, loading('Loading simulation…'));
  append(main, [
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
      el('a', { href: '/', dataset: { nav: '' } }, '← All simulations')),
    head, notice, body,
  ]);

  let record = null;
  let listing = null;
  let entries = [];
  let renaming = false;
  let upload = null;
  const files = filesTable({ plot: (path) => tablePlot(record, path), onFolder: () => upload?.showFolder() });
  const configCard = el('section', { class: 'card run-config', 'aria-label': 'Configuration' });
  let lower = null;
  let records = null;
  let curves = null;

  async function load() {
    try {
      const [answer, runFiles] = await Promise.all([
        api.getSimulation(id),
        api.listRunFilesDeep(id).catch(() => null),
      ]);
      if (!isCurrent()) return false;
      record = answer;
      listing = runFiles;
      entries = await gatherFiles(record, listing);
      if (!isCurrent()) return false;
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
    if (!renaming) keepingFocus(head, drawHead);
    keepingFocus(files.node, () => files.show(entries));
    drawConfig();
    if (!lower) {
      upload = uploadPanel(record.id, {
        folder: () => files.folder(),
        // What an upload would overwrite: names on disk, not lost ones.
        existingNames: (folder) => entries.filter((entry) => entry.state !== 'missing' && entry.parent === folder)
          .map((entry) => entry.name),
        onStored: () => load(),
      });
      listenForDrops(upload.addFiles);
      lower = el('div', { class: 'grid' }, upload.node, timesForm(record, { onSaved: load, isCurrent }));
      replaceChildren(body,
        configCard,
        el('section', { class: 'card run-files', 'aria-labelledby': 'files-heading' },
          el('h2', { id: 'files-heading' }, 'Files'), files.node),
        lower);
      records = runRecords(record);
      curves = runCurves(record);
      showRecords(['records', 'metrics']);
      startFollowing();
    }
  }

  // The records and the metrics' charts go between the configuration and
  // the files, once it is known that the server keeps them.
  async function showRecords(parts) {
    const [recordsCard, curvesCard] = await Promise.all([
      parts.includes('records') ? records.refresh() : null, parts.includes('metrics') ? curves.refresh() : null]);
    if (!isCurrent()) return;
    if (curvesCard && !curvesCard.isConnected) configCard.after(curvesCard);
    if (recordsCard && !recordsCard.isConnected) configCard.after(recordsCard);
  }

  // Changes to this run, as the server announces them, redraw what they
  // touch; bursts (a run writing metrics every second) are read once a second.
  // The stream is opened before the run is read (so no change made after
  // that read is missed); what comes before the first draw waits for it.
  function follow() {
    const early = [];
    let apply = (change) => early.push(change);
    const live = followChanges({
      onChange: (kind, data) => apply({ kind, data }),
      onReset: () => apply({ kind: 'reset' }),
    });
    onLeave(live.stop);
    live.opened.then(() => {
      if (isCurrent()) load();
    });
    const refresh = coalesce(async (parts) => {
      if (!isCurrent()) return;
      if (parts.has('run')) await load();
      await showRecords([...parts]);
    });
    const onChange = ({ kind, data }) => {
      if (kind === 'reset') refresh('run', 'records', 'metrics');
      else if (String(data?.id) !== String(record.id)) return;
      else if (kind === 'deleted') {
        live.stop();
        say(formMessage('error', 'This simulation has been deleted: what is shown is all that is left of it.'));
      } else if (kind === 'records') refresh(data.what === 'metrics' ? 'metrics' : 'records');
      else refresh('run');
    };
    // Called once the run is first drawn.
    return () => {
      apply = onChange;
      for (const change of early.splice(0)) onChange(change);
    };
  }

  // Dropping files anywhere on the page uploads them, not only on the zone.
  function listenForDrops(addFiles) {
    const carriesFiles = (event) => [...(event.dataTransfer?.types || [])].includes('Files');
    const onDragOver = (event) => {
      if (!isCurrent()) return detach();
      if (!carriesFiles(event)) return undefined;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      document.body.classList.add('dragging-files');
      return undefined;
    };
    const onDragEnd = (event) => {
      if (!event.relatedTarget) document.body.classList.remove('dragging-files');
    };
    const onDrop = (event) => {
      document.body.classList.remove('dragging-files');
      if (!isCurrent()) return detach();
      if (!event.dataTransfer?.files?.length) return undefined;
      event.preventDefault();
      addFiles([...event.dataTransfer.files]);
      return undefined;
    };
    function detach() {
      document.removeEventListener('dragover', onDragOver);
      document.removeEventListener('dragleave', onDragEnd);
      document.removeEventListener('drop', onDrop);
    }
    document.addEventListener('dragover', onDragOver);
    document.addEventListener('dragleave', onDragEnd);
    document.addEventListener('drop', onDrop);
  }

  function drawHead() {
    const fact = (term, value, key) => el('div', { class: 'run-fact', dataset: key ? { fact: key } : {} },
      el('dt', {}, term), el('dd', {}, value));
    const missing = entries.filter((entry) => entry.registered && entry.state === 'missing').length;
    const count = record.resources?.length ?? 0;
    const hasRunRoutes = listing !== null;
    replaceChildren(head,
      el('div', { class: 'run-title' },
        el('h1', { tabindex: '-1', class: 'sim-name' }, String(record.name)),
        el('span', { class: 'run-id' }, `#${record.id}`)),
      el('dl', { class: 'run-facts' },
        fact('Created', el('time', { datetime: String(record.created_at ?? ''), title: exactTimestampText(record.created_at) }, timestampText(record.created_at)), 'created'),
        fact('Search time', seconds(record.search_time), 'search_time'),
        fact('Total time', seconds(record.total_time), 'total_time'),
        fact('Files', missing ? `${count} (${missing} missing on disk)` : String(count), 'files'),
        fact('Total size', el('span', { title: `${record.total_size_bytes} bytes` }, humanSize(record.total_size_bytes)), 'total_size')),
      el('div', { class: 'head-actions' },
        el('button', { type: 'button', class: 'button button-small', onclick: startRename }, 'Rename'),
        hasRunRoutes ? el('a', { class: 'button button-small', href: api.runArchiveUrl(record.id), download: `${record.name}.zip` }, 'Download all') : null,
        hasRunRoutes ? el('button', { type: 'button', class: 'button button-small', onclick: rescan }, 'Rescan') : null,
        el('button', { type: 'button', class: 'button button-small button-danger', onclick: askDelete }, 'Delete')));
  }

  function say(...content) {
    replaceChildren(notice, ...content);
  }

  async function rescan(event) {
    const button = event.currentTarget;
    button.disabled = true;
    say(formMessage('info', 'Scanning the results folder…'));
    try {
      await api.rescanRun(record.id);
      if (!isCurrent()) return;
      const before = record.resources?.length ?? 0;
      await load();
      const after = record.resources?.length ?? 0;
      say(formMessage('success', after === before ? 'Rescan done: the catalogue already matched the folder.'
        : `Rescan done: ${after} file${after === 1 ? '' : 's'} registered (was ${before}).`));
    } catch (error) {
      if (isCurrent()) say(refusalMessage('rescan', error));
    } finally {
      button.disabled = false;
    }
  }

  function startRename() {
    renaming = true;
    say();
    const input = el('input', {
      id: 'rename-input', type: 'text', value: String(record.name), autocomplete: 'off', spellcheck: 'false',
      required: true, 'aria-describedby': 'rename-rules',
    });
    const message = el('div', { class: 'form-messages' });
    const save = el('button', { type: 'submit', class: 'button button-primary' }, 'Save name');
    const form = el('form', { class: 'rename-form', novalidate: true },
      el('label', { for: 'rename-input' }, 'New name'),
      el('div', { class: 'rename-row' }, input, save,
        el('button', { type: 'button', class: 'button', onclick: cancel }, 'Cancel')),
      el('p', { id: 'rename-rules', class: 'help' }, NAME_RULES),
      message);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') cancel();
    });
    input.addEventListener('input', () => {
      input.removeAttribute('aria-invalid');
      replaceChildren(message);
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const name = trimName(input.value);
      // The server compares the trimmed name, and would refuse the run's own.
      if (name === record.name) {
        cancel();
        return;
      }
      const problem = nameProblem(name);
      if (problem) {
        refuse(formMessage('error', problem));
        return;
      }
      save.disabled = true;
      replaceChildren(message, formMessage('info', 'Renaming…'));
      try {
        await api.renameSimulation(record.id, name);
        if (!isCurrent()) return;
        renaming = false;
        if (!(await load())) drawHead();
        head.querySelector('h1')?.focus();
      } catch (error) {
        if (isCurrent()) refuse(refusalMessage('rename', error));
      } finally {
        save.disabled = false;
      }
    });
    replaceChildren(head, el('h1', { tabindex: '-1', class: 'visually-hidden' }, String(record.name)), form);
    input.focus();
    input.select();

    function refuse(node) {
      replaceChildren(message, node);
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }

    function cancel() {
      renaming = false;
      drawHead();
      head.querySelector('.head-actions button')?.focus();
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
      const { text, detail } = explain('delete', error);
      await confirmDialog({
        title: 'The simulation was not deleted.', message: [text, detail ? `Server: ${detail}` : null].filter(Boolean),
        confirmLabel: 'Close', alertOnly: true,
      });
    }
  }

  // Collapsible, open at first on wide screens; Copy and a new run from it.
  function drawConfig() {
    const pretty = prettyConfig(record.config);
    if (pretty === null) {
      replaceChildren(configCard, el('h2', {}, 'Configuration'),
        empty('No configuration recorded.', el('p', {}, 'This simulation was found in the results folder rather than created here.')));
      return;
    }
    const wasOpen = configCard.querySelector('details')?.open ?? !matchMedia('(max-width: 40rem)').matches;
    const status = el('span', { class: 'copy-status', role: 'status' });
    replaceChildren(configCard, el('details', { open: wasOpen },
      el('summary', {}, el('h2', { id: 'config-heading' }, 'Configuration')),
      el('div', { class: 'config-actions' },
        el('button', { type: 'button', class: 'button button-small', onclick: () => copy(record.config, status) }, 'Copy'),
        el('button', { type: 'button', class: 'button button-small', onclick: () => newSimulationFrom(record.config) },
          'New simulation from this configuration'),
        status),
      el('pre', { class: 'config', tabindex: '0', 'aria-labelledby': 'config-heading' }, el('code', {}, pretty))));
  }

  const startFollowing = follow();
}

// The stored text, not the indented view, so a copy posts the same bytes.
async function copy(text, status) {
  try {
    await navigator.clipboard.writeText(text);
    status.textContent = 'Copied.';
  } catch {
    // Without a secure origin there is no clipboard API: select the text.
    const area = el('textarea', { class: 'visually-hidden' });
    area.value = text;
    document.body.append(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    status.textContent = done ? 'Copied.' : 'Copying is not possible here; select the text instead.';
  }
}

// Redraws a part of the page without losing the keyboard's place: focus
// goes back to the control of the same text, if the part held it.
function keepingFocus(part, redraw) {
  const focused = part.contains(document.activeElement) ? document.activeElement : null;
  const text = focused?.textContent;
  redraw();
  if (!focused || focused.isConnected) return;
  [...part.querySelectorAll('button, a, input')].find((node) => node.textContent === text && node.id === focused.id)?.focus();
}
