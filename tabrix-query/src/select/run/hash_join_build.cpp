/*
 * Groups a joined table's rows by join key, as linked chains of row numbers. Where the scope rows'
 * keys are already numbered, a row's key becomes one of those numbers in `key_of_row`, and `link`
 * then threads the rows; otherwise key bytes are numbered as they come and chained in the same
 * pass. `next` and `chains` are sized before any append, which writes into them by index.
 * `tuples_by_table` works the other way round: it numbers the table's key tuples and looks the
 * scope rows up among them.
 */
#include "hash_join_build.hpp"

#include <string>
#include <utility>

#include "select/rows/rows.hpp"
#include "select/run/eval.hpp"

namespace tabrix::query {

// Picks the cheapest form the scope keys allow: tuples of numbers, then the numbers of a single
// key, then key bytes.
std::expected<void, QueryError> BuildSide::make(const JoinSpec& join, std::span<const Row> table_rows,
                                                const formula::EvalContext& context,
                                                const LeftJoinKeys& scope_keys) {
  if (scope_keys.tuples && join.keys.size() == scope_keys.key_numbers.size()) {
    return make_by_tuples(join, table_rows, context, scope_keys);
  }
  if (!scope_keys.numbers || join.keys.size() != 1) return make(join, table_rows, context);
  const JoinKeyNumbers& numbers = *scope_keys.numbers;
  by_scope_keys = true;
  next.assign(table_rows.size(), kNoRow);
  chains.assign(scope_keys.count(), Chain{});
  key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
  EvalResult held;
  for (std::size_t k = 0; k < table_rows.size(); ++k) {
    const FormulaValue* value = eval_borrowed(join.keys.front().right, table_rows[k], context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    const std::uint32_t id = numbers.find(*value);
    // Only a number that indexes a chain is kept, since `link` and `cluster` use it as a subscript
    // with no further test.
    if (id < chains.size()) key_of_row[k] = id;
  }
  link();
  return {};
}

std::expected<void, QueryError> BuildSide::make_by_tuples(const JoinSpec& join, std::span<const Row> table_rows,
                                                          const formula::EvalContext& context,
                                                          const LeftJoinKeys& scope_keys) {
  by_scope_keys = true;
  next.assign(table_rows.size(), kNoRow);
  chains.assign(scope_keys.count(), Chain{});
  key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
  std::vector<std::uint32_t> ids(join.keys.size());
  for (std::size_t k = 0; k < table_rows.size(); ++k) {
    auto found = find_key_ids(join, table_rows[k], context, scope_keys, ids);
    if (!found) return std::unexpected(std::move(found.error()));
    // The search stops at the first key not found, leaving later `ids` from an earlier row, so
    // they must not be looked up.
    if (!*found) continue;
    if (const std::uint32_t id = scope_keys.tuples->find(ids); id < chains.size()) key_of_row[k] = id;
  }
  link();
  return {};
}

// Every entry must be `kNone` or below `keys`; none is checked here.
void BuildSide::make(std::vector<std::uint32_t> keys_of_rows, std::size_t keys) {
  by_scope_keys = true;
  key_of_row = std::move(keys_of_rows);
  next.assign(key_of_row.size(), kNoRow);
  chains.assign(keys, Chain{});
  link();
}

void BuildSide::link() {
  // The chains are the scope keys', in the order the scope met them: the table's rows reach
  // them at random, so the reads a few rows ahead are started early.
  constexpr std::size_t kAhead = 16;
  // Rows are appended in ascending order, so each chain is too: keys {1, none, 1, 0} give chain 1
  // first 0, last 2 and `next[0]` = 2.
  for (std::size_t k = 0; k < key_of_row.size(); ++k) {
    if (k + kAhead < key_of_row.size() && key_of_row[k + kAhead] != JoinKeyNumbers::kNone) {
      __builtin_prefetch(&chains[key_of_row[k + kAhead]]);
    }
    if (key_of_row[k] != JoinKeyNumbers::kNone) append(chains[key_of_row[k]], k);
  }
}

void BuildSide::cluster(std::span<const Row> table_rows, std::vector<std::span<const FormulaValue>>& clustered,
                        std::vector<std::size_t>& starts) const {
  // A counting sort: counts go one slot up, so that the running sum turns them into starts. Keys
  // {1, none, 1, 0} over two chains count to {0, 1, 2} and sum to {0, 1, 3}, placing rows 3, 0, 2.
  starts.assign(chains.size() + 1, 0);
  for (const std::uint32_t id : key_of_row) {
    if (id != JoinKeyNumbers::kNone) ++starts[id + 1];
  }
  for (std::size_t id = 0; id < chains.size(); ++id) starts[id + 1] += starts[id];
  clustered.resize(starts.back());
  // The write positions advance in a copy, leaving `starts` intact for the caller.
  std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
  for (std::size_t k = 0; k < key_of_row.size(); ++k) {
    // The spans borrow the rows' values, which must outlive `clustered`.
    if (key_of_row[k] != JoinKeyNumbers::kNone) clustered[fill[key_of_row[k]]++] = table_rows[k];
  }
}

std::expected<void, QueryError> BuildSide::make(const JoinSpec& join, std::span<const Row> table_rows,
                                                const formula::EvalContext& context) {
  std::string key;
  next.assign(table_rows.size(), kNoRow);
  for (std::size_t k = 0; k < table_rows.size(); ++k) {
    auto has_key = row_join_key(join.keys, &JoinKey::right, table_rows[k], context, key);
    if (!has_key) return std::unexpected(std::move(has_key.error()));
    if (!*has_key) continue;
    const auto [id, added] = chain_of.add(key);
    // A new key gets its chain at once, keeping `chains` indexable by the ids of `chain_of`.
    if (added) chains.emplace_back();
    append(chains[id], k);
  }
  return {};
}

std::expected<TableTuples, QueryError> tuples_by_table(const JoinSpec& join, std::span<const Row> table_rows,
                                                       const formula::EvalContext& context,
                                                       const LeftJoinKeys& scope, std::size_t threads) {
  TableTuples out;
  auto tuples = std::make_shared<JoinKeyTuples>();
  out.key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
  std::vector<std::uint32_t> ids(join.keys.size());
  for (std::size_t k = 0; k < table_rows.size(); ++k) {
    auto found = find_key_ids(join, table_rows[k], context, scope, ids);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) out.key_of_row[k] = tuples->add(ids);
  }
  const std::size_t n = scope.key_ids.empty() ? 0 : scope.key_ids.front().size();
  // Sized first, because `find_rows` writes through the bare pointer.
  out.keys.of_row.resize(n);
  tuples->find_rows(scope.key_ids, n, out.keys.of_row.data(), threads);
  out.keys.key_numbers = scope.key_numbers;
  out.keys.tuples = std::move(tuples);
  return out;
}

}  // namespace tabrix::query
