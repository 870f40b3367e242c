#pragma once
// A 64-bit hash of a row filter's whole content, for the caches that keep something per filter
// (the values a connected dataset lets through, a reader's filtered view).
//
// Such a cache keys its entries by the filter itself and compares keys by equality; the hash only
// picks the bucket. Two different filters may hash alike, and an entry found by hash alone could
// hand one reader the rows of another, so never let the hash stand in for the key.
//
// Equal filters hash equal, in every process and on every run: the hash is FNV-1a over a form of
// the filter in which every variant, list and text is tagged or counted, so that filters whose
// texts run together differently never share a form. Pure; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/row_filter.hpp"

namespace tabrix::core {

/// FNV-1a, 64-bit, fed piece by piece; every piece is written with its length or a fixed width,
/// so a value's form is never a prefix of another's.
class StableHash {
 public:
  StableHash& add(std::uint64_t value) noexcept;
  StableHash& add(std::string_view text) noexcept;
  /// The count of texts, then each text.
  StableHash& add(std::span<const std::string> texts) noexcept;
  StableHash& add(const RowFilter& filter) noexcept;
  [[nodiscard]] std::uint64_t value() const noexcept { return state_; }

 private:
  void bytes(const void* data, std::size_t size) noexcept;
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

/// The hash of `filter` alone.
[[nodiscard]] std::uint64_t row_filter_hash(const RowFilter& filter) noexcept;

/// `row_filter_hash` as a hash functor for unordered containers keyed by filters.
struct RowFilterHash {
  std::size_t operator()(const RowFilter& filter) const noexcept {
    return static_cast<std::size_t>(row_filter_hash(filter));
  }
};

}  // namespace tabrix::core
