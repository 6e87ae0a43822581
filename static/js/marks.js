'use strict';
// Search highlights: the server sends, per hit, [begin, end) spans in UTF-16 units of each
// shown text; these wrap them in <mark>. Marks only ever split text nodes, so tags,
// attributes and links stay as they were.

function valid_spans(spans) {
  if (!Array.isArray(spans)) return [];
  return spans.filter((s) => Array.isArray(s) && s.length === 2 && Number.isInteger(s[0]) && Number.isInteger(s[1]) && s[0] < s[1])
    .sort((a, b) => a[0] - b[0]);
}

// Wraps the spans, counted over the text nodes of `root` in document order, in <mark>.
function mark_spans(root, spans) {
  const list = valid_spans(spans);
  if (!list.length) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  let start = 0;
  let k = 0;
  for (const node of nodes) {
    const text = node.nodeValue;
    const end = start + text.length;
    // The parts of spans inside this node, relative to it.
    const parts = [];
    while (k < list.length && list[k][0] < end) {
      const b = Math.max(list[k][0], start) - start;
      const e = Math.min(list[k][1], end) - start;
      if (b < e) parts.push([b, e]);
      if (list[k][1] > end) break;  // continues into the next node
      k++;
    }
    if (parts.length) {
      const fragment = document.createDocumentFragment();
      let at = 0;
      for (const [b, e] of parts) {
        if (b > at) fragment.appendChild(document.createTextNode(text.slice(at, b)));
        fragment.appendChild(el('mark', text.slice(Math.max(b, at), e)));
        at = Math.max(at, e);
      }
      if (at < text.length) fragment.appendChild(document.createTextNode(text.slice(at)));
      node.parentNode.replaceChild(fragment, node);
    }
    start = end;
    if (k >= list.length) break;
  }
}

// Plain text with its spans marked, in a <span>.
function marked_text(text, spans) {
  const span = el('span', String(text));
  mark_spans(span, spans);
  return span;
}

// A short piece of `text` around its first span, marked: for texts the page does not show in
// full, such as image descriptions.
function marked_snippet(text, spans, radius = 40) {
  const list = valid_spans(spans);
  if (!list.length) return marked_text(text, []);
  const from = Math.max(0, list[0][0] - radius);
  const to = Math.min(text.length, list[0][1] + radius);
  const shifted = list.filter((s) => s[0] >= from && s[1] <= to).map((s) => [s[0] - from, s[1] - from]);
  const span = marked_text(text.slice(from, to), shifted);
  if (from > 0) span.insertBefore(document.createTextNode('…'), span.firstChild);
  if (to < text.length) span.appendChild(document.createTextNode('…'));
  return span;
}

// The highlights of one hit, read defensively.
function hit_highlights(result) {
  const h = result && typeof result.highlights === 'object' && result.highlights ? result.highlights : {};
  const attachments = new Map();
  if (Array.isArray(h.attachments)) {
    for (const a of h.attachments) {
      if (a && Number.isInteger(a.index)) attachments.set(a.index, a.spans);
    }
  }
  return { body: h.body, summary: h.summary, attachments: attachments };
}
