// Every media file of the real archives reaches the page: each post's media is asked for at
// the address the web page builds for it (static/js/korvane.js, mirrored below), and the
// bytes served must be the archive's file. The export of the same database holds each of the
// archive's media files once.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "served_database.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Regular files of a zip or tar.gz by entry name.
std::map<std::string, std::string> archive_files(const fs::path& path) {
  std::map<std::string, std::string> files;
  ::archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << archive_error_string(a);
    archive_read_free(a);
    return files;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string data;
    char buffer[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    files[archive_entry_pathname(entry)] = std::move(data);
  }
  archive_read_free(a);
  return files;
}

// The archive's media by the name the import gives it (see below), with the archive's bytes.
std::map<std::string, std::string> archive_media(const fs::path& path) {
  std::map<std::string, std::string> media;
  for (auto& [name, data] : archive_files(path)) {
    std::string_view n = name;
    if (n.starts_with("archive/")) n.remove_prefix(8);  // the hikurry tar's common folder
    if (n.starts_with("media_attachments/")) media[std::string(n)] = std::move(data);
    for (std::string_view dir : {"data/tweet_media/", "data/tweets_media/"}) {
      if (n.starts_with(dir)) media["tweet_media/" + std::string(n.substr(dir.size()))] = data;
    }
  }
  return media;
}

// encodeURIComponent.
std::string encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The page's attachment_url: segments encoded, empty and dot segments dropped.
std::string attachment_url(std::string path, const std::string& media_type = "") {
  std::string url = "/attachment";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(start, slash - start);
    if (!segment.empty() && segment != "." && segment != "..") url += "/" + encode_component(segment);
    start = slash + 1;
  }
  if (!media_type.empty()) url += "?media_type=" + encode_component(media_type);
  return url;
}

std::string last_segment(std::string url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// One thumbnail of the page: the address it loads, the media type it declares, and the names
// under which its file may be in the archive (a video's variants: the archive keeps one).
struct Thumbnail {
  std::string address;
  std::string media_type;
  std::vector<std::string> archive_names;
};

// j[key], or null when j is no object or has no such key (const json's [] must not miss).
const json& member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string text_of(const json& j) { return j.is_string() ? j.get<std::string>() : ""; }

// j when it is an array, else an empty one.
const json& array_of(const json& j) {
  static const json kEmpty = json::array();
  return j.is_array() ? j : kEmpty;
}

// What render_attachments shows for a post.
std::vector<Thumbnail> thumbnails(const json& post) {
  std::vector<Thumbnail> out;
  const json& source = member(post, "source");
  if (member(post, "source_type") == "activitystreams") {
    json items = member(member(source, "object"), "attachment");
    if (!items.is_array()) items = json::array({items});
    for (const auto& item : items) {
      if (!member(item, "url").is_string()) continue;
      std::string url = text_of(member(item, "url"));
      url.erase(0, url.find_first_not_of('/'));
      const std::string type = text_of(member(item, "mediaType"));
      if (type.starts_with("image") || type.starts_with("video")) {
        out.push_back({attachment_url("activitystreams/" + url, type), type, {url}});
      } else if (type.starts_with("audio")) {
        out.push_back({attachment_url("activitystreams/" + url), "", {url}});
      }
    }
    return out;
  }
  const json& extended = member(source, "extended_entities");
  const json& entities = member(extended, "media").is_array() ? extended : member(source, "entities");
  const std::string id = text_of(member(source, "id_str"));
  for (const auto& item : array_of(member(entities, "media"))) {
    const json& type = member(item, "type");
    if (!type.is_string() || type == "photo") {
      if (!member(item, "media_url").is_string()) continue;
      std::string name = "tweet_media/" + id + "-" + last_segment(text_of(member(item, "media_url")));
      out.push_back({attachment_url("twitter/" + name), "", {name}});
    } else if (type == "video" || type == "animated_gif") {
      auto rate = [](const json& b) { return b.is_string() ? std::stod(b.get<std::string>()) : b.get<double>(); };
      const json* lowest = nullptr;
      std::vector<std::string> names;
      for (const auto& v : array_of(member(member(item, "video_info"), "variants"))) {
        if (!member(v, "url").is_string()) continue;
        names.push_back("tweet_media/" + id + "-" + last_segment(text_of(member(v, "url"))));
        if (member(v, "bitrate").is_null()) continue;
        if (lowest == nullptr || rate(member(v, "bitrate")) < rate(member(*lowest, "bitrate"))) lowest = &v;
      }
      if (lowest == nullptr) continue;
      const std::string media_type = text_of(member(*lowest, "content_type"));
      const std::string file = last_segment(text_of(member(*lowest, "url")));
      // The page gives the variant's type to the video element, not to the address.
      out.push_back({attachment_url("twitter/tweet_media/" + id + "-" + file), media_type, names});
    }
  }
  return out;
}

struct Case {
  std::string archive;
  std::size_t videos;  // media files among them that are videos or GIFs
};

class AttachmentRoute : public testing::TestWithParam<Case> {};

TEST_P(AttachmentRoute, ServesEveryArchivedMediaFileAtThePagesAddress) {
  const fs::path archive = fs::path(KOR_FIXTURES_DIR) / GetParam().archive;
  const auto media = archive_media(archive);
  ASSERT_FALSE(media.empty());
  test::TempDir tmp;
  const fs::path db = tmp.path() / "db";
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  auto imported = e2e::korvane_import(db, home, archive);
  ASSERT_EQ(imported.exit_status, 0) << imported.err.substr(0, 4000);

  // The export first: the served instance will hold the database.
  const bool mastodon = GetParam().archive.starts_with("mastodon");
  {
    test::ProcessOptions o;
    o.args = {KORVANE_BINARY, "--db-path", db.string(), "export", (tmp.path() / "export.zip").string()};
    o.env["KOR_LOG"] = "error";
    o.env["HOME"] = home.string();
    auto exported = test::run_process(o);
    ASSERT_EQ(exported.exit_status, 0) << exported.err.substr(0, 4000);
    const std::string dir = std::string("korvane-export/attachments/") + (mastodon ? "activitystreams/" : "twitter/");
    std::map<std::string, std::string> in_export;
    for (auto& [name, data] : archive_files(tmp.path() / "export.zip")) {
      if (name.starts_with(dir)) in_export[name.substr(dir.size())] = std::move(data);
    }
    EXPECT_EQ(in_export.size(), media.size());
    EXPECT_TRUE(in_export == media) << "the export's media differ from the archive's";
  }

  e2e::ServedDatabase served(db, home);
  ASSERT_TRUE(served.serving()) << served.log();
  const auto posts = served.posts("attachment_count:>0");
  ASSERT_FALSE(posts.empty());

  std::set<std::string> served_files;
  std::size_t videos = 0;
  std::size_t missing = 0;
  auto client = served.client();
  for (const auto& post : posts) {
    for (const auto& thumb : thumbnails(post)) {
      SCOPED_TRACE(post["url"].get<std::string>() + " " + thumb.address);
      auto res = client.Get(thumb.address);
      ASSERT_TRUE(res);
      auto kept = std::find_if(thumb.archive_names.begin(), thumb.archive_names.end(),
                               [&](const std::string& n) { return media.count(n) > 0; });
      if (kept == thumb.archive_names.end()) {
        // Referenced but not in the archive: not found, so the page can tell.
        EXPECT_EQ(res->status, 404) << res->body.substr(0, 200);
        ++missing;
        continue;
      }
      ASSERT_EQ(res->status, 200);
      EXPECT_TRUE(res->body == media.at(*kept)) << "bytes differ from " << *kept;
      if (thumb.address.find("?media_type=") != std::string::npos) {
        EXPECT_EQ(res->get_header_value("Content-Type"), thumb.media_type);
      }
      served_files.insert(*kept);
      if (thumb.media_type.starts_with("video")) ++videos;
    }
  }
  // Every media file of the archive was reached through some post's thumbnail.
  EXPECT_EQ(served_files.size(), media.size());
  EXPECT_EQ(videos, GetParam().videos);
  EXPECT_GT(missing, 0u) << "these archives keep only part of their media";
}

INSTANTIATE_TEST_SUITE_P(RealArchives, AttachmentRoute,
                         testing::Values(Case{"mastodon-hikurry.tar.gz", 0}, Case{"twitter-andreruffert.zip", 3},
                                         Case{"twitter-dsajgiouawj.zip", 1}),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.archive.substr(0, info.param.archive.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvane
