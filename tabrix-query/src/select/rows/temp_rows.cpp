/*
 * Keeps a table's rows in shared blocks that are copied only when written to. blocks_ holds the
 * rows in order and starts_ the position of each block's first row, so a lookup finds the block
 * first and then the offset in it. Writers check whether another copy holds the block and leave a
 * shared one untouched. No stored block is empty, and starts_ and size_ must follow each change to
 * blocks_.
 */
#include "tabrix-query/select/rows/temp_rows.hpp"

#include <algorithm>
#include <utility>

namespace tabrix::query {

TempRows::TempRows(std::vector<Row> rows) {
  size_ = rows.size();
  if (size_ != 0) {
    blocks_.push_back(std::make_shared<std::vector<Row>>(std::move(rows)));
    starts_.push_back(0);
  }
}

// Needs i < size_. The last start not above i marks the block: with starts 0, 4, 9, position 4
// gives upper_bound index 2, so block 1.
std::size_t TempRows::block_of(std::size_t i) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

const Row& TempRows::operator[](std::size_t i) const {
  const std::size_t k = block_of(i);
  return (*blocks_[k])[i - starts_[k]];
}

Row& TempRows::mutable_row(std::size_t i) {
  const std::size_t k = block_of(i);
  auto& block = blocks_[k];
  // Cloned before the reference is handed out, so that a write through it stays out of the other
  // copies.
  if (block.use_count() > 1) block = std::make_shared<std::vector<Row>>(*block);
  return (*block)[i - starts_[k]];
}

void TempRows::push_back(Row row) {
  // A shared or full last block is left alone: appending to it would show in the other copies.
  if (blocks_.empty() || blocks_.back().use_count() > 1 || blocks_.back()->size() >= kBlockRows) {
    auto block = std::make_shared<std::vector<Row>>();
    block->reserve(kBlockRows);
    blocks_.push_back(std::move(block));
    starts_.push_back(size_);
  }
  blocks_.back()->push_back(std::move(row));
  ++size_;
}

void TempRows::remove_positions(const std::unordered_set<std::size_t>& positions) {
  if (positions.empty()) return;
  std::vector<std::shared_ptr<std::vector<Row>>> kept;
  kept.reserve(blocks_.size());
  for (std::size_t k = 0; k < blocks_.size(); ++k) {
    const std::vector<Row>& block = *blocks_[k];
    // The positions count rows as they stood before the removal, so starts_ must stay as it is
    // until the loop ends.
    const std::size_t first = starts_[k];
    bool touched = false;
    for (std::size_t j = 0; j < block.size() && !touched; ++j) touched = positions.contains(first + j);
    if (!touched) {
      kept.push_back(std::move(blocks_[k]));
      continue;
    }
    // Rebuilt rather than erased in place, since another copy may share the block.
    auto rest = std::make_shared<std::vector<Row>>();
    for (std::size_t j = 0; j < block.size(); ++j) {
      if (!positions.contains(first + j)) rest->push_back(block[j]);
    }
    if (!rest->empty()) kept.push_back(std::move(rest));
  }
  blocks_ = std::move(kept);
  renumber();
}

void TempRows::renumber() {
  starts_.clear();
  size_ = 0;
  for (const auto& block : blocks_) {
    starts_.push_back(size_);
    size_ += block->size();
  }
}

std::vector<std::span<const Row>> TempRows::blocks() const {
  std::vector<std::span<const Row>> out;
  out.reserve(blocks_.size());
  for (const auto& block : blocks_) out.emplace_back(*block);
  return out;
}

std::vector<Row> TempRows::to_vector() const {
  std::vector<Row> out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.insert(out.end(), block->begin(), block->end());
  return out;
}

bool operator==(const TempRows& a, const TempRows& b) {
  if (a.size_ != b.size_) return false;
  // Compared by position, so two tables split into different blocks can still be equal.
  for (std::size_t i = 0; i < a.size_; ++i) {
    const Row& x = a[i];
    const Row& y = b[i];
    if (x.size() != y.size()) return false;
    for (std::size_t c = 0; c < x.size(); ++c) {
      if (!(x[c] == y[c])) return false;
    }
  }
  return true;
}

}  // namespace tabrix::query
