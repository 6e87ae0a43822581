// Internal iterators over memtables, tables and levels, and the merge of several.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "memtable/memtable.h"
#include "table/table.h"

namespace varnel {

// Yields internal keys in ascending internal order.
class InternalIter {
 public:
  // Gives memtables, tables and levels one cursor interface and merges several cursors into a
  // single ordered stream. Callers start with seek_to_first(), read key() and value() while
  // valid() holds, and step with next(). Once valid() is false, status() tells the normal end from
  // a failure. The iterators share ownership of what they read, so a source stays alive for as
  // long as it is being scanned.
  virtual ~InternalIter() = default;
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  virtual void next() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  // Stays OK for sources that report no read errors, such as MemtableIter.
  virtual Status status() const { return {}; }
};

class MemtableIter final : public InternalIter {
 public:
  explicit MemtableIter(std::shared_ptr<const Memtable> m) : m_(std::move(m)), it_(m_.get()) {}
  bool valid() const override { return it_.valid(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void next() override { it_.next(); }
  std::string_view key() const override { return it_.internal_key(); }
  std::string_view value() const override { return it_.value(); }

 private:
  // Must be declared before it_, which is constructed from this pointer and destroyed ahead of it.
  std::shared_ptr<const Memtable> m_;
  Memtable::Iter it_;
};

// The tables of one level (sorted, not overlapping), opened one after the other.
class LevelIter final : public InternalIter {
 public:
  explicit LevelIter(std::vector<std::shared_ptr<Table>> tables, std::shared_ptr<DamageLog> damage = nullptr)
      : tables_(std::move(tables)), damage_(std::move(damage)) {}
  bool valid() const override { return cur_ && cur_->valid(); }
  void seek_to_first() override {
    index_ = 0;
    open_current();
  }
  void next() override {
    cur_->next();
    // After an error cur_ stays on the failed table, so status() keeps reporting it and the scan
    // does not run on past missing data.
    if (!cur_->valid() && cur_->status().ok()) {
      ++index_;
      open_current();
    }
  }
  std::string_view key() const override { return cur_->key(); }
  std::string_view value() const override { return cur_->value(); }
  Status status() const override { return cur_ ? cur_->status() : Status{}; }

 private:
  // Passes over tables that yield nothing. After the last table cur_ remains on an exhausted
  // iterator, which makes valid() false; with no tables at all it stays null.
  void open_current() {
    while (index_ < tables_.size()) {
      cur_ = std::make_unique<Table::Iter>(tables_[index_], damage_);
      cur_->seek_to_first();
      if (cur_->valid() || !cur_->status().ok()) return;
      ++index_;
    }
  }
  std::vector<std::shared_ptr<Table>> tables_;
  std::shared_ptr<DamageLog> damage_;
  std::size_t index_ = 0;
  std::unique_ptr<Table::Iter> cur_;
};

// Merges children; on equal keys the earlier child wins (children are given newest first).
class MergingIter final : public InternalIter {
 public:
  explicit MergingIter(std::vector<std::unique_ptr<InternalIter>> children)
      : children_(std::move(children)) {}
  bool valid() const override { return current_ != nullptr; }
  void seek_to_first() override {
    for (auto& c : children_) c->seek_to_first();
    find_smallest();
  }
  void next() override {
    // Only the child that supplied the key advances. An equal key in a later child is not dropped
    // but comes out on the following step.
    current_->next();
    find_smallest();
  }
  std::string_view key() const override { return current_->key(); }
  std::string_view value() const override { return current_->value(); }
  Status status() const override {
    for (auto& c : children_) {
      if (auto s = c->status(); !s.ok()) return s;
    }
    return {};
  }

 private:
  void find_smallest() {
    current_ = nullptr;
    for (auto& c : children_) {
      // Tested before valid(), because a failed child is also invalid and would otherwise pass for
      // a finished one.
      if (!c->status().ok()) {
        current_ = nullptr;  // stop at the first error rather than skip data
        return;
      }
      if (!c->valid()) continue;
      // The strict comparison keeps the earlier child on a tie.
      if (current_ == nullptr || compare_internal(c->key(), current_->key()) < 0) current_ = c.get();
    }
  }
  std::vector<std::unique_ptr<InternalIter>> children_;
  InternalIter* current_ = nullptr;
};

// Forwards to Table::Iter, which has no virtual methods of its own, so that a single table can be
// a child of MergingIter.
class TableIterAdapter final : public InternalIter {
 public:
  explicit TableIterAdapter(std::shared_ptr<Table> t, std::shared_ptr<DamageLog> damage = nullptr)
      : it_(std::move(t), std::move(damage)) {}
  bool valid() const override { return it_.valid(); }
  void seek_to_first() override { it_.seek_to_first(); }
  void next() override { it_.next(); }
  std::string_view key() const override { return it_.key(); }
  std::string_view value() const override { return it_.value(); }
  Status status() const override { return it_.status(); }

 private:
  Table::Iter it_;
};

}  // namespace varnel
