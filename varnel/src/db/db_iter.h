// The public iterator's implementation: a merged internal view filtered by a snapshot.
#pragma once

#include <memory>
#include <string>

#include "tree/iterators.h"
#include "varnel/iterator.h"

namespace varnel {

class Iterator::Impl {
 public:
  // `keep_alive` holds the store open while the iterator lives.
  Impl(std::unique_ptr<InternalIter> it, std::uint64_t snapshot, std::shared_ptr<void> keep_alive)
      : it_(std::move(it)), snapshot_(snapshot), keep_alive_(std::move(keep_alive)) {
    it_->seek_to_first();
    find_next();
  }
  bool valid() const { return valid_; }
  void next() {
    it_->next();
    find_next();
  }
  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }
  const Status& status() const { return status_; }

 private:
  void find_next() {
    while (it_->valid()) {
      std::string_view ikey = it_->key();
      std::string_view user = user_key_of(ikey);
      // Entries at or past the snapshot were written after the iterator was made; an entry
      // of the key just yielded (or deleted) is an older version.
      if (seqno_of(ikey) >= snapshot_ || (have_key_ && user == key_)) {
        it_->next();
        continue;
      }
      key_.assign(user);
      have_key_ = true;
      if (type_of(ikey) == ValueType::Value) {
        value_ = it_->value();
        valid_ = true;
        return;
      }
      it_->next();
    }
    valid_ = false;
    status_ = it_->status();
  }

  std::unique_ptr<InternalIter> it_;
  std::uint64_t snapshot_;
  std::shared_ptr<void> keep_alive_;
  std::string key_;
  bool have_key_ = false;
  std::string_view value_;
  bool valid_ = false;
  Status status_;
};

}  // namespace varnel
