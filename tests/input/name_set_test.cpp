// NameSet: membership through many growths, and the count of names another set lacks.
#include "input/name_set.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::input {
namespace {

std::string media(int n) { return "media_attachments/files/110/" + std::to_string(n) + "/original/a.jpg"; }

TEST(NameSet, KeepsEveryNameThroughGrowth) {
  NameSet set;
  constexpr int kNames = 20'000;  // many times the first table
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(set.insert(media(i))) << i;
  for (int i = 0; i < kNames; i += 7) EXPECT_FALSE(set.insert(media(i))) << i;  // already there
  EXPECT_EQ(set.size(), std::size_t{kNames});
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(set.contains(media(i))) << i;
  for (int i = kNames; i < 2 * kNames; ++i) ASSERT_FALSE(set.contains(media(i))) << i;
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
  EXPECT_TRUE(set.contains(""));
}

TEST(NameSet, CountsTheNamesAnotherSetLacks) {
  NameSet referenced, stored;
  EXPECT_EQ(referenced.count_not_in(stored), 0u);
  for (int i = 0; i < 1000; ++i) referenced.insert(media(i));
  for (int i = 0; i < 1000; i += 4) stored.insert(media(i));
  stored.insert(media(5000));  // stored but never referenced: counts for nothing
  EXPECT_EQ(referenced.count_not_in(stored), 750u);
  EXPECT_EQ(stored.count_not_in(referenced), 1u);
  EXPECT_EQ(referenced.count_not_in(NameSet{}), 1000u);
}

}  // namespace
}  // namespace korvane::input
