// Likes and bookmarks on the page: the choices of the kind switch, and how an entry says that it
// is another's post the user liked or bookmarked.
'use strict';

// [label, value of the "kind" address parameter]; '' is the default, the user's own posts.
const KIND_OPTIONS = [['my posts', ''], ['likes', 'likes'], ['bookmarks', 'bookmarks'], ['everything', 'all']];
const SAVED_ICON_PATHS = {
  like: 'M8 14.5 6.9 13.5C3 10 .5 7.7.5 4.9.5 2.6 2.3.8 4.6.8c1.3 0 2.5.6 3.4 1.6C8.9 1.4 10.1.8 11.4.8c2.3 0 4.1 1.8 4.1 4.1 0 2.8-2.5 5.1-6.4 8.6L8 14.5z',
  bookmark: 'M3 1h10v14l-5-3.5L3 15V1z',
};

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
  const ns = 'http://www.w3.org/2000/svg';
  const icon = document.createElementNS(ns, 'svg');
  icon.setAttribute('viewBox', '0 0 16 16');
  icon.setAttribute('width', '1em');
  icon.setAttribute('height', '1em');
  icon.setAttribute('aria-hidden', 'true');
  icon.setAttribute('focusable', 'false');
  icon.setAttribute('class', 'icon');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', SAVED_ICON_PATHS[kind]);
  path.setAttribute('fill', 'currentColor');
  icon.appendChild(path);
  const label = el('p', icon, kind === 'like' ? ' liked' : ' bookmarked', (e) => { e.className = 'saved-label saved-' + kind; });
  if (typeof result.author === 'string' && result.author) {
    label.appendChild(document.createTextNode(' a post by '));
    label.appendChild(el('span', '@' + result.author, (e) => { e.className = 'rt-author'; }));
  }
  return label;
}
