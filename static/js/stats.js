// The statistics view (?view=stats): the user's history in numbers and pictures, drawn as SVG
// from GET /stats, each chart followed by a table of its numbers. Every count links to the
// search that lists its posts.
'use strict';

const STATS_SVG = 'http://www.w3.org/2000/svg';
const STATS_WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const STATS_SOURCES = [['twitter', 'Twitter'], ['activitystreams', 'Mastodon'], ['bluesky', 'Bluesky']];

// A month's posts of every source.
function stats_month_total(m) {
  return STATS_SOURCES.reduce((sum, [key]) => sum + (Number(m[key]) || 0), 0);
}

const stats_view = {
  data: null,
  // Answers may overtake each other; only the newest may paint.
  seq: 0,
  painted: 0,
  // performance.now() of the last answer and of its drawing, for the tests.
  timing: { answered: 0, drawn: 0 },

  addressed() {
    return new URLSearchParams(window.location.search).get('view') === 'stats';
  },

  section() {
    let section = document.getElementById('stats_view');
    if (section) return section;
    section = document.createElement('section');
    section.id = 'stats_view';
    section.className = 'stats';
    section.setAttribute('aria-labelledby', 'stats_title');
    section.tabIndex = -1;
    section.hidden = true;
    document.getElementById('main').appendChild(section);
    return section;
  },

  // Shows the view when the address names it; true then. Hides it otherwise.
  show_if_addressed() {
    if (!this.addressed()) {
      this.hide();
      return false;
    }
    document.body.classList.add('stats-shown');
    const section = this.section();
    section.hidden = false;
    if (typeof page_view_name !== 'undefined') page_view_name = null;
    set_view_title('statistics');
    this.load();
    return true;
  },

  hide() {
    const section = document.getElementById('stats_view');
    if (section) section.hidden = true;
    document.body.classList.remove('stats-shown');
  },

  open() {
    if (!this.addressed()) history.pushState(null, '', window.location.pathname + '?view=stats');
    this.show_if_addressed();
    this.section().focus();
  },

  load() {
    const seq = ++this.seq;
    const section = this.section();
    if (!this.data) section.replaceChildren(stats_el('p', { class: 'stats-loading' }, 'counting…'));
    korvane_api.getStats()
      .then((data) => {
        if (seq < this.painted) return;
        this.painted = seq;
        this.timing.answered = performance.now();
        this.data = data;
        this.render();
        this.timing.drawn = performance.now();
      })
      .catch((e) => {
        console.warn('stats failed:', e);
        if (seq < this.painted) return;
        this.painted = seq;
        section.replaceChildren(stats_el('p', { class: 'error', role: 'alert' }, 'The statistics could not be read: ' + e.message));
      });
  },

  render() {
    const section = this.section();
    const d = this.data;
    if (!d || typeof d !== 'object') return;
    if (typeof d.error === 'string') {
      section.replaceChildren(stats_el('p', { class: 'error', role: 'alert' }, d.error));
      return;
    }
    const width = Math.max(300, Math.min(720, section.clientWidth || 720));
    section.replaceChildren(
      stats_el('h2', { id: 'stats_title' }, 'Statistics'),
      stats_el('p', { class: 'stats-note' }, 'Your own posts and boosts; days and hours are in UTC.'),
      stats_summary(d),
      stats_kinds(d),
      stats_months(d, width),
      stats_week(d, width),
      stats_days(d),
      stats_top('Most used hashtags', 'stats_tags', d.tags, (n) => '#' + n),
      stats_top('Most mentioned accounts', 'stats_mentions', d.mentions, (n) => '@' + n),
      stats_top('Most linked sites', 'stats_sites', d.sites, (n) => n),
    );
  },
};

/* Elements */

function stats_el(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
  for (const c of children) el.append(c instanceof Node ? c : String(c));
  return el;
}

function stats_svg(tag, attrs, ...children) {
  const el = document.createElementNS(STATS_SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  for (const c of children) el.append(c instanceof Node ? c : String(c));
  return el;
}

function stats_count(n) {
  return Number(n || 0).toLocaleString('en');
}

function stats_percent(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + '%' : '0%';
}

// A link to the search for `query`; a plain click stays in the page.
function stats_search_link(query, ...children) {
  const a = stats_el('a', { href: '?q=' + encodeURIComponent(query) }, ...children);
  a.addEventListener('click', (ev) => {
    if (ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
    ev.preventDefault();
    navigate({ q: query, source: '', sort: 'time', page: 1 });
    const results = document.getElementById('results');
    if (results) results.focus();
  });
  return a;
}

function stats_block(id, title, ...children) {
  return stats_el('section', { class: 'stats-block', 'aria-labelledby': id }, stats_el('h3', { id }, title), ...children);
}

// A table of the chart's numbers, folded away under its summary.
function stats_table(summary, head, rows) {
  const thead = stats_el('thead', {}, stats_el('tr', {}, ...head.map((h) => stats_el('th', { scope: 'col' }, h))));
  const tbody = stats_el('tbody', {}, ...rows.map((r) => stats_el('tr', {}, ...r.map((c, i) =>
    i === 0 ? stats_el('th', { scope: 'row' }, c) : stats_el('td', {}, c)))));
  return stats_el('details', { class: 'stats-table' }, stats_el('summary', {}, summary),
    // Scrolls within itself: focusable, so the keyboard can scroll it too.
    stats_el('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-label': summary }, stats_el('table', {}, thead, tbody)));
}

/* Blocks */

function stats_summary(d) {
  const dl = stats_el('dl', { class: 'stats-summary' });
  const add = (term, ...value) => dl.append(stats_el('div', {}, stats_el('dt', {}, term), stats_el('dd', {}, ...value)));
  add('posts', stats_search_link('item_type:post OR item_type:boost', stats_count(d.posts)));
  const sources = d.sources || {};
  for (const [key, name] of STATS_SOURCES) {
    add(name, stats_search_link('source_type:' + key, stats_count(sources[key])));
  }
  for (const t of d.item_types || []) {
    if (t.name === 'post' || t.name === 'boost') continue;
    add(t.name + 's', stats_search_link(t.query, stats_count(t.count)));
  }
  // Addresses come from the archive: only web ones become links.
  const moment = (m) => {
    if (!m) return ['none'];
    const when = format_known_time(m.time, m.time_precision);
    if (!/^https?:\/\//i.test(m.url)) return [when];
    return [stats_el('a', { href: m.url, rel: 'noopener noreferrer', target: '_blank' }, when)];
  };
  add('first post', ...moment(d.first));
  add('latest post', ...moment(d.latest));
  const s = d.streak || {};
  add('longest streak', s.days ? stats_count(s.days) + (s.days === 1 ? ' day' : ' days') + ', ' + s.first + ' to ' + s.last : 'none');
  return dl;
}

function stats_kinds(d) {
  const k = d.kinds || {};
  const total = Number(d.posts) || 0;
  const parts = [
    ['originals', k.originals, 'item_type:post -flags:reply', 'stats-originals'],
    ['replies', k.replies, 'item_type:post flags:reply', 'stats-replies'],
    ['boosts', k.boosts, 'item_type:boost', 'stats-boosts'],
  ];
  const svg = stats_svg('svg', { viewBox: '0 0 100 6', preserveAspectRatio: 'none', class: 'stats-kinds-bar', 'aria-hidden': 'true', focusable: 'false' });
  let x = 0;
  for (const [, n, , cls] of parts) {
    const w = total > 0 ? 100 * (Number(n) || 0) / total : 0;
    if (w > 0) svg.append(stats_svg('rect', { x, y: 0, width: w, height: 6, class: cls }));
    x += w;
  }
  const list = stats_el('ul', { class: 'stats-kinds' });
  for (const [name, n, query, cls] of parts) {
    list.append(stats_el('li', {}, stats_el('span', { class: 'stats-swatch ' + cls, 'aria-hidden': 'true' }),
      stats_search_link(query, name + ' ' + stats_count(n)), ' (' + stats_percent(Number(n) || 0, total) + ')'));
  }
  list.append(stats_el('li', {}, stats_el('span', { class: 'stats-swatch stats-media', 'aria-hidden': 'true' }),
    stats_search_link('attachment_count:>=1 (item_type:post OR item_type:boost)', 'with media ' + stats_count(k.with_media)),
    ' (' + stats_percent(Number(k.with_media) || 0, total) + ')'));
  return stats_block('stats_kinds_title', 'Originals, replies, boosts, media', svg, list);
}

function stats_months(d, width) {
  const months = Array.isArray(d.months) ? d.months : [];
  if (!months.length) return stats_block('stats_months_title', 'Posts per month', stats_el('p', {}, 'No posts yet.'));
  const height = 170;
  const top = 8, bottom = 22, left = 34;
  const plot_w = width - left - 4;
  const plot_h = height - top - bottom;
  let most = 1;
  for (const m of months) most = Math.max(most, stats_month_total(m));
  const svg = stats_svg('svg', {
    viewBox: `0 0 ${width} ${height}`, width, height, class: 'stats-chart', role: 'img',
    'aria-labelledby': 'stats_months_title stats_months_desc',
  });
  const peak = months.reduce((a, m) => (stats_month_total(m) > stats_month_total(a) ? m : a), months[0]);
  svg.append(stats_svg('desc', { id: 'stats_months_desc' },
    `${months.length} months from ${months[0].month} to ${months[months.length - 1].month}; the busiest, ${peak.month}, has ${stats_count(stats_month_total(peak))} posts.`));
  // Grid lines at half and full height, labelled.
  for (const f of [0.5, 1]) {
    const y = top + plot_h * (1 - f);
    svg.append(stats_svg('line', { x1: left, x2: width - 4, y1: y, y2: y, class: 'stats-grid' }));
    svg.append(stats_svg('text', { x: left - 4, y: y + 4, 'text-anchor': 'end', class: 'stats-axis' }, stats_count(Math.round(most * f))));
  }
  svg.append(stats_svg('line', { x1: left, x2: width - 4, y1: top + plot_h, y2: top + plot_h, class: 'stats-baseline' }));
  const slot = plot_w / months.length;
  const bar = Math.max(1, slot * 0.8);
  const year_every = Math.max(1, Math.ceil(months.length / 12 / Math.max(1, Math.floor(plot_w / 44))));
  months.forEach((m, i) => {
    const x = left + i * slot + (slot - bar) / 2;
    let y = top + plot_h;
    for (const [key, name] of STATS_SOURCES) {
      const n = Number(m[key]) || 0;
      if (n <= 0) continue;
      const h = plot_h * n / most;
      y -= h;
      svg.append(stats_svg('rect', { x, y, width: bar, height: h, class: 'stats-' + key },
        stats_svg('title', {}, `${m.month}: ${stats_count(n)} ${name}`)));
    }
    const [year, month] = m.month.split('-');
    // Years are named at their January; the first month's year only when it is far enough from
    // the next January for both names to fit.
    const labelled = month === '01' ? Number(year) % year_every === 0 : i === 0 && Number(month) <= 7;
    if (labelled) {
      svg.append(stats_svg('line', { x1: x, x2: x, y1: top + plot_h, y2: top + plot_h + 4, class: 'stats-baseline' }));
      svg.append(stats_svg('text', { x, y: height - 6, class: 'stats-axis' }, year));
    }
  });
  const legend = stats_el('p', { class: 'stats-legend' }, ...STATS_SOURCES.map(([key, name]) =>
    stats_el('span', {}, stats_el('span', { class: 'stats-swatch stats-' + key, 'aria-hidden': 'true' }), name)));
  const rows = months.map((m) => [m.month, stats_count(m.twitter), stats_count(m.activitystreams), stats_count(Number(m.bluesky) || 0),
    stats_search_link('time:' + m.month, stats_count(stats_month_total(m)))]);
  return stats_block('stats_months_title', 'Posts per month', svg, legend,
    stats_table('Posts per month as a table', ['month', 'Twitter', 'Mastodon', 'Bluesky', 'all'], rows));
}

function stats_week(d, width) {
  const grid = Array.isArray(d.week_hours) ? d.week_hours : [];
  const label_w = 38;
  const cell = Math.max(8, Math.floor((width - label_w - 4) / 24));
  const top = 16;
  const height = top + cell * 7 + 4;
  let most = 0;
  let best = [0, 0];
  grid.forEach((row, day) => (row || []).forEach((n, hour) => {
    if (Number(n) > most) { most = Number(n); best = [day, hour]; }
  }));
  const svg = stats_svg('svg', {
    viewBox: `0 0 ${label_w + cell * 24 + 4} ${height}`, width: label_w + cell * 24 + 4, height, class: 'stats-chart', role: 'img',
    'aria-labelledby': 'stats_week_title stats_week_desc',
  });
  svg.append(stats_svg('desc', { id: 'stats_week_desc' }, most > 0
    ? `The busiest hour is ${STATS_WEEKDAYS[best[0]]} ${String(best[1]).padStart(2, '0')}:00 to ${String(best[1] + 1).padStart(2, '0')}:00 UTC, with ${stats_count(most)} posts.`
    : 'No posts yet.'));
  for (let h = 0; h < 24; h += 3) {
    svg.append(stats_svg('text', { x: label_w + h * cell, y: top - 4, class: 'stats-axis' }, String(h).padStart(2, '0')));
  }
  for (let day = 0; day < 7; day++) {
    const row = grid[day] || [];
    svg.append(stats_svg('text', { x: label_w - 6, y: top + day * cell + cell * 0.7, 'text-anchor': 'end', class: 'stats-axis' }, STATS_WEEKDAYS[day].slice(0, 3)));
    for (let h = 0; h < 24; h++) {
      const n = Number(row[h]) || 0;
      // Empty cells keep a faint fill so the grid reads; the rest scale from light to full.
      const opacity = n > 0 ? 0.18 + 0.82 * n / most : 0.05;
      svg.append(stats_svg('rect', {
        x: label_w + h * cell + 1, y: top + day * cell + 1, width: cell - 2, height: cell - 2, rx: 2,
        class: 'stats-cell', 'fill-opacity': opacity.toFixed(3),
      }, stats_svg('title', {}, `${STATS_WEEKDAYS[day]} ${String(h).padStart(2, '0')}:00 UTC: ${stats_count(n)}`)));
    }
  }
  const rows = [];
  for (let h = 0; h < 24; h++) {
    rows.push([String(h).padStart(2, '0') + ':00', ...STATS_WEEKDAYS.map((_, day) => stats_count((grid[day] || [])[h]))]);
  }
  // Posts dated by day alone have no hour: they are left out, and the count says so.
  const left_out = Number(d.hours_unknown) || 0;
  const notes = left_out > 0
    ? [stats_el('p', { class: 'stats-note' }, `${stats_count(left_out)} ${left_out === 1 ? 'post' : 'posts'} with a date alone (no time of day in the archive) left out.`)]
    : [];
  return stats_block('stats_week_title', 'Posts by weekday and hour', svg, ...notes,
    stats_table('Posts by weekday and hour as a table', ['hour (UTC)', ...STATS_WEEKDAYS.map((w) => w.slice(0, 3))], rows));
}

function stats_days(d) {
  const days = Array.isArray(d.busiest_days) ? d.busiest_days : [];
  const list = stats_el('ol', { class: 'stats-top' });
  for (const day of days) {
    list.append(stats_el('li', {}, stats_search_link('time:' + day.day, day.day), ' ',
      stats_el('span', { class: 'stats-n' }, stats_count(day.count) + ' posts')));
  }
  return stats_block('stats_days_title', 'Busiest days', days.length ? list : stats_el('p', {}, 'No posts yet.'));
}

function stats_top(title, id, entries, label) {
  entries = Array.isArray(entries) ? entries : [];
  if (!entries.length) return stats_block(id, title, stats_el('p', {}, 'None.'));
  const most = Math.max(1, ...entries.map((e) => Number(e.count) || 0));
  const list = stats_el('ol', { class: 'stats-top' });
  for (const e of entries) {
    const meter = stats_el('span', { class: 'stats-meter', 'aria-hidden': 'true' });
    meter.style.width = (100 * (Number(e.count) || 0) / most).toFixed(1) + '%';
    list.append(stats_el('li', {}, stats_search_link(e.query, label(e.name)), ' ',
      stats_el('span', { class: 'stats-n' }, stats_count(e.count)), stats_el('span', { class: 'stats-track', 'aria-hidden': 'true' }, meter)));
  }
  return stats_block(id, title, list);
}

if (typeof window !== 'undefined') {
  window.addEventListener('load', () => {
    for (const id of ['stats_link', 'data_stats_link']) {
      const link = document.getElementById(id);
      if (!link) continue;
      link.addEventListener('click', (ev) => {
        if (ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
        ev.preventDefault();
        stats_view.open();
        // From the data dialog: the view shows behind it, so the dialog closes.
        if (id === 'data_stats_link' && typeof close_dialogs !== 'undefined') close_dialogs();
      });
    }
    let resize_timer = 0;
    window.addEventListener('resize', () => {
      clearTimeout(resize_timer);
      resize_timer = setTimeout(() => { if (stats_view.addressed() && stats_view.data) stats_view.render(); }, 150);
    });
  });
}
