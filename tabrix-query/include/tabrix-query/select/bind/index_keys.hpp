#pragma once
// The keys of an index condition `Equals` (host.hpp): the column equals one of them.
//
// An IN list of a great many constants states as many keys. They are not copied out of the bound
// IN: the keys are those listed here, then the values of the IN's own shared value list, each
// made as it is read. Reading is safe from any number of threads at once.

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {

/// A key value of an index condition.
using IndexKey = std::variant<double, bool, std::string>;

class IndexKeys {
 public:
  /// Reads the keys in order, each made when read.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = IndexKey;
    using difference_type = std::ptrdiff_t;
    using reference = IndexKey;
    using pointer = void;

    Iterator() = default;
    Iterator(const IndexKeys* keys, std::size_t i) noexcept : keys_(keys), i_(i) {}
    IndexKey operator*() const { return (*keys_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }

   private:
    const IndexKeys* keys_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = IndexKey;

  IndexKeys() = default;
  IndexKeys(std::vector<IndexKey> listed) : listed_(std::move(listed)) {}  // NOLINT: a list of keys is keys
  /// `listed`, then the values of `values`, none of which may be blank.
  IndexKeys(std::vector<IndexKey> listed, std::shared_ptr<const ValueList> values)
      : listed_(std::move(listed)), values_(std::move(values)) {}

  [[nodiscard]] std::size_t size() const noexcept { return listed_.size() + (values_ ? values_->size() : 0); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  /// Key `i`, below `size()`.
  [[nodiscard]] IndexKey operator[](std::size_t i) const;
  [[nodiscard]] Iterator begin() const noexcept { return Iterator(this, 0); }
  [[nodiscard]] Iterator end() const noexcept { return Iterator(this, size()); }

  /// The same keys in the same order.
  friend bool operator==(const IndexKeys& a, const IndexKeys& b);

 private:
  std::vector<IndexKey> listed_;
  std::shared_ptr<const ValueList> values_;
};

}  // namespace tabrix::query
