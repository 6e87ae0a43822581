// Error and Result of the scrivel engine: a kind, the display text and an optional cause.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace scrivel {

enum class ErrorKind {
  Io,               // the file system refused an operation
  AlreadyExists,    // an index already exists in the directory
  DoesNotExist,     // a path, file or index is missing
  LockBusy,         // another writer holds the directory
  Corrupted,        // index files are damaged or of an unknown format
  InvalidArgument,  // the caller asked for something the engine cannot do
  Schema,           // a field is unknown or lacks the needed options
  WriterKilled,     // an indexing thread stopped after an error
  Internal,         // a thread could not be joined or failed unexpectedly
};

// The display text is the whole story shown to users; the cause, when present, is the
// lower-level error it came from (already folded into the text where it matters).
class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Returns a new error of `kind` with `message`; this one becomes its cause.
  Error wrap(ErrorKind kind, std::string message) const& {
    Error outer(kind, std::move(message));
    outer.cause_ = std::make_shared<Error>(*this);
    return outer;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace scrivel
