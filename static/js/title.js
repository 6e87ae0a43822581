// The animated page title: the heading's text redrawn on a canvas as a mosaic of random
// moonlight colours, renewed every few seconds unless the system asks for reduced motion.
'use strict';

const TITLE_FONT = "64px 'Fondamento'";
const TITLE_CELL = 3;
const TITLE_PERIOD_MS = 5000;

let title_built_at = 0;

function build_title(target) {
  const text = target.dataset.text || target.textContent;
  const width = Math.max(1, Math.ceil(target.getBoundingClientRect().width));
  const height = Math.max(1, Math.ceil(target.getBoundingClientRect().height));
  const canvas = document.createElement('canvas');
  canvas.className = 'korvane';
  canvas.dataset.text = text;
  canvas.width = width;
  canvas.height = height;
  canvas.style.width = width + 'px';
  canvas.style.height = height + 'px';
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', text);
  canvas.addEventListener('click', () => rebuild_title());

  // The style sheet sizes the title (smaller on a phone): the letters follow it.
  const size = parseFloat(getComputedStyle(target).fontSize) || 64;
  const ctx = canvas.getContext('2d');
  ctx.font = TITLE_FONT.replace(/^64px/, size + 'px');
  ctx.fillStyle = '#bdbde6';
  ctx.fillText(text, 0, height / 2 + (24 * size) / 64);

  // One pair of random numbers and one alpha register per 3 x 3 cell; a cell takes the
  // alpha of any pixel drawn in it so far, which gives the title its blocky glow.
  const cols = Math.ceil(width / TITLE_CELL);
  const rows = Math.ceil(height / TITLE_CELL);
  const cells = (rows + 1) * cols + cols + 1;
  const rand1 = new Float32Array(cells);
  const rand2 = new Float32Array(cells);
  const reg = new Uint8Array(cells);
  for (let i = 0; i < cells; i++) {
    rand1[i] = Math.random();
    rand2[i] = Math.random();
  }
  const image = ctx.getImageData(0, 0, width, height);
  const px = image.data;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const cell = Math.ceil(y / TITLE_CELL) * cols + Math.ceil(x / TITLE_CELL);
      const i = (y * width + x) * 4;
      px[i] = 40 + Math.round(rand1[cell] * 170);
      px[i + 1] = 40 + Math.round(rand2[cell] * 160);
      px[i + 2] = 255;
      reg[cell] |= px[i + 3];
      px[i + 3] |= reg[cell];
    }
  }
  ctx.putImageData(image, 0, 0);
  target.replaceWith(canvas);
  title_built_at = Date.now();
  return canvas;
}

function rebuild_title() {
  const target = document.querySelector('#maintitle .korvane');
  if (target) build_title(target);
}

window.addEventListener('load', () => {
  // A title that changes by itself is motion: drawn once for those who ask for less of it.
  const still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const start = () => {
    rebuild_title();
    if (still) return;
    setInterval(() => {
      // A click may have rebuilt it meanwhile; allow a little timer jitter.
      if (Date.now() - title_built_at >= TITLE_PERIOD_MS - 100) rebuild_title();
    }, TITLE_PERIOD_MS);
  };
  // Draw once the title font is there, or the first mosaic shows a fallback face.
  if (document.fonts && document.fonts.load) {
    document.fonts.load(TITLE_FONT).then(start, start);
  } else {
    start();
  }
});
