// Error texts of the store and of its tree layer.
#include <fmt/format.h>

#include <cstring>

#include "varnel/error.h"

namespace varnel {

// Creates the store's errors and renders them as text. An error from the tree layer has kind
// Storage plus a tree kind, and its text is nested inside the store's own. The factory functions
// fill in kind, payload and OS error number, and to_string later picks the layout from them. Both
// enum switches return "Unknown" for a value outside the listed ones.
const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Io: return "Io";
    case ErrorKind::JournalRecovery: return "JournalRecovery";
    case ErrorKind::InvalidVersion: return "InvalidVersion";
    case ErrorKind::Decompress: return "Decompress";
    case ErrorKind::InvalidTrailer: return "InvalidTrailer";
    case ErrorKind::InvalidTag: return "InvalidTag";
    case ErrorKind::Poisoned: return "Poisoned";
    case ErrorKind::KeyspaceDeleted: return "KeyspaceDeleted";
    case ErrorKind::Locked: return "Locked";
    case ErrorKind::Unrecoverable: return "Unrecoverable";
    case ErrorKind::InvalidKey: return "InvalidKey";
  }
  return "Unknown";
}

const char* to_string(TreeErrorKind kind) {
  switch (kind) {
    case TreeErrorKind::Io: return "Io";
    case TreeErrorKind::Decompress: return "Decompress";
    case TreeErrorKind::InvalidVersion: return "InvalidVersion";
    case TreeErrorKind::Unrecoverable: return "Unrecoverable";
    case TreeErrorKind::ChecksumMismatch: return "ChecksumMismatch";
    case TreeErrorKind::InvalidTag: return "InvalidTag";
    case TreeErrorKind::InvalidTrailer: return "InvalidTrailer";
    case TreeErrorKind::InvalidHeader: return "InvalidHeader";
    case TreeErrorKind::Utf8: return "Utf8";
  }
  return "Unknown";
}

Error Error::storage(TreeErrorKind kind, std::string payload) {
  Error e(ErrorKind::Storage, std::move(payload));
  e.tree_kind_ = kind;
  return e;
}

// Gives, for example, "No such file or directory (os error 2): data/7.sst" on Linux; the part from
// the colon on is left out when there is no context.
static std::string os_text(int errnum, std::string_view context) {
  std::string s = fmt::format("{} (os error {})", std::strerror(errnum), errnum);
  if (!context.empty()) s += fmt::format(": {}", context);
  return s;
}

Error Error::io(int errnum, std::string_view context) {
  Error e(ErrorKind::Io, os_text(errnum, context));
  e.os_error_ = errnum;
  return e;
}

// Differs from io in its kind: the result is Storage with tree kind Io. Code that looks for I/O
// failures must test both forms, as Tree::open does.
Error Error::storage_io(int errnum, std::string_view context) {
  Error e = storage(TreeErrorKind::Io, os_text(errnum, context));
  e.os_error_ = errnum;
  return e;
}

Error Error::checksum_mismatch(std::uint64_t got, std::uint64_t expected) {
  return storage(TreeErrorKind::ChecksumMismatch,
                 fmt::format("got: {}, expected: {}", got, expected));
}

// Empty when no tree kind is set. A checksum mismatch puts its payload in braces, and other kinds
// use parentheses; the doubled braces in the format string are how fmt writes a literal one.
std::string Error::tree_string() const {
  if (!tree_kind_) return {};
  const char* name = varnel::to_string(*tree_kind_);
  if (payload_.empty()) return fmt::format("LsmTreeError: {}", name);
  if (*tree_kind_ == TreeErrorKind::ChecksumMismatch)
    return fmt::format("LsmTreeError: {} {{ {} }}", name, payload_);
  return fmt::format("LsmTreeError: {}({})", name, payload_);
}

// A mismatch of 1 against 2 reads "VarnelError: Storage(LsmTreeError: ChecksumMismatch { got: 1,
// expected: 2 })". The other kinds print their name, followed by the payload in parentheses if
// there is one.
std::string Error::to_string() const {
  if (kind_ == ErrorKind::Storage) return fmt::format("VarnelError: Storage({})", tree_string());
  if (payload_.empty()) return fmt::format("VarnelError: {}", varnel::to_string(kind_));
  return fmt::format("VarnelError: {}({})", varnel::to_string(kind_), payload_);
}

}  // namespace varnel
