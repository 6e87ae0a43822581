// The search page: runs queries, renders the result pages with their entries, polls and media,
// and asks for the histogram of every query.
'use strict';

const PRIVACY_ICONS = { public: '🌐', unlisted: '🌙', followers: '🔒', dm: '✉️' };
const SORT_OPTIONS = [['time >', 'time'], ['time <', 'time_asc'], ['media >', 'media'], ['media <', 'media_asc'], ['relevance', 'relevance']];

// The last query run, for refresh. max is null until a page size was asked for explicitly.
const last_search = { query: '', offset: 0, max: null, sort: '-time' };
// Responses may overtake each other; only the newest request may paint.
let search_seq = 0;
let search_painted = 0;
let count_seq = 0;
let count_painted = 0;

function page_entries() {
  let value = null;
  if (typeof settings !== 'undefined' && settings.page_entries) value = settings.page_entries.get();
  else {
    try { value = localStorage.getItem('settings.page_entries'); } catch (e) { value = null; }
  }
  const n = parseInt(value, 10);
  return n >= 1 && n <= 200 ? n : 25;
}

function run_query(query, offset = 0, max = null, sort = '-time') {
  last_search.query = query;
  last_search.offset = offset;
  last_search.max = max;
  last_search.sort = sort;
  const page_size = max || page_entries();
  const seq = ++search_seq;
  korvane_api.getResults({ q: query, max: page_size, offset: offset, sort: sort })
    .then((response) => {
      if (seq < search_painted) return;
      search_painted = seq;
      render_response(response);
    })
    .catch((e) => {
      // Keep what is shown; a broken answer is reported in place of the results.
      console.warn('search failed:', e);
      if (seq >= search_painted && e instanceof SyntaxError) {
        search_painted = seq;
        render_response({ error: 'the server sent an unreadable answer' });
      }
    });
  const cseq = ++count_seq;
  korvane_api.getCounts({ q: query })
    .then((rows) => {
      if (cseq < count_painted) return;
      count_painted = cseq;
      build_histogram(document.getElementById('timeline'), Array.isArray(rows) ? rows : []);
    })
    .catch((e) => console.warn('count failed:', e));
}

function refresh_results() {
  run_query(last_search.query, last_search.offset, last_search.max, last_search.sort);
}

function render_response(response) {
  const results_area = document.querySelector('.results');
  results_area.replaceChildren();
  const header = el('div', (e) => { e.className = 'pageheader'; });
  results_area.appendChild(header);
  if (!response || typeof response !== 'object' || response.error !== undefined) {
    const message = response && response.error !== undefined ? String(response.error) : 'no answer';
    header.appendChild(el('p', 'error: ' + message, (e) => { e.className = 'error'; }));
    return;
  }
  const results = Array.isArray(response.results) ? response.results : [];
  fill_page_bar(header, response, results);
  const list = el('div', (e) => { e.className = 'entries'; });
  for (const result of results) {
    if (!result || typeof result !== 'object') continue;
    if (typeof result.source === 'string' && result.source.startsWith('{')) {
      try {
        result.source = JSON.parse(result.source);
      } catch (e) {
        // shown as the text it is
      }
    }
    try {
      list.appendChild(render_entry(result));
    } catch (e) {
      console.warn('could not show a result:', e, result);
    }
  }
  results_area.appendChild(list);
  const footer = el('div', (e) => { e.className = 'pageheader pagefooter'; });
  fill_page_bar(footer, response, results);
  results_area.appendChild(footer);
}

function num(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

function fill_page_bar(bar, response, results) {
  const page = num(response.page, 0);
  const last_page = num(response.last_page, 0);
  const page_size = num(response.page_size, page_entries());
  const offset = num(response.offset, 0);
  const total = num(response.total, results.length);
  const sort = typeof response.sort === 'string' ? response.sort : 'time';
  const query = typeof response.query === 'string' ? response.query : last_search.query;

  const page_text = last_page > 0 ? ', page ' + (page + 1) + '/' + (last_page + 1) : '';
  const timespan = format_timespan(results);
  bar.appendChild(el('p', 'displaying ' + results.length + '/' + total + ' results' + page_text + (timespan ? ' ' + timespan : ''),
    (e) => { e.className = 'status-text'; }));

  const controls = el('div', (e) => { e.className = 'page-controls'; });
  const select = el('select', (e) => {
    e.className = 'sort-button';
    e.title = 'sort order';
  });
  for (const [label, value] of SORT_OPTIONS) {
    select.appendChild(el('option', label, (o) => { o.value = value; }));
  }
  select.value = sort;
  select.addEventListener('change', () => run_query(query, offset, page_size, select.value));
  controls.appendChild(select);

  const buttons = el('span', (e) => { e.className = 'page-buttons'; });
  const button = (label, title, to_offset) => el('button', String(label), (b) => {
    b.type = 'button';
    b.title = title;
    b.addEventListener('click', () => run_query(query, to_offset, page_size, sort));
  });
  if (page > 1) buttons.appendChild(button(1, 'First page', 0));
  if (page > 0) buttons.appendChild(button('<', 'Previous page', Math.max(0, offset - page_size)));
  buttons.appendChild(el('span', String(page + 1), (e) => {
    e.className = 'current-page';
    e.title = 'Current page';
  }));
  if (page < last_page) buttons.appendChild(button('>', 'Next page', offset + page_size));
  if (page < last_page && last_page >= 2) buttons.appendChild(button(last_page + 1, 'Last page', last_page * page_size));
  controls.appendChild(buttons);
  bar.appendChild(controls);
}

function open_links_in_new_tabs(root) {
  for (const a of root.querySelectorAll('a[href]')) {
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
}

function render_entry(result) {
  const source_type = typeof result.source_type === 'string' ? result.source_type : '';
  const entry = el('div', (e) => { e.className = 'entry source-' + source_type.replace(/[^a-z]/g, ''); });
  const head = el('div', (e) => { e.className = 'entry-header'; });
  const body = el('div', (e) => {
    e.className = 'entry-body';
    e.hidden = true;
  });

  const expand = atag('#', '+', () => {
    body.hidden = !body.hidden;
    expand.textContent = body.hidden ? '+' : '–';
    if (!body.hidden && !body.firstChild) body.appendChild(render_source(result));
  });
  expand.className = 'expand';
  expand.title = 'show the source';
  head.appendChild(expand);

  const line = el('div', (e) => { e.className = 'entry-line'; });
  if (result.privacy) {
    const privacy = String(result.privacy);
    line.appendChild(el('span', PRIVACY_ICONS[privacy] || '?', (e) => {
      e.className = 'privacy';
      e.title = privacy;
    }));
  }
  const url = typeof result.url === 'string' ? result.url : '';
  const href = safe_url(url);
  if (href) {
    const link = el('a', url, (a) => {
      a.className = 'post-url';
      a.href = href;
    });
    line.appendChild(link);
  } else {
    line.appendChild(el('span', url, (e) => { e.className = 'post-url'; }));
  }
  const count = num(result.attachment_count, 0);
  if (count > 0) {
    line.appendChild(el('span', count + (count === 1 ? ' attachment' : ' attachments'), (e) => { e.className = 'attachment-count'; }));
  }
  line.appendChild(el('span', format_date(result.time), (e) => { e.className = 'date'; }));
  head.appendChild(line);

  const marks = hit_highlights(result);
  const content = el('div', (e) => { e.className = 'content'; });
  if (result.summary) {
    const summary = el('i', '[cw] ', (e) => { e.className = 'summary'; });
    summary.appendChild(marked_text(String(result.summary), marks.summary));
    content.appendChild(summary);
    content.appendChild(el('br'));
  }
  const body_html = sanitize_html(typeof result.body === 'string' ? result.body : '');
  mark_spans(body_html, marks.body);
  content.appendChild(body_html);
  head.appendChild(content);
  const described = described_matches(source_type, result.source, marks.attachments);
  if (described) head.appendChild(described);

  const source = result.source && typeof result.source === 'object' ? result.source : null;
  const poll = source ? render_poll(source) : null;
  if (poll) head.appendChild(poll);
  if (count > 0) {
    const media = render_attachments(source_type, source, result);
    if (media) head.appendChild(media);
  }
  open_links_in_new_tabs(head);

  entry.appendChild(head);
  entry.appendChild(body);
  return entry;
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
  return el('pre', code);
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
  const list = el('ul', (e) => { e.className = 'poll'; });
  for (const option of options) {
    const n = count_of(option);
    const percent = total > 0 ? Math.round((n / total) * 100) : 0;
    const name = option && option.name !== undefined ? String(option.name) : '';
    list.appendChild(el('li',
      el('span', (e) => {
        e.className = 'poll-bar';
        e.style.width = percent + '%';
      }),
      el('span', bullet, (e) => { e.className = 'poll-bullet'; }),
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

function image_thumbnail(address, title) {
  const img = el('img', (e) => {
    e.src = address;
    e.loading = 'lazy';
    e.alt = title || 'image';
    if (title) e.title = title;
  });
  const link = atag(address, img, () => {
    const full = el('img', (e) => {
      e.src = address;
      e.alt = title || 'image';
    });
    const limit = overlay_limit(100);
    full.style.maxWidth = limit;
    full.style.maxHeight = limit;
    view_media(full);
  });
  link.className = 'thumbnail image-thumbnail';
  return link;
}

function video_element(address, media_type, controls) {
  const video = el('video', (v) => {
    v.preload = controls ? 'auto' : 'metadata';
    v.controls = controls;
    v.muted = !controls;
  });
  const source = el('source', (s) => {
    s.src = address;
    if (media_type) s.type = media_type;
  });
  source.addEventListener('error', (e) => console.log('failed to load video: ', e));
  video.appendChild(source);
  return video;
}

function video_thumbnail(address, media_type, title) {
  const video = video_element(address, media_type, false);
  if (title) video.title = title;
  const link = atag(address, video, () => {
    const full = video_element(address, media_type, true);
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

// Snippets of the image descriptions a search matched: they only show as tooltips otherwise.
function described_matches(source_type, source, spans_by_index) {
  if (source_type !== 'activitystreams' || !spans_by_index.size || !source || typeof source !== 'object') return null;
  const object = source.object && typeof source.object === 'object' ? source.object : {};
  const items = Array.isArray(object.attachment) ? object.attachment : [];
  const box = el('div', (e) => { e.className = 'matched-descriptions'; });
  for (const [index, spans] of spans_by_index) {
    const item = items[index];
    if (!item || typeof item.name !== 'string') continue;
    const line = el('div', '🖼 ', (e) => { e.className = 'matched-description'; });
    line.appendChild(marked_snippet(item.name, spans));
    box.appendChild(line);
  }
  return box.firstChild ? box : null;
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
        row.appendChild(el('audio', (a) => {
          a.controls = true;
          a.preload = 'none';
          a.src = attachment_url('activitystreams/' + url);
          if (title) a.title = title;
        }));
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
      if (type === 'photo' || typeof type !== 'string') {
        if (typeof item.media_url !== 'string') continue;
        const file = item.media_url.split('/').last();
        row.appendChild(image_thumbnail(attachment_url('twitter/tweet_media/' + id + '-' + file), ''));
      } else if (type === 'video' || type === 'animated_gif') {
        const variant = lowest_bitrate_variant(item);
        if (!variant) continue;
        const media_type = typeof variant.content_type === 'string' ? variant.content_type : '';
        const file = variant_file(variant.url);
        row.appendChild(video_thumbnail(attachment_url('twitter/tweet_media/' + id + '-' + file), media_type, ''));
      }
    }
  } else {
    console.log('no attachment view for this result', result);
    return null;
  }
  return row.firstChild ? row : null;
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
  try {
    const theme = localStorage.getItem('korvane_theme');
    if (theme && /^[a-z]+$/.test(theme)) {
      for (const c of Array.from(document.body.classList)) {
        if (c.startsWith('theme-')) document.body.classList.remove(c);
      }
      document.body.classList.add('theme-' + theme);
    }
  } catch (e) {
    // no local storage: keep the default theme
  }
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
  run_query('');

  const field = document.getElementById('query_field');
  document.querySelector('form.query').addEventListener('submit', (ev) => {
    ev.preventDefault();
    run_query(field.value);
  });
  document.getElementById('refresh').addEventListener('click', (ev) => {
    ev.preventDefault();
    refresh_results();
  });
  document.getElementById('reset').addEventListener('click', (ev) => {
    ev.preventDefault();
    field.value = '';
    run_query('');
  });
});
