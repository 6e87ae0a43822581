import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './load_scripts.mjs';

const get = loadScripts('lib.js', 'platform.js', 'histogram.js', 'saved.js', 'marks.js', 'korvane.js');
const split_range = get('split_range');
const replace_timef_range = get('replace_timef_range');
const retweet_of = get('retweet_of');
const ids_query = get('ids_query');
const tweet_links = get('tweet_links');
const full_query = get('full_query');

test('split_range takes a lone whole range out of a query, and replace_timef_range puts it back', () => {
  const cases = [
    ['', { rest: '', from: null, to: null }],
    ['cat dog', { rest: 'cat dog', from: null, to: null }],
    ['timef:[20210101 TO 20210201]', { rest: '', from: '20210101', to: '20210201' }],
    ['cat timef:[20210101 TO 20210201] dog', { rest: 'cat dog', from: '20210101', to: '20210201' }],
    ['cat  timef:[20210101 TO 20210201]', { rest: 'cat', from: '20210101', to: '20210201' }],
    // only eight-digit days, only a range standing alone, and only one
    ['timef:[2021 TO 2022]', { rest: 'timef:[2021 TO 2022]', from: null, to: null }],
    ['xtimef:[20210101 TO 20210201]', { rest: 'xtimef:[20210101 TO 20210201]', from: null, to: null }],
    // two ranges stay in the words: one put back could replace the other
    ['timef:[20210101 TO 20210201] timef:[20220101 TO 20220201]',
      { rest: 'timef:[20210101 TO 20210201] timef:[20220101 TO 20220201]', from: null, to: null }],
    ['timef:[20210101 TO 20210201] timef:[1 TO 2]', { rest: 'timef:[20210101 TO 20210201] timef:[1 TO 2]', from: null, to: null }],
    ['timef:{20210101 TO 20210201}', { rest: 'timef:{20210101 TO 20210201}', from: null, to: null }],
  ];
  for (const [query, expected] of cases) {
    assert.deepEqual({ ...split_range(query) }, expected, query);
    if (expected.from) {
      const back = replace_timef_range(expected.rest, expected.from, expected.to);
      assert.deepEqual({ ...split_range(back) }, expected, query);
    }
  }
});

test('retweets are told by their marker, in the summary (old layout) or the body', () => {
  const tw = (summary, body) => ({ source_type: 'twitter', summary, body });
  const cases = [
    [tw('RT @trammell: Happy day http://zeldman.c ...', 'Happy day http://t.co/x'), { author: 'trammell', body: 'Happy day http://t.co/x' }],
    [tw('', 'RT @some_one: plain text'), { author: 'some_one', body: 'plain text' }],
    [tw('RT @a: only the summary', ''), { author: 'a', body: 'only the summary' }],
    [tw('', 'not RT @x: a retweet'), null],
    [tw('', 'RT @: no name'), null],
    [{ source_type: 'activitystreams', summary: 'RT @x: a warning', body: 'text' }, null],
  ];
  for (const [post, expected] of cases) {
    const got = retweet_of(post);
    assert.deepEqual(got === null ? null : { author: got.author, body: got.body }, expected, JSON.stringify(post));
  }
});

test('a retweet keeps the search marks of the text it shows, past the left-out "RT @name:"', () => {
  const tw = (summary, body) => ({ source_type: 'twitter', summary, body });
  const cases = [
    // old layout: the body is shown, with its own marks
    [tw('RT @a: coffee time', 'coffee time'), { body: [[0, 6]], summary: [[7, 13]] }, [[0, 6]]],
    // only the summary: its marks, moved back by the marker's length; marks on the marker go
    [tw('RT @a: coffee time', ''), { body: [], summary: [[7, 13], [3, 5]] }, [[0, 6]]],
    // marker in the body
    [tw('', 'RT @bob: hot tea'), { body: [[13, 16]], summary: [] }, [[4, 7]]],
  ];
  for (const [post, marks, expected] of cases) {
    const got = retweet_of(post, marks);
    assert.deepEqual(got.marks.map((s) => [...s]), expected, JSON.stringify(post));
  }
});

test('ids become one OR query; an id that cannot be quoted refuses the query', () => {
  assert.equal(ids_query(['1', '108425994896608407']), 'id:"1" OR id:"108425994896608407"');
  assert.equal(ids_query(['https://example.social/users/a/statuses/1/activity']), 'id:"https://example.social/users/a/statuses/1/activity"');
  assert.equal(ids_query(['1', 'a"b']), null);
  assert.equal(ids_query(['a\\b']), null);
  assert.equal(ids_query(['']), null);
});

test('short links of a tweet and of the tweet it retweets map to their expanded addresses', () => {
  const links = tweet_links({
    entities: { urls: [{ url: 'http://t.co/a', expanded_url: 'https://a.example/x', display_url: 'a.example/x' }], media: [] },
    extended_entities: { media: [{ url: 'http://t.co/m', expanded_url: 'https://twitter.com/x/status/1/photo/1', display_url: 'pic.twitter.com/m' }] },
    retweeted_status: { entities: { urls: [{ url: 'http://t.co/b', expanded_url: null }, { url: 7 }] } },
  });
  assert.deepEqual(Object.fromEntries([...links].map(([k, v]) => [k, { ...v }])), {
    'http://t.co/a': { href: 'https://a.example/x', text: 'a.example/x', title: 'https://a.example/x' },
    'http://t.co/m': { href: 'https://twitter.com/x/status/1/photo/1', text: 'pic.twitter.com/m', title: 'https://twitter.com/x/status/1/photo/1' },
    'http://t.co/b': { href: 'http://t.co/b', text: 'http://t.co/b', title: 'http://t.co/b' },
  });
  assert.equal(tweet_links(null).size, 0);
});

test('the source filter is added to the query as a field term', () => {
  assert.equal(full_query({ q: 'cat OR dog', source: 'twitter' }), '(cat OR dog) source_type:twitter');
  assert.equal(full_query({ q: '  ', source: 'activitystreams' }), 'source_type:activitystreams');
  assert.equal(full_query({ q: 'cat', source: '' }), 'cat');
});

test('likes and bookmarks are told by their item type; the kinds of the switch are known by name', () => {
  const saved_address = get('saved_address');
  const is_kind = get('is_kind');
  assert.equal(saved_address({ item_type: 'like', liked: 'https://a.example/users/x/statuses/1', url: 'https://a.example/users/x/statuses/1#like' }),
    'https://a.example/users/x/statuses/1');
  assert.equal(saved_address({ item_type: 'bookmark', liked: 'https://b.example/notes/9f' }), 'https://b.example/notes/9f');
  assert.equal(saved_address({ item_type: 'bookmark' }), '');
  assert.equal(saved_address({ item_type: 'post', liked: 'https://a.example/1' }), null);
  assert.equal(saved_address({ item_type: 'boost' }), null);
  assert.equal(saved_address({}), null);
  for (const kind of ['', 'likes', 'bookmarks', 'all']) assert.equal(is_kind(kind), true, kind);
  for (const kind of ['posts', 'like', 'ALL', 'constructor']) assert.equal(is_kind(kind), false, kind);
});
