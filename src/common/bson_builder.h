// BsonBuilder: writes BSON bytes straight into a buffer, for the JSON conversion's hot path.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace korvane {

// Appends elements to one BSON document, giving the same bytes as libbson's appends. Keys must
// hold no NUL byte. Past BSON's size limit every further append is dropped and overflowed()
// says so: the buffer never grows far beyond the limit, whatever the input.
class BsonBuilder {
 public:
  static_assert(std::endian::native == std::endian::little, "BSON numbers are written as they lie in memory");
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::int32_t>::max();

  BsonBuilder() { out_.reserve(1024); }

  // Opens a document (the top one, or an element's); the result is what its close takes.
  std::size_t open() {
    const std::size_t at = out_.size();
    out_.resize(at + 4);
    return at;
  }
  void close(std::size_t at) {
    out_.push_back(0);
    const auto len = static_cast<std::uint32_t>(out_.size() - at);
    std::memcpy(out_.data() + at, &len, 4);
  }
  std::size_t open_document(std::string_view key) { return element(0x03, key) ? open() : kDropped; }
  std::size_t open_array(std::string_view key) { return element(0x04, key) ? open() : kDropped; }
  void close_element(std::size_t at) {
    if (at != kDropped) close(at);
  }

  void null(std::string_view key) { element(0x0A, key); }
  void boolean(std::string_view key, bool b) {
    if (element(0x08, key)) out_.push_back(b ? 1 : 0);
  }
  void float64(std::string_view key, double d) {
    if (element(0x01, key)) append(&d, 8);
  }
  void utf8(std::string_view key, std::string_view s) {
    if (s.size() >= kMaxSize) overflowed_ = true;
    if (!element(0x02, key)) return;
    const auto len = static_cast<std::uint32_t>(s.size() + 1);
    append(&len, 4);
    append(s.data(), s.size());
    out_.push_back(0);
  }

  bool overflowed() const { return overflowed_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

  bool element(std::uint8_t type, std::string_view key) {
    if (overflowed_ || out_.size() + key.size() >= kMaxSize) {
      overflowed_ = true;
      return false;
    }
    out_.push_back(type);
    append(key.data(), key.size());
    out_.push_back(0);
    return true;
  }
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  std::vector<std::uint8_t> out_;
  bool overflowed_ = false;
};

}  // namespace korvane
