// Shared helpers of the korvane page: dates and "timef" numbers, sizes, element builders and
// the HTML sanitiser that every piece of archive HTML goes through before it reaches the page.
'use strict';

if (!Array.prototype.last) {
  Object.defineProperty(Array.prototype, 'last', {
    value: function () { return this[this.length - 1]; },
    writable: true,
    configurable: true,
  });
}

const DAY_MS = 86400000;

function pad(n, width) {
  return String(n).padStart(width, '0');
}

// Dates as the server writes them ("2023-12-25T14:30:05+00:00") or Date objects, in UTC.
function format_date(date, fmt) {
  if (date === null || date === undefined || date === 0) return '<null>';
  let text = date instanceof Date ? date.toISOString() : String(date);
  text = text.replace('T', ' ').replace('+00:00', ' UTC').replace('.000Z', ' UTC');
  if (fmt === 'short') text = text.replace(/ 0[01]:00:00 UTC$/, '');
  return text;
}

// Splits YYYYMMDD.HHMMSS into its calendar parts. The fraction is rounded to whole seconds,
// since the float cannot hold the clock digits exactly.
function timef_parts(f) {
  const day = Math.floor(f);
  const clock = Math.round((f - day) * 1e6);
  return {
    year: Math.floor(day / 10000),
    month: Math.floor(day / 100) % 100,
    day: day % 100,
    hours: Math.floor(clock / 10000),
    minutes: Math.floor(clock / 100) % 100,
    seconds: clock % 100,
  };
}

function format_timef(f, fmt) {
  const p = timef_parts(f);
  const date = pad(p.year, 4) + '-' + pad(p.month, 2) + '-' + pad(p.day, 2);
  const time = pad(p.hours, 2) + ':' + pad(p.minutes, 2) + ':' + pad(p.seconds, 2);
  if (fmt === 'date') return date;
  if (fmt === 'time') return time;
  return date + ' ' + time;
}

function f_to_date(f, time) {
  const p = timef_parts(f);
  if (time) return new Date(Date.UTC(p.year, p.month - 1, p.day, p.hours, p.minutes, p.seconds));
  return new Date(Date.UTC(p.year, p.month - 1, p.day));
}

// Read in UTC, like f_to_date writes: local parts would shift every day by one for users west
// of Greenwich.
function date_to_f(date) {
  return date.getUTCFullYear() * 10000 + (date.getUTCMonth() + 1) * 100 + date.getUTCDate();
}

function plus_days(date, n) {
  return new Date(date.getTime() + n * DAY_MS);
}

function format_timespan(rows) {
  const times = (rows || []).map((r) => r && r.timef).filter((t) => typeof t === 'number' && isFinite(t));
  if (times.length === 0) return '';
  const min = Math.min(...times);
  const max = Math.max(...times);
  const delta = max - min;
  let text = delta > 1
    ? 'from ' + format_timef(min, 'date') + ' to ' + format_timef(max, 'date')
    : 'from ' + format_timef(min) + ' to ' + format_timef(max, 'time');
  const ms = f_to_date(max, true) - f_to_date(min, true);
  if (delta >= 2) text += ' (' + Math.round(ms / DAY_MS) + ' days)';
  else if (delta > 0.01) text += ' (' + Math.round(ms / 3600000) + ' hours)';
  return text;
}

function format_bytesize(n) {
  const units = [[1e12, 'T'], [1e9, 'G'], [1e6, 'M'], [1e3, 'K']];
  for (const [size, unit] of units) {
    if (n >= size) return (n / size).toFixed(1) + ' ' + unit + 'B';
  }
  return n + ' Bytes';
}

// el('p', 'text', child, (e) => e.className = 'x'): functions see the element, texts become
// text nodes (never markup), elements are appended.
function el(tag, ...args) {
  const e = document.createElement(tag);
  for (const arg of args) {
    if (typeof arg === 'function') arg(e);
    else if (typeof arg === 'string' || typeof arg === 'number') e.appendChild(document.createTextNode(String(arg)));
    else if (arg instanceof Node) e.appendChild(arg);
  }
  return e;
}

function atag(href, text, onclick) {
  const a = el('a', text);
  a.href = href;
  if (onclick) {
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      onclick(ev);
    });
  }
  return a;
}

function tdtag(html) {
  const td = el('td');
  td.appendChild(sanitize_html(html));
  return td;
}

// Only web links leave the page; anything else (javascript:, data:, file:) is refused.
function safe_url(href) {
  if (typeof href !== 'string') return null;
  try {
    const url = new URL(href, 'http://invalid.invalid/');
    if ((url.protocol === 'http:' || url.protocol === 'https:') && /^https?:\/\//i.test(href.trim())) {
      return url.href;
    }
  } catch (e) {
    // unparsable: refused below
  }
  return null;
}

const SANITIZE_TAGS = new Set([
  'a', 'abbr', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'hr', 'i', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'u', 'ul',
]);
// Classes that post HTML from Mastodon uses for mentions, hashtags and shortened links.
const SANITIZE_CLASSES = new Set(['invisible', 'ellipsis', 'h-card', 'mention', 'hashtag', 'u-url']);
const SANITIZE_DROP = new Set(['script', 'style', 'template', 'iframe', 'object', 'embed', 'noscript', 'title', 'head']);

// Rebuilds untrusted HTML from an inert parse, keeping a small set of tags; links get web
// schemes only and open in a new tab. Returns a DocumentFragment of the page's document.
function sanitize_html(html) {
  const fragment = document.createDocumentFragment();
  if (typeof html !== 'string' || html === '') return fragment;
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  const copy = (src, dst, depth) => {
    for (const node of Array.from(src.childNodes)) {
      if (node.nodeType === Node.TEXT_NODE) {
        dst.appendChild(document.createTextNode(node.nodeValue));
        continue;
      }
      if (node.nodeType !== Node.ELEMENT_NODE || depth > 64) continue;
      const tag = node.tagName.toLowerCase();
      if (SANITIZE_DROP.has(tag)) continue;
      if (!SANITIZE_TAGS.has(tag)) {
        copy(node, dst, depth + 1);  // keep the text of unknown elements
        continue;
      }
      const out = document.createElement(tag);
      const classes = (node.getAttribute('class') || '').split(/\s+/).filter((c) => SANITIZE_CLASSES.has(c));
      if (classes.length) out.className = classes.join(' ');
      if (tag === 'a') {
        const href = safe_url(node.getAttribute('href'));
        if (href) {
          out.href = href;
          out.target = '_blank';
          out.rel = 'noopener noreferrer';
        }
      }
      if (tag === 'abbr' && node.hasAttribute('title')) out.title = node.getAttribute('title');
      copy(node, out, depth + 1);
      dst.appendChild(out);
    }
  };
  copy(parsed.body, fragment, 0);
  return fragment;
}
