#pragma once
// The keys a join pushes into the table it reads, in the form a scan tests a row against: the
// keys' `append_join_key` bytes rather than their texts. A row's key then costs no printing of its
// number and no walk through a node-based set of strings, and most number keys (small whole
// numbers) are tested with one bit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/records.hpp"
#include "tabrix-query/select/row_keys.hpp"

namespace tabrix::query {

/// A set of join keys of one kind, given by their `append_join_key` bytes. `contains(v)` is true
/// exactly when `v`'s `join_key_text` under that kind is the key text of one of the keys added:
/// bytes are equal exactly when key texts are. A plain value once built: safe to read from any
/// number of threads while nobody adds to it.
class JoinKeyFilter {
 public:
  explicit JoinKeyFilter(ValueKind kind) : kind_(kind) {}

  /// Adds the key whose `append_join_key` bytes (under this set's kind) are `bytes`.
  void add_bytes(std::string_view bytes);
  /// Whether `value` meets one of the keys.
  [[nodiscard]] bool contains(const formula::FormulaValue& value) const;
  /// The number of distinct keys added.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] ValueKind kind() const noexcept { return kind_; }
  /// The keys' `join_key_text`s, made from their bytes: what an index lookup reads.
  [[nodiscard]] std::shared_ptr<const std::unordered_set<std::string>> texts() const;

 private:
  /// Whole numbers below this are held as bits.
  static constexpr std::uint64_t kSmallNumbers = std::uint64_t{1} << 22;

  void add_number(double x);
  /// `x` is finite, its zero the positive one.
  [[nodiscard]] bool contains_number(double x) const noexcept;
  void grow_words();

  ValueKind kind_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> small_;  ///< bit n: the whole number n is a key
  KeyTextsHash hash_;
  /// Other number keys by their bits, probed in place: a power of two of slots, 0 for free (the
  /// bits of +0 are 0, and +0 is a small number).
  std::vector<std::uint64_t> words_;
  std::size_t word_count_ = 0;
  KeyIds others_;  ///< the keys that are not numbers, by their bytes
};

}  // namespace tabrix::query
