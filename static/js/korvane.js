// The search page: keeps the view (query, source, order, page) in the address, runs its
// queries, renders the result pages with their entries, polls and media, and asks for the
// histogram of every query. Pages come without source records; the sources of the posts that
// show something from them (media, polls, links) follow in a second request.
'use strict';

const PRIVACY_ICONS = { public: 'public', unlisted: 'unlisted', followers: 'followers', dm: 'dm', private: 'private' };
const PRIVACY_LABELS = { public: 'public', unlisted: 'unlisted', followers: 'followers only', dm: 'direct message', private: 'private' };
const SORT_OPTIONS = [['newest first', 'time'], ['oldest first', 'time_asc'], ['most media', 'media'], ['least media', 'media_asc'], ['best match', 'relevance']];
const SOURCE_NAMES = { activitystreams: 'Mastodon', twitter: 'Twitter', bluesky: 'Bluesky' };

// The view shown: q is the query as typed (a timef range included), source '' or a source
// type, kind '' (the user's posts) or a kind of KIND_OPTIONS, page counts from 1.
const view = { q: '', source: '', kind: '', sort: 'time', page: 1 };
// The last query run, for refresh and for the tests.
const last_search = { query: '', offset: 0, max: null, sort: 'time' };
// Responses may overtake each other; only the newest request may paint.
let search_seq = 0;
let search_painted = 0;
let count_seq = 0;
let count_painted = 0;
// Requests for source records not answered yet.
let sources_in_flight = 0;
// performance.now() of the last answers and of their drawing: results, and the histogram.
const search_timing = { answered: 0, drawn: 0 };
const count_timing = { answered: 0, drawn: 0, provisional: 0 };
// The per-day counts of the last query counted: the results' span is read from them, since a
// page holds only some of the results.
const counted = { key: null, rows: null };

// The per-day counts of everything, kept from the last visit: a fresh page draws them at once,
// before any answer, and the answer refines them. A few thousand days fit easily.
const STORED_COUNTS_PREFIX = 'counts.everything.';

function stored_counts(kind) {
  try {
    const rows = JSON.parse(localStorage.getItem(STORED_COUNTS_PREFIX + (kind || 'posts')) || 'null');
    return Array.isArray(rows) && rows.length ? rows : null;
  } catch (e) {
    return null;
  }
}

function store_counts(kind, rows) {
  try {
    localStorage.setItem(STORED_COUNTS_PREFIX + (kind || 'posts'), JSON.stringify(rows));
  } catch (e) {
    // storage full or refused: the next fresh page waits for its answer
  }
}

// Draws the stored counts while the query's own are on their way, on a page that has none yet.
// Another query than everything shows them dimmed.
function draw_stored_counts(query, kind) {
  if (counted.key !== null || histogram_state.rows.length) return;
  const rows = stored_counts(kind);
  if (!rows) return;
  const timeline = document.querySelector('.timeline');
  timeline.classList.toggle('provisional', query !== '');
  build_histogram(document.getElementById('timeline'), rows);
  count_timing.provisional = performance.now();
}

function page_entries() {
  let value = null;
  if (typeof settings !== 'undefined' && settings.page_entries) value = settings.page_entries.get();
  else {
    try { value = localStorage.getItem('settings.page_entries'); } catch (e) { value = null; }
  }
  const n = parseInt(value, 10);
  return n >= 1 && n <= 200 ? n : 25;
}

/* Views with an address of their own */

// Views that draw in place of the results (conversation.js, onthisday.js): each claims the
// addresses it shows by their parameters, { name, claims(params), show(params) }.
const page_views = [];
let page_view_name = null;

// Shows the view the address names, when one claims it; false for a search address.
function show_page_view() {
  const params = new URLSearchParams(window.location.search);
  const claimed = page_views.find((v) => v.claims(params));
  page_view_name = claimed ? claimed.name : null;
  document.querySelector('.timeline').hidden = !!claimed;
  if (claimed) {
    // One view at a time: the statistics draw outside the results and must step aside.
    if (typeof stats_view !== 'undefined') stats_view.hide();
    claimed.show(params);
  }
  return !!claimed;
}

// Draws whatever the address names: the statistics, a page view, or a search.
function show_addressed_view() {
  Object.assign(view, view_from_location());
  show_view_in_form();
  if (typeof stats_view !== 'undefined' && stats_view.show_if_addressed()) {
    page_view_name = null;
    return;
  }
  if (!show_page_view()) execute_view();
}

// The page's title names the view, so that history entries and bookmarks tell apart.
function set_view_title(text) {
  const words = String(text || '').replace(/\s+/g, ' ').trim();
  const short = words.length > 60 ? words.slice(0, 59).trimEnd() + '…' : words;
  document.title = short ? short + ' · korvane' : 'korvane';
}

function search_title(v) {
  const parts = [];
  const { rest, from, to } = split_range(v.q);
  if (rest) parts.push(rest);
  if (from) parts.push(range_title(from, to));
  if (v.kind) parts.push(v.kind === 'all' ? 'everything' : v.kind);
  if (v.source) parts.push(SOURCE_NAMES[v.source]);
  if (v.page > 1) parts.push('page ' + v.page);
  return parts.join(', ');
}

// 'YYYYMMDD' ends of a histogram range as 'YYYY-MM-DD to YYYY-MM-DD'.
function range_title(from, to) {
  const day = (t) => String(t).slice(0, 4) + '-' + String(t).slice(4, 6) + '-' + String(t).slice(6, 8);
  return from === to ? day(from) : day(from) + ' to ' + day(to);
}

// True when the address names a search, not a view of its own.
function search_addressed() {
  if (typeof stats_view !== 'undefined' && stats_view.addressed()) return false;
  const params = new URLSearchParams(window.location.search);
  return !page_views.some((v) => v.claims(params));
}

function page_view_shown(name) {
  return page_view_name === name;
}

// Opens the view at `address` (a query string) as a new history entry.
function open_page_view(address) {
  const target = window.location.pathname + address;
  if (target !== window.location.pathname + window.location.search) history.pushState(null, '', target);
  show_page_view();
  document.getElementById('results').focus({ preventScroll: true });
  window.scrollTo(0, 0);
}

// A view's heading, with the way back to the search it was opened from.
function page_view_header(title, id) {
  const back = el('button', '‹ back', (b) => {
    b.type = 'button';
    b.className = 'link-button';
    b.addEventListener('click', () => {
      if (history.length > 1) history.back();
      else navigate({});
    });
  });
  const search = el('button', 'search', (b) => {
    b.type = 'button';
    b.className = 'link-button';
    b.addEventListener('click', () => navigate({}));
  });
  return el('div', (e) => { e.className = 'pageheader page-view-header'; },
    el('h2', title, (h) => { h.id = id; }),
    el('nav', back, ' · ', search, (n) => {
      n.className = 'page-view-nav';
      n.setAttribute('aria-label', 'leave the view');
    }));
}

/* The view in the address */

function view_from_location() {
  const params = new URLSearchParams(window.location.search);
  let q = params.get('q') || '';
  const from = params.get('from');
  const to = params.get('to');
  if (/^[0-9]{8}$/.test(from || '') && /^[0-9]{8}$/.test(to || '')) q = replace_timef_range(q, from, to);
  const source = params.get('source');
  const sort = params.get('sort');
  const kind = params.get('kind');
  const page = parseInt(params.get('page'), 10);
  return {
    q: q.trim(),
    source: Object.prototype.hasOwnProperty.call(SOURCE_NAMES, source) ? source : '',
    kind: kind && is_kind(kind) ? kind : '',
    sort: SORT_OPTIONS.some(([, value]) => value === sort) ? sort : 'time',
    page: page >= 1 && page <= 1e9 ? page : 1,
  };
}

function location_of(v) {
  const params = new URLSearchParams();
  const { rest, from, to } = split_range(v.q);
  if (rest) params.set('q', rest);
  if (from) {
    params.set('from', from);
    params.set('to', to);
  }
  if (v.source) params.set('source', v.source);
  if (v.kind) params.set('kind', v.kind);
  if (v.sort !== 'time') params.set('sort', v.sort);
  if (v.page > 1) params.set('page', String(v.page));
  const text = params.toString();
  return window.location.pathname + (text ? '?' + text : '');
}

function show_view_in_form() {
  document.getElementById('query_field').value = view.q;
  const source = document.getElementById('source_filter');
  if (source) source.value = view.source;
  const kind = document.getElementById('kind_filter');
  if (kind) kind.value = view.kind;
}

// Moves to another view: a new history entry when the address changes, then its query.
function navigate(changes, { push = true } = {}) {
  Object.assign(view, changes);
  const target = location_of(view);
  const current = window.location.pathname + window.location.search;
  if (target !== current) {
    if (push) history.pushState(null, '', target);
    else history.replaceState(null, '', target);
  }
  show_view_in_form();
  execute_view();
}

// The query sent to the server: the typed one with the source filter added.
function full_query(v) {
  if (!v.source) return v.q;
  const filter = 'source_type:' + v.source;
  return v.q.trim() ? '(' + v.q + ') ' + filter : filter;
}

function execute_view() {
  if (typeof stats_view !== 'undefined') stats_view.hide();
  page_view_name = null;
  document.querySelector('.timeline').hidden = false;
  set_view_title(search_title(view));
  const page_size = page_entries();
  const offset = (view.page - 1) * page_size;
  const query = full_query(view);
  last_search.query = view.q;
  last_search.offset = offset;
  last_search.max = page_size;
  last_search.sort = view.sort;
  const seq = ++search_seq;
  const shown = { ...view, key: query + '\n' + view.kind };
  korvane_api.getResults({ q: query, max: page_size, offset: offset, sort: view.sort, source: 0, kind: view.kind })
    .then((response) => {
      // A move to another view meanwhile: the answer must not draw over it.
      if (seq < search_painted || !search_addressed()) return;
      search_painted = seq;
      search_timing.answered = performance.now();
      render_response(response, shown, seq);
      search_timing.drawn = performance.now();
    })
    .catch((e) => {
      // Keep what is shown; a broken answer is reported in place of the results.
      console.warn('search failed:', e);
      if (seq >= search_painted && e instanceof SyntaxError) {
        search_painted = seq;
        render_response({ error: 'the server sent an unreadable answer' }, shown, seq);
      }
    });
  const cseq = ++count_seq;
  draw_stored_counts(query, view.kind);
  korvane_api.getCounts({ q: query, kind: view.kind })
    .then((rows) => {
      if (cseq < count_painted) return;
      count_painted = cseq;
      count_timing.answered = performance.now();
      // A query that cannot be read keeps the last histogram: its error shows with the results.
      if (!Array.isArray(rows)) return;
      counted.key = shown.key;
      counted.rows = rows;
      document.querySelector('.timeline').classList.remove('provisional');
      build_histogram(document.getElementById('timeline'), counted.rows);
      if (query === '') store_counts(shown.kind, counted.rows);
      count_timing.drawn = performance.now();
      fill_results_span();
    })
    .catch((e) => console.warn('count failed:', e));
}

/* Pages */

function render_response(response, shown, seq) {
  const results_area = document.querySelector('.results');
  results_area.replaceChildren();
  const header = el('div', (e) => { e.className = 'pageheader'; });
  results_area.appendChild(header);
  if (!response || typeof response !== 'object' || response.error !== undefined) {
    const message = response && response.error !== undefined ? String(response.error) : 'no answer';
    // A query error comes in lines: what is wrong, the query with a caret under the place, and
    // a hint; the lines keep their columns.
    const lines = message.split('\n');
    header.appendChild(el(lines.length > 1 ? 'pre' : 'p', 'error: ' + message, (e) => {
      e.className = 'error';
      e.setAttribute('role', 'alert');
    }));
    if (lines.length > 1) {
      header.appendChild(el('p', el('button', 'search help', (b) => {
        b.type = 'button';
        b.className = 'link-button';
        b.addEventListener('click', () => show_dialog('search_help_d'));
      })));
    }
    return;
  }
  const results = Array.isArray(response.results) ? response.results : [];
  const total = num(response.total, results.length);
  // An empty database has no days to draw: the welcome stands in for histogram and results.
  const first_run = total === 0 && !shown.q.trim() && !shown.source;
  document.querySelector('.timeline').hidden = first_run;
  if (first_run) {
    results_area.replaceChildren(render_welcome());
    return;
  }
  header.dataset.key = shown.key;
  fill_page_bar(header, response, results, 'top');
  if (typeof response.did_you_mean === 'string' && response.did_you_mean) {
    const meant = response.did_you_mean;
    header.appendChild(el('p', 'Did you mean ', el('button', meant, (b) => {
      b.type = 'button';
      b.className = 'link-button did-you-mean';
      b.addEventListener('click', () => navigate({ q: meant, page: 1 }));
    }), '?'));
  }
  if (results.length === 0) {
    results_area.appendChild(render_no_results(shown, total));
    return;
  }
  const list = el('ol', (e) => {
    e.className = 'entries';
    e.setAttribute('aria-label', 'results');
  });
  const wanting = [];
  for (const result of results) {
    if (!result || typeof result !== 'object') continue;
    parse_source(result);
    try {
      const entry = render_entry(result);
      list.appendChild(el('li', entry));
      if (result.source === undefined && wants_source(result)) wanting.push({ result, entry });
    } catch (e) {
      console.warn('could not show a result:', e, result);
    }
  }
  results_area.appendChild(list);
  const footer = el('div', (e) => { e.className = 'pageheader pagefooter'; });
  footer.dataset.key = shown.key;
  fill_page_bar(footer, response, results, 'bottom');
  results_area.appendChild(footer);
  fill_results_span();
  if (wanting.length) fill_sources(wanting, seq);
}

function parse_source(result) {
  if (typeof result.source === 'string' && result.source.startsWith('{')) {
    try {
      result.source = JSON.parse(result.source);
    } catch (e) {
      // shown as the text it is
    }
  }
}

// Posts that draw something from their source record: media, a poll, the links of a tweet.
function wants_source(result) {
  if (num(result.attachment_count, 0) > 0) return true;
  if (typeof result.flags === 'string' && /\bpoll\b/.test(result.flags)) return true;
  return result.source_type === 'twitter' && typeof result.body === 'string' && /https?:\/\//.test(result.body);
}

// A query for posts by their ids; null when an id cannot be written as a query term.
function ids_query(ids) {
  const terms = [];
  for (const id of ids) {
    const text = String(id);
    if (text === '' || /["\\]/.test(text)) return null;
    terms.push('id:"' + text + '"');
  }
  return terms.join(' OR ');
}

// The full records of `results`, by URL.
async function fetch_sources(results) {
  const found = new Map();
  const q = ids_query(results.map((r) => r.id));
  if (q === null) return found;
  // Every kind: a like shares its id with the liked post, so the URL tells them apart.
  const answer = await korvane_api.getResults({ q, max: results.length * 4, offset: 0, sort: 'time', kind: 'all' });
  for (const full of (answer && Array.isArray(answer.results) ? answer.results : [])) {
    if (!full || typeof full !== 'object') continue;
    parse_source(full);
    found.set(full.url, full.source);
  }
  return found;
}

function fill_sources(wanting, seq) {
  sources_in_flight++;
  fetch_sources(wanting.map((w) => w.result))
    .then((found) => {
      if (seq !== search_painted) return;
      for (const { result, entry } of wanting) {
        const source = found.get(result.url);
        if (source === undefined || !entry.isConnected) continue;
        result.source = source;
        const expanded = entry.querySelector('.expand').getAttribute('aria-expanded') === 'true';
        const fresh = render_entry(result);
        entry.replaceWith(fresh);
        if (expanded) fresh.querySelector('.expand').click();
      }
    })
    .catch((e) => console.warn('sources failed:', e))
    .finally(() => { sources_in_flight--; });
}

// Writes the span of the results into the page bars of the search the counts belong to.
function fill_results_span() {
  if (counted.key === null) return;
  const text = format_day_span(counted.rows);
  for (const bar of document.querySelectorAll('.results > .pageheader')) {
    const span = bar.querySelector('.results-span');
    if (span && bar.dataset.key === counted.key) span.textContent = text ? ' ' + text : '';
  }
}

function num(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

// Downloads of everything the shown search finds (its query, range, source and kind), by the
// export route: CSV and JSON lines to read elsewhere, the zip to import again.
function export_links(response) {
  const params = new URLSearchParams({ q: typeof response.query === 'string' ? response.query : '' });
  if (typeof response.kind === 'string') params.set('kind', response.kind);
  if (response.sort === 'time_asc') params.set('sort', 'time_asc');
  const link = (label, format, title) => el('a', label, (a) => {
    params.set('format', format);
    a.href = '/export?' + params.toString();
    a.setAttribute('download', '');
    a.title = title;
  });
  return el('p', 'export these results: ',
    link('CSV', 'csv', 'a spreadsheet table, one row per post'), ' · ',
    link('JSON lines', 'jsonl', 'one JSON object per post'), ' · ',
    link('zip', 'zip', 'korvane\'s own format: import it again elsewhere'),
    (e) => { e.className = 'export-results'; });
}

function fill_page_bar(bar, response, results, where) {
  const page = num(response.page, 0);
  const last_page = num(response.last_page, 0);
  const total = num(response.total, results.length);
  const sort = typeof response.sort === 'string' ? response.sort : 'time';

  const page_text = last_page > 0 ? ', page ' + (page + 1) + '/' + (last_page + 1) : '';
  const unreadable = num(response.unreadable, 0);
  const unreadable_text = unreadable > 0 ? ' (' + unreadable + ' posts could not be read)' : '';
  // The span of all the results (or of the chosen range) follows once the days are counted.
  bar.appendChild(el('p', 'displaying ' + results.length + '/' + total + ' results' + page_text,
    el('span', (e) => { e.className = 'results-span'; }), unreadable_text,
    (e) => {
      e.className = 'status-text';
      if (where === 'top') e.setAttribute('role', 'status');
    }));
  if (total === 0) return;
  // Above the results on a wide screen; below them on a phone, where the first screen is the posts'.
  const exports = export_links(response);
  exports.classList.add(where === 'top' ? 'export-top' : 'export-bottom');
  bar.appendChild(exports);

  const controls = el('div', (e) => { e.className = 'page-controls'; });
  const select = el('select', (e) => {
    e.className = 'sort-button';
    e.setAttribute('aria-label', 'sort order');
  });
  for (const [label, value] of SORT_OPTIONS) {
    select.appendChild(el('option', label, (o) => { o.value = value; }));
  }
  select.value = sort;
  select.addEventListener('change', () => navigate({ sort: select.value }));
  controls.appendChild(select);

  const buttons = el('nav', (e) => {
    e.className = 'page-buttons';
    e.setAttribute('aria-label', 'result pages, ' + where);
  });
  const button = (label, title, to_page) => el('button', String(label), (b) => {
    b.type = 'button';
    b.title = title;
    // A numbered button's name holds its number, as it reads on the screen ("Last page, 8").
    b.setAttribute('aria-label', typeof label === 'number' ? title + ', ' + label : title);
    b.addEventListener('click', () => {
      navigate({ page: to_page + 1 });
      // From the foot of a page, the next one is read from its top.
      if (where === 'bottom') document.getElementById('results').scrollIntoView({ block: 'start' });
    });
  });
  if (page > 1) buttons.appendChild(button(1, 'First page', 0));
  if (page > 0) buttons.appendChild(button('<', 'Previous page', page - 1));
  buttons.appendChild(el('span', String(page + 1), (e) => {
    e.className = 'current-page';
    e.title = 'Current page';
    e.setAttribute('aria-current', 'page');
  }));
  if (page < last_page) buttons.appendChild(button('>', 'Next page', page + 1));
  if (page < last_page && last_page >= 2) buttons.appendChild(button(last_page + 1, 'Last page', last_page));
  controls.appendChild(buttons);
  bar.appendChild(controls);
}

/* First run and empty answers */

function render_welcome() {
  const section = el('section', (e) => {
    e.className = 'welcome';
    e.setAttribute('aria-labelledby', 'welcome_title');
  });
  section.appendChild(el('h2', 'Your posts, searchable, on your own machine', (e) => { e.id = 'welcome_title'; }));
  section.appendChild(el('p', 'korvane imports the archives that Mastodon and Twitter let you download, keeps every post '
    + 'with its media here, and lets you search all of it: words, phrases, dates, media descriptions. Nothing leaves '
    + 'this computer.'));
  section.appendChild(el('p', 'The database is empty. Import an archive to begin: a Mastodon export (.zip or .tar.gz) '
    + 'or a Twitter archive (.zip).'));

  const input = el('input', (i) => {
    i.type = 'file';
    i.id = 'welcome_file';
    i.className = 'visually-hidden';
    i.tabIndex = -1;
    i.setAttribute('aria-label', 'archive file');
    i.accept = '.zip,.tar.gz,.tgz,application/zip,application/gzip';
  });
  const pick = el('button', 'choose an archive…', (b) => {
    b.type = 'button';
    b.id = 'welcome_pick';
    b.className = 'primary';
  });
  const zone = el('div', (d) => {
    d.className = 'drop-zone';
    d.id = 'drop_zone';
  },
  svg_icon('download', 'drop-icon'),
  el('p', 'drop an archive file here'),
  el('p', 'or ', pick),
  input);
  const send_file = (file) => {
    if (!file) return;
    korvane_api.importFile({ file }).catch((e) => console.warn('import request failed:', e));
    show_dialog('import_progress_d');
  };
  pick.addEventListener('click', async () => {
    if (korvane_api instanceof KorFetch) {
      input.click();
      return;
    }
    const chosen = await korvane_api.openFileDialog();
    if (chosen) {
      korvane_api.importFile(typeof chosen === 'string' ? { path: chosen } : { file: chosen })
        .catch((e) => console.warn('import request failed:', e));
      show_dialog('import_progress_d');
    }
  });
  input.addEventListener('change', () => send_file(input.files && input.files[0]));
  zone.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    zone.classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('dragging'));
  zone.addEventListener('drop', (ev) => {
    ev.preventDefault();
    zone.classList.remove('dragging');
    const files = ev.dataTransfer && ev.dataTransfer.files;
    if (files && files.length) send_file(files[0]);
  });
  section.appendChild(zone);

  const form = el('form', (f) => { f.className = 'path-form'; });
  const paths = el('textarea', (t) => {
    t.id = 'welcome_paths';
    t.rows = 2;
    t.spellcheck = false;
    t.placeholder = '/home/me/Downloads/archive.zip';
  });
  form.appendChild(el('label', 'or import by local path or file:// URL, one per line', (l) => { l.htmlFor = 'welcome_paths'; }));
  form.appendChild(paths);
  form.appendChild(el('button', 'import', (b) => {
    b.type = 'submit';
    b.id = 'welcome_import';
  }));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (!paths.value.trim()) return;
    korvane_api.importFile({ path: paths.value }).catch((e) => console.warn('import request failed:', e));
    paths.value = '';
    show_dialog('import_progress_d');
  });
  section.appendChild(form);
  return section;
}

function render_no_results(shown, total) {
  const section = el('section', (e) => {
    e.className = 'no-results';
    e.setAttribute('aria-labelledby', 'no_results_title');
  });
  if (total > 0) {
    section.appendChild(el('h2', 'There is no page ' + shown.page + ' of this search', (e) => { e.id = 'no_results_title'; }));
    section.appendChild(el('p', el('button', 'go to the first page', (b) => {
      b.type = 'button';
      b.className = 'link-button';
      b.addEventListener('click', () => navigate({ page: 1 }));
    })));
    return section;
  }
  section.appendChild(el('h2', 'No posts match this search', (e) => { e.id = 'no_results_title'; }));
  const tips = el('ul');
  tips.appendChild(el('li', 'Check the spelling, or try fewer or other words.'));
  const { rest, from } = split_range(shown.q);
  if (from) {
    tips.appendChild(el('li', el('button', 'remove the time range', (b) => {
      b.type = 'button';
      b.className = 'link-button';
      b.addEventListener('click', () => navigate({ q: rest, page: 1 }));
    })));
  }
  if (shown.source) {
    tips.appendChild(el('li', el('button', 'search all sources, not only ' + SOURCE_NAMES[shown.source], (b) => {
      b.type = 'button';
      b.className = 'link-button';
      b.addEventListener('click', () => navigate({ source: '', page: 1 }));
    })));
  }
  if (/[a-z_]+:/.test(rest)) tips.appendChild(el('li', 'Remove a field filter such as privacy: or flags:.'));
  tips.appendChild(el('li', 'See the ', el('button', 'search help', (b) => {
    b.type = 'button';
    b.className = 'link-button';
    b.addEventListener('click', () => show_dialog('search_help_d'));
  }), ' for phrases, OR, ranges and fields.'));
  section.appendChild(tips);
  return section;
}

/* Entries */

function open_links_in_new_tabs(root) {
  for (const a of root.querySelectorAll('a[href]')) {
    if (a.getAttribute('href').startsWith('/') || a.getAttribute('href').startsWith('#')) continue;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
}

// A retweet: the retweeted account and the text to show once. Old Twitter archives keep the
// retweeting tweet's own "RT @name: ..." text as the summary and the original as the body;
// other layouts have only "RT @name: ..." as the body. `marks` are the search's spans in the
// text shown, taken from the field it comes from, past the "RT @name:" that is left out.
function retweet_of(result, marks) {
  if (result.source_type !== 'twitter') return null;
  const marker = /^RT @([A-Za-z0-9_]{1,30}):?\s*/;
  const summary = typeof result.summary === 'string' ? result.summary : '';
  const body = typeof result.body === 'string' ? result.body : '';
  const shifted = (spans, by) => valid_spans(spans).map(([b, e]) => [b - by, e - by]).filter(([b, e]) => b >= 0 && b < e);
  let m = marker.exec(summary);
  if (m) {
    if (body) return { author: m[1], body: body, marks: marks ? marks.body : [] };
    return { author: m[1], body: summary.slice(m[0].length), marks: marks ? shifted(marks.summary, m[0].length) : [] };
  }
  m = marker.exec(body);
  if (m) return { author: m[1], body: body.slice(m[0].length), marks: marks ? shifted(marks.body, m[0].length) : [] };
  return null;
}

// Short links of a tweet (and of the tweet it retweets) and the addresses they stand for.
function tweet_links(source) {
  const known = new Map();
  const add = (entities) => {
    if (!entities || typeof entities !== 'object') return;
    for (const list of [entities.urls, entities.media]) {
      if (!Array.isArray(list)) continue;
      for (const u of list) {
        if (!u || typeof u.url !== 'string') continue;
        const expanded = typeof u.expanded_url === 'string' && u.expanded_url ? u.expanded_url : u.url;
        const shown = typeof u.display_url === 'string' && u.display_url ? u.display_url : expanded;
        known.set(u.url, { href: expanded, text: shown, title: expanded });
      }
    }
  };
  if (source && typeof source === 'object') {
    add(source.entities);
    add(source.extended_entities);
    if (source.retweeted_status && typeof source.retweeted_status === 'object') {
      add(source.retweeted_status.entities);
      add(source.retweeted_status.extended_entities);
    }
  }
  return known;
}

function privacy_badge(privacy) {
  const known = Object.prototype.hasOwnProperty.call(PRIVACY_ICONS, privacy);
  return el('span', svg_icon(known ? PRIVACY_ICONS[privacy] : 'unknown'),
    el('span', known ? PRIVACY_LABELS[privacy] : privacy, (e) => { e.className = 'privacy-label'; }),
    (e) => {
      e.className = 'privacy privacy-' + (known ? privacy : 'unknown');
      e.title = 'visibility: ' + privacy;
    });
}

function render_entry(result) {
  const source_type = typeof result.source_type === 'string' ? result.source_type : '';
  const entry = el('article', (e) => { e.className = 'entry source-' + source_type.replace(/[^a-z]/g, ''); });
  const head = el('div', (e) => { e.className = 'entry-header'; });
  const body_id = 'source_' + (++render_entry.count);
  const body = el('div', (e) => {
    e.className = 'entry-body';
    e.id = body_id;
    e.hidden = true;
  });

  const expand = el('button', '+', (b) => {
    b.type = 'button';
    b.className = 'expand';
    b.title = 'show the source';
    b.setAttribute('aria-label', 'source record');
    b.setAttribute('aria-expanded', 'false');
    b.setAttribute('aria-controls', body_id);
  });
  expand.addEventListener('click', () => {
    body.hidden = !body.hidden;
    expand.textContent = body.hidden ? '+' : '–';
    expand.setAttribute('aria-expanded', String(!body.hidden));
    expand.title = body.hidden ? 'show the source' : 'hide the source';
    if (!body.hidden && !body.firstChild) fill_source_view(body, result);
  });
  head.appendChild(expand);

  const line = el('div', (e) => { e.className = 'entry-line'; });
  if (result.privacy) line.appendChild(privacy_badge(String(result.privacy)));
  // A like or bookmark links to the post it keeps, by the address the archive gives.
  const saved = saved_address(result);
  const url = saved !== null ? saved : typeof result.url === 'string' ? result.url : '';
  const href = safe_url(url);
  if (href) {
    line.appendChild(el('a', url, (a) => {
      a.className = 'post-url';
      a.href = href;
    }));
  } else {
    line.appendChild(el('span', url, (e) => { e.className = 'post-url'; }));
  }
  const count = num(result.attachment_count, 0);
  if (count > 0) {
    line.appendChild(el('span', count + (count === 1 ? ' attachment' : ' attachments'), (e) => { e.className = 'attachment-count'; }));
  }
  line.appendChild(el('span', format_known_time(result.time, result.time_precision), (e) => { e.className = 'date'; }));
  const thread = typeof thread_link === 'function' ? thread_link(result) : null;
  if (thread) line.appendChild(thread);
  head.appendChild(line);

  const source = result.source && typeof result.source === 'object' ? result.source : null;
  const marks = hit_highlights(result);
  const content = el('div', (e) => { e.className = 'content'; });
  const retweet = saved === null ? retweet_of(result, marks) : null;
  if (saved !== null) content.appendChild(saved_label(result));
  if (retweet) {
    content.appendChild(el('p', svg_icon('retweet'), ' retweeted ', el('span', '@' + retweet.author, (e) => { e.className = 'rt-author'; }),
      (e) => { e.className = 'retweet-label'; }));
    const retweeted = sanitize_html(retweet.body);
    mark_spans(retweeted, retweet.marks);
    content.appendChild(el('div', retweeted));
  } else {
    if (result.summary) {
      const summary = el('i', '[cw] ', (e) => { e.className = 'summary'; });
      summary.appendChild(marked_text(String(result.summary), marks.summary));
      content.appendChild(summary);
      content.appendChild(el('br'));
    }
    if (source_type === 'bluesky') {
      // Bluesky text is plain text, not HTML: shown as written, its addresses made links.
      content.appendChild(el('div', marked_text(typeof result.body === 'string' ? result.body : '', marks.body),
        (e) => { e.className = 'plain-text'; }));
    } else {
      const body_html = sanitize_html(typeof result.body === 'string' ? result.body : '');
      mark_spans(body_html, marks.body);
      content.appendChild(body_html);
    }
  }
  if (source_type === 'twitter') linkify_text(content, tweet_links(source));
  if (source_type === 'bluesky') linkify_text(content, null);
  if (has_flag(result, 'backdated')) {
    // Copied in by a migration tool: the same words may be found again as a tweet.
    content.appendChild(el('p', 'archived from elsewhere', (e) => {
      e.className = 'backdated-label';
      e.title = 'posted to Bluesky later than the date it carries, copied from another site';
    }));
  }
  head.appendChild(content);
  const described = described_matches(source_type, result.source, marks.attachments);
  if (described) head.appendChild(described);

  const poll = source ? render_poll(source) : null;
  if (poll) head.appendChild(poll);
  if (count > 0 && source) {
    const media = render_attachments(source_type, source, result);
    if (media) {
      if (is_sensitive(result) && !show_sensitive_always()) cover_sensitive(media, result.summary);
      head.appendChild(media);
    }
  }
  open_links_in_new_tabs(head);

  entry.appendChild(head);
  entry.appendChild(body);
  return entry;
}
render_entry.count = 0;

function fill_source_view(body, result) {
  if (result.source !== undefined) {
    body.appendChild(render_source(result));
    return;
  }
  body.appendChild(el('p', 'loading the source…', (e) => { e.className = 'loading'; }));
  fetch_sources([result])
    .then((found) => {
      const source = found.get(result.url);
      if (source !== undefined) result.source = source;
      body.replaceChildren(result.source !== undefined ? render_source(result)
        : el('p', 'the source of this post could not be read', (e) => { e.className = 'error'; }));
    })
    .catch(() => body.replaceChildren(el('p', 'the source of this post could not be read', (e) => { e.className = 'error'; })));
}

function render_source(result) {
  const meta = {};
  for (const [key, value] of Object.entries(result)) {
    if (key !== 'body' && key !== 'source') meta[key] = value;
  }
  const text = '/* Source: */\n' + JSON.stringify(result.source, null, 2)
    + '\n/* korvane metadata: */\n' + JSON.stringify(meta, null, 2);
  const code = el('code', (e) => { e.className = 'json'; });
  if (typeof hljs !== 'undefined') {
    // highlight.js escapes the text it is given; its markup is spans only.
    code.innerHTML = hljs.highlight('json', text, true).value;
    code.classList.add('hljs');
  } else {
    code.textContent = text;
  }
  return el('pre', code, (p) => { p.tabIndex = 0; });
}

function render_poll(source) {
  const object = source.object;
  if (!object || typeof object !== 'object') return null;
  let options = null;
  let bullet = '';
  if (Array.isArray(object.oneOf)) {
    options = object.oneOf;
    bullet = '○';
  } else if (Array.isArray(object.anyOf)) {
    options = object.anyOf;
    bullet = '□';
  }
  if (!options) return null;
  const count_of = (o) => {
    const n = o && o.replies && typeof o.replies === 'object' ? Number(o.replies.totalItems) : 0;
    return Number.isFinite(n) && n > 0 ? n : 0;
  };
  const total = options.reduce((sum, o) => sum + count_of(o), 0);
  const list = el('ul', (e) => {
    e.className = 'poll';
    e.setAttribute('aria-label', 'poll');
  });
  for (const option of options) {
    const n = count_of(option);
    const percent = total > 0 ? Math.round((n / total) * 100) : 0;
    const name = option && option.name !== undefined ? String(option.name) : '';
    list.appendChild(el('li',
      el('span', (e) => {
        e.className = 'poll-bar';
        e.style.width = percent + '%';
      }),
      el('span', bullet, (e) => {
        e.className = 'poll-bullet';
        e.setAttribute('aria-hidden', 'true');
      }),
      el('span', n + '/' + total, (e) => { e.className = 'poll-count'; }),
      el('span', percent + '%', (e) => { e.className = 'poll-percent'; }),
      el('span', name, (e) => { e.className = 'poll-name'; })));
  }
  return list;
}

// Attachment addresses stay on the page's own origin. Every segment is encoded and dot
// segments are dropped, so a name from an archive cannot point the request anywhere else.
function attachment_url(path, media_type) {
  const clean = String(path).replace(/^\/*attachment(?=\/)/, '');
  const segments = clean.split('/').filter((s) => s !== '' && s !== '.' && s !== '..');
  let url = '/attachment/' + segments.map(encodeURIComponent).join('/');
  if (media_type) url += '?media_type=' + encodeURIComponent(media_type);
  return url;
}

function overlay_limit(margin) {
  const overlay = document.getElementById('overlay');
  const w = overlay && overlay.clientWidth ? overlay.clientWidth : window.innerWidth;
  const h = overlay && overlay.clientHeight ? overlay.clientHeight : window.innerHeight;
  return Math.max(50, Math.min(w, h) - margin) + 'px';
}

function file_name_of(address) {
  const path = String(address).split(/[?#]/)[0];
  try {
    return decodeURIComponent(path.split('/').last());
  } catch (e) {
    return path.split('/').last();
  }
}

// The archive names this file but does not hold it: a placeholder with what is known.
function missing_placeholder(kind, description, file) {
  return el('span', (e) => { e.className = 'media-missing'; },
    svg_icon('missing', 'missing-icon'),
    el('span', kind + ' not in the archive', (e) => { e.className = 'missing-note'; }),
    description ? el('span', description, (e) => { e.className = 'missing-description'; }) : null,
    el('span', file, (e) => { e.className = 'missing-file'; }));
}

function view_missing(kind, description, file) {
  view_media(el('div', (e) => { e.className = 'missing-view'; },
    el('h2', 'This ' + kind + ' is not in the archive', (h) => { h.id = 'media_view_title'; }),
    el('p', 'The post names the file, but the archive it was imported from does not contain it.'),
    description ? el('p', el('span', 'Description: ', (s) => { s.className = 'label'; }), description) : null,
    el('p', el('span', 'File: ', (s) => { s.className = 'label'; }), el('span', file, (s) => { s.className = 'missing-file'; }))));
}

// A thumbnail link that turns into the placeholder when its file does not load.
function media_link(address, kind, description, child, open_full) {
  const file = file_name_of(address);
  const link = atag(address, child, () => {
    if (link.classList.contains('missing')) view_missing(kind, description, file);
    else open_full();
  });
  link.setAttribute('aria-label', kind + (description ? ': ' + description : '') + ' (' + file + ')');
  link.mark_missing = () => {
    if (link.classList.contains('missing')) return;
    link.classList.add('missing');
    link.replaceChildren(missing_placeholder(kind, description, file));
    // The placeholder's text names the link now.
    link.removeAttribute('aria-label');
  };
  return link;
}

function image_thumbnail(address, title) {
  const img = el('img', (e) => {
    e.src = address;
    e.loading = 'lazy';
    e.alt = title || 'image';
    if (title) e.title = title;
  });
  const link = media_link(address, 'image', title, img, () => {
    const full = el('img', (e) => {
      e.src = address;
      e.alt = title || 'image';
    });
    const limit = overlay_limit(100);
    full.style.maxWidth = limit;
    full.style.maxHeight = limit;
    view_media(full);
  });
  img.addEventListener('error', () => link.mark_missing());
  link.className = 'thumbnail image-thumbnail';
  return link;
}

function video_element(address, media_type, controls, on_missing) {
  const video = el('video', (v) => {
    v.preload = controls ? 'auto' : 'metadata';
    v.controls = controls;
    v.muted = !controls;
  });
  const source = el('source', (s) => {
    s.src = address;
    if (media_type) s.type = media_type;
  });
  // A file the archive does not hold is expected: the placeholder says so, the console not.
  source.addEventListener('error', () => { if (on_missing) on_missing(); });
  video.appendChild(source);
  return video;
}

function video_thumbnail(address, media_type, title) {
  let link = null;
  const video = video_element(address, media_type, false, () => link.mark_missing());
  if (title) video.title = title;
  link = media_link(address, 'video', title, video, () => {
    const full = video_element(address, media_type, true, () => view_missing('video', title, file_name_of(address)));
    if (title) full.setAttribute('aria-label', title);
    full.addEventListener('loadedmetadata', () => {
      const limit = overlay_limit(40);
      full.style.maxWidth = limit;
      full.style.maxHeight = limit;
    });
    view_media(full);
  });
  link.className = 'thumbnail video-thumbnail';
  return link;
}

function audio_player(address, title) {
  const holder = el('span', (e) => { e.className = 'audio-attachment'; });
  const audio = el('audio', (a) => {
    a.controls = true;
    a.preload = 'none';
    a.src = address;
    a.setAttribute('aria-label', title || 'audio');
    if (title) a.title = title;
  });
  audio.addEventListener('error', () => holder.replaceChildren(missing_placeholder('audio', title, file_name_of(address))));
  holder.appendChild(audio);
  return holder;
}

// Snippets of the image descriptions a search matched: they only show as tooltips otherwise.
function described_matches(source_type, source, spans_by_index) {
  if (source_type !== 'activitystreams' || !spans_by_index.size || !source || typeof source !== 'object') return null;
  const object = source.object && typeof source.object === 'object' ? source.object : {};
  const items = Array.isArray(object.attachment) ? object.attachment : [];
  const box = el('div', (e) => { e.className = 'matched-descriptions'; });
  for (const [index, spans] of spans_by_index) {
    const item = items[index];
    if (!item || typeof item.name !== 'string') continue;
    const line = el('div', 'image description: ', (e) => { e.className = 'matched-description'; });
    line.appendChild(marked_snippet(item.name, spans));
    box.appendChild(line);
  }
  return box.firstChild ? box : null;
}

function has_flag(result, word) {
  return typeof result.flags === 'string' && result.flags.split(' ').includes(word);
}

// The images and videos of a Bluesky post's embed (its own, or a record with media's), each
// { cid, media_type, alt }, in both blob shapes.
function bluesky_media(record) {
  const out = [];
  const blob_cid = (blob) => {
    if (!blob || typeof blob !== 'object') return '';
    if (blob.ref && typeof blob.ref.$link === 'string') return blob.ref.$link;
    return typeof blob.cid === 'string' ? blob.cid : '';
  };
  const add = (blob, alt) => {
    const cid = blob_cid(blob);
    if (cid) out.push({ cid, media_type: typeof blob.mimeType === 'string' ? blob.mimeType : '', alt: typeof alt === 'string' ? alt : '' });
  };
  const read = (embed, depth) => {
    if (!embed || typeof embed !== 'object' || depth > 2) return;
    const type = embed.$type;
    if (type === 'app.bsky.embed.images' && Array.isArray(embed.images)) {
      for (const i of embed.images) if (i) add(i.image, i.alt);
    } else if (type === 'app.bsky.embed.gallery' && Array.isArray(embed.items)) {
      for (const i of embed.items) if (i) add(i.image, i.alt);
    } else if (type === 'app.bsky.embed.video') {
      add(embed.video, embed.alt);
    } else if (type === 'app.bsky.embed.recordWithMedia') {
      read(embed.media, depth + 1);
    }
  };
  read(record && typeof record === 'object' ? record.embed : null, 0);
  return out;
}

function render_attachments(source_type, source, result) {
  const row = el('div', (e) => { e.className = 'attachments'; });
  if (source_type === 'activitystreams' && source) {
    const object = source.object && typeof source.object === 'object' ? source.object : {};
    let items = object.attachment;
    if (items && !Array.isArray(items)) items = [items];
    for (const item of items || []) {
      if (!item || typeof item.url !== 'string') continue;
      const url = item.url.replace(/^\/+/, '');
      const media_type = typeof item.mediaType === 'string' ? item.mediaType : '';
      const title = typeof item.name === 'string' ? item.name : '';
      if (media_type.startsWith('image')) {
        row.appendChild(image_thumbnail(attachment_url(source_type + '/' + url, media_type), title));
      } else if (media_type.startsWith('video')) {
        row.appendChild(video_thumbnail(attachment_url(source_type + '/' + url, media_type), media_type, title));
      } else if (media_type.startsWith('audio')) {
        row.appendChild(audio_player(attachment_url('activitystreams/' + url), title));
      }
    }
  } else if (source_type === 'twitter' && source) {
    const entities = (source.extended_entities && Array.isArray(source.extended_entities.media))
      ? source.extended_entities : source.entities;
    const media = entities && Array.isArray(entities.media) ? entities.media : [];
    const id = String(source.id_str || '');
    for (const item of media) {
      if (!item || typeof item !== 'object') continue;
      const type = item.type;
      const alt = typeof item.ext_alt_text === 'string' ? item.ext_alt_text : '';
      if (type === 'photo' || typeof type !== 'string') {
        if (typeof item.media_url !== 'string') continue;
        const file = item.media_url.split('/').last();
        row.appendChild(image_thumbnail(attachment_url('twitter/tweet_media/' + id + '-' + file), alt));
      } else if (type === 'video' || type === 'animated_gif') {
        const variant = lowest_bitrate_variant(item);
        if (!variant) continue;
        const media_type = typeof variant.content_type === 'string' ? variant.content_type : '';
        const file = variant_file(variant.url);
        row.appendChild(video_thumbnail(attachment_url('twitter/tweet_media/' + id + '-' + file), media_type, alt));
      }
    }
  } else if (source_type === 'bluesky' && source) {
    for (const item of bluesky_media(source.record)) {
      const address = attachment_url('bluesky/' + item.cid, item.media_type);
      if (item.media_type.startsWith('video')) {
        row.appendChild(video_thumbnail(address, item.media_type, item.alt));
      } else {
        row.appendChild(image_thumbnail(address, item.alt));
      }
    }
  } else {
    return null;
  }
  return row.firstChild ? row : null;
}

function is_sensitive(result) {
  return typeof result.flags === 'string' && /(^|[\s,|])sensitive($|[\s,|])/.test(result.flags);
}

function show_sensitive_always() {
  if (typeof settings !== 'undefined' && settings.show_sensitive) return settings.show_sensitive.get();
  try { return localStorage.getItem('settings.show_sensitive') === 'true'; } catch (e) { return false; }
}

// Media marked sensitive stay blurred behind their content warning (or a plain "sensitive
// media") until asked for, as the services show them; the media are out of reach meanwhile.
function cover_sensitive(media, summary) {
  const warning = summary ? String(summary) : '';
  media.classList.add('sensitive-media', 'covered');
  for (const child of Array.from(media.children)) child.inert = true;
  const cover = el('button', (b) => {
    b.type = 'button';
    b.className = 'sensitive-cover';
  },
  el('span', warning ? 'content warning: ' + warning : 'sensitive media', (e) => { e.className = 'sensitive-warning'; }),
  el('span', 'show', (e) => { e.className = 'sensitive-show'; }));
  cover.setAttribute('aria-label', (warning ? 'content warning: ' + warning : 'sensitive media') + ', show');
  cover.addEventListener('click', () => {
    media.classList.remove('covered');
    cover.remove();
    for (const child of Array.from(media.children)) child.inert = false;
    const first = media.querySelector('a, audio, video');
    if (first) first.focus({ preventScroll: true });
  });
  media.prepend(cover);
}

function lowest_bitrate_variant(item) {
  const variants = item.video_info && Array.isArray(item.video_info.variants) ? item.video_info.variants : [];
  let best = null;
  for (const v of variants) {
    if (!v || typeof v.url !== 'string' || v.bitrate === undefined || v.bitrate === null) continue;
    if (best === null || Number(v.bitrate) < Number(best.bitrate)) best = v;
  }
  return best;
}

// The archive stores the file under its bare name: a query string on the variant URL is not
// part of it.
function variant_file(url) {
  return url.split(/[?#]/)[0].split('/').last();
}

function view_media(element) {
  const content = document.querySelector('#media_view_d .content');
  content.replaceChildren(element);
  show_dialog('media_view_d');
}

window.addEventListener('load', () => {
  korvane_api.getVersion()
    .then((version) => { document.getElementById('korvane_version').textContent = String(version); })
    .catch((e) => console.warn('no version:', e));
  korvane_api.getStatus()
    .then((status) => {
      const changelog = document.getElementById('changelog');
      if (changelog && status && typeof status.changelog === 'string') {
        changelog.replaceChildren(sanitize_html(status.changelog));
      }
    })
    .catch((e) => console.warn('no status:', e));

  // The address names the view: a pasted or reloaded one opens it, Back and Forward return.
  // A search address is written back in its normal form (a range in from/to, say).
  const params = new URLSearchParams(window.location.search);
  const own_view = (typeof stats_view !== 'undefined' && stats_view.addressed()) || page_views.some((v) => v.claims(params));
  if (!own_view) history.replaceState(null, '', location_of(view_from_location()));
  show_addressed_view();
  window.addEventListener('popstate', show_addressed_view);

  const field = document.getElementById('query_field');
  const source = document.getElementById('source_filter');
  const kind = document.getElementById('kind_filter');
  document.querySelector('form.query').addEventListener('submit', (ev) => {
    ev.preventDefault();
    navigate({ q: field.value.trim(), source: source ? source.value : '', kind: kind ? kind.value : '', page: 1 });
  });
  if (source) source.addEventListener('change', () => navigate({ q: field.value.trim(), source: source.value, page: 1 }));
  if (kind) kind.addEventListener('change', () => navigate({ q: field.value.trim(), kind: kind.value, page: 1 }));
  document.getElementById('refresh').addEventListener('click', (ev) => {
    ev.preventDefault();
    if (typeof stats_view !== 'undefined' && stats_view.addressed()) stats_view.load();
    else execute_view();
  });
  document.getElementById('reset').addEventListener('click', (ev) => {
    ev.preventDefault();
    navigate({ q: '', source: '', kind: '', sort: 'time', page: 1 });
  });
  // A file dropped beside the drop zone must not replace the page.
  document.addEventListener('dragover', (ev) => ev.preventDefault());
  document.addEventListener('drop', (ev) => ev.preventDefault());
});
