#pragma once
// The hash join of one JOIN, over rows already in memory: the joined table's rows are the build
// side, the scope rows joined so far probe it one by one.
//
// Two rows meet when the `join_key_text`s of their keys are equal byte for byte, key by key; a
// value without a key text (blank, the empty text) meets nothing, not even another blank. Rows
// are keyed by one canonical string per row (the keys' `append_join_key` bytes one after
// another), so a row key costs at most one allocation however many keys the join has, and a
// number is never printed.
//
// The output grows by the product of equal keys, so it is charged to the statement's memory
// budget while it grows, beside the cancellation check, and a join whose output does not fit
// fails long before it is built.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tabrix-query/select/join_bind.hpp"
#include "tabrix-query/select/records.hpp"
#include "tabrix-query/select/row_sink.hpp"

namespace tabrix::query {

/// Joins the scope rows `rows` (consumed) with the joined table's own rows `table_rows` by
/// `join`'s keys (`left` on a scope row, `right` on a table row), its residual and its kind.
/// A joined row is the scope row with the table row's values at `first_column` onwards; a pair
/// whose residual is not true is dropped and does not count as a match.
///
/// Output order: for each scope row in order, its joined rows in table-row order, or (LEFT and
/// FULL) the scope row itself when nothing matched; then, for FULL, each unmatched table row in
/// order as a row of `scope_width` blanks with its values at `first_column` onwards.
///
/// Charges: `table_rows` to the memory budget before probing; the output in batches of
/// `kRowsPerRunningCheck` as it grows (and what remains at the end), each batch beside a call of
/// the host's `check_running`. Errors: evaluation of the keys and the residual, the host's
/// cancellation, the memory budget's message (50004).
[[nodiscard]] std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                                    std::size_t first_column, std::size_t scope_width,
                                                                    std::vector<Row> rows,
                                                                    std::span<const Row> table_rows);

/// The scope rows' keys of a join, made once: each distinct row key (the `append_join_key` bytes
/// of every key's `left`, in order) and which of them each row has.
struct LeftJoinKeys {
  static constexpr std::uint32_t kNoKey = UINT32_MAX;  ///< the row has a key without a text
  std::vector<std::string> distinct;
  std::vector<std::uint32_t> of_row;  ///< per scope row, an index into `distinct` or `kNoKey`
};

/// As above with the scope rows' keys already made. The keys are then not evaluated again, so
/// evaluating them must have succeeded on every row, and each distinct key is looked up once.
/// `left_keys` whose `of_row` has another length than `rows` are ignored and the keys evaluated.
/// With a `sink`, the joined rows go to it in the output order and none are returned; they are
/// charged as the output would be, and the sink's errors end the join.
[[nodiscard]] std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                                    std::size_t first_column, std::size_t scope_width,
                                                                    std::vector<Row> rows,
                                                                    std::span<const Row> table_rows,
                                                                    const LeftJoinKeys& left_keys,
                                                                    RowSink* sink = nullptr);

/// Scope rows held one after another, `width` values each (`count` rows): all that a join whose
/// output is only handed on needs of them, without a list of rows. Numbers and blanks, most of
/// what such rows hold, are held in place in 16 bytes; other values in a list beside.
struct FlatRows {
  /// Rows per block: the rows grow a block at a time, never moving what they hold.
  static constexpr std::size_t kBlockRows = 4096;
  static constexpr std::uint64_t kNumber = UINT64_MAX;
  static constexpr std::uint64_t kBlank = UINT64_MAX - 1;

  /// A number (`other` is `kNumber`), a blank (`kBlank`) or the value at `other` in `others`.
  struct Cell {
    double number = 0;
    std::uint64_t other = kBlank;
  };

  std::size_t width = 0;
  std::size_t count = 0;
  std::vector<std::vector<Cell>> blocks;  ///< `kBlockRows` rows each, the last maybe fewer
  std::vector<FormulaValue> others;

  /// Appends `row`'s `width` values as the next row (`count` grows).
  template <class ValueAt>
  void append(const ValueAt& value_at) {
    if (count % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * width);
    std::vector<Cell>& block = blocks.back();
    for (std::size_t p = 0; p < width; ++p) {
      const FormulaValue& v = value_at(p);
      if (const double* x = std::get_if<double>(&v.v)) {
        block.push_back(Cell{*x, kNumber});
      } else if (v.is_blank()) {
        block.push_back(Cell{0, kBlank});
      } else {
        block.push_back(Cell{0, others.size()});
        others.push_back(v);
      }
    }
    ++count;
  }

  /// Writes row r's values over the first `width` entries of `into`.
  void load(std::size_t r, FormulaValue* into) const {
    const Cell* cells = blocks[r / kBlockRows].data() + (r % kBlockRows) * width;
    for (std::size_t p = 0; p < width; ++p) {
      const Cell& c = cells[p];
      FormulaValue& to = into[p];
      if (c.other == kNumber) {
        if (double* y = std::get_if<double>(&to.v)) {
          *y = c.number;
        } else {
          to.v.emplace<double>(c.number);
        }
      } else if (c.other == kBlank) {
        if (!to.is_blank()) to = FormulaValue{};
      } else {
        to = others[c.other];
      }
    }
  }
};

/// `hash_join` with a `sink` over scope rows held flat (`table_rows` consumed): scope row r is
/// `rows`' row r with blanks up to `scope_width`. The same rows go to the sink in the same order,
/// charged and checked as there, with the same errors; the number of rows handed on.
/// `left_keys.of_row` must have a key per row. Not for FULL joins.
[[nodiscard]] std::expected<std::uint64_t, QueryError> hash_join_flat(const QueryEnv& env, const JoinSpec& join,
                                                                      std::size_t first_column,
                                                                      std::size_t scope_width, const FlatRows& rows,
                                                                      std::vector<Row> table_rows,
                                                                      const LeftJoinKeys& left_keys, RowSink& sink);

}  // namespace tabrix::query
