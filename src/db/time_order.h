// Time order of matches: newest or oldest first, posts whose time is unknown after the others.
#pragma once

#include <scrivel/collector.h>
#include <scrivel/reader.h>

namespace korvane::db {

// Whether the snapshot holds a post whose time is unknown (see TimePrecision). A snapshot that
// cannot say is taken to hold one: the order then only costs more.
bool holds_unknown_times(const scrivel::Searcher& snapshot);

// Ranks `top` by "timeu", newest first unless `ascending`. A post of unknown time has no
// "timeu" and comes after every dated one in both orders; `unknown_times` (holds_unknown_times
// of the snapshot searched) lets the faster plain column order serve when there is none.
void order_by_time(scrivel::TopDocs& top, bool ascending, bool unknown_times);

}  // namespace korvane::db
