// The conversation view: a post with the replies above and below it that are in the database.
// Its address is ?view=conversation&post=<the post's url>; korvane.js shows it in place of the
// results (see page_views there). Entries link to it when they reply or have replies.
'use strict';

let conversation_seq = 0;
ICON_PATHS.thread = 'M1.5 2h13v9H7l-3.5 3v-3h-2V2zm1.5 1.5v6h2v1.3L6.5 9.5H13v-6H3z';

function conversation_address(post_url) {
  return '?' + new URLSearchParams({ view: 'conversation', post: post_url }).toString();
}

function replies_text(n) {
  return n === 1 ? '1 reply' : n + ' replies';
}

// The entry's link to its conversation; null for a post that neither replies nor has replies.
function thread_link(result) {
  const replies = num(result.replies, 0);
  const reply = typeof result.in_reply_to === 'string';
  if ((!reply && replies === 0) || typeof result.url !== 'string' || !result.url) return null;
  const parts = [];
  if (reply) parts.push('in reply');
  if (replies > 0) parts.push(replies_text(replies));
  const address = conversation_address(result.url);
  const link = atag(address, parts.join(' · '), () => open_page_view(address));
  link.className = 'thread-link';
  link.title = 'show the conversation';
  link.prepend(svg_icon('thread'));
  return link;
}

// The first words of a post, as plain text (its body is HTML).
function post_words(post) {
  const body = post && typeof post.body === 'string' ? post.body : '';
  const text = sanitize_html(body).textContent.replace(/\s+/g, ' ').trim();
  return text.split(' ').slice(0, 8).join(' ');
}

function conversation_note(text, ...children) {
  return el('p', text, ...children, (e) => { e.className = 'thread-note'; });
}

function thread_item(result, kind, depth) {
  parse_source(result);
  const item = el('li', (e) => {
    e.className = 'thread-' + kind;
    if (depth > 0) e.style.setProperty('--depth', String(Math.min(depth, 6)));
  });
  if (kind === 'post') {
    item.setAttribute('aria-current', 'true');
    item.appendChild(el('p', 'this post', (e) => { e.className = 'thread-marker'; }));
  } else if (depth > 1) {
    item.appendChild(el('span', 'reply at depth ' + depth, (e) => { e.className = 'visually-hidden'; }));
  }
  const entry = render_entry(result);
  // The shown post's own link would lead to this same view.
  if (kind === 'post') {
    const self = entry.querySelector('.thread-link');
    if (self) self.remove();
  }
  item.appendChild(entry);
  return item;
}

function render_conversation(answer) {
  const section = el('section', (e) => {
    e.className = 'page-view conversation';
    e.setAttribute('aria-labelledby', 'conversation_title');
  });
  section.appendChild(page_view_header('Conversation', 'conversation_title'));
  if (!answer || typeof answer !== 'object' || answer.error !== undefined || !answer.post) {
    const message = answer && answer.error !== undefined ? String(answer.error) : 'no answer';
    section.appendChild(el('p', 'error: ' + message, (e) => {
      e.className = 'error';
      e.setAttribute('role', 'alert');
    }));
    return section;
  }
  const ancestors = Array.isArray(answer.ancestors) ? answer.ancestors : [];
  const descendants = Array.isArray(answer.descendants) ? answer.descendants : [];
  set_view_title('conversation: ' + post_words(ancestors.length ? ancestors[0] : answer.post));
  const count = ancestors.length + 1 + descendants.length;
  section.appendChild(el('p', count === 1 ? '1 post' : count + ' posts', (e) => {
    e.className = 'status-text thread-count';
    e.setAttribute('role', 'status');
  }));
  const missing = answer.missing_parent;
  if (missing && typeof missing === 'object') {
    const href = safe_url(missing.url);
    const link = href ? el('a', String(missing.url), (a) => {
      a.href = href;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
    }) : el('span', String(missing.url || missing.key || ''));
    section.appendChild(conversation_note(
      (ancestors.length ? 'The first post here replies to' : 'This post replies to') + ' a post that is not in the archive: ', link));
  }
  if (answer.ancestors_cut) {
    const first = ancestors.length ? ancestors[0] : answer.post;
    const more = typeof first.url === 'string' ? conversation_address(first.url) : null;
    section.appendChild(conversation_note('Earlier posts are not shown. ', more
      ? atag(more, 'continue from the first post shown', () => open_page_view(more)) : null));
  }
  const list = el('ol', (e) => {
    e.className = 'entries thread';
    e.setAttribute('aria-label', 'posts of the conversation, earliest first');
  });
  for (const a of ancestors) if (a && typeof a === 'object') list.appendChild(thread_item(a, 'ancestor', 0));
  list.appendChild(thread_item(answer.post, 'post', 0));
  for (const d of descendants) {
    if (d && typeof d === 'object' && d.post && typeof d.post === 'object') {
      list.appendChild(thread_item(d.post, 'reply', num(d.depth, 1)));
    }
  }
  section.appendChild(list);
  open_links_in_new_tabs(list);
  if (answer.descendants_cut) section.appendChild(conversation_note('More replies are in the database than are shown here.'));
  return section;
}

function show_conversation(post_url) {
  const seq = ++conversation_seq;
  set_view_title('conversation');
  const results = document.getElementById('results');
  results.replaceChildren(el('p', 'loading the conversation…', (e) => { e.className = 'loading'; }));
  korvane_api.getConversation({ post: post_url })
    .then((answer) => answer, (e) => ({ error: e.message }))
    .then((answer) => {
      if (seq !== conversation_seq || !page_view_shown('conversation')) return;
      results.replaceChildren(render_conversation(answer));
    });
}

page_views.push({
  name: 'conversation',
  claims: (params) => params.get('view') === 'conversation' && !!params.get('post'),
  show: (params) => show_conversation(params.get('post')),
});
