// The per-day histogram of the current query's matches: mirrored bars on a log scale with
// calendar marks, a cursor read-out, and a range selection (pointer drag, or the arrow keys)
// that writes a timef range into the query. It takes the width of its box and redraws when
// that changes.
'use strict';

const HIST_W = 720;
const HIST_H = 80;
const HIST_TOP = 12;     // date labels
const HIST_BOTTOM = 13;  // cursor text
const HIST_MID = Math.floor((HIST_H - HIST_TOP - HIST_BOTTOM) / 2);
const HIST_SIDE = ((HIST_H - HIST_TOP - HIST_BOTTOM) - 1) / 2;
const HIST_CENTRE_Y = HIST_MID - 1 + HIST_TOP;
// A short span would otherwise give a handful of bars hundreds of pixels wide.
const HIST_MAX_BAR_WIDTH = 24;
const HIST_COLOURS = {
  twitter: ['#996666', '#ee8888'],
  activitystreams: ['#666699', '#8888ee'],
  bluesky: ['#4d7f99', '#6fb6dd'],
};

var korvane_counts = null;

// Where every bar goes. The span includes the last day, so a query whose matches all fall on
// one day still shows that day.
function histogram_layout(rows, width = HIST_W) {
  const w = Math.max(60, Math.floor(width));
  const by_day = new Map();
  let min_t = Infinity;
  let max_t = -Infinity;
  for (const row of rows) {
    const t = Number(row && row.time);
    if (!Number.isFinite(t) || t <= 0) continue;
    const tw = Math.max(0, Number(row.twitter) || 0);
    const ac = Math.max(0, Number(row.activitystreams) || 0);
    const bs = Math.max(0, Number(row.bluesky) || 0);
    const prev = by_day.get(t) || { twitter: 0, activitystreams: 0, bluesky: 0 };
    by_day.set(t, { twitter: prev.twitter + tw, activitystreams: prev.activitystreams + ac, bluesky: prev.bluesky + bs });
    min_t = Math.min(min_t, t);
    max_t = Math.max(max_t, t);
  }
  if (by_day.size === 0) return null;
  const first = f_to_date(min_t);
  const last_day = f_to_date(max_t);
  const full_days = Math.round((last_day - first) / DAY_MS);
  const span_days = full_days + 1;
  const divider = span_days > w ? Math.ceil(span_days / w) : 1;
  const bars = Math.ceil(span_days / divider);
  const bar_width = Math.max(1, Math.min(HIST_MAX_BAR_WIDTH, Math.floor((w * divider) / span_days)));
  const x_base = Math.max(0, Math.floor((w - bar_width * bars) / 2));
  // Summed per bar once: drawing and every pointer move read them, for thousands of days.
  const twitter = new Float64Array(bars);
  const activitystreams = new Float64Array(bars);
  const bluesky = new Float64Array(bars);
  for (const [t, c] of by_day) {
    const n = Math.floor(Math.round((f_to_date(t) - first) / DAY_MS) / divider);
    twitter[n] += c.twitter;
    activitystreams[n] += c.activitystreams;
    bluesky[n] += c.bluesky;
  }
  const layout = {
    width: w, first, full_days, span_days, divider, bars, bar_width, x_base, by_day, twitter, activitystreams, bluesky, max_total: 1,
    year_step: year_label_step((365.25 / divider) * bar_width),
  };
  for (let n = 0; n < bars; n++) layout.max_total = Math.max(layout.max_total, twitter[n] + activitystreams[n] + bluesky[n]);
  return layout;
}

// Every how many years a year is named, so that the names (about 30 px each) never touch:
// 1, 2, 5, 10... years apart.
const HIST_YEAR_LABEL_PX = 32;
function year_label_step(px_per_year) {
  for (const step of [1, 2, 5, 10, 20, 50, 100]) {
    if (step * px_per_year >= HIST_YEAR_LABEL_PX) return step;
  }
  return 1000;
}

function bar_day(layout, n) {
  return plus_days(layout.first, n * layout.divider);
}

// Counts of the divider days that bar n covers.
function bar_counts(layout, n) {
  return { twitter: layout.twitter[n], activitystreams: layout.activitystreams[n], bluesky: layout.bluesky[n] };
}

// Height of a bar above (and below) the centre line, on a log scale.
function bar_height(count, max_total) {
  if (count <= 0) return 0;
  const h = Math.ceil((Math.log(1 + 0.1 * count) / Math.log(0.1 * max_total + 1)) * HIST_SIDE);
  return Math.min(HIST_SIDE, h);
}

function bar_at(layout, x) {
  const n = Math.floor((x - layout.x_base) / layout.bar_width);
  return n >= 0 && n < layout.bars ? n : null;
}

function cursor_text(layout, n) {
  const c = bar_counts(layout, n);
  let text = format_date(bar_day(layout, n), 'short') + ' ‧ ' + (c.twitter + c.activitystreams + c.bluesky) + ' items';
  if (layout.divider > 1) text += ' / ' + layout.divider + ' days';
  return text;
}

function replace_timef(query, from, to) {
  return replace_timef_range(query, date_to_f(from), date_to_f(to));
}

// The text of a range selection: its days and how many posts they hold.
function selection_text(layout, a, b) {
  let total = 0;
  for (let n = a; n <= b; n++) {
    const c = bar_counts(layout, n);
    total += c.twitter + c.activitystreams + c.bluesky;
  }
  const last = plus_days(bar_day(layout, b), layout.divider - 1);
  const days = a === b && layout.divider === 1 ? format_date(bar_day(layout, a), 'short')
    : format_date(bar_day(layout, a), 'short') + ' to ' + format_date(last, 'short');
  return days + ' ‧ ' + total + (total === 1 ? ' item' : ' items');
}

function replace_timef_range(query, from_f, to_f) {
  const f = 'timef:[' + from_f + ' TO ' + to_f + ']';
  let q = query.trim();
  q = q.replace(/ *timef:\[[0-9 TO]+\] */, (match, offset) =>
    (offset > 0 ? ' ' : '') + f + (offset + match.length < q.length ? ' ' : ''));
  q = q.trim();
  if (!q.includes(f)) q = (q ? q + ' ' : '') + f;
  return q.trim();
}

function histogram_colours(canvas) {
  const style = getComputedStyle(canvas);
  const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
  return {
    year: read('--histogram-year-marker', '#aaa'),
    month: read('--histogram-month-marker', '#555'),
    text: read('--histogram-text', '#ccc'),
    cursor: read('--histogram-cursor-text', '#fff'),
    background: read('--background', '#000'),
  };
}

function draw_bar(ctx, layout, colours, n, highlighted) {
  const day = bar_day(layout, n);
  const day_f = date_to_f(day);
  const x = layout.x_base + layout.bar_width * n;
  const half = (HIST_H - HIST_TOP - HIST_BOTTOM) / 2;

  ctx.clearRect(x, HIST_TOP, layout.bar_width, HIST_H - HIST_TOP - HIST_BOTTOM);
  ctx.fillStyle = '#888';
  ctx.fillRect(x, HIST_CENTRE_Y, layout.bar_width, 1);

  if (day.getUTCDate() <= layout.divider) {
    if (Math.floor((day_f % 10000) / 100) < 2) {
      const year = Math.floor(day_f / 10000);
      if (year % layout.year_step === 0) {
        ctx.fillStyle = colours.background;
        ctx.fillRect(x + 4, 0, 30, 10);
        ctx.font = "11px 'Iosevka Term Slab', 'Iosevka Slab Web', monospace";
        ctx.fillStyle = colours.text;
        ctx.fillText(String(year), x + 4, 9, 30);
      }
      ctx.fillStyle = colours.year;
      ctx.fillRect(x, 0, 1, HIST_H - HIST_BOTTOM);
    } else {
      if (layout.full_days < 365) {
        ctx.fillStyle = colours.background;
        ctx.fillRect(x + 4, 0, 20, 10);
        ctx.font = "11px 'Iosevka Term Slab', 'Iosevka Slab Web', monospace";
        ctx.fillStyle = colours.text;
        ctx.fillText(pad(day.getUTCMonth() + 1, 2), x + 4, 9, 20);
      }
      ctx.fillStyle = colours.month;
      ctx.fillRect(x, HIST_TOP, 1, half - 1);
      ctx.fillRect(x, half + HIST_TOP, 1, half - 1);
    }
  }

  // Stacked and mirrored: twitter next to the centre line, activitystreams beyond it, bluesky
  // outermost, the whole height from the bar's total so several sources never outgrow one.
  const c = bar_counts(layout, n);
  const total = c.twitter + c.activitystreams + c.bluesky;
  const h = bar_height(total, layout.max_total);
  if (h === 0) return;
  const h_tw = total ? Math.round((h * c.twitter) / total) : 0;
  const h_ac = total ? Math.round((h * (c.twitter + c.activitystreams)) / total) - h_tw : 0;
  const parts = [['twitter', 0, h_tw], ['activitystreams', h_tw, h_ac], ['bluesky', h_tw + h_ac, h - h_tw - h_ac]];
  for (const [source, start, height] of parts) {
    if (height <= 0) continue;
    ctx.fillStyle = HIST_COLOURS[source][highlighted ? 1 : 0];
    ctx.fillRect(x, HIST_CENTRE_Y - start - height, layout.bar_width, height);
    ctx.fillRect(x, HIST_CENTRE_Y + 1 + start, layout.bar_width, height);
  }
}

function draw_all_bars(ctx, layout, colours) {
  for (let n = 0; n < layout.bars; n++) draw_bar(ctx, layout, colours, n, false);
}


// What is drawn and selected: the rows of the last query, the layout at the current width, the
// bar under the pointer, a drag in progress and the finished (or keyboard) selection.
const histogram_state = {
  canvas: null, rows: [], layout: null, ctx: null, colours: null, width: HIST_W,
  hover: null, hover_x: 0, drag: null, sel: null,
};

function histogram_width(canvas) {
  const box = canvas.parentElement;
  const w = box ? Math.floor(box.clientWidth) : 0;
  return w > 0 ? w : HIST_W;
}

function selected_range(s) {
  const r = s.drag ? [s.drag.start, s.drag.end] : s.sel ? [s.sel.a, s.sel.b] : null;
  return r ? [Math.min(r[0], r[1]), Math.max(r[0], r[1])] : null;
}

function paint_histogram() {
  const s = histogram_state;
  if (!s.layout) return;
  const { ctx, layout, colours } = s;
  const range = selected_range(s);
  for (let n = 0; n < layout.bars; n++) {
    draw_bar(ctx, layout, colours, n, (range !== null && n >= range[0] && n <= range[1]) || n === s.hover);
  }
  ctx.clearRect(0, HIST_H - HIST_BOTTOM, s.width, HIST_BOTTOM);
  let text = null;
  let x = 0;
  if (range) {
    text = selection_text(layout, range[0], range[1]);
    x = layout.x_base + layout.bar_width * range[0];
  } else if (s.hover !== null) {
    text = cursor_text(layout, s.hover);
    x = s.hover_x;
  }
  if (text) {
    ctx.font = "bold 10px 'Iosevka Term Slab', 'Iosevka Slab Web', monospace";
    ctx.fillStyle = colours.cursor;
    ctx.fillText(text, Math.max(0, Math.min(x, s.width - ctx.measureText(text).width - 10)), HIST_H - 3);
  }
}

// Redraws at the box's width; the backing store follows the device pixel ratio, so bars stay
// sharp on phones.
function draw_histogram() {
  const s = histogram_state;
  const canvas = s.canvas;
  if (!canvas) return;
  const width = histogram_width(canvas);
  const dpr = Math.max(1, Math.min(4, window.devicePixelRatio || 1));
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(HIST_H * dpr);
  canvas.style.width = width + 'px';
  canvas.style.height = HIST_H + 'px';
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, HIST_H);
  ctx.fillStyle = '#888';
  ctx.fillRect(0, HIST_CENTRE_Y, width, 1);
  const previous = s.layout;
  s.width = width;
  s.ctx = ctx;
  s.layout = histogram_layout(s.rows, width);
  // A new width may mean other bars: a selection only survives when the bars stay the same.
  if (!s.layout || !previous || previous.bars !== s.layout.bars || previous.first - s.layout.first !== 0) {
    s.sel = null;
    s.hover = null;
  }
  s.drag = null;
  describe_histogram(s.layout);
  if (!s.layout) return;
  s.colours = histogram_colours(canvas);
  paint_histogram();
}

function describe_histogram(layout) {
  const canvas = histogram_state.canvas;
  if (!layout) {
    canvas.setAttribute('aria-label', 'posts per day: no matches');
    return;
  }
  const last = plus_days(bar_day(layout, layout.bars - 1), layout.divider - 1);
  canvas.setAttribute('aria-label', 'posts per day from ' + format_date(layout.first, 'short') + ' to '
    + format_date(last, 'short') + '; arrow keys select a range of days');
}

function announce_selection(text) {
  const out = document.getElementById('timeline_readout');
  if (out) out.textContent = text;
}

function write_selection(a, b) {
  const layout = histogram_state.layout;
  const field = document.getElementById('query_field');
  field.value = replace_timef(field.value, bar_day(layout, a), plus_days(bar_day(layout, b), layout.divider));
}

function histogram_key(ev) {
  const s = histogram_state;
  const layout = s.layout;
  if (!layout || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const last = layout.bars - 1;
  const sel = s.sel ? { ...s.sel } : { a: last, b: last };
  const clamp = (n) => Math.max(0, Math.min(last, n));
  const page = Math.max(2, Math.round(layout.bars / 10));
  // The arrows move the selection's end; with Shift they move its start.
  const move = (d) => {
    if (ev.shiftKey) sel.a = clamp(sel.a + d);
    else sel.b = clamp(sel.b + d);
  };
  switch (ev.key) {
    case 'ArrowLeft': case 'ArrowDown': move(-1); break;
    case 'ArrowRight': case 'ArrowUp': move(1); break;
    case 'PageDown': move(-page); break;
    case 'PageUp': move(page); break;
    case 'Home': sel.a = 0; break;
    case 'End': sel.b = last; break;
    case 'Escape':
      if (!s.sel) return;
      s.sel = null;
      ev.preventDefault();
      ev.stopPropagation();
      paint_histogram();
      announce_selection('selection cleared');
      return;
    case 'Enter': {
      if (!s.sel) return;
      ev.preventDefault();
      const [a, b] = selected_range(s);
      write_selection(a, b);
      const form = document.querySelector('form.query');
      if (form && form.requestSubmit) form.requestSubmit();
      return;
    }
    default: return;
  }
  ev.preventDefault();
  s.sel = sel;
  s.hover = null;
  paint_histogram();
  const [a, b] = selected_range(s);
  announce_selection(selection_text(layout, a, b) + '; Enter searches these days');
}

function install_histogram(canvas) {
  const s = histogram_state;
  if (s.canvas === canvas) return;
  s.canvas = canvas;
  const x_of = (ev) => ev.clientX - canvas.getBoundingClientRect().left;
  const clamped_bar = (x) => {
    const n = Math.floor((x - s.layout.x_base) / s.layout.bar_width);
    return Math.max(0, Math.min(s.layout.bars - 1, n));
  };

  canvas.addEventListener('pointerdown', (ev) => {
    if (!s.layout || ev.button !== 0) return;
    const n = bar_at(s.layout, x_of(ev));
    if (n === null) return;
    ev.preventDefault();
    try { canvas.setPointerCapture(ev.pointerId); } catch (e) { /* synthetic pointer */ }
    s.drag = { id: ev.pointerId, start: n, end: n };
    s.sel = null;
    paint_histogram();
  });
  canvas.addEventListener('pointermove', (ev) => {
    if (!s.layout) return;
    const x = x_of(ev);
    if (s.drag && s.drag.id === ev.pointerId) {
      s.drag.end = clamped_bar(x);
    } else if (ev.pointerType !== 'touch') {
      s.hover = bar_at(s.layout, x);
      s.hover_x = x;
    }
    paint_histogram();
  });
  canvas.addEventListener('pointerup', (ev) => {
    if (!s.drag || s.drag.id !== ev.pointerId) return;
    const [a, b] = selected_range(s);
    s.drag = null;
    s.sel = { a, b };
    write_selection(a, b);
    paint_histogram();
  });
  canvas.addEventListener('pointercancel', () => {
    s.drag = null;
    paint_histogram();
  });
  canvas.addEventListener('pointerleave', () => {
    if (s.drag) return;
    s.hover = null;
    paint_histogram();
  });
  canvas.addEventListener('keydown', histogram_key);

  let last_width = null;
  const redraw = () => {
    const w = histogram_width(canvas);
    if (w === last_width) return;
    last_width = w;
    draw_histogram();
  };
  if (typeof ResizeObserver !== 'undefined' && canvas.parentElement) {
    new ResizeObserver(() => requestAnimationFrame(redraw)).observe(canvas.parentElement);
  } else {
    window.addEventListener('resize', redraw);
  }
  // Theme colours are read when drawing: a new theme redraws.
  new MutationObserver(() => { if (s.layout) draw_histogram(); })
    .observe(document.body, { attributes: true, attributeFilter: ['class'] });
}

function build_histogram(canvas, rows) {
  korvane_counts = rows;
  install_histogram(canvas);
  histogram_state.rows = Array.isArray(rows) ? rows : [];
  histogram_state.layout = null;
  histogram_state.sel = null;
  draw_histogram();
}
