#!/usr/bin/env python3
"""Writes a synthetic Mastodon archive (outbox.json in a zip) of N posts for measurements.

Usage: make_outbox.py ARCHIVE N. Deterministic: the same N gives the same archive.
"""
import json
import random
import sys
import zipfile
from datetime import datetime, timedelta, timezone

WORDS = ('coffee tea moon garden train river book night morning music cat rain window bread '
         'letter bicycle city forest winter summer lamp ocean paper stone cloud kitchen').split()
PUBLIC = 'https://www.w3.org/ns/activitystreams#Public'
ACTOR = 'https://example.social/users/perf'


def main():
    archive, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20260411)
    start = datetime(2015, 1, 1, tzinfo=timezone.utc)
    span = int((datetime(2025, 1, 1, tzinfo=timezone.utc) - start).total_seconds())
    items = []
    for n in range(count):
        published = (start + timedelta(seconds=rng.randrange(span))).strftime('%Y-%m-%dT%H:%M:%SZ')
        url = f'https://example.social/@perf/{100000000 + n}'
        text = ' '.join(rng.choice(WORDS) for _ in range(rng.randint(5, 30)))
        public = rng.random() < 0.8
        items.append({
            'id': f'{ACTOR}/statuses/{100000000 + n}/activity',
            'type': 'Create',
            'actor': ACTOR,
            'published': published,
            'to': [PUBLIC] if public else [ACTOR + '/followers'],
            'cc': [ACTOR + '/followers'] if public else [],
            'object': {
                'id': f'{ACTOR}/statuses/{100000000 + n}',
                'type': 'Note',
                'url': url,
                'published': published,
                'attributedTo': ACTOR,
                'inReplyTo': None if rng.random() < 0.85 else 'https://example.social/@other/1',
                'summary': None,
                'sensitive': False,
                'content': f'<p>{text}</p>',
                'to': [PUBLIC] if public else [ACTOR + '/followers'],
                'cc': [ACTOR + '/followers'] if public else [],
                'attachment': [],
                'tag': [],
            },
        })
    outbox = {
        '@context': 'https://www.w3.org/ns/activitystreams',
        'id': 'outbox.json',
        'type': 'OrderedCollection',
        'totalItems': count,
        'orderedItems': items,
    }
    with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('outbox.json', json.dumps(outbox))


if __name__ == '__main__':
    main()
