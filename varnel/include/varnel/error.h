// Error and result types of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnel {

// What went wrong, at the store's level. `Storage` wraps an error of the tree layer
// (tables, blocks, manifests), whose own kind is `TreeErrorKind`.
enum class ErrorKind {
  Storage,
  Io,
  JournalRecovery,
  InvalidVersion,
  Decompress,
  InvalidTrailer,
  InvalidTag,
  Poisoned,
  KeyspaceDeleted,
  Locked,
  Unrecoverable,
  InvalidKey,  // a key outside 1 to 65,535 bytes
};

enum class TreeErrorKind {
  Io,
  Decompress,
  InvalidVersion,
  Unrecoverable,
  ChecksumMismatch,
  InvalidTag,
  InvalidTrailer,
  InvalidHeader,
  Utf8,
};

const char* to_string(ErrorKind kind);
const char* to_string(TreeErrorKind kind);

// A kind and its payload. The payload is the text shown in parentheses after the kind's
// name (an OS error text, a journal problem, "got: 1, expected: 2"...); may be empty.
class Error {
 public:
  Error(ErrorKind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  static Error storage(TreeErrorKind kind, std::string payload = {});
  // An OS error: `errnum` is the errno value, `context` what was being done ("write", path).
  static Error io(int errnum, std::string_view context);
  static Error storage_io(int errnum, std::string_view context);
  static Error checksum_mismatch(std::uint64_t got, std::uint64_t expected);

  ErrorKind kind() const { return kind_; }
  // Set only for `ErrorKind::Storage`.
  std::optional<TreeErrorKind> tree_kind() const { return tree_kind_; }
  const std::string& payload() const { return payload_; }
  // errno of an I/O error, 0 otherwise.
  int os_error() const { return os_error_; }

  // "VarnelError: Locked", "VarnelError: Io(No space left on device (os error 28): ...)",
  // "VarnelError: Storage(LsmTreeError: ChecksumMismatch { got: 1, expected: 2 })".
  std::string to_string() const;
  // The tree layer's own text, "LsmTreeError: ..." (empty unless kind() is Storage).
  std::string tree_string() const;

 private:
  ErrorKind kind_;
  std::optional<TreeErrorKind> tree_kind_;
  std::string payload_;
  int os_error_ = 0;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Requires: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // Requires: !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace varnel
