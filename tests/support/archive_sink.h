// A PostSink that records what the archive readers hand over, for reader tests.
#pragma once

#include <string>
#include <vector>

#include "db/document.h"
#include "input/doc_iterator.h"

namespace korvane::testsupport {

struct RecordingSink : input::PostSink {
  struct Attachment {
    db::SourceType source_type;
    std::string name;
    std::string data;
  };
  // Every call in order: "post <url>" or "media <name>".
  std::vector<std::string> calls;
  std::vector<db::IndexedPost> posts;
  std::vector<Attachment> attachments;
  // When set, add_attachment fails with this message.
  std::string fail_attachments;

  Result<void> add_status(db::IndexedPost post) override {
    calls.push_back("post " + post.url);
    posts.push_back(std::move(post));
    return ok();
  }
  Result<void> add_attachment(db::SourceType type, std::string_view name, std::string_view data) override {
    if (!fail_attachments.empty()) return Error(fail_attachments);
    calls.push_back("media " + std::string(name));
    attachments.push_back({type, std::string(name), std::string(data)});
    return ok();
  }
};

}  // namespace korvane::testsupport
