#pragma once
// The rows of a temp table, held in blocks that copies share. A temp table is handed out as a
// copy to read or to change and stored back whole; with up to two million rows per table, copying
// every row on each hand-over would cost more than most statements do. A copy of `TempRows` shares
// the blocks, and a change copies only the block it touches, so each copy still behaves as an
// owned table: changing one never shows in another.
//
// A value is used by one task at a time; copies may live on other threads, since shared blocks
// are never written while another copy holds them.

#include <cstddef>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

class TempRows {
 public:
  /// Rows per block filled by `push_back`.
  static constexpr std::size_t kBlockRows = 4096;

  TempRows() = default;
  /// Takes the rows over.
  explicit TempRows(std::vector<Row> rows);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  /// Row `i` (below `size()`).
  [[nodiscard]] const Row& operator[](std::size_t i) const;
  /// Row `i` to change; its block is copied first when another copy shares it.
  [[nodiscard]] Row& mutable_row(std::size_t i);

  void push_back(Row row);

  /// Removes the rows whose position (from 0) is in `positions`; the others keep their order.
  /// Blocks without such a row stay shared.
  void remove_positions(const std::unordered_set<std::size_t>& positions);

  /// The blocks in order, for walking every row without a look-up per row.
  [[nodiscard]] std::vector<std::span<const Row>> blocks() const;

  /// An owned copy of every row, in order.
  [[nodiscard]] std::vector<Row> to_vector() const;

  /// Whether both hold equal rows in the same order.
  friend bool operator==(const TempRows& a, const TempRows& b);

 private:
  // Block k holds the rows from starts_[k] on.
  std::vector<std::shared_ptr<std::vector<Row>>> blocks_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;

  [[nodiscard]] std::size_t block_of(std::size_t i) const;
  void renumber();
};

}  // namespace tabrix::query
