// Texts of the database's errors: an OS error as the user reads it, and why an open failed.
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "db/database.h"
#include "db/database_internal.h"

namespace korvane::db {

// Pairs the system's wording with its number, so errno 2 reads as "No such file or directory (os
// error 2)" on Linux. std::strerror may reuse its buffer on the next call, so the text is copied
// into the result at once.
std::string io_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

std::string io_error_text(const std::error_code& ec) {
  // Values of these two categories can be read as errno numbers; another category's value would
  // pick an unrelated text, so that category words its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

// The Error stays empty because display() never reads it for this kind.
DatabaseOpenError DatabaseOpenError::locked() { return {Kind::Locked, Error()}; }
DatabaseOpenError DatabaseOpenError::incompatible(std::string message) {
  return {Kind::Incompatible, Error(std::move(message))};
}
DatabaseOpenError DatabaseOpenError::other(Error error) { return {Kind::Other, std::move(error)}; }
DatabaseOpenError DatabaseOpenError::store(std::string cause, Error error) {
  return {Kind::Store, std::move(error), std::move(cause)};
}

std::string DatabaseOpenError::display() const {
  switch (kind_) {
    case Kind::Locked: return "DB LOCKED";
    case Kind::Incompatible: return "INCOMPATIBLE: " + error_.message();
    case Kind::Store: return "STORE: " + cause_ + ": " + error_.message();
    // Leaves the switch for the return below, which gives the general "ERROR: " form.
    case Kind::Other: break;
  }
  return "ERROR: " + error_.message();
}

}  // namespace korvane::db
