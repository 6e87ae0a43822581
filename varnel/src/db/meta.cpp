// Meta keyspace records.
#include "db/meta.h"

#include <charconv>

#include "util/coding.h"

namespace varnel {
namespace {

// Maps keyspace names and creation options to the string keys and values stored in the meta
// keyspace, and back. Name records have keys starting with 'k'; option records start with 'o',
// then carry the keyspace id and the entry name, so both kinds share one keyspace without
// colliding. encode_options and decode_options must agree on entry names and text forms: decimal
// numbers, true or false, and compression policies as comma-separated lists such as "None,Lz4".
// Decoding starts from default options and overwrites the ones it can parse.
std::string policy_text(const CompressionPolicy& p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += ",";
    out += p[i] == CompressionType::Lz4 ? "Lz4" : "None";
  }
  return out;
}

// An item other than "Lz4" becomes None, and the result holds at least one element. For "None,Lz4"
// the first round adds None and drops five characters; the second adds Lz4 and stops because no
// comma is left.
CompressionPolicy parse_policy(std::string_view s) {
  CompressionPolicy p;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    p.push_back(item == "Lz4" ? CompressionType::Lz4 : CompressionType::None);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (p.empty()) p.push_back(CompressionType::None);
  return p;
}

// T comes from the option field, so from_chars also rejects a number too large for that field. On
// a failed parse *out keeps the default it came with.
template <class T>
void parse_num(const std::map<std::string, std::string>& m, const char* name, T* out) {
  auto it = m.find(name);
  if (it == m.end()) return;
  T v{};
  auto r = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (r.ec == std::errc()) *out = v;
}

// Text other than "true" reads as false; a missing entry leaves *out alone.
void parse_bool(const std::map<std::string, std::string>& m, const char* name, bool* out) {
  auto it = m.find(name);
  if (it != m.end()) *out = it->second == "true";
}

}  // namespace

std::string meta_name_key(std::string_view name) {
  std::string k = "k";
  k.append(name);
  return k;
}

std::string meta_option_key(std::uint64_t id, std::string_view entry) {
  std::string k = "o";
  // The id goes in most significant byte first, so keys compared as bytes sort by id and one
  // keyspace's options sit together. Id 258 becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(id >> (8 * i)));
  k.append(entry);
  return k;
}

bool parse_meta_name_key(std::string_view key, std::string* name) {
  if (key.size() < 2 || key[0] != 'k') return false;
  name->assign(key.substr(1));
  return true;
}

bool parse_meta_option_key(std::string_view key, std::uint64_t* id, std::string* entry) {
  // Ten bytes are the tag, the eight id bytes and at least one byte of entry name. On false,
  // neither output is touched.
  if (key.size() < 10 || key[0] != 'o') return false;
  std::uint64_t v = 0;
  // The unsigned cast keeps a byte of 0x80 or more from sign-extending over the bits already
  // gathered in v.
  for (int i = 1; i <= 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(key[i]);
  *id = v;
  entry->assign(key.substr(9));
  return true;
}

// Some entries are constants that decode_options does not read back. A new configurable option
// needs a line here and a matching one there under the same name.
std::vector<std::pair<std::string, std::string>> encode_options(const KeyspaceOptions& o) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {
      {"compaction_strategy", "LeveledCompaction"},
      {"data_block_compression_policy", policy_text(o.data_block_compression_policy)},
      {"data_block_hash_ratio_policy", "0"},
      {"data_block_restart_interval_policy", n(o.data_block_restart_interval)},
      {"data_block_size_policy", n(o.data_block_size)},
      {"expect_point_read_hits", b(o.expect_point_read_hits)},
      {"filter_block_pinning_policy", "true"},
      {"filter_policy", n(o.filter_bits_per_key)},
      {"index_block_compression_policy", policy_text(o.index_block_compression_policy)},
      {"index_block_partitioning_policy", "false"},
      {"index_block_pinning_policy", "true"},
      {"index_block_restart_interval_policy", n(o.index_block_restart_interval)},
      {"filter_block_partitioning_policy", "false"},
      {"level_count", n(o.level_count)},
      {"manual_journal_persist", b(o.manual_journal_persist)},
      {"max_memtable_size", n(o.max_memtable_size)},
      {"version", "1"},
      // Key-value separation is off; the entries are kept so the set stays complete.
      {"blob_age_cutoff", ""},
      {"blob_compression", ""},
      {"blob_file_target_size", ""},
      {"blob_separation_threshold", ""},
      {"blob_staleness_threshold", ""},
      {"leveled_l0_threshold", n(o.leveled_l0_threshold)},
      {"leveled_target_size", n(o.leveled_target_size)},
      {"leveled_level_ratio_policy", n(o.leveled_level_ratio)},
      {"fifo_limit", ""},
      {"fifo_ttl_seconds", ""},
  };
}

KeyspaceOptions decode_options(const std::map<std::string, std::string>& m) {
  KeyspaceOptions o;
  if (auto it = m.find("data_block_compression_policy"); it != m.end())
    o.data_block_compression_policy = parse_policy(it->second);
  if (auto it = m.find("index_block_compression_policy"); it != m.end())
    o.index_block_compression_policy = parse_policy(it->second);
  parse_num(m, "data_block_restart_interval_policy", &o.data_block_restart_interval);
  parse_num(m, "data_block_size_policy", &o.data_block_size);
  parse_bool(m, "expect_point_read_hits", &o.expect_point_read_hits);
  parse_num(m, "filter_policy", &o.filter_bits_per_key);
  parse_num(m, "index_block_restart_interval_policy", &o.index_block_restart_interval);
  parse_num(m, "level_count", &o.level_count);
  parse_bool(m, "manual_journal_persist", &o.manual_journal_persist);
  parse_num(m, "max_memtable_size", &o.max_memtable_size);
  parse_num(m, "leveled_l0_threshold", &o.leveled_l0_threshold);
  parse_num(m, "leveled_target_size", &o.leveled_target_size);
  parse_num(m, "leveled_level_ratio_policy", &o.leveled_level_ratio);
  return o;
}

}  // namespace varnel
