// Copied files between the technician's browser and the host. The host
// announces the files copied on its desktop as a list (type 44 on the
// "clipboard" channel) and withdraws it (46) when its clipboard changes; each
// file is fetched with a request naming its entry (45 on "files") and arrives
// as an ordinary download. The other way, "Copy files…" (picker or drop)
// announces the chosen files; the host asks for each with a 45, answered with
// an ordinary upload under the request's identifier, and pastes them on its
// desktop when all have arrived.

import { MSG, field } from './protocol.js';
import { Download, formatSize } from './transfer.js';

export const COPIED_LIMITS = Object.freeze({
  entries: 500,
  fileBytes: 104857600,
  totalBytes: 524288000,
  envelopeBytes: 60000,
  idBytes: 128,
});

export const COPIED_TEXT = Object.freeze({
  changed: 'The copied file changed.',
  nothing: 'No files were chosen.',
  tooMany: 'Too many files: at most 500 at a time.',
  tooLarge: (name) => `${name} is larger than 100 MB.`,
  tooMuch: 'The files total more than 500 MB.',
  badName: (name) => `${name} cannot be copied: its name is not allowed on the remote computer.`,
  twice: (name) => `${name} was chosen twice.`,
  listTooLarge: 'The list of files is too long to send.',
});

const encoder = new TextEncoder();

// The host's own rule for a plain file name.
export function plainName(name) {
  if (typeof name !== 'string' || name === '' || encoder.encode(name).length > 255) return false;
  if (name === '.' || name === '..' || name.endsWith('.') || name.endsWith(' ')) return false;
  for (const ch of name) {
    if (ch.charCodeAt(0) < 0x20 || '<>:"/\\|?*'.includes(ch)) return false;
  }
  return true;
}

function randomId() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The host's list of copied entries; null when the record is not one.
export function readHostManifest(p) {
  const id = field(p, 'ManifestId');
  const entries = field(p, 'Entries');
  if (typeof id !== 'string' || id === '' || !Array.isArray(entries)) return null;
  const out = [];
  for (const [index, e] of entries.entries()) {
    const path = field(e, 'RelativePath');
    if (typeof path !== 'string' || path === '') return null;
    const dir = field(e, 'IsDirectory') === true;
    const size = field(e, 'Size');
    out.push({ index, path, dir, size: Number.isSafeInteger(size) ? size : 0 });
  }
  return { id, entries: out };
}

// The announcement of the browser's `files` (each { name, size }), or an error
// text that says why they cannot be copied.
export function browserManifest(files, newId = randomId) {
  if (!files || files.length === 0) return { error: COPIED_TEXT.nothing };
  if (files.length > COPIED_LIMITS.entries) return { error: COPIED_TEXT.tooMany };
  const seen = new Set();
  let total = 0;
  const entries = [];
  for (const f of files) {
    if (!plainName(f.name)) return { error: COPIED_TEXT.badName(f.name) };
    if (seen.has(f.name)) return { error: COPIED_TEXT.twice(f.name) };
    seen.add(f.name);
    if (f.size > COPIED_LIMITS.fileBytes) return { error: COPIED_TEXT.tooLarge(f.name) };
    total += f.size;
    if (total > COPIED_LIMITS.totalBytes) return { error: COPIED_TEXT.tooMuch };
    const when = f.lastModified ? new Date(f.lastModified) : new Date();
    entries.push({ RelativePath: f.name, IsDirectory: false, Size: f.size, Attributes: 0, LastWriteTimeUtc: when.toISOString() });
  }
  const record = { ManifestId: newId(), Entries: entries, TotalBytes: total };
  const envelope = JSON.stringify({ Type: MSG.CLIPBOARD_FILES, Payload: JSON.stringify(record) });
  if (encoder.encode(envelope).length > COPIED_LIMITS.envelopeBytes) return { error: COPIED_TEXT.listTooLarge };
  return { record, files: [...files] };
}

// Which of the announced files a host's request (45) asks for; null when it
// is not about the current announcement.
export function requestedFile(offer, p) {
  const requestId = field(p, 'RequestId');
  const manifestId = field(p, 'ManifestId');
  const index = field(p, 'EntryIndex');
  if (typeof requestId !== 'string' || requestId === '' || encoder.encode(requestId).length > COPIED_LIMITS.idBytes) return null;
  if (!offer || manifestId !== offer.record.ManifestId) return { requestId, file: null };
  if (!Number.isInteger(index) || index < 0 || index >= offer.files.length) return { requestId, file: null };
  return { requestId, file: offer.files[index] };
}

// A host's copied file, asked for by its entry instead of by path.
export class CopiedDownload extends Download {
  constructor(link, manifestId, entry, opts = {}) {
    super(link, entry.path.split('\\').join('/'), opts);
    this.manifestId = manifestId;
    this.entryIndex = entry.index;
    this.relativePath = entry.path;
  }

  async run() {
    try {
      this.hasher = await this.link.sha256();
      this.hasher.init();
      await this.link.send(MSG.CLIPBOARD_FILES_FETCH, {
        RequestId: this.id, ManifestId: this.manifestId, EntryIndex: this.entryIndex, SupportsChunkCompression: false,
      });
    } catch (err) {
      this.fail(err?.message ?? String(err));
    }
  }
}

// ---- the page ------------------------------------------------------------------

function install(viewer) {
  const $ = (id) => document.getElementById(id);
  const state = { host: null, offered: null, error: '', fetched: [] };
  let offer = null; // { record, files } of the browser's announcement

  const panel = () => viewer.filePanel;
  const allowed = () => {
    const hc = viewer.state.hostConfig;
    return !!hc && (hc.velloq === null || (hc.velloq.clipboard === true && hc.velloq.files === true));
  };

  function sendOn(label, type, payload) {
    const ch = viewer.channel?.(label);
    if (!ch || ch.readyState !== 'open') throw new Error(`The ${label} channel is not open.`);
    ch.send(JSON.stringify({ Type: type, Payload: JSON.stringify(payload) }));
  }

  viewer.registerHandler('clipboard', MSG.CLIPBOARD_FILES, (p) => {
    const m = readHostManifest(p);
    if (!m) return;
    state.host = m;
    render();
  });
  viewer.registerHandler('clipboard', MSG.CLIPBOARD_FILES_INVALIDATE, (p) => {
    const id = field(p, 'ManifestId');
    if (state.host && (id === '' || id === state.host.id)) state.host = null;
    render();
  });
  viewer.registerHandler('files', MSG.CLIPBOARD_FILES_FETCH, (p) => {
    const asked = requestedFile(offer, p);
    if (!asked) return;
    const link = panel()?.link;
    if (!asked.file || !link) {
      try {
        sendOn('files', MSG.FILE_ERROR, { TransferId: asked.requestId, Reason: COPIED_TEXT.changed });
      } catch { /* the session is ending */ }
      return;
    }
    const file = asked.file;
    const source = {
      name: file.name,
      size: file.size,
      read: async (offset, length) => new Uint8Array(await file.slice(offset, offset + length).arrayBuffer()),
    };
    const t = link.upload(source, { id: asked.requestId });
    panel().track(t);
  });

  // Announces the browser's files; true when the host was told.
  function copyFiles(files) {
    state.error = '';
    if (!allowed()) {
      state.error = 'Copying files is not allowed in this session.';
      render();
      return false;
    }
    const built = browserManifest(files);
    if (built.error) {
      state.error = built.error;
      render();
      return false;
    }
    try {
      sendOn('clipboard', MSG.CLIPBOARD_FILES, built.record);
    } catch (err) {
      state.error = err.message;
      render();
      return false;
    }
    offer = built;
    state.offered = { id: built.record.ManifestId, names: built.files.map((f) => f.name) };
    render();
    return true;
  }

  // Fetches one of the host's entries; resolves with { name, size, sha256 }.
  function fetchEntry(index) {
    const host = state.host;
    const entry = host?.entries[index];
    const link = panel()?.link;
    if (!entry || entry.dir || !link) return Promise.reject(new Error('No such copied file.'));
    const d = new CopiedDownload(link, host.id, entry, { inflate: link.io.inflate ?? null });
    link.watch(d);
    d.run();
    panel().track(d);
    return d.result.then((file) => {
      const result = { path: entry.path, name: file.name, size: file.size, sha256: d.header.sha.toLowerCase() };
      state.fetched.push(result);
      panel().save(d, file);
      return result;
    });
  }

  function fetchAll() {
    const files = (state.host?.entries ?? []).filter((e) => !e.dir);
    return files.reduce((chain, e) => chain.then((acc) => fetchEntry(e.index).then((r) => [...acc, r])), Promise.resolve([]));
  }

  function render() {
    if (!$('copied')) return;
    const list = $('copied-host');
    list.replaceChildren();
    for (const e of state.host?.entries ?? []) {
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.textContent = `${e.dir ? '📁' : '📄'} ${e.path.split('\\').join('/')}${e.dir ? '' : ` (${formatSize(e.size)})`}`;
      li.append(name);
      if (!e.dir) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = 'Download';
        b.addEventListener('click', () => fetchEntry(e.index).catch((err) => {
          state.error = err.message;
          render();
        }));
        li.append(b);
      }
      list.append(li);
    }
    $('copied-none').hidden = !!state.host;
    $('copied-all').hidden = !state.host;
    $('copied-offered').textContent = state.offered
      ? `Copied to the remote computer: ${state.offered.names.join(', ')}`
      : '';
    $('copied-error').textContent = state.error;
  }

  $('copied-pick')?.addEventListener('click', () => $('copied-input')?.click());
  $('copied-input')?.addEventListener('change', (ev) => {
    copyFiles([...ev.target.files]);
    ev.target.value = '';
  });
  $('copied-all')?.addEventListener('click', () => fetchAll().catch((err) => {
    state.error = err.message;
    render();
  }));
  const drop = $('copied-drop');
  drop?.addEventListener('dragover', (ev) => ev.preventDefault());
  drop?.addEventListener('drop', (ev) => {
    ev.preventDefault();
    // Only files are taken; a dropped folder would arrive as an unreadable entry.
    const items = [...(ev.dataTransfer?.items ?? [])];
    const files = items
      .filter((i) => i.kind === 'file' && !i.webkitGetAsEntry?.()?.isDirectory)
      .map((i) => i.getAsFile())
      .filter(Boolean);
    copyFiles(files);
  });

  // A session that ended takes its lists with it.
  setInterval(() => {
    if ((state.host || offer) && !viewer.channel?.('clipboard')) {
      state.host = null;
      state.offered = null;
      offer = null;
      render();
    }
  }, 1000);

  viewer.copied = {
    get state() {
      return JSON.parse(JSON.stringify({ ...state, allowed: allowed() }));
    },
    copyFiles,
    fetchEntry,
    fetchAll,
  };
  render();
}

if (typeof window !== 'undefined' && window.velloqViewer) install(window.velloqViewer);
