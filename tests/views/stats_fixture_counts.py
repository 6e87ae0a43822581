#!/usr/bin/env python3
"""Counts the statistics figures of stats_test.cpp straight from the fixtures' archive JSON.

Usage: stats_fixture_counts.py ARCHIVE...  (the test imports mastodon-dealingwith.zip and
twitter-andreruffert.zip into one database). Written apart from korvane's code, from the rules:
own posts are Create (post) and Announce (boost) activities and tweets (boost when it carries
retweeted_status or its text starts with "RT @"); days and hours are UTC; a reply is a post
with inReplyTo / in_reply_to_status_id; media is a non-empty attachment or media list; tags and
mentions are lower-cased without their signs; a site is the lower-cased host of a linked page
without "www.", for Mastodon from the content's <a href> that are not mentions or hashtags, for
Twitter from entities.urls[].expanded_url. Likes are the elements of data/like*.js and the
orderedItems of likes.json, bookmarks those of bookmarks.json.
"""
import collections, datetime, html.parser, io, json, sys, tarfile, unicodedata, urllib.parse, zipfile


def handle(word):
    word = word.lstrip('#@')
    if word.isascii():
        return word.lower()
    return ''.join(c for c in unicodedata.normalize('NFD', word.lower()) if not unicodedata.combining(c))


def host_of(url):
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return None
    if parts.scheme.lower() not in ('http', 'https') or not parts.hostname:
        return None
    host = parts.hostname.lower().rstrip('.')
    return host[4:] if host.startswith('www.') else host


class Links(html.parser.HTMLParser):
    def __init__(self, tag_links):
        super().__init__()
        self.tag_links, self.hosts = tag_links, set()

    def handle_starttag(self, tag, attrs):
        if tag != 'a':
            return
        a = dict(attrs)
        href, classes, rel = a.get('href') or '', a.get('class') or '', a.get('rel') or ''
        if not href or href in self.tag_links or 'mention' in classes or 'hashtag' in classes or 'tag' in rel:
            return
        host = host_of(href)
        if host:
            self.hosts.add(host)


def read(path):
    if path.endswith('.zip'):
        z = zipfile.ZipFile(path)
        return {n: z.read(n) for n in z.namelist() if n.endswith(('.json', '.js'))}
    t = tarfile.open(path)
    return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile() and m.name.endswith('.json')}


def posts_of(path):
    files = read(path)
    outbox = [n for n in files if n.endswith('outbox.json')]
    if outbox:
        for item in json.loads(files[outbox[0]])['orderedItems']:
            if item['type'] == 'Announce':
                yield dict(source='activitystreams', boost=True, reply=False, media=False,
                           time=item['published'], url=item['id'], tags=set(), mentions=set(), sites=set())
                continue
            o = item['object']
            tags, mentions, tag_links = set(), set(), set()
            for t in o.get('tag') or []:
                if isinstance(t.get('href'), str):
                    tag_links.add(t['href'])
                name = (t.get('name') or '').lstrip('#@')
                if not name or ' ' in name:
                    continue
                if t.get('type') == 'Hashtag':
                    tags.add(handle(name))
                elif t.get('type') == 'Mention':
                    if '@' not in name:
                        name += '@' + urllib.parse.urlsplit(t['href']).netloc
                    mentions.add(handle(name))
            links = Links(tag_links)
            links.feed(o['content'])
            yield dict(source='activitystreams', boost=False, reply=isinstance(o.get('inReplyTo'), str),
                       media=bool(o.get('attachment')), time=o['published'], url=o['url'], tags=tags,
                       mentions=mentions, sites=links.hosts)
        return
    name = [n for n in files if n.endswith('data/tweets.js')][0]
    text = files[name].decode()
    for wrapper in json.loads(text[text.index('['):]):
        t = wrapper['tweet']
        text = t.get('full_text', t.get('text', ''))
        media = (t.get('extended_entities') or {}).get('media') or (t.get('entities') or {}).get('media')
        time = datetime.datetime.strptime(t['created_at'], '%a %b %d %H:%M:%S %z %Y')
        ent = t.get('entities') or {}
        yield dict(source='twitter', boost='retweeted_status' in t or text.startswith('RT @'),
                   reply='in_reply_to_status_id' in t or 'in_reply_to_status_id_str' in t, media=bool(media),
                   time=time.astimezone(datetime.timezone.utc).isoformat(),
                   url='https://twitter.com/@' + (t.get('user') or {}).get('screen_name', 'twitter') + '/statuses/' + t['id_str'],
                   tags={handle(h['text']) for h in ent.get('hashtags', []) if h.get('text')},
                   mentions={handle(m['screen_name']) for m in ent.get('user_mentions', []) if m.get('screen_name')},
                   sites={h for h in (host_of(u.get('expanded_url') or '') for u in ent.get('urls', [])) if h})


def saved_of(path):
    files = read(path)
    likes = bookmarks = 0
    for name, data in files.items():
        base = name.rsplit('/', 1)[-1]
        if base == 'likes.json':
            likes += len(json.loads(data)['orderedItems'])
        elif base == 'bookmarks.json':
            bookmarks += len(json.loads(data)['orderedItems'])
        elif base.startswith('like') and base.endswith('.js') and '/data/' in '/' + name:
            text = data.decode()
            likes += len(json.loads(text[text.index('['):]))
    return likes, bookmarks


def utc(text):
    return datetime.datetime.fromisoformat(text.replace('Z', '+00:00')).astimezone(datetime.timezone.utc)


def top(counter, n=20):
    return sorted(counter.items(), key=lambda kv: (-kv[1], kv[0]))[:n]


posts = [p for path in sys.argv[1:] for p in posts_of(path)]
for p in posts:
    p['utc'] = utc(p['time'])
print('posts', len(posts), collections.Counter(p['source'] for p in posts))
print('boosts', sum(p['boost'] for p in posts))
replies = sum(p['reply'] and not p['boost'] for p in posts)
print('replies', replies, 'originals', sum(not p['boost'] for p in posts) - replies)
print('with_media', sum(p['media'] for p in posts))
saved = [saved_of(path) for path in sys.argv[1:]]
print('likes', sum(s[0] for s in saved), 'bookmarks', sum(s[1] for s in saved))
first = min(posts, key=lambda p: p['utc'])
latest = max(posts, key=lambda p: p['utc'])
print('first', first['utc'].isoformat(), first['url'])
print('latest', latest['utc'].isoformat(), latest['url'])
months = collections.Counter((p['utc'].strftime('%Y-%m'), p['source']) for p in posts)
print('months with posts', len({m for m, _ in months}))
for key in sorted(months)[:3] + sorted(months)[-3:]:
    print('  month', key, months[key])
weekday = collections.Counter(p['utc'].weekday() for p in posts)
hour = collections.Counter(p['utc'].hour for p in posts)
print('per weekday (Mon first)', [weekday[d] for d in range(7)])
print('per hour', [hour[h] for h in range(24)])
days = collections.Counter(p['utc'].date() for p in posts)
print('busiest', [(d.isoformat(), n) for d, n in sorted(days.items(), key=lambda kv: (-kv[1], kv[0]))[:10]])
best, run, start = (0, None, None), 0, None
previous = None
for d in sorted(days):
    if previous is not None and (d - previous).days == 1:
        run += 1
    else:
        run, start = 1, d
    if run > best[0]:
        best = (run, start, d)
    previous = d
print('streak', best[0], best[1], best[2])
tags = collections.Counter(t for p in posts for t in p['tags'])
mentions = collections.Counter(m for p in posts for m in p['mentions'])
# The index adds "name" beside each "name@host": a bare name is not listed when such a form exists.
full = {m.split('@')[0] for m in mentions if '@' in m}
mentions = collections.Counter({m: n for m, n in mentions.items() if '@' in m or m not in full})
sites = collections.Counter(s for p in posts for s in p['sites'])
print('tags', len(tags), top(tags))
print('mentions', len(mentions), top(mentions))
print('sites', len(sites), top(sites))
