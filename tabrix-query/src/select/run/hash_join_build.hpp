#pragma once
// The build side of a hash join: the joined table's rows chained by key, and how a row's key is
// found (as one string of key bytes, or among the scope rows' numbered keys). The probes of
// hash_join.cpp and hash_join_parts.cpp read it; hash_join_build.cpp makes it.

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/run/eval.hpp"
#include "select/run/hash_join.hpp"

namespace tabrix::query {

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
// A key's first table row in 32 bits (`kNoFirst`: none), with `kOnlyRow` set when it is the key's
// only one: a probe then never reads the chain, most keys of a join onto a table of distinct keys.
constexpr std::uint32_t kNoFirst = UINT32_MAX;
constexpr std::uint32_t kOnlyRow = std::uint32_t{1} << 31;

// One side of every key of a join on `row`, as one string: the keys' `append_join_key` bytes one
// after another, equal for two rows exactly when their key texts are equal one by one. False
// when some key has no text: that row meets nothing.
inline std::expected<bool, QueryError> row_join_key(std::span<const JoinKey> keys, BoundExpr JoinKey::*side,
                                                    std::span<const FormulaValue> row,
                                                    const formula::EvalContext& context, std::string& out) {
  out.clear();
  EvalResult held;
  for (const JoinKey& key : keys) {
    const FormulaValue* value = eval_borrowed(key.*side, row, context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    if (!append_join_key(out, *value, key.kind)) return false;
  }
  return true;
}

// Finds each of a joined table row's keys among the scope rows' numbers of that key into `ids`;
// whether all were found (a key no scope row has, or without a text, meets nothing).
inline std::expected<bool, QueryError> find_key_ids(const JoinSpec& join, std::span<const FormulaValue> row,
                                                    const formula::EvalContext& context,
                                                    const LeftJoinKeys& scope_keys, std::span<std::uint32_t> ids) {
  EvalResult held;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const FormulaValue* value = eval_borrowed(join.keys[j].right, row, context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    ids[j] = scope_keys.key_numbers[j]->find(*value);
    if (ids[j] == JoinKeyNumbers::kNone) return false;
  }
  return true;
}

// The build side's rows per key, first to last, as a chain through `next`: one map entry per
// distinct key instead of one list per key.
struct Chain {
  std::size_t first = kNoRow;
  std::size_t last = kNoRow;
};

// The joined table's rows by key.
struct BuildSide {
  KeyIds chain_of;
  std::vector<Chain> chains;
  std::vector<std::size_t> next;  ///< per table row, the next of its key's rows
  /// The chains are those of the scope rows' distinct keys, by their numbers: `chain_of` is empty.
  bool by_scope_keys = false;
  /// With `by_scope_keys`, per table row its scope key's number (`JoinKeyNumbers::kNone`: none).
  std::vector<std::uint32_t> key_of_row;

  /// With the scope rows' keys numbered (a join on one key), each table row's key is found among
  /// them by its value, and the chains are the scope keys' own; a table row whose key no scope row
  /// has is in none, and no key is turned into bytes.
  std::expected<void, QueryError> make(const JoinSpec& join, std::span<const Row> table_rows,
                                       const formula::EvalContext& context, const LeftJoinKeys& scope_keys);

  /// As above on several keys: each of a row's keys is found among the scope rows' values of that
  /// key, and the tuple of their numbers among the scope rows' tuples. A row one of whose keys no
  /// scope row has (or that has no key text) is in no chain.
  std::expected<void, QueryError> make_by_tuples(const JoinSpec& join, std::span<const Row> table_rows,
                                                 const formula::EvalContext& context, const LeftJoinKeys& scope_keys);

  /// As above, with each table row's scope key number already found (`kNone`: none) among the
  /// `keys` scope keys.
  void make(std::vector<std::uint32_t> keys_of_rows, std::size_t keys);

  /// Chains the rows of `key_of_row` by their keys.
  void link();

  /// With `by_scope_keys`: the table rows of each scope key one after another, key by key (each
  /// key's in table-row order), from `starts[id]` to `starts[id + 1]`. A probe then walks a
  /// key's rows in order instead of chasing a chain through the table.
  void cluster(std::span<const Row> table_rows, std::vector<std::span<const FormulaValue>>& clustered,
               std::vector<std::size_t>& starts) const;

  std::expected<void, QueryError> make(const JoinSpec& join, std::span<const Row> table_rows,
                                       const formula::EvalContext& context);

  void append(Chain& chain, std::size_t k) {
    if (chain.last == kNoRow) {
      chain.first = k;
    } else {
      next[chain.last] = k;
    }
    chain.last = k;
  }

  /// The first table row of each of `keys`' distinct keys (`kNoRow` for none).
  [[nodiscard]] std::vector<std::size_t> firsts(const LeftJoinKeys& keys) const {
    return per_scope_key<std::size_t>(keys, kNoRow, [](const Chain& chain) { return chain.first; });
  }

  /// As `firsts`, each in 32 bits and marked when its key has no other row (`kNoFirst` for none);
  /// the table has fewer than `kOnlyRow` rows.
  [[nodiscard]] std::vector<std::uint32_t> marked_firsts(const LeftJoinKeys& keys) const {
    return per_scope_key<std::uint32_t>(keys, kNoFirst, [](const Chain& chain) {
      return static_cast<std::uint32_t>(chain.first) | (chain.first == chain.last ? kOnlyRow : 0);
    });
  }

  /// Per distinct key of `keys`, `of(chain)` of its chain (`none` where it has none).
  template <class T, class Of>
  [[nodiscard]] std::vector<T> per_scope_key(const LeftJoinKeys& keys, T none, const Of& of) const {
    std::vector<T> out(keys.count(), none);
    for (std::size_t d = 0; d < out.size(); ++d) {
      if (by_scope_keys) {
        if (d < chains.size() && chains[d].first != kNoRow) out[d] = of(chains[d]);
      } else if (d >= keys.distinct.size()) {
        break;
      } else if (const auto id = chain_of.find(keys.distinct[d])) {
        out[d] = of(chains[*id]);
      }
    }
    return out;
  }
};

// The tuples of `scope`'s keys (`LeftJoinKeys::key_ids`) that some row of `table_rows` has, each
// table row's tuple (`JoinKeyNumbers::kNone`: none) and each scope row's among them: the scope
// keys as the probe reads them, the scope rows' found on up to `threads` of the query's workers.
struct TableTuples {
  LeftJoinKeys keys;
  std::vector<std::uint32_t> key_of_row;
};

std::expected<TableTuples, QueryError> tuples_by_table(const JoinSpec& join, std::span<const Row> table_rows,
                                                       const formula::EvalContext& context,
                                                       const LeftJoinKeys& scope, std::size_t threads = 1);

}  // namespace tabrix::query
