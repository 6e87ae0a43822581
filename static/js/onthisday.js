// The on-this-day view: the user's posts of one day (month and day, in UTC like the
// histogram) in every earlier year, newest year first. Its address is ?view=on-this-day with
// &day=MM-DD for another day than today; the header's link opens it.
'use strict';

const MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];
let on_this_day_seq = 0;

function today_month_day() {
  return new Date().toISOString().slice(5, 10);
}

// 'MM-DD' as numbers; null when it names no day (February 29 is a day).
function parse_month_day(text) {
  const m = /^([0-9]{2})-([0-9]{2})$/.exec(text || '');
  if (!m) return null;
  const month = Number(m[1]);
  const day = Number(m[2]);
  const date = new Date(Date.UTC(2000, month - 1, day));
  return date.getUTCMonth() === month - 1 && date.getUTCDate() === day ? { month, day } : null;
}

function month_day_text(month, day) {
  return pad(month, 2) + '-' + pad(day, 2);
}

function on_this_day_address(day) {
  return '?view=on-this-day' + (day ? '&day=' + day : '');
}

// The day before or after, across months (in a leap year, so February 29 is reached).
function shift_day(md, by) {
  const date = new Date(Date.UTC(2000, md.month - 1, md.day + by));
  return month_day_text(date.getUTCMonth() + 1, date.getUTCDate());
}

function day_picker(md) {
  const form = el('form', (f) => {
    f.className = 'day-picker';
    f.setAttribute('aria-label', 'choose the day');
  });
  const month = el('select', (s) => {
    s.id = 'on_this_day_month';
    s.setAttribute('aria-label', 'month');
  });
  MONTH_NAMES.forEach((name, i) => month.appendChild(el('option', name, (o) => { o.value = String(i + 1); })));
  month.value = String(md.month);
  const day = el('select', (s) => {
    s.id = 'on_this_day_day';
    s.setAttribute('aria-label', 'day');
  });
  for (let d = 1; d <= 31; d++) day.appendChild(el('option', String(d), (o) => { o.value = String(d); }));
  day.value = String(md.day);
  const go = (text) => open_page_view(on_this_day_address(text));
  const step = (label, title, by) => el('button', label, (b) => {
    b.type = 'button';
    b.title = title;
    b.setAttribute('aria-label', title);
    b.addEventListener('click', () => go(shift_day(md, by)));
  });
  form.appendChild(step('‹', 'previous day', -1));
  form.appendChild(month);
  form.appendChild(day);
  form.appendChild(el('button', 'show', (b) => { b.type = 'submit'; }));
  form.appendChild(step('›', 'next day', 1));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const chosen = month_day_text(Number(month.value), Number(day.value));
    // A day the month does not have (April 31) goes to the month's last day.
    go(parse_month_day(chosen) ? chosen : shift_day({ month: Number(month.value) + 1, day: 1 }, -1));
  });
  return form;
}

function render_on_this_day(answer, md) {
  const section = el('section', (e) => {
    e.className = 'page-view on-this-day';
    e.setAttribute('aria-labelledby', 'on_this_day_title');
  });
  section.appendChild(page_view_header('On this day: ' + md.day + ' ' + MONTH_NAMES[md.month - 1], 'on_this_day_title'));
  section.appendChild(day_picker(md));
  if (!answer || typeof answer !== 'object' || answer.error !== undefined) {
    const message = answer && answer.error !== undefined ? String(answer.error) : 'no answer';
    section.appendChild(el('p', 'error: ' + message, (e) => {
      e.className = 'error';
      e.setAttribute('role', 'alert');
    }));
    return section;
  }
  const years = Array.isArray(answer.years) ? answer.years : [];
  const total = num(answer.total, 0);
  section.appendChild(el('p', years.length
    ? (total === 1 ? '1 post' : total + ' posts') + ' in ' + (years.length === 1 ? '1 year' : years.length + ' years')
    : 'No posts on this day in earlier years.', (e) => {
    e.className = 'status-text';
    e.setAttribute('role', 'status');
  }));
  const this_year = new Date().getUTCFullYear();
  for (const year of years) {
    if (!year || typeof year !== 'object') continue;
    const posts = Array.isArray(year.posts) ? year.posts : [];
    const n = num(year.total, posts.length);
    const ago = this_year - num(year.year, this_year);
    const heading_id = 'on_this_day_' + num(year.year, 0);
    const part = el('section', (e) => {
      e.className = 'year';
      e.setAttribute('aria-labelledby', heading_id);
    });
    part.appendChild(el('h3', String(year.year), el('span', ' · ' + (ago === 1 ? '1 year ago' : ago + ' years ago')
      + ' · ' + (n === 1 ? '1 post' : n + ' posts'), (s) => { s.className = 'year-detail'; }), (h) => { h.id = heading_id; }));
    const list = el('ol', (e) => {
      e.className = 'entries';
      e.setAttribute('aria-labelledby', heading_id);
    });
    for (const post of posts) {
      if (!post || typeof post !== 'object') continue;
      parse_source(post);
      list.appendChild(el('li', render_entry(post)));
    }
    part.appendChild(list);
    if (n > posts.length && typeof year.date === 'string') {
      const day = year.date.replace(/-/g, '');
      part.appendChild(el('p', el('button', 'all ' + n + ' posts of ' + year.date, (b) => {
        b.type = 'button';
        b.className = 'link-button';
        b.addEventListener('click', () => navigate({ q: 'timef:[' + day + ' TO ' + day + '.235959]', source: '', page: 1 }));
      }), (e) => { e.className = 'year-more'; }));
    }
    open_links_in_new_tabs(list);
    section.appendChild(part);
  }
  return section;
}

function show_on_this_day(day) {
  const md = parse_month_day(day) || parse_month_day(today_month_day());
  const seq = ++on_this_day_seq;
  set_view_title('on this day ' + month_day_text(md.month, md.day));
  const results = document.getElementById('results');
  results.replaceChildren(el('p', 'loading…', (e) => { e.className = 'loading'; }));
  korvane_api.getOnThisDay({ day: month_day_text(md.month, md.day) })
    .then((answer) => answer, (e) => ({ error: e.message }))
    .then((answer) => {
      if (seq !== on_this_day_seq || !page_view_shown('on-this-day')) return;
      results.replaceChildren(render_on_this_day(answer, md));
    });
}

page_views.push({
  name: 'on-this-day',
  claims: (params) => params.get('view') === 'on-this-day',
  show: (params) => show_on_this_day(params.get('day')),
});

if (typeof window !== 'undefined') {
  window.addEventListener('load', () => {
    const link = document.getElementById('on_this_day_link');
    if (link) {
      link.addEventListener('click', (ev) => {
        ev.preventDefault();
        open_page_view(on_this_day_address(null));
      });
    }
  });
}
