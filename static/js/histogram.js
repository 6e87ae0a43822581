// The per-day histogram of the current query's matches: mirrored bars on a log scale with
// calendar marks, a cursor read-out, and a drag that writes a timef range into the query.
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
};

var korvane_counts = null;

// Where every bar goes. The span includes the last day, so a query whose matches all fall on
// one day still shows that day.
function histogram_layout(rows) {
  const by_day = new Map();
  let min_t = Infinity;
  let max_t = -Infinity;
  for (const row of rows) {
    const t = Number(row && row.time);
    if (!Number.isFinite(t) || t <= 0) continue;
    const tw = Math.max(0, Number(row.twitter) || 0);
    const ac = Math.max(0, Number(row.activitystreams) || 0);
    const prev = by_day.get(t) || { twitter: 0, activitystreams: 0 };
    by_day.set(t, { twitter: prev.twitter + tw, activitystreams: prev.activitystreams + ac });
    min_t = Math.min(min_t, t);
    max_t = Math.max(max_t, t);
  }
  if (by_day.size === 0) return null;
  const first = f_to_date(min_t);
  const last_day = f_to_date(max_t);
  const full_days = Math.round((last_day - first) / DAY_MS);
  const span_days = full_days + 1;
  const divider = span_days > HIST_W ? Math.ceil(span_days / HIST_W) : 1;
  const bars = Math.ceil(span_days / divider);
  const bar_width = Math.max(1, Math.min(HIST_MAX_BAR_WIDTH, Math.floor((HIST_W * divider) / span_days)));
  const x_base = Math.max(0, Math.floor((HIST_W - bar_width * bars) / 2));
  const layout = { first, full_days, span_days, divider, bars, bar_width, x_base, by_day, max_total: 1 };
  for (let n = 0; n < bars; n++) {
    const c = bar_counts(layout, n);
    layout.max_total = Math.max(layout.max_total, c.twitter + c.activitystreams);
  }
  return layout;
}

function bar_day(layout, n) {
  return plus_days(layout.first, n * layout.divider);
}

// Counts of the divider days that bar n covers.
function bar_counts(layout, n) {
  const counts = { twitter: 0, activitystreams: 0 };
  for (let i = 0; i < layout.divider; i++) {
    const c = layout.by_day.get(date_to_f(plus_days(bar_day(layout, n), i)));
    if (c) {
      counts.twitter += c.twitter;
      counts.activitystreams += c.activitystreams;
    }
  }
  return counts;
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
  let text = format_date(bar_day(layout, n), 'short') + ' ‧ ' + (c.twitter + c.activitystreams) + ' items';
  if (layout.divider > 1) text += ' / ' + layout.divider + ' days';
  return text;
}

function replace_timef(query, from, to) {
  const f = 'timef:[' + date_to_f(from) + ' TO ' + date_to_f(to) + ']';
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
      ctx.fillStyle = colours.background;
      ctx.fillRect(x + 4, 0, 30, 10);
      ctx.font = "11px 'Iosevka Term Slab', 'Iosevka Slab Web', monospace";
      ctx.fillStyle = colours.text;
      ctx.fillText(String(Math.round(day_f / 10000)), x + 4, 9, 30);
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

  // Stacked and mirrored: twitter next to the centre line, activitystreams beyond it, the whole
  // height from the bar's total so two sources never outgrow one.
  const c = bar_counts(layout, n);
  const total = c.twitter + c.activitystreams;
  const h = bar_height(total, layout.max_total);
  if (h === 0) return;
  const h_tw = total ? Math.round((h * c.twitter) / total) : 0;
  const parts = [['twitter', 0, h_tw], ['activitystreams', h_tw, h - h_tw]];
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

function build_histogram(canvas, rows) {
  korvane_counts = rows;
  canvas.width = HIST_W;
  canvas.height = HIST_H;
  canvas.style.width = HIST_W + 'px';
  canvas.style.height = HIST_H + 'px';
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, HIST_W, HIST_H);
  ctx.fillStyle = '#888';
  ctx.fillRect(0, HIST_CENTRE_Y, HIST_W, 1);

  const layout = Array.isArray(rows) ? histogram_layout(rows) : null;
  canvas.onmousemove = canvas.onmousedown = canvas.onmouseup = canvas.onmouseleave = null;
  if (!layout) return;
  const colours = histogram_colours(canvas);
  draw_all_bars(ctx, layout, colours);

  let highlighted = null;
  let drag_start = null;
  const x_of = (ev) => ev.clientX - canvas.getBoundingClientRect().left;

  canvas.onmousemove = (ev) => {
    const x = x_of(ev);
    if (highlighted !== null && drag_start === null) draw_bar(ctx, layout, colours, highlighted, false);
    const n = bar_at(layout, x);
    if (n === null) return;
    if (drag_start !== null) {
      draw_all_bars(ctx, layout, colours);
      for (let i = Math.min(drag_start, n); i <= Math.max(drag_start, n); i++) draw_bar(ctx, layout, colours, i, true);
    }
    draw_bar(ctx, layout, colours, n, true);
    highlighted = n;
    ctx.clearRect(0, HIST_H - HIST_BOTTOM, HIST_W, HIST_BOTTOM);
    ctx.font = "bold 10px 'Iosevka Term Slab', 'Iosevka Slab Web', monospace";
    ctx.fillStyle = colours.cursor;
    const text = cursor_text(layout, n);
    ctx.fillText(text, Math.max(0, Math.min(x, HIST_W - ctx.measureText(text).width - 10)), 77);
  };
  canvas.onmousedown = (ev) => {
    ev.preventDefault();
    if (highlighted !== null) drag_start = highlighted;
  };
  canvas.onmouseup = () => {
    if (drag_start === null || highlighted === null) return;
    const a = Math.min(drag_start, highlighted);
    const b = Math.max(drag_start, highlighted);
    const field = document.getElementById('query_field');
    field.value = replace_timef(field.value, bar_day(layout, a), plus_days(bar_day(layout, b), layout.divider));
    draw_all_bars(ctx, layout, colours);
    drag_start = null;
  };
  // Leaving the canvas ends a drag without a range and clears the read-out.
  canvas.onmouseleave = () => {
    drag_start = null;
    highlighted = null;
    draw_all_bars(ctx, layout, colours);
    ctx.clearRect(0, HIST_H - HIST_BOTTOM, HIST_W, HIST_BOTTOM);
  };
}
