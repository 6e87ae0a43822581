// Security headers of the web service: the page's content policy and how attachments go out.
#pragma once

#include <string>
#include <string_view>

namespace korvane::web {

// On every attachment: a file opened on its own runs in a sandbox without script, plugins or
// access to the page's origin.
inline constexpr const char* kAttachmentPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'";

// The page's Content-Security-Policy: its own scripts, styles, fonts, media and API only. The
// inline scripts of `page` are allowed by their SHA-256, so nothing else inline runs. Inline
// styles stay allowed: the page sets its theme through a style element it fills itself.
std::string page_policy(std::string_view page);

// "attachment", with the file name of `path` when it is plain ASCII that needs no quoting.
std::string download_disposition(std::string_view path);

}  // namespace korvane::web
