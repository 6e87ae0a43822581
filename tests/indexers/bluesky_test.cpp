// Bluesky extraction: addresses, text and facets (byte and UTF-16 offsets), embeds, replies,
// labels, back-dated posts, reposts and likes, from korvane's stored form of a record.
#include "indexers/bluesky.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "common/json_bson.h"
#include "db/time_encoding.h"

namespace korvane::indexers::bluesky {
namespace {

using db::ItemType;
using db::NewDocument;

// extract_ok builds each record address from this value, while several expected strings spell it
// out, so the two must change together.
constexpr const char* kDid = "did:plc:owner";

// A stored source of the record `record` (JSON) under `collection/rkey`, with `extra` members.
NewDocument extract_ok(const std::string& collection, const std::string& rkey, const std::string& record,
                       const std::string& extra = "") {
  std::string json = std::string(R"({"uri":"at://)") + kDid + "/" + collection + "/" + rkey + R"(","cid":"bafyreix")";
  // The extra members stand beside "record", not inside it: handle, quoted_text and subject_text
  // belong to the stored form, not to the Bluesky record.
  if (!extra.empty()) json += "," + extra;
  json += R"(,"record":)" + record + "}";
  auto bson = json_text_to_bson(json);
  EXPECT_TRUE(bson.ok()) << json;
  auto doc = bsky_indexer(*bson);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message()) << "\n" << json;
  // The failure is already recorded above; an empty document lets the caller go on, as ASSERT
  // cannot be used in a function that returns a value.
  return doc.ok() ? std::move(*doc) : NewDocument{};
}

// The default record key carries a time about a second and a half after this createdAt. That keeps
// these posts from being flagged as backdated, so changing one of the two means changing the
// other.
NewDocument post(const std::string& members, const std::string& extra = "", const std::string& rkey = "3l3bqi2yq6d2k") {
  return extract_ok("app.bsky.feed.post", rkey,
                    R"({"$type":"app.bsky.feed.post","createdAt":"2024-09-03T21:19:13.8Z")" +
                        (members.empty() ? "" : "," + members) + "}",
                    extra);
}

// The handle changes the web address and the author but not the id or the thread key. The key is
// built on the DID, so imports with and without the handle still identify the same post.
TEST(Bluesky, AddressesUseTheHandleWhenKnownAndTheDidOtherwise) {
  const NewDocument by_did = post(R"("text":"hi")");
  EXPECT_EQ(*by_did.url, "https://bsky.app/profile/did:plc:owner/post/3l3bqi2yq6d2k");
  // The main address already uses the DID, so there is no second form to record.
  EXPECT_FALSE(by_did.alt_url.has_value());
  EXPECT_EQ(*by_did.id, "3l3bqi2yq6d2k");
  EXPECT_EQ(*by_did.author, kDid);
  EXPECT_EQ(by_did.reply.key, "at://did:plc:owner/app.bsky.feed.post/3l3bqi2yq6d2k");
  EXPECT_EQ(*by_did.source_type, db::SourceType::bluesky);
  EXPECT_EQ(*by_did.flags, "post");

  const NewDocument by_handle = post(R"("text":"hi")", R"("handle":"alice.example.com")");
  EXPECT_EQ(*by_handle.url, "https://bsky.app/profile/alice.example.com/post/3l3bqi2yq6d2k");
  // The address an import without the handle stored: a later import finds the post again.
  EXPECT_EQ(*by_handle.alt_url, *by_did.url);
  EXPECT_EQ(by_handle.reply.key, by_did.reply.key);
  EXPECT_EQ(*by_handle.author, "alice.example.com");
}

TEST(Bluesky, TimeIsCreatedAtWithAnyFractionAndOffset) {
  struct Case {
    const char* created;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-09-03T21:19:13Z", "2024-09-03T21:19:13"},
      {"2024-09-03T21:19:13.123456789Z", "2024-09-03T21:19:13.123456789"},
      {"2023-03-13T19:48:20-07:00", "2023-03-14T02:48:20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    const NewDocument d = extract_ok("app.bsky.feed.post", "3l3bqi2yq6d2k",
                                     std::string(R"({"text":"t","createdAt":")") + c.created + "\"}");
    ASSERT_TRUE(d.time.has_value());
    // The formatted time carries as many fraction digits as its type holds, so it is cut to the
    // length of the expected text. In the cases without a fraction, the digits beyond the seconds
    // are therefore not compared.
    EXPECT_EQ(date::format("%FT%T", *d.time).substr(0, std::string(c.utc).size()), c.utc);
  }
}

// "é see " is 2+1+3+1 = 7 bytes, so the first link starts at byte 7, although it is the sixth
// character counting from 0. Counting characters would shift each later facet by one.
TEST(Bluesky, FacetsGiveLinksMentionsTagsAndSites) {
  // "é" takes two bytes: the facets count bytes, not characters.
  const NewDocument d = post(R"("text":"é see linkat.blue/board/bnewbo... with @bob.test #Tea example.org",
    "facets":[
      {"index":{"byteStart":7,"byteEnd":34},"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://linkat.blue/board/bnewbold.net"}]},
      {"index":{"byteStart":40,"byteEnd":49},"features":[{"$type":"app.bsky.richtext.facet#mention","did":"did:plc:bob"}]},
      {"index":{"byteStart":50,"byteEnd":54},"features":[{"$type":"app.bsky.richtext.facet#tag","tag":"Tea"}]},
      {"index":{"byteStart":55,"byteEnd":66},"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://www.example.org/"}]},
      {"index":{"byteStart":60,"byteEnd":900},"features":[{"$type":"app.bsky.richtext.facet#link","uri":"https://out.of.range/"}]}
    ],"tags":["extra"])");
  // The shortened link text is replaced by its full address, while "example.org" stays as written.
  // The facet ending at byte 900 lies outside the text and changes nothing in the body.
  EXPECT_EQ(*d.body, "é see https://linkat.blue/board/bnewbold.net with @bob.test #Tea example.org");
  // The name comes from the marked text, without its "@"; the facet itself holds just the DID.
  EXPECT_EQ(*d.mentions, "bob.test");
  // Tags from the record's own list follow those found in the facets.
  EXPECT_EQ(*d.tags, "Tea extra");
  EXPECT_EQ(*d.sites, "example.org linkat.blue out.of.range");
}

// In UTF-16 units the emoji takes 0 to 2, so the mention starts at 3; in UTF-8 it starts at byte
// 5. Offsets used without conversion would cut the text two bytes too early.
TEST(Bluesky, OlderEntitiesCountUtf16Units) {
  // "😀" is two UTF-16 units and four bytes.
  const NewDocument d = post(R"("text":"😀 @paul.test read example.com/lo...",
    "entities":[
      {"type":"mention","index":{"start":3,"end":13},"value":"did:plc:paul"},
      {"type":"link","index":{"start":19,"end":36},"value":"https://example.com/long/path"}
    ])");
  EXPECT_EQ(*d.mentions, "paul.test");
  EXPECT_EQ(*d.body, "😀 @paul.test read https://example.com/long/path");
  EXPECT_EQ(*d.sites, "example.com");
  // Unit 2 is the position just after the emoji, which is byte 4.
  EXPECT_EQ(utf16_to_byte_offset("😀a", 2), 4u);
  // An offset past the end gives the length of the text, so a bad index cannot point beyond it.
  EXPECT_EQ(utf16_to_byte_offset("a", 10), 1u);
}

TEST(Bluesky, EmbedsBecomeAttachments) {
  const NewDocument images = post(R"("text":"pics","embed":{"$type":"app.bsky.embed.images","images":[
      {"alt":"a red kite","image":{"$type":"blob","ref":{"$link":"bafkreia"},"mimeType":"image/jpeg","size":10}},
      {"alt":"","image":{"cid":"bafkreib","mimeType":"image/png"}}]})");
  // Both ways of storing a blob count: the newer with "ref" and the older with a plain "cid".
  EXPECT_EQ(*images.attachment_count, 2u);
  // The empty alt text of the second image adds nothing, not even a separating space.
  EXPECT_EQ(*images.attachments, "a red kite");
  EXPECT_EQ(*images.attachment_types, "image/jpeg image/png");
  EXPECT_EQ(*images.flags, "media post");

  const NewDocument card = post(R"("text":"","embed":{"$type":"app.bsky.embed.external","external":{
      "uri":"https://news.example.net/a","title":"A headline","description":"What happened"}})");
  // A link card is not counted as an attachment, and the count may be absent or 0. Its title and
  // description are still kept in the attachment text, and its host goes to the sites.
  EXPECT_EQ(card.attachment_count.value_or(0), 0u);
  EXPECT_EQ(*card.attachments, "A headline What happened");
  EXPECT_EQ(*card.sites, "news.example.net");

  const NewDocument quote = post(R"("text":"look","embed":{"$type":"app.bsky.embed.recordWithMedia",
      "record":{"$type":"app.bsky.embed.record","record":{"uri":"at://did:plc:owner/app.bsky.feed.post/3kaaaaaaaaaaa","cid":"bafyreiq"}},
      "media":{"$type":"app.bsky.embed.video","alt":"a clip","video":{"$type":"blob","ref":{"$link":"bafkreiv"},"mimeType":"video/mp4","size":5}}})",
                                 R"("quoted_text":"my earlier words")");
  // One embed can set two flags: the media half gives "media" and the record half gives "quote".
  EXPECT_EQ(*quote.flags, "media post quote");
  // The alt text comes first, then the quoted words, which are read from the stored form because
  // the record holds just a reference to the quoted post.
  EXPECT_EQ(*quote.attachments, "a clip my earlier words");
  EXPECT_EQ(*quote.attachment_types, "video/mp4");
}

TEST(Bluesky, RepliesLabelsAndBackdatedPosts) {
  const NewDocument reply = post(R"("text":"yes","reply":{
      "root":{"uri":"at://did:plc:other/app.bsky.feed.post/3kroot","cid":"x"},
      "parent":{"uri":"at://did:plc:other/app.bsky.feed.post/3kparent","cid":"y"}})");
  EXPECT_EQ(reply.reply.parent, "at://did:plc:other/app.bsky.feed.post/3kparent");
  EXPECT_EQ(reply.reply.parent_url, "https://bsky.app/profile/did:plc:other/post/3kparent");
  EXPECT_EQ(*reply.flags, "post reply");

  const NewDocument labelled = post(R"("text":"x","labels":{"$type":"com.atproto.label.defs#selfLabels",
      "values":[{"val":"nudity"},{"val":"graphic-media"}]})");
  // The labels the author put on the post serve as its content warning, joined with a comma, and
  // also set the sensitive flag.
  EXPECT_EQ(*labelled.summary, "nudity, graphic-media");
  EXPECT_EQ(*labelled.flags, "post sensitive");

  // Copied from another site: createdAt in 2012, the record key made in 2024.
  const NewDocument copied = extract_ok("app.bsky.feed.post", "3l3bqi2yq6d2k",
                                        R"({"text":"old tweet","createdAt":"2012-05-01T10:00:00Z"})");
  // The flag comes from the gap between createdAt and the time held in the record key. The post is
  // still dated by createdAt.
  EXPECT_EQ(*copied.flags, "backdated post");
  EXPECT_EQ(date::format("%F", *copied.time), "2012-05-01");
}

TEST(Bluesky, RepostsAndLikesNameTheirSubject) {
  const std::string subject = R"("subject":{"uri":"at://did:plc:other/app.bsky.feed.post/3kabc","cid":"x"})";
  const NewDocument repost = extract_ok("app.bsky.feed.repost", "3l3bqi2yq6d2k",
                                        R"({"createdAt":"2024-09-03T21:19:13Z",)" + subject + "}");
  EXPECT_EQ(*repost.item_type, ItemType::boost);
  EXPECT_EQ(*repost.flags, "boost");
  EXPECT_EQ(*repost.body, "RT https://bsky.app/profile/did:plc:other/post/3kabc");
  // The author is the DID of the reposted account, not the owner of the repost.
  EXPECT_EQ(*repost.author, "did:plc:other");
  EXPECT_TRUE(repost.reply.key.empty());

  const NewDocument own = extract_ok("app.bsky.feed.repost", "3l3bqi2yq6d2k",
                                     R"({"createdAt":"2024-09-03T21:19:13Z",)" + subject + "}",
                                     R"("subject_text":"words of my own")");
  // Text stored beside the record replaces the "RT" line.
  EXPECT_EQ(*own.body, "words of my own");

  const NewDocument like = extract_ok("app.bsky.feed.like", "3l3bqi2yq6d2k",
                                      R"({"createdAt":"2024-09-03T21:19:13Z",)" + subject + "}");
  EXPECT_EQ(*like.item_type, ItemType::like);
  EXPECT_EQ(*like.liked, "https://bsky.app/profile/did:plc:other/post/3kabc");
  // The "#like" suffix keeps the like's address different from that of the post it points to,
  // which `liked` holds without a suffix.
  EXPECT_EQ(*like.url, "https://bsky.app/profile/did:plc:other/post/3kabc#like");
  EXPECT_EQ(*like.body, "");
}

TEST(Bluesky, RefusesWhatIsNoPost) {
  for (const char* json : {R"({"uri":"at://did:plc:x/app.bsky.graph.follow/3kabc","record":{}})",
                           R"({"uri":"https://example.com","record":{}})", R"({"uri":"at://did:plc:x/app.bsky.feed.post/3kabc"})",
                           R"({"uri":"at://did:plc:x/app.bsky.feed.like/3kabc","record":{"createdAt":"2024-01-01T00:00:00Z"}})"}) {
    SCOPED_TRACE(json);
    auto bson = json_text_to_bson(json);
    // The JSON has to be valid, so that the refusal checked next comes from the indexer and not
    // from the parser.
    ASSERT_TRUE(bson.ok());
    EXPECT_FALSE(bsky_indexer(*bson).ok());
  }
}

// The collection decides the path: posts go under /post/, feed generators under /feed/ and lists
// under /lists/. A labeler service and a bare DID lead to the profile itself.
TEST(Bluesky, AddressesAndRecordKeys) {
  struct Case {
    const char* uri;
    const char* address;
  };
  const Case cases[] = {
      {"at://did:plc:a/app.bsky.feed.post/3kabc", "https://bsky.app/profile/did:plc:a/post/3kabc"},
      {"at://did:plc:a/app.bsky.feed.generator/whats-hot", "https://bsky.app/profile/did:plc:a/feed/whats-hot"},
      {"at://did:plc:a/app.bsky.graph.list/3kl", "https://bsky.app/profile/did:plc:a/lists/3kl"},
      {"at://did:plc:a/app.bsky.labeler.service/self", "https://bsky.app/profile/did:plc:a"},
      {"at://did:plc:a", "https://bsky.app/profile/did:plc:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(web_address(c.uri).value_or("<none>"), c.address);
  }
  EXPECT_FALSE(web_address("https://bsky.app/profile/x").has_value());

  // The key's own time, to the microsecond.
  auto t = tid_time("3l3bqi2yq6d2k");
  ASSERT_TRUE(t.has_value());
  // 23 characters reach to the milliseconds, so finer digits are not compared.
  EXPECT_EQ(date::format("%FT%T", *t).substr(0, 23), "2024-09-03T21:19:15.237");
  EXPECT_FALSE(tid_time("self").has_value());
  EXPECT_FALSE(tid_time("zzzzzzzzzzzzz").has_value());  // top bit set
}

}  // namespace
}  // namespace korvane::indexers::bluesky
