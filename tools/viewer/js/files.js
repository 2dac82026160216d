// The file panel: the remote computer's drives and folders, uploads from this
// browser into the folder shown, downloads to this browser, one row per
// transfer with its progress and a cancel button. The transfer logic itself is
// in transfer.js; this module binds it to the page and the "files" channel.

import { wrap } from './protocol.js';
import { FileLink, FILE_TYPES, joinPath, parentPath, formatSize, deflate, inflate } from './transfer.js';

const $ = (id) => document.getElementById(id);

// The sender waits while more than this is queued on the channel.
const BUFFER_HIGH = 1 << 20;
const BUFFER_LOW = 256 << 10;

export class FilePanel {
  // `channel()` gives the open "files" data channel or null; `hashWasm()` loads
  // the hashing library; `state` is the object automation reads.
  constructor({ channel, hashWasm, note, register }) {
    this.channel = channel;
    this.hashWasm = hashWasm;
    this.note = note;
    this.state = { open: false, allowed: false, drives: [], path: '', entries: [], listingError: null, busy: false, transfers: [] };
    this.link = null;
    this.compressOk = false;
    this.rows = new Map(); // transfer id -> row elements
    this.downloads = new Map(); // transfer id -> Blob URL of a finished download
    for (const type of FILE_TYPES) register('files', type, (payload) => this.link?.handle(type, payload));
    this.bind();
  }

  // ---- session events

  opened(allowed) {
    this.detach();
    this.state.open = true;
    this.state.allowed = allowed;
    const compressible = typeof CompressionStream === 'function';
    this.link = new FileLink({
      send: (type, payload) => this.send(type, payload),
      sha256: async () => (await this.hashWasm()).createSHA256(),
      compress: compressible && this.compressOk ? deflate : null,
      inflate: typeof DecompressionStream === 'function' ? (b) => inflate(b) : null,
    });
    this.render();
    if (allowed) this.refreshDrives().catch(() => {});
  }

  // The host's configuration: whether it takes compressed chunks, and whether
  // files are allowed in this session.
  configured(config) {
    this.compressOk = !!config?.supportsChunkCompression;
    if (this.link) this.link.io.compress = this.compressOk && typeof CompressionStream === 'function' ? deflate : null;
    const allowed = config ? (config.velloq ? !!config.velloq.files : true) : false;
    if (allowed !== this.state.allowed) {
      this.state.allowed = allowed;
      if (allowed && this.state.open) this.refreshDrives().catch(() => {});
      this.render();
    }
  }

  detach() {
    this.link?.closeAll();
    for (const url of this.downloads.values()) URL.revokeObjectURL(url);
    this.downloads.clear();
    for (const row of this.rows.values()) row.link.hidden = true;
    this.link = null;
    Object.assign(this.state, { open: false, allowed: false, drives: [], path: '', entries: [], listingError: null, busy: false });
    this.render();
  }

  // ---- sending

  async send(type, payload) {
    const ch = this.channel();
    if (!ch || ch.readyState !== 'open') throw new Error('The files channel is not open.');
    while (ch.bufferedAmount > BUFFER_HIGH && ch.readyState === 'open') {
      ch.bufferedAmountLowThreshold = BUFFER_LOW;
      await new Promise((resolve) => {
        ch.addEventListener('bufferedamountlow', resolve, { once: true });
        setTimeout(resolve, 250);
      });
    }
    ch.send(wrap(type, payload));
  }

  // ---- browsing

  async refreshDrives() {
    const drives = await this.guard(() => this.link.drives());
    if (!drives) return;
    this.state.drives = drives;
    this.render();
    if (!this.state.path && drives.length > 0) await this.browse(drives[0]);
  }

  async browse(path) {
    const listing = await this.guard(() => this.link.browse(path));
    if (!listing) return null;
    if (listing.success) {
      this.state.path = listing.path;
      this.state.entries = listing.entries;
    }
    this.state.listingError = listing.error;
    this.render();
    return listing;
  }

  up() {
    const p = parentPath(this.state.path);
    return p ? this.browse(p) : Promise.resolve(null);
  }

  async guard(fn) {
    if (!this.link) return null;
    this.state.busy = true;
    this.render();
    try {
      return await fn();
    } catch (err) {
      this.state.listingError = err.message;
      return null;
    } finally {
      this.state.busy = false;
      this.render();
    }
  }

  // ---- transfers

  upload(file, { overwrite = false } = {}) {
    if (!this.link) throw new Error('The files channel is not open.');
    const source = {
      name: file.name,
      size: file.size,
      read: async (offset, length) => new Uint8Array(await file.slice(offset, offset + length).arrayBuffer()),
    };
    const t = this.link.upload(source, { destination: this.state.path || null, overwrite });
    this.track(t);
    t.result.then(() => {
      if (this.state.path) this.browse(this.state.path);
    }, () => {});
    return t;
  }

  download(remotePath) {
    if (!this.link) throw new Error('The files channel is not open.');
    const t = this.link.download(remotePath);
    this.track(t);
    t.result.then((file) => this.save(t, file), () => {});
    return t;
  }

  cancel(id) {
    this.link?.cancel(id);
  }

  // Hands a finished download to the browser as a file.
  save(t, file) {
    const url = URL.createObjectURL(new Blob(file.parts, { type: 'application/octet-stream' }));
    // The blob holds the bytes now; the chunks need not stay as well.
    file.parts = null;
    t.parts = null;
    this.downloads.set(t.id, url);
    const row = this.rows.get(t.id);
    if (row) {
      row.link.href = url;
      row.link.download = file.name;
      row.link.hidden = false;
    }
    const a = document.createElement('a');
    a.href = url;
    a.download = file.name;
    document.body.append(a);
    a.click();
    a.remove();
  }

  track(t) {
    const view = { id: t.id, direction: t.direction, name: t.name, total: t.total, done: 0, state: t.state, error: null };
    this.state.transfers.push(view);
    if (this.state.transfers.length > 50) this.state.transfers.shift();
    const row = this.makeRow(t);
    const update = () => {
      Object.assign(view, { name: t.name, total: t.total, done: t.done, state: t.state, error: t.error });
      row.name.textContent = `${t.direction === 'upload' ? '↑' : '↓'} ${t.name}`;
      row.bar.max = Math.max(1, t.total);
      row.bar.value = t.total > 0 ? t.done : (t.state === 'done' ? 1 : 0);
      row.size.textContent = `${formatSize(t.done)} of ${formatSize(t.total)}`;
      row.status.textContent = t.state === 'running' ? '' : t.state === 'done' ? 'Done.' : t.error;
      row.status.classList.toggle('error', t.state === 'failed');
      row.cancel.hidden = t.state !== 'running';
    };
    t.listeners.add(update);
    update();
  }

  makeRow(t) {
    const li = document.createElement('li');
    li.dataset.transfer = t.id;
    const name = document.createElement('span');
    name.className = 'transfer-name';
    const bar = document.createElement('progress');
    const size = document.createElement('span');
    size.className = 'transfer-size';
    const status = document.createElement('span');
    status.className = 'transfer-status';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.textContent = 'Cancel';
    cancel.addEventListener('click', () => this.cancel(t.id));
    const link = document.createElement('a');
    link.textContent = 'Save again';
    link.hidden = true;
    li.append(name, bar, size, cancel, status, link);
    $('transfers').prepend(li);
    const row = { li, name, bar, size, status, cancel, link };
    this.rows.set(t.id, row);
    return row;
  }

  // ---- page

  bind() {
    $('drives').addEventListener('change', (ev) => this.browse(ev.target.value));
    $('files-up').addEventListener('click', () => this.up());
    $('files-refresh').addEventListener('click', () => this.state.path && this.browse(this.state.path));
    $('files-path-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const p = $('files-path').value.trim();
      if (p) this.browse(p);
    });
    $('upload-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const input = $('upload-file');
      const overwrite = $('upload-overwrite').checked;
      for (const f of input.files) {
        try {
          this.upload(f, { overwrite });
        } catch (err) {
          this.note(err);
        }
      }
      input.value = '';
    });
  }

  render() {
    const shown = this.state.open && this.state.allowed;
    $('files').hidden = !this.state.open;
    $('files-body').hidden = !shown;
    $('files-denied').hidden = shown;
    const sel = $('drives');
    const drives = this.state.drives;
    if (sel.options.length !== drives.length || drives.some((d, i) => sel.options[i].value !== d)) {
      sel.replaceChildren(...drives.map((d) => {
        const o = document.createElement('option');
        o.value = d;
        o.textContent = d;
        return o;
      }));
    }
    const path = this.state.path;
    const drive = drives.filter((d) => path.startsWith(d)).sort((a, b) => b.length - a.length)[0];
    if (drive) sel.value = drive;
    if (document.activeElement !== $('files-path')) $('files-path').value = path;
    $('files-up').disabled = !parentPath(path || '/');
    $('files-note').textContent = this.state.listingError ?? '';
    $('files-list').classList.toggle('busy', this.state.busy);
    this.renderEntries();
  }

  renderEntries() {
    const body = $('files-list').tBodies[0];
    const key = `${this.state.path}\n${this.state.entries.length}`;
    if (body.dataset.key === key && this.state.entries === this.shownEntries) return;
    body.dataset.key = key;
    this.shownEntries = this.state.entries;
    body.replaceChildren(...this.state.entries.map((e) => {
      const tr = document.createElement('tr');
      tr.dataset.name = e.name;
      const name = document.createElement('td');
      const open = document.createElement('button');
      open.type = 'button';
      open.className = e.isDirectory ? 'entry folder' : 'entry file';
      open.textContent = e.isDirectory ? `📁 ${e.name}` : e.name;
      open.title = e.isDirectory ? 'Open this folder' : 'Download this file';
      open.addEventListener('click', () => {
        const full = joinPath(this.state.path, e.name);
        if (e.isDirectory) this.browse(full);
        else this.download(full);
      });
      name.append(open);
      const size = document.createElement('td');
      size.textContent = e.isDirectory ? '' : formatSize(e.size);
      const time = document.createElement('td');
      time.textContent = e.lastModified ? new Date(e.lastModified).toLocaleString() : '';
      tr.append(name, size, time);
      return tr;
    }));
  }
}
