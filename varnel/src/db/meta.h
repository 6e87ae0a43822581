// Records of the meta keyspace: keyspace names to ids, and each keyspace's creation options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varnel/config.h"

namespace varnel {

// Key of the record naming a keyspace; its value is the 8-byte little-endian id.
std::string meta_name_key(std::string_view name);
// Key of one option entry of keyspace `id`.
std::string meta_option_key(std::uint64_t id, std::string_view entry);

// Parses a meta key: 'k' records give a name, 'o' records an id and an entry name.
bool parse_meta_name_key(std::string_view key, std::string* name);
bool parse_meta_option_key(std::string_view key, std::uint64_t* id, std::string* entry);

std::vector<std::pair<std::string, std::string>> encode_options(const KeyspaceOptions& o);
// Unknown entries are ignored; missing ones keep their defaults.
KeyspaceOptions decode_options(const std::map<std::string, std::string>& entries);

}  // namespace varnel
