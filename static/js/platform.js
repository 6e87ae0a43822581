// The API layer between the page and korvane: HTTP when korvane serves the page, a command
// bridge when a desktop shell hosts it. The chosen one is the global korvane_api.
'use strict';

if (typeof document !== 'undefined') {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.log('content security policy violation:', e.blockedURI, e.violatedDirective, e.originalPolicy);
  });
}

class KorvaneInterface {}

async function kor_json(response) {
  if (!response.ok) throw new Error('the server answered ' + response.status);
  return response.json();
}

// Over its connection limit korvane answers 503 at once, with Retry-After: the request was not
// handled, so it is sent again after the wait it names (at most KOR_BUSY_WAIT_MAX seconds), a
// few times, while the page says why it waits. The last answer is returned as it is.
const KOR_BUSY_RETRIES = 3;
const KOR_BUSY_WAIT_MAX = 10;
let kor_busy_waiting = 0;  // requests waiting to be sent again

// Seconds to wait: Retry-After in seconds or as a date, else one.
function retry_after_seconds(value, now = Date.now()) {
  const text = String(value ?? '').trim();
  let seconds = /^[0-9]+$/.test(text) ? Number(text)
    : /[A-Za-z]/.test(text) ? (Date.parse(text) - now) / 1000 : NaN;
  if (!Number.isFinite(seconds)) seconds = 1;
  return Math.min(Math.max(seconds, 0), KOR_BUSY_WAIT_MAX);
}

function show_busy_notice() {
  if (typeof document === 'undefined') return;
  let notice = document.getElementById('busy_notice');
  if (!notice && kor_busy_waiting > 0) {
    notice = document.createElement('p');
    notice.id = 'busy_notice';
    notice.className = 'status-text';
    notice.setAttribute('role', 'status');
    notice.textContent = 'korvane is busy, retrying…';
    (document.getElementById('main') || document.body).prepend(notice);
  }
  if (notice) notice.hidden = kor_busy_waiting === 0;
}

async function kor_fetch(url, options) {
  let waiting = false;
  try {
    for (let attempt = 0; ; ++attempt) {
      const response = await fetch(url, options);
      if (response.status !== 503 || attempt >= KOR_BUSY_RETRIES) return response;
      if (!waiting) {
        waiting = true;
        ++kor_busy_waiting;
        show_busy_notice();
      }
      const seconds = retry_after_seconds(response.headers.get('Retry-After'));
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    }
  } finally {
    if (waiting) {
      --kor_busy_waiting;
      show_busy_notice();
    }
  }
}

class KorFetch extends KorvaneInterface {
  async getVersion() {
    return (await this.getStatus()).version;
  }

  async getStatus() {
    return kor_json(await kor_fetch('/status'));
  }

  // source: 0 leaves the posts' source records out of the answer.
  // kind: '' for the server's default (the user's posts), else posts, likes, bookmarks or all.
  async getResults({ q, max = 25, offset = 0, sort = '', source = 1, kind = '' }) {
    const url = '/search?q=' + encodeURIComponent(q) + '&max=' + encodeURIComponent(max)
      + '&offset=' + encodeURIComponent(offset) + '&sort=' + encodeURIComponent(sort)
      + (source === 0 ? '&source=0' : '') + (kind ? '&kind=' + encodeURIComponent(kind) : '');
    return kor_json(await kor_fetch(url, { method: 'POST' }));
  }

  async getCounts({ q, kind = '' }) {
    return kor_json(await kor_fetch('/count?q=' + encodeURIComponent(q) + (kind ? '&kind=' + encodeURIComponent(kind) : ''),
      { method: 'POST' }));
  }

  async getStats() {
    return kor_json(await kor_fetch('/stats'));
  }

  async getConversation({ post }) {
    const response = await kor_fetch('/conversation?post=' + encodeURIComponent(post));
    // A post that is not in the database: the answer says so.
    if (response.status === 404) return response.json();
    return kor_json(response);
  }

  // day: 'MM-DD', or nothing for today.
  async getOnThisDay({ day }) {
    return kor_json(await kor_fetch('/on_this_day' + (day ? '?day=' + encodeURIComponent(day) : '')));
  }

  clearImportQueue() {
    return kor_fetch('/import_queue', { method: 'DELETE' });
  }

  clearDatabase() {
    return kor_fetch('/clear', { method: 'POST' });
  }

  importFile({ path, file }) {
    if (path) {
      return kor_fetch('/import', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: path });
    }
    // No Content-Type of our own: the browser adds the multipart boundary.
    const form = new FormData();
    form.append('file', file);
    return kor_fetch('/import', { method: 'POST', body: form });
  }

  openFileDialog() {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.style.display = 'none';
      input.addEventListener('change', () => {
        resolve(input.files && input.files.length ? input.files[0] : null);
        input.remove();
      });
      input.addEventListener('cancel', () => {
        resolve(null);
        input.remove();
      });
      document.body.appendChild(input);
      input.click();
    });
  }
}

// Desktop shell: the host injects window.__TAURI__ with an invoke(command, args) bridge.
class KorBridge extends KorvaneInterface {
  constructor(bridge) {
    super();
    this.bridge = bridge;
  }

  async getVersion() { return (await this.getStatus()).version; }
  getStatus() { return this.bridge.invoke('status', {}); }
  getResults({ q, max = 25, offset = 0, sort = '', source = 1, kind = '' }) {
    return this.bridge.invoke('search', { q, max, offset, sort, source, kind });
  }
  getCounts({ q, kind = '' }) { return this.bridge.invoke('count', { q, kind }); }
  getStats() { return this.bridge.invoke('stats', {}); }
  getConversation({ post }) { return this.bridge.invoke('conversation', { post }); }
  getOnThisDay({ day }) { return this.bridge.invoke('on_this_day', { day: day || '' }); }
  clearImportQueue() { return this.bridge.invoke('clear_import_queue', {}); }
  clearDatabase() { return this.bridge.invoke('clear', {}); }
  importFile({ path, file }) { return this.bridge.invoke('import', { path: path || (file && file.path) || '' }); }
  openFileDialog() { return this.bridge.invoke('open_file_dialog', {}); }
}

var korvane_api = (typeof window !== 'undefined' && window.__TAURI__ && typeof window.__TAURI__.invoke === 'function')
  ? new KorBridge(window.__TAURI__)
  : new KorFetch();
