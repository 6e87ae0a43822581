// A stand-in for korvane's HTTP API with canned posts, for browser tests of the page's own
// behaviour. It serves static/ as korvane does and keeps a tiny in-memory database.
//
// Queries: every word must occur in a post's body (case-insensitive); "field:..." words are
// ignored except timef:[A TO B] and source_type:X; parentheses are ignored; a query of only
// id:"..." terms joined by OR finds those posts; the word "unbalanced(" answers an error
// object. source=0 leaves the source records out of a search answer. Attachments other than
// .png and .jpg files are not in the "archive" and answer 404.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../static');

const MIME = {
  js: 'text/javascript', css: 'text/css', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg',
  gif: 'image/gif', txt: 'text/plain', ttf: 'font/ttf', woff: 'font/woff', woff2: 'font/woff2',
};

function timefOf(iso) {
  const d = new Date(iso);
  const date = d.getUTCFullYear() * 10000 + (d.getUTCMonth() + 1) * 100 + d.getUTCDate();
  const clock = d.getUTCHours() * 10000 + d.getUTCMinutes() * 100 + d.getUTCSeconds();
  return date + clock / 1e6;
}

function post({ n, body, time, privacy = 'public', summary = '', source_type = 'activitystreams', source, attachments = 0, flags = 'post' }) {
  const url = source_type === 'twitter'
    ? `https://twitter.com/someone/status/${1000 + n}`
    : `https://example.social/@someone/${1000 + n}`;
  return {
    id: String(1000 + n),
    url,
    body,
    attachment_count: attachments,
    attachments: '',
    source_type,
    source: source || { type: 'Create', id: url + '/activity', object: { id: url, content: body } },
    time,
    timef: timefOf(time),
    privacy,
    summary,
    author: 'someone',
    flags,
  };
}

// 60 posts: 30 with "alpha", 10 of those also with "beta"; one poll, media, a content warning
// and a hostile post among them.
export function cannedPosts() {
  const posts = [];
  const privacies = ['public', 'unlisted', 'followers', 'dm', 'private'];
  for (let n = 0; n < 60; n++) {
    const day = new Date(Date.UTC(2021, 0, 1) + n * 3 * 86400000 + n * 3600000);
    const words = [n < 30 ? 'alpha' : 'gamma', n < 10 ? 'beta' : 'delta'];
    posts.push(post({
      n,
      body: `<p>post number ${n} ${words.join(' ')} <a href="https://example.org/${n}">link</a></p>`,
      time: day.toISOString().replace('.000Z', '+00:00'),
      privacy: privacies[n % privacies.length],
    }));
  }
  const base = Date.UTC(2021, 6, 1, 12);
  const at = (h) => new Date(base + h * 3600000).toISOString().replace('.000Z', '+00:00');
  posts.push(post({
    n: 100, time: at(1), body: '<p>which tea? pollword</p>', flags: 'poll',
    source: {
      type: 'Create',
      object: {
        type: 'Question', content: '<p>which tea? pollword</p>',
        oneOf: [
          { type: 'Note', name: 'green', replies: { type: 'Collection', totalItems: 3 } },
          { type: 'Note', name: 'black', replies: { type: 'Collection', totalItems: 1 } },
          { type: 'Note', name: '<b>none</b>', replies: { type: 'Collection', totalItems: 0 } },
        ],
      },
    },
  }));
  posts.push(post({
    n: 101, time: at(2), body: '<p>a picture and a clip mediaword</p>', attachments: 2,
    source: {
      type: 'Create',
      object: {
        content: '<p>a picture and a clip mediaword</p>',
        attachment: [
          { type: 'Document', mediaType: 'image/png', url: '//media_attachments/files/1/cat.png', name: 'a cat' },
          { type: 'Document', mediaType: 'video/mp4', url: '/media_attachments/files/1/clip.mp4', name: 'a clip' },
        ],
      },
    },
  }));
  posts.push(post({
    n: 102, time: at(3), source_type: 'twitter', body: 'tweet with a photo tweetword &amp; more\nsecond line',
    attachments: 1,
    source: {
      id_str: '1102', full_text: 'tweet with a photo',
      extended_entities: { media: [{ type: 'photo', media_url: 'http://pbs.twimg.com/media/Abc.png' }] },
    },
  }));
  posts.push(post({
    n: 103, time: at(4), body: '<p>behind a warning cwword</p>', summary: 'spoilers <b>ahead</b>',
  }));
  posts.push(post({
    n: 104, time: at(5), privacy: 'weird',
    body: '<p>hostile hostileword <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'
      + '<a href="javascript:window.__pwned=3">click</a> <iframe src="/status"></iframe></p>',
    summary: '<img src=x onerror="window.__pwned=4">',
  }));
  return posts;
}

// Posts for the tests of retweets, links and missing media, added to the canned ones where
// needed: an old-layout retweet (the original in retweeted_status), a newer one that is only
// text, a tweet whose short links the archive expands, and media the archive lacks.
export function extraPosts() {
  const posts = [];
  const base = Date.UTC(2021, 6, 1, 12);
  const at = (h) => new Date(base + h * 3600000).toISOString().replace('.000Z', '+00:00');
  posts.push(post({
    n: 105, time: at(6), source_type: 'twitter', summary: 'RT @trammell: Happy Blue Beanie Day! rtword http://zeldman.c ...',
    body: 'Happy Blue Beanie Day! rtword http://t.co/AbC123', flags: '',
    source: {
      id_str: '1105', text: 'RT @trammell: Happy Blue Beanie Day! rtword http://zeldman.c ...',
      entities: { urls: [] },
      retweeted_status: {
        id_str: '99', text: 'Happy Blue Beanie Day! rtword http://t.co/AbC123', user: { screen_name: 'trammell' },
        entities: { urls: [{ url: 'http://t.co/AbC123', expanded_url: 'http://zeldman.com/?p=3142', display_url: 'zeldman.com/?p=3142' }] },
      },
    },
  }));
  posts.push(post({
    n: 106, time: at(7), source_type: 'twitter', body: 'RT @someone_else: plain retweet rtword', flags: '',
    source: { id_str: '1106', full_text: 'RT @someone_else: plain retweet rtword' },
  }));
  posts.push(post({
    n: 107, time: at(8), source_type: 'twitter', body: 'read this linkword https://t.co/XyZ789 and https://example.net/plain',
    flags: '',
    source: {
      id_str: '1107', full_text: 'read this linkword https://t.co/XyZ789 and https://example.net/plain',
      entities: { urls: [{ url: 'https://t.co/XyZ789', expanded_url: 'https://www.example.org/a/long/article', display_url: 'example.org/a/long/artic…' }] },
    },
  }));
  posts.push(post({
    n: 108, time: at(9), body: '<p>lost media missingword</p>', attachments: 2,
    source: {
      type: 'Create',
      object: {
        content: '<p>lost media missingword</p>',
        attachment: [
          { type: 'Document', mediaType: 'image/jpeg', url: '/media_attachments/files/2/missing-dog.jpg', name: 'a dog in the snow' },
          { type: 'Document', mediaType: 'video/mp4', url: '/media_attachments/files/2/missing-run.mp4', name: '' },
        ],
      },
    },
  }));
  return posts;
}

function matches(p, q) {
  const ids = /^id:"[^"]*"( OR id:"[^"]*")*$/.test(q) ? [...q.matchAll(/id:"([^"]*)"/g)].map((m) => m[1]) : null;
  if (ids) return ids.includes(p.id);
  const terms = q.replace(/timef:\[[0-9 TO]+\]/g, ' ').replace(/[()]/g, ' ').trim().split(/\s+/).filter(Boolean);
  for (const t of terms) {
    if (t.startsWith('source_type:') && p.source_type !== t.slice(12)) return false;
    if (t.includes(':')) continue;
    if (!p.body.toLowerCase().includes(t.toLowerCase())) return false;
  }
  const range = /timef:\[([0-9]+) TO ([0-9]+)\]/.exec(q);
  if (range && (p.timef < Number(range[1]) || p.timef > Number(range[2]))) return false;
  return true;
}

// A 4 x 4 PNG in one colour, enough for a thumbnail to load.
function tinyPng() {
  const size = 4;
  const raw = Buffer.alloc((size * 3 + 1) * size);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) raw.set([0x88, 0x88, 0xee], y * (size * 3 + 1) + 1 + x * 3);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A strict policy: the page's own scripts, styles, media and fonts only, nothing inline.
export const STRICT_CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
  + "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// busySearches: that many searches are answered 503 with Retry-After first, as a korvane over
// its connection limit answers.
export function startMockServer({ port = 0, posts = null, delay = 0, csp = null, busySearches = 0 } = {}) {
  const state = { posts: posts || cannedPosts(), queue: [], requests: [], busy: false, delay, busySearches };
  const png = tinyPng();

  const send = (res, status, type, body) => {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body);
    const headers = { 'Content-Type': type, 'Content-Length': data.length };
    if (csp) headers['Content-Security-Policy'] = csp;
    res.writeHead(status, headers);
    res.end(data);
  };
  const json = (res, value) => send(res, 200, 'text/javascript', JSON.stringify(value, null, 2));

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      state.requests.push({ method: req.method, path: url.pathname, search: url.search });
      const route = `${req.method} ${url.pathname}`;
      if (route === 'POST /search' && state.busySearches > 0) {
        state.busySearches -= 1;
        res.writeHead(503, { 'Content-Type': 'text/plain', 'Retry-After': '1' });
        return res.end('korvane is busy\n');
      }
      if (route === 'POST /search') {
        const q = url.searchParams.get('q');
        if (q === null) return send(res, 400, 'text/plain', '');
        if (q.includes('unbalanced(')) return json(res, { error: 'Syntax Error: unbalanced(' });
        const max = Number(url.searchParams.get('max')) || 100;
        const offset = Number(url.searchParams.get('offset')) || 0;
        const sortParam = url.searchParams.get('sort');
        const sort = ['time_asc', 'media', 'media_asc'].includes(sortParam) ? sortParam : 'time';
        const hits = state.posts.filter((p) => matches(p, q));
        const key = sort.startsWith('media') ? (p) => p.attachment_count : (p) => p.timef;
        hits.sort((a, b) => (sort.endsWith('_asc') ? key(a) - key(b) : key(b) - key(a)));
        const total = hits.length;
        const source = url.searchParams.getAll('source');
        if (source.length > 1 || (source.length === 1 && !['0', '1'].includes(source[0]))) return send(res, 400, 'text/plain', '');
        const results = hits.slice(offset, offset + max).map((p) => {
          if (source[0] !== '0') return p;
          const { source: _, ...light } = p;
          return light;
        });
        const answer = () => json(res, {
          query: q, page_size: max, offset, page: Math.floor(offset / max),
          last_page: total === 0 ? 0 : Math.floor((total - 1) / max), total,
          results, sort,
        });
        if (state.delay) return setTimeout(answer, state.delay);
        return answer();
      }
      if (route === 'POST /count') {
        const q = url.searchParams.get('q');
        if (q === null) return send(res, 400, 'text/plain', '');
        if (q.includes('unbalanced(')) return json(res, { error: 'Syntax Error: unbalanced(' });
        const days = new Map();
        for (const p of state.posts.filter((x) => matches(x, q))) {
          const day = Math.floor(p.timef);
          const row = days.get(day) || { time: day, twitter: 0, activitystreams: 0 };
          row[p.source_type] += 1;
          days.set(day, row);
        }
        return json(res, [...days.values()].sort((a, b) => a.time - b.time));
      }
      if (route === 'GET /status') {
        return json(res, {
          version: '0.17.0',
          // a running import holds the database: no location, no size
          storage_location: state.busy ? '' : '"/tmp/mock db"',
          storage_size: state.busy ? 0 : 12300000,
          import_queue: state.queue.map(({ path: p, status }) => ({ path: p, status })),
          attachments_url: null,
          changelog: '<h1>Changelog</h1>\n<p><strong>Warning: before 1.0, database may be lost after an update.</strong></p>\n'
            + '<h2>v0.17 - 2026-04-11</h2>\n<ul>\n<li>mock release notes</li>\n</ul>\n',
        });
      }
      if (route === 'POST /import') {
        const type = req.headers['content-type'] || '';
        if (type.startsWith('text/plain')) {
          for (const line of body.toString('utf8').split(/\r?\n/).map((l) => l.trim()).filter(Boolean)) {
            state.queue.push({ path: line, status: 'queued' });
          }
        } else if (type.startsWith('multipart/form-data')) {
          const name = /filename="([^"]*)"/.exec(body.toString('latin1'));
          state.queue.push({ path: '/uploads/' + (name ? name[1] : 'upload'), status: 'queued' });
        } else {
          return send(res, 500, 'text/plain', '');
        }
        // The mock "imports" each entry a moment later and adds one post per entry.
        setTimeout(() => {
          for (const entry of state.queue) {
            if (entry.status !== 'queued') continue;
            entry.status = 'imported';
            const n = 200 + state.posts.length;
            state.posts.push(post({ n, body: `<p>imported from ${entry.path} importword</p>`, time: '2022-02-02T10:00:00+00:00' }));
          }
        }, 400);
        return send(res, 200, 'text/plain', 'k');
      }
      if (route === 'POST /clear') {
        state.posts = [];
        return send(res, 200, 'text/plain', '');
      }
      if (route === 'DELETE /import_queue') {
        state.queue = [];
        return send(res, 200, 'text/plain', '');
      }
      if (route === 'GET /export') {
        res.writeHead(200, {
          'Content-Type': 'application/zip',
          'Content-Disposition': 'attachment; filename="korvane-archive-mock.zip"',
        });
        return res.end(Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'latin1'));
      }
      if (req.method === 'GET' && url.pathname.startsWith('/attachment/')) {
        if (/\.(png|jpg)$/.test(url.pathname) && !url.pathname.includes('missing')) return send(res, 200, 'image/png', png);
        return send(res, 404, 'text/plain', 'no such attachment');
      }
      if (req.method !== 'GET') return send(res, 405, 'text/plain', '');
      let rel = url.pathname.replace(/^\/static\//, '/').replace(/^\//, '');
      if (rel === '' || rel === 'index.html') {
        return send(res, 200, 'text/html', fs.readFileSync(path.join(staticDir, 'index.html')));
      }
      const file = path.join(staticDir, rel);
      if (!file.startsWith(staticDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        return send(res, 500, 'text/plain', '');
      }
      const ext = rel.split('.').pop();
      return send(res, 200, MIME[ext] || 'application/octet-stream', fs.readFileSync(file));
    });
  });

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, state, close: () => server.close() });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] || 0);
  startMockServer({ port }).then(({ url }) => console.log('mock korvane on ' + url));
}
