// Time order of matches: newest or oldest first, posts whose time is unknown after the others.
#pragma once

#include <scrivel/collector.h>
#include <scrivel/reader.h>

namespace korvane::db {

// Ranks `top` by "timeu", newest first unless `ascending`. A post of unknown time has no
// "timeu" and comes after every dated one in both orders; the faster plain column order serves
// whenever the `snapshot` to be searched holds no such post.
void order_by_time(scrivel::TopDocs& top, bool ascending, const scrivel::Searcher& snapshot);

}  // namespace korvane::db
