// Dialogs on the page overlay: settings, data (storage, import, queue, export, the guide
// for scripts), about, search help and the media view, plus the status polling behind them.
'use strict';

const dialogs = {};
const settings = {};
let refresh_requested = false;
// The element that had the focus before the overlay opened: it gets it back on close.
let dialog_opener = null;

class Dialog {
  constructor(id, { link = null, closeButton = true } = {}) {
    this.id = id;
    this.element = document.getElementById(id);
    dialogs[id] = this;
    this.element.hidden = true;
    this.element.setAttribute('role', 'dialog');
    this.element.setAttribute('aria-modal', 'true');
    this.element.tabIndex = -1;
    const heading = this.element.querySelector('h2');
    if (heading && !this.element.hasAttribute('aria-label')) {
      if (!heading.id) heading.id = id + '_title';
      this.element.setAttribute('aria-labelledby', heading.id);
    }
    if (link) {
      document.getElementById(link).addEventListener('click', (ev) => {
        ev.preventDefault();
        this.open();
      });
    }
    if (closeButton) {
      const button = el('button', '×', (b) => {
        b.type = 'button';
        b.title = 'close';
        b.setAttribute('aria-label', 'close');
        b.className = 'close-button';
        b.addEventListener('click', () => close_dialogs());
      });
      this.element.prepend(button);
    }
  }

  isOpen() {
    return !this.element.hidden;
  }

  open() {
    const overlay = document.getElementById('overlay');
    if (overlay.style.display !== 'flex') dialog_opener = document.activeElement;
    for (const dialog of Object.values(dialogs)) dialog.close();
    this.element.hidden = false;
    overlay.style.display = 'flex';
    // The page behind is out of reach while a dialog is open.
    const page = document.getElementById('page');
    if (page) page.inert = true;
    this.element.scrollTop = 0;
    this.element.focus({ preventScroll: true });
    this.onOpen();
  }

  close() {
    if (!this.isOpen()) return;
    this.element.hidden = true;
    this.onClose();
  }

  build() {}
  onOpen() {}
  onClose() {}
}

function show_dialog(id) {
  const dialog = dialogs[id];
  if (dialog) dialog.open();
  else console.log('dialog not found: #' + id);
}

function close_dialogs(refresh) {
  for (const dialog of Object.values(dialogs)) dialog.close();
  const overlay = document.getElementById('overlay');
  const was_open = overlay.style.display === 'flex';
  overlay.style.display = 'none';
  const page = document.getElementById('page');
  if (page) page.inert = false;
  if (was_open && dialog_opener && dialog_opener.isConnected && typeof dialog_opener.focus === 'function') {
    dialog_opener.focus({ preventScroll: true });
  }
  dialog_opener = null;
  if (refresh || refresh_requested) {
    refresh_requested = false;
    document.getElementById('refresh').click();
  }
}

// Buttons that report a finished request: the label ends in ": done" once, however often the
// button was pressed.
function run_with_done(button, action) {
  const base = button.textContent.replace(/: done/g, '');
  button.textContent = base;
  Promise.resolve(action())
    .then(() => { button.textContent = base + ': done'; })
    .catch((e) => console.warn(base + ' failed:', e));
}

/* Settings */

function store_settings() {
  for (const [key, setting] of Object.entries(settings)) {
    try {
      localStorage.setItem('settings.' + key, String(setting.get()));
    } catch (e) {
      // storage refused (private mode): the setting still applies to this page
    }
  }
}

class Settings {
  constructor(key, element_id) {
    this.key = key;
    this.element = document.getElementById(element_id);
    this.initial = null;
  }
  getInitial() { return 25; }
  get() { return this.element ? this.element.value : this.initial; }
  set(value) { if (this.element) this.element.value = value; }
  apply() {}
  restore() {}
}

class CheckboxSettings extends Settings {
  getInitial() { return false; }
  get() { return this.element ? this.element.checked : this.initial === true; }
  set(value) { if (this.element) this.element.checked = value === true || value === 'true'; }
}

class PageEntriesSettings extends Settings {
  get() {
    const n = parseInt(super.get(), 10);
    return n >= 1 && n <= 200 ? n : 25;
  }
}

// Through the style object, not a style sheet of our own: a content security policy without
// inline styles still lets the page set properties this way.
function write_settings_css() {
  for (const setting of Object.values(settings)) {
    if (!(setting instanceof CssSettings) || !setting.element) continue;
    const value = setting.get();
    if (setting.valid(value)) document.body.style.setProperty(setting.variable, setting.cssValue(value));
    else document.body.style.removeProperty(setting.variable);
  }
}

class CssSettings extends Settings {
  constructor(key, element_id, variable) {
    super(key, element_id);
    this.variable = variable;
  }
  getInitial() {
    // The style sheet's value, not one a setting wrote before.
    const written = document.body.style.getPropertyValue(this.variable);
    document.body.style.removeProperty(this.variable);
    const value = this.readBack(getComputedStyle(document.body).getPropertyValue(this.variable).trim());
    if (written) document.body.style.setProperty(this.variable, written);
    return value;
  }
  readBack(value) { return value; }
  valid(value) { return value !== ''; }
  cssValue(value) { return value; }
  apply() { write_settings_css(); }
}

class FontSizeSettings extends CssSettings {
  readBack(value) {
    const n = parseFloat(String(value).replace(/(%|em)$/, ''));
    return Number.isFinite(n) ? n.toFixed(2) : '1.00';
  }
  valid(value) {
    return /^[0-9.]+$/.test(String(value)) && Number.isFinite(Number(value));
  }
  cssValue(value) { return Number(value).toFixed(2) + 'em'; }
  restore() { if (this.valid(this.get())) this.set(Number(this.get()).toFixed(2)); }
}

class FontFamilySettings extends CssSettings {
  readBack(value) { return String(value).replace(/["']/g, '').trim(); }
  // A family name only: nothing that could end the declaration or the rule.
  valid(value) { return /^[\p{L}\p{N} _-]+$/u.test(String(value).trim()); }
  cssValue(value) { return "'" + String(value).trim() + "'"; }
}

class ClassSettings extends Settings {
  constructor(key, element_id, prefix) {
    super(key, element_id);
    this.prefix = prefix + '-';
  }
  getInitial() {
    // The theme the system preference chose, whatever the stored setting applied since.
    if (this.prefix === 'theme-' && document.body.dataset.defaultTheme) return document.body.dataset.defaultTheme;
    const found = Array.from(document.body.classList).find((c) => c.startsWith(this.prefix));
    return found ? found.slice(this.prefix.length) : '';
  }
  apply() {
    const value = String(this.get());
    if (!/^[a-z]+$/.test(value)) return;
    for (const c of Array.from(document.body.classList)) {
      if (c.startsWith(this.prefix) && c !== this.prefix + value) document.body.classList.remove(c);
    }
    document.body.classList.add(this.prefix + value);
  }
}

class SettingsDialog extends Dialog {
  build() {
    settings.text_font = new FontFamilySettings('text_font', 'settings:text_font', '--text-font');
    settings.text_font_size = new FontSizeSettings('text_font_size', 'settings:text_font_size', '--text-font-size');
    settings.misc_font = new FontFamilySettings('misc_font', 'settings:misc_font', '--misc-font');
    settings.misc_font_size = new FontSizeSettings('misc_font_size', 'settings:misc_font_size', '--misc-font-size');
    settings.theme = new ClassSettings('theme', 'settings:theme', 'theme');
    settings.page_entries = new PageEntriesSettings('page_entries', 'settings:page_entries');
    settings.show_sensitive = new CheckboxSettings('show_sensitive', 'settings:show_sensitive');

    for (const [key, setting] of Object.entries(settings)) {
      if (!setting.element) continue;
      setting.initial = setting.getInitial();
      let value = setting.initial;
      try {
        const stored = localStorage.getItem('settings.' + key);
        if (stored !== null) value = stored;
      } catch (e) {
        // no storage: the initial value stands
      }
      setting.set(value);
      const changed = () => {
        setting.apply();
        store_settings();
      };
      setting.element.addEventListener('change', changed);
      setting.element.addEventListener('input', changed);
    }
    for (const setting of Object.values(settings)) {
      setting.apply();
      setting.restore();
    }

    const form = this.element.querySelector('form');
    form.addEventListener('submit', (ev) => ev.preventDefault());
    document.getElementById('settings_close').addEventListener('click', () => close_dialogs(true));
    document.getElementById('settings_reset').addEventListener('click', () => {
      for (const setting of Object.values(settings)) {
        if (!setting.element) continue;
        setting.set(setting.initial);
        setting.apply();
        setting.restore();
      }
      store_settings();
    });
  }
}

/* Data dialogs */

class DataDialog extends Dialog {
  build() {
    const clear = document.getElementById('import_clear');
    clear.addEventListener('click', () => {
      if (!confirm('Erase every imported post from korvane? Your archive files stay where they are; you would have to import them again.')) return;
      run_with_done(clear, () => korvane_api.clearDatabase());
    });
  }
  updateStatus(status) {
    // An import holds the database: the status then reports no location and no size, and the
    // last known figures stay up rather than flicker to zero.
    if (typeof status.storage_location !== 'string' || status.storage_location === '') return;
    document.getElementById('data_storage_location').textContent = status.storage_location;
    if (typeof status.storage_size === 'number') {
      document.getElementById('data_storage_size').textContent = format_bytesize(status.storage_size);
    }
  }
  onClose() { refresh_requested = true; }
}

class ImportArchDialog extends Dialog {
  build() {
    this.file = null;
    const picker = document.getElementById('import_archive_file');
    const paths = document.getElementById('import_archive_paths');
    // A read-only field that opens the file dialog: Enter and Space do what a click does.
    picker.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      ev.preventDefault();
      picker.click();
    });
    picker.addEventListener('click', async () => {
      const chosen = await korvane_api.openFileDialog();
      if (!chosen) return;
      this.file = chosen;
      if (typeof chosen === 'string') picker.value = chosen;
      else if (Array.isArray(chosen)) picker.value = String(chosen[0] || '');
      else picker.value = chosen.name || chosen.path || '';
    });
    document.getElementById('import_archive_send').addEventListener('click', () => {
      const text = paths.value.trim();
      let request = null;
      if (text) request = korvane_api.importFile({ path: paths.value });
      else if (this.file) request = korvane_api.importFile({ file: this.file });
      else return;
      request.catch((e) => console.warn('import request failed:', e));
      paths.value = '';
      this.file = null;
      picker.value = '';
      show_dialog('import_progress_d');
    });
  }
  onClose() { refresh_requested = true; }
}

function short_queue_path(path) {
  return path.length > 80 ? path.replace(/.+\/([^/]+)\/([^/]+)/, '…/$1/$2') : path;
}

class ImportProgDialog extends Dialog {
  build() {
    const clear = document.getElementById('import_clear_queue');
    clear.addEventListener('click', () => run_with_done(clear, () => korvane_api.clearImportQueue()));
  }
  updateStatus(status) {
    const queue = Array.isArray(status.import_queue) ? status.import_queue : [];
    const tbody = document.querySelector('#import_queue_table tbody');
    const rows = queue.map((entry) => {
      const path = String(entry && entry.path !== undefined ? entry.path : '');
      return el('tr',
        el('td', short_queue_path(path), (td) => { td.title = path; }),
        el('td', String(entry && entry.status !== undefined ? entry.status : '')));
    });
    if (rows.length === 0) {
      rows.push(el('tr', el('td', 'No imports waiting or running.', el('br'), 'A large file you chose shows here once the browser has sent it.',
        (td) => {
          td.colSpan = 2;
          td.className = 'empty-queue';
        })));
    }
    tbody.replaceChildren(...rows);
  }
  onClose() { refresh_requested = true; }
}

/* Status polling */

let status_in_flight = false;

function poll_status() {
  const queue = dialogs.import_progress_d;
  const data = dialogs.data_d;
  if (status_in_flight || !((queue && queue.isOpen()) || (data && data.isOpen()))) return;
  status_in_flight = true;
  korvane_api.getStatus()
    .then((status) => {
      if (!status || typeof status !== 'object') return;
      queue.updateStatus(status);
      data.updateStatus(status);
    })
    .catch((e) => console.warn('status failed:', e))  // the next poll tries again
    .finally(() => { status_in_flight = false; });
}

window.addEventListener('load', () => {
  new Dialog('about_d', { link: 'about' });
  new Dialog('search_help_d', { link: 'search_help' });
  new SettingsDialog('settings_d', { link: 'settings' });
  new DataDialog('data_d', { link: 'import' });
  new ImportArchDialog('import_archive_d');
  new ImportProgDialog('import_progress_d');
  new Dialog('export_archive_d');
  new Dialog('data_query_help_d');
  new Dialog('media_view_d');
  for (const dialog of Object.values(dialogs)) dialog.build();

  const overlay = document.getElementById('overlay');
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay) close_dialogs();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && overlay.style.display === 'flex') close_dialogs();
  });
  for (const element of document.querySelectorAll('[data-show-dialog]')) {
    element.addEventListener('click', (ev) => {
      ev.preventDefault();
      show_dialog(element.getAttribute('data-show-dialog'));
    });
  }

  const more_syntax = document.getElementById('more_syntax');
  const more_syntax_link = document.getElementById('more_syntax_link');
  if (more_syntax && more_syntax_link) {
    more_syntax_link.setAttribute('role', 'button');
    more_syntax_link.setAttribute('aria-controls', 'more_syntax');
    more_syntax_link.setAttribute('aria-expanded', String(!more_syntax.hidden));
    more_syntax_link.addEventListener('click', (ev) => {
      ev.preventDefault();
      more_syntax.hidden = !more_syntax.hidden;
      more_syntax_link.setAttribute('aria-expanded', String(!more_syntax.hidden));
    });
  }

  poll_status();
  setInterval(poll_status, 250);
});
