/*
 * Keeps one flag per column behind a lock, so marks, merges and copies can come from several
 * threads; positions past the end are ignored.
 */
#include "tabrix-query/select/bind/scope_tables.hpp"

#include <utility>

namespace tabrix::query {

UsedColumns::UsedColumns(const UsedColumns& other) : flags_(other.snapshot()) {}

UsedColumns& UsedColumns::operator=(const UsedColumns& other) {
  if (this != &other) {
    // Copied before taking our own lock, so two locks are never held at once and crossed
    // assignments cannot deadlock.
    auto copy = other.snapshot();
    std::scoped_lock hold(lock_);
    flags_ = std::move(copy);
  }
  return *this;
}

void UsedColumns::mark(std::size_t i) const {
  std::scoped_lock hold(lock_);
  if (i < flags_.size()) flags_[i] = 1;
}

void UsedColumns::merge(std::span<const std::uint8_t> flags) {
  std::scoped_lock hold(lock_);
  for (std::size_t i = 0; i < flags.size() && i < flags_.size(); ++i) flags_[i] |= flags[i];
}

std::vector<std::uint8_t> UsedColumns::snapshot() const {
  std::scoped_lock hold(lock_);
  return flags_;
}

}  // namespace tabrix::query
