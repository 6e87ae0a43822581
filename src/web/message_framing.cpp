// Body length checks.
#include "web/message_framing.h"

namespace korvane::web {

std::optional<std::string> framing_problem(const httplib::Headers& headers) {
  const auto lengths = headers.count("Content-Length");
  if (lengths == 0) return std::nullopt;
  if (lengths > 1) return std::string("more than one Content-Length header");
  if (headers.count("Transfer-Encoding") > 0) return std::string("both Transfer-Encoding and Content-Length");
  const std::string& value = headers.find("Content-Length")->second;
  // Up to 18 digits: the number fits a 64-bit count without overflow.
  bool digits = !value.empty() && value.size() <= 18;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (!digits) return "invalid Content-Length " + value;
  return std::nullopt;
}

}  // namespace korvane::web
