// Runs first in the body, before anything is drawn: the theme chosen in the settings, or else
// the one that matches the system's light or dark preference.
'use strict';

(function () {
  const light = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches;
  const fallback = light ? 'moonbase' : 'moonlight';
  let theme = null;
  try {
    theme = localStorage.getItem('settings.theme') || localStorage.getItem('korvane_theme');
  } catch (e) {
    theme = null;
  }
  if (!theme || !/^[a-z]+$/.test(theme)) theme = fallback;
  const body = document.body;
  body.dataset.defaultTheme = fallback;
  for (const c of Array.from(body.classList)) {
    if (c.startsWith('theme-')) body.classList.remove(c);
  }
  body.classList.add('theme-' + theme);
})();
