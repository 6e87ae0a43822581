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

// A time as far as its precision says it is known: no clock for a date alone ("day"), no date
// at all for an "unknown" time, whose value is only a placeholder.
function format_known_time(time, precision) {
  if (precision === 'unknown') return 'date unknown';
  if (precision === 'day') return String(time).slice(0, 10);
  return format_date(time);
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

// The days that per-day count rows ({ time: YYYYMMDD, twitter, activitystreams }) cover, first
// to last, in UTC: 'on 2021-03-15', or 'from 2009-04-24 to 2026-07-03 (17 years)'.
function format_day_span(rows) {
  let first = Infinity;
  let last = -Infinity;
  for (const r of rows || []) {
    const t = Number(r && r.time);
    const n = (Number(r && r.twitter) || 0) + (Number(r && r.activitystreams) || 0);
    if (!Number.isFinite(t) || t <= 0 || n <= 0) continue;
    first = Math.min(first, t);
    last = Math.max(last, t);
  }
  if (first === Infinity) return '';
  const date = (t) => format_timef(t, 'date');
  if (first === last) return 'on ' + date(first);
  const days = Math.round((f_to_date(last) - f_to_date(first)) / DAY_MS) + 1;
  let length;
  if (days < 60) length = days + ' days';
  else if (days < 731) length = Math.round(days / 30.44) + ' months';
  else length = Math.round(days / 365.25) + ' years';
  return 'from ' + date(first) + ' to ' + date(last) + ' (' + length + ')';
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

// Inline SVG icons, drawn in the text colour; each stands next to a text label, so the icon
// itself is hidden from assistive technology.
const ICON_PATHS = {
  public: 'M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm5.4 6H11a11 11 0 0 0-1.1-4.4A5.5 5.5 0 0 1 13.4 7zM8 2.6c.8 1 1.4 2.6 1.5 4.4h-3C6.6 5.2 7.2 3.6 8 2.6zM6.1 2.6A11 11 0 0 0 5 7H2.6a5.5 5.5 0 0 1 3.5-4.4zM2.6 9H5a11 11 0 0 0 1.1 4.4A5.5 5.5 0 0 1 2.6 9zM8 13.4c-.8-1-1.4-2.6-1.5-4.4h3c-.1 1.8-.7 3.4-1.5 4.4zm1.9 0A11 11 0 0 0 11 9h2.4a5.5 5.5 0 0 1-3.5 4.4z',
  unlisted: 'M6.5 1.2A7 7 0 1 0 14.8 9.5 5.5 5.5 0 0 1 6.5 1.2z',
  followers: 'M4.5 7V5a3.5 3.5 0 0 1 7 0v2H13v8H3V7h1.5zm1.5 0h4V5a2 2 0 0 0-4 0v2z',
  private: 'M4.5 7V5a3.5 3.5 0 0 1 7 0v2H13v8H3V7h1.5zm1.5 0h4V5a2 2 0 0 0-4 0v2z',
  dm: 'M1 3h14v10H1V3zm1.6 1.5L8 8.6l5.4-4.1H2.6zM2.5 6.3v5.2h11V6.3L8 10.5 2.5 6.3z',
  unknown: 'M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm-.9 10.5h1.8v1.8H7.1v-1.8zM8 3.5c1.7 0 3 1.1 3 2.6 0 1.9-2.1 2-2.1 3.7H7.1c0-2.5 2.1-2.6 2.1-3.6 0-.6-.5-1-1.2-1s-1.2.4-1.3 1.1H5c.1-1.7 1.3-2.8 3-2.8z',
  retweet: 'M4 3l3 3H5v5h5l2 2H3V6H1l3-3zm8 10l-3-3h2V5H6L4 3h9v7h2l-3 3z',
  missing: 'M2 2h12v12H2V2zm1.5 1.5v7.3l2.7-2.7 2 2 3-3 1.3 1.3V3.5h-9zM3 13.2 13.2 3l.8.8L3.8 14 3 13.2z',
  download: 'M7 1h2v7.2l2.6-2.6L13 7l-5 5-5-5 1.4-1.4L7 8.2V1zM2 13h12v2H2v-2z',
  moon: 'M6.5 1.2A7 7 0 1 0 14.8 9.5 5.5 5.5 0 0 1 6.5 1.2z',
  like: 'M8 14.5 6.9 13.5C3 10 .5 7.7.5 4.9.5 2.6 2.3.8 4.6.8c1.3 0 2.5.6 3.4 1.6C8.9 1.4 10.1.8 11.4.8c2.3 0 4.1 1.8 4.1 4.1 0 2.8-2.5 5.1-6.4 8.6L8 14.5z',
  bookmark: 'M3 1h10v14l-5-3.5L3 15V1z',
};

function svg_icon(name, className) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '1em');
  svg.setAttribute('height', '1em');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', 'icon' + (className ? ' ' + className : ''));
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', ICON_PATHS[name] || ICON_PATHS.unknown);
  path.setAttribute('fill', 'currentColor');
  path.setAttribute('fill-rule', 'evenodd');
  svg.appendChild(path);
  return svg;
}

// The "timef:[A TO B]" range of a query, taken out: { rest, from, to } (from and to as
// written, or null). The address keeps a range apart from the words; a query with two ranges
// stays whole, since putting one back could not tell where it was.
function split_range(query) {
  const range = /(^|\s)timef:\[([0-9]{8}) TO ([0-9]{8})\](?=\s|$)/;
  const m = range.exec(query);
  const whole = { rest: query.trim(), from: null, to: null };
  if (!m) return whole;
  const rest = (query.slice(0, m.index) + ' ' + query.slice(m.index + m[0].length)).trim().replace(/\s{2,}/g, ' ');
  if (/(^|\s)timef:\[[0-9 TO]+\]/.test(rest)) return whole;
  return { rest, from: m[2], to: m[3] };
}

const URL_IN_TEXT = /\bhttps?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]]/g;

// Turns web addresses in the text nodes under `root` into links. `known` maps an address as
// written (a t.co short link) to { href, text, title }: the address it stands for.
function linkify_text(root, known) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.parentElement || !n.parentElement.closest('a')) nodes.push(n);
  }
  for (const node of nodes) {
    const text = node.nodeValue;
    URL_IN_TEXT.lastIndex = 0;
    if (!URL_IN_TEXT.test(text)) continue;
    URL_IN_TEXT.lastIndex = 0;
    const out = document.createDocumentFragment();
    let at = 0;
    for (let m = URL_IN_TEXT.exec(text); m; m = URL_IN_TEXT.exec(text)) {
      const seen = known && known.get(m[0]);
      const href = safe_url(seen ? seen.href : m[0]);
      if (!href) continue;
      out.appendChild(document.createTextNode(text.slice(at, m.index)));
      out.appendChild(el('a', seen ? seen.text : m[0], (a) => {
        a.href = href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        if (seen && seen.title) a.title = seen.title;
      }));
      at = m.index + m[0].length;
    }
    if (at === 0) continue;
    out.appendChild(document.createTextNode(text.slice(at)));
    node.replaceWith(out);
  }
}
