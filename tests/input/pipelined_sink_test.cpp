// PipelinedSink: order kept across the thread hand-over, errors stop the storing and come back.
#include "input/pipelined_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_sink.h"

namespace korvane::input {
namespace {

db::IndexedPost post(int n) {
  db::IndexedPost p;
  p.url = "https://example.social/@me/" + std::to_string(n);
  return p;
}

// Fails the post with the given number; stores the others.
struct FailingSink : testsupport::RecordingSink {
  std::string fail_url;
  Result<void> add_status(db::IndexedPost p) override {
    if (p.url == fail_url) return Error("disk full");
    return RecordingSink::add_status(std::move(p));
  }
};

TEST(PipelinedSink, KeepsTheOrderOfPostsAndAttachments) {
  testsupport::RecordingSink inner;
  std::vector<std::string> expected;
  {
    PipelinedSink sink(inner);
    // More posts than the queue holds, with attachments between them.
    for (int n = 0; n < 1000; ++n) {
      ASSERT_TRUE(sink.add_status(post(n)).ok());
      expected.push_back("post " + post(n).url);
      if (n % 300 == 7) {
        const std::string name = "media/" + std::to_string(n) + ".png";
        ASSERT_TRUE(sink.add_attachment(db::SourceType::activitystreams, name, "png").ok());
        expected.push_back("media " + name);
      }
    }
    ASSERT_TRUE(sink.finish().ok());
  }
  EXPECT_EQ(inner.calls, expected);
}

TEST(PipelinedSink, TheFirstStoringErrorStopsTheRestAndIsReturned) {
  for (int fail_at : {0, 5, 999}) {
    SCOPED_TRACE(fail_at);
    FailingSink inner;
    inner.fail_url = post(fail_at).url;
    PipelinedSink sink(inner);
    bool refused = false;
    for (int n = 0; n < 1000 && !refused; ++n) {
      auto added = sink.add_status(post(n));
      if (!added.ok()) {
        EXPECT_EQ(added.error().message(), "disk full");
        refused = true;
      }
    }
    auto finished = sink.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message(), "disk full");
    // Nothing after the failed post was stored.
    ASSERT_EQ(inner.posts.size(), static_cast<std::size_t>(fail_at));
    for (int n = 0; n < fail_at; ++n) EXPECT_EQ(inner.posts[n].url, post(n).url);
    // An attachment after the failure is refused too.
    EXPECT_FALSE(sink.add_attachment(db::SourceType::activitystreams, "media/x.png", "png").ok());
  }
}

}  // namespace
}  // namespace korvane::input
