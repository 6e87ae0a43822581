// Likes and bookmarks on the page: the choices of the kind switch, and how an entry says that it
// is another's post the user liked or bookmarked.
'use strict';

// [label, value of the "kind" address parameter]; '' is the default, the user's own posts.
const KIND_OPTIONS = [['my posts', ''], ['likes', 'likes'], ['bookmarks', 'bookmarks'], ['everything', 'all']];

function is_kind(value) {
  return KIND_OPTIONS.some(([, v]) => v === value);
}

// A like or bookmark: the address of the post it keeps; null for the user's own posts.
function saved_address(result) {
  if (!result || (result.item_type !== 'like' && result.item_type !== 'bookmark')) return null;
  return typeof result.liked === 'string' ? result.liked : '';
}

// "liked" or "bookmarked", with the post's author when the address names one.
function saved_label(result) {
  const kind = result.item_type === 'bookmark' ? 'bookmark' : 'like';
  const icon = svg_icon(kind);
  const label = el('p', icon, kind === 'like' ? ' liked' : ' bookmarked', (e) => { e.className = 'saved-label saved-' + kind; });
  if (typeof result.author === 'string' && result.author) {
    label.appendChild(document.createTextNode(' a post by '));
    label.appendChild(el('span', '@' + result.author, (e) => { e.className = 'rt-author'; }));
  }
  return label;
}
