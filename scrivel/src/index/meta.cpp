// meta.json: schema, settings, committed segments and the last commit's opstamp, as JSON.
#include "index/meta.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "directory/file_io.h"
#include "scrivel/version.h"

namespace scrivel {
namespace {

using nlohmann::ordered_json;

// Turns an IndexMeta into JSON text and back, and moves that text to and from meta.json. Saving
// goes through meta_to_json into an atomic file replacement; loading reads the file, then
// meta_from_json rebuilds the schema through SchemaBuilder and reports malformed content as a
// Corrupted error. The two directions share no table of names: keys and enum spellings are written
// out in both, so a change on one side needs the same change on the other. The list of managed
// file names is derived from segment ids and saved separately as a JSON array.
const char* type_name(FieldType t) {
  switch (t) {
    case FieldType::Text: return "text";
    case FieldType::U64: return "u64";
    case FieldType::F64: return "f64";
    case FieldType::Date: return "date";
  }
  // Reached only when t holds none of the enumerators above; without it such a value would run off
  // the end of the function.
  return "text";
}

const char* record_name(IndexRecordOption r) {
  switch (r) {
    case IndexRecordOption::Basic: return "basic";
    case IndexRecordOption::WithFreqs: return "freq";
    case IndexRecordOption::WithFreqsAndPositions: return "position";
  }
  return "basic";
}

const char* precision_name(DatePrecision p) {
  switch (p) {
    case DatePrecision::Seconds: return "seconds";
    case DatePrecision::Milliseconds: return "milliseconds";
    case DatePrecision::Microseconds: return "microseconds";
    case DatePrecision::Nanoseconds: return "nanoseconds";
  }
  return "seconds";
}

// The keys under "options" depend on the type, and meta_from_json fetches the same keys with at(),
// which throws on a missing one. A key dropped here therefore makes the whole index metadata
// unreadable.
ordered_json field_to_json(const FieldEntry& e) {
  ordered_json j;
  j["name"] = e.name;
  j["type"] = type_name(e.type);
  ordered_json o;
  if (e.type == FieldType::Text) {
    if (e.text.indexing) {
      o["indexing"] = {{"analyzer", e.text.indexing->analyzer},
                       {"record", record_name(e.text.indexing->record)},
                       {"fieldnorms", e.text.indexing->fieldnorms}};
    } else {
      // An explicit null records a text field that is not indexed. Leaving the key out would make
      // at("indexing") throw on reading.
      o["indexing"] = nullptr;
    }
    o["stored"] = e.text.stored;
    o["fast"] = e.text.fast;
  } else {
    o["indexed"] = e.numeric.indexed;
    o["fieldnorms"] = e.numeric.fieldnorms;
    o["fast"] = e.numeric.fast;
    o["stored"] = e.numeric.stored;
    if (e.type == FieldType::Date) o["precision"] = precision_name(e.numeric.precision);
  }
  j["options"] = o;
  return j;
}

// Linear lookup of a spelling among the given pairs. An unknown spelling throws, and the catch in
// meta_from_json turns that into a Corrupted error.
template <class E>
E parse_enum(const std::string& s, std::initializer_list<std::pair<const char*, E>> names) {
  for (const auto& [n, v] : names) {
    if (s == n) return v;
  }
  throw std::runtime_error("unknown value " + s);
}

}  // namespace

// ordered_json keeps keys in insertion order, so the same metadata gives the same text, with
// index_format first.
std::string meta_to_json(const IndexMeta& meta) {
  ordered_json j;
  j["index_format"] = kIndexFormatVersion;
  ordered_json fields = ordered_json::array();
  for (const auto& e : meta.schema.fields()) fields.push_back(field_to_json(e));
  j["schema"] = fields;
  j["settings"] = {{"docstore_blocksize", meta.settings.docstore_blocksize},
                   {"docstore_compressor", meta.settings.docstore_compressor},
                   {"docstore_compress_dedicated_thread", meta.settings.docstore_compress_dedicated_thread}};
  // An explicit array prints as [] when there are no segments; a default-constructed value would
  // print as null.
  ordered_json segs = ordered_json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, so this appends
  // {"id": ..., "max_doc": ...} and not nested arrays.
  for (const auto& s : meta.segments) segs.push_back({{"id", s.id}, {"max_doc", s.max_doc}});
  j["segments"] = segs;
  j["opstamp"] = meta.opstamp;
  return j.dump(2);
}

Result<IndexMeta> meta_from_json(std::string_view text) {
  IndexMeta meta;
  // Everything that may throw on bad input sits inside this block: the parse, missing keys, values
  // of the wrong type and unknown enum spellings.
  try {
    auto j = ordered_json::parse(text);
    auto format = j.at("index_format").get<std::uint32_t>();
    // Checked before the rest is read, so a file with another layout is reported by its format
    // number and not as some missing key. Only an exact match is accepted, neither older nor
    // newer.
    if (format != kIndexFormatVersion) {
      return Error(ErrorKind::Corrupted, fmt::format("unsupported index format {} (this engine reads {})", format,
                                                     kIndexFormatVersion));
    }
    SchemaBuilder b;
    // Fields are added in file order, which is the order of schema.fields() at writing. Segment
    // files keep per-field data by position, so this order must survive the round trip.
    for (const auto& f : j.at("schema")) {
      auto name = f.at("name").get<std::string>();
      auto type = parse_enum<FieldType>(f.at("type").get<std::string>(), {{"text", FieldType::Text},
                                                                           {"u64", FieldType::U64},
                                                                           {"f64", FieldType::F64},
                                                                           {"date", FieldType::Date}});
      const auto& o = f.at("options");
      if (type == FieldType::Text) {
        TextOptions t;
        if (!o.at("indexing").is_null()) {
          const auto& ix = o.at("indexing");
          t.indexing = TextIndexing{
              ix.at("analyzer").get<std::string>(),
              parse_enum<IndexRecordOption>(ix.at("record").get<std::string>(),
                                            {{"basic", IndexRecordOption::Basic},
                                             {"freq", IndexRecordOption::WithFreqs},
                                             {"position", IndexRecordOption::WithFreqsAndPositions}}),
              ix.at("fieldnorms").get<bool>()};
        }
        t.stored = o.at("stored").get<bool>();
        t.fast = o.at("fast").get<bool>();
        b.add_text_field(name, t);
        continue;
      }
      NumericOptions n;
      n.indexed = o.at("indexed").get<bool>();
      n.fieldnorms = o.at("fieldnorms").get<bool>();
      n.fast = o.at("fast").get<bool>();
      n.stored = o.at("stored").get<bool>();
      // Only date fields carry a precision; asking for it on u64 or f64 would throw, since
      // field_to_json does not write it there.
      if (type == FieldType::Date) {
        n.precision = parse_enum<DatePrecision>(o.at("precision").get<std::string>(),
                                                {{"seconds", DatePrecision::Seconds},
                                                 {"milliseconds", DatePrecision::Milliseconds},
                                                 {"microseconds", DatePrecision::Microseconds},
                                                 {"nanoseconds", DatePrecision::Nanoseconds}});
      }
      if (type == FieldType::U64) b.add_u64_field(name, n);
      else if (type == FieldType::F64) b.add_f64_field(name, n);
      else b.add_date_field(name, n);
    }
    meta.schema = std::move(b).build();
    const auto& s = j.at("settings");
    meta.settings.docstore_blocksize = s.at("docstore_blocksize").get<std::uint32_t>();
    meta.settings.docstore_compressor = s.at("docstore_compressor").get<std::string>();
    meta.settings.docstore_compress_dedicated_thread = s.at("docstore_compress_dedicated_thread").get<bool>();
    for (const auto& seg : j.at("segments")) {
      SegmentMeta m{seg.at("id").get<std::string>(), seg.at("max_doc").get<std::uint32_t>()};
      // The id becomes part of file names, so only the form new_segment_id produces is accepted:
      // exactly 32 lowercase hex digits. An id of 31 digits or one with an upper-case A is
      // rejected.
      if (m.id.size() != 32 || m.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return Error(ErrorKind::Corrupted, fmt::format("invalid segment id {:?} in index metadata", m.id));
      }
      meta.segments.push_back(std::move(m));
    }
    meta.opstamp = j.at("opstamp").get<Opstamp>();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Corrupted, fmt::format("unreadable index metadata: {}", e.what()));
  }
  // Checked here so that an unknown compressor name stops the index at opening, with its own
  // message.
  if (meta.settings.docstore_compressor != "none" && meta.settings.docstore_compressor != "lz4") {
    return Error(ErrorKind::Corrupted,
                 fmt::format("unknown document store compressor {:?}", meta.settings.docstore_compressor));
  }
  return meta;
}

Result<IndexMeta> read_meta(const std::filesystem::path& dir) {
  auto text = read_file(dir / kMetaFile);
  // A failed read keeps its own error and is not relabelled as Corrupted.
  if (!text.ok()) return std::move(text).error();
  return meta_from_json(*text);
}

Status write_meta(const std::filesystem::path& dir, const IndexMeta& meta) {
  return atomic_write(dir / kMetaFile, meta_to_json(meta));
}

// The result starts with meta.json, followed by one name per extension for each segment, in the
// order given. The names carry no directory, and with no segments only meta.json is listed.
std::vector<std::string> managed_files(const std::vector<SegmentMeta>& segments) {
  std::vector<std::string> out{kMetaFile};
  for (const auto& s : segments) {
    for (const char* ext : kSegmentExtensions) out.push_back(s.id + ext);
  }
  return out;
}

Status write_managed(const std::filesystem::path& dir, const std::vector<std::string>& files) {
  return atomic_write(dir / kManagedFile, nlohmann::json(files).dump());
}

}  // namespace scrivel
