// Attachment keys: the file names of attachments in the attachments directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::db {

// "activitystreams" for the activitystreams code, "twitter" for any other code.
std::string_view attachment_source_name(std::uint32_t source_type_code);

// Lower-case hexadecimal SHA-256 of "<source type name>/<attachment name>"; always 64 chars.
std::string attachment_key(std::string_view source_type_name, std::string_view name);

}  // namespace korvane::db
