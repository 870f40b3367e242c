/*
 * Keeps a shared list of entries behind a mutex: the first non-null list set stays, and later
 * setters get that one back.
 */
#include "tabrix-engine/views.hpp"

namespace tabrix::engine {

std::shared_ptr<const HistoryCell::Entries> HistoryCell::get() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::shared_ptr<const HistoryCell::Entries> HistoryCell::set_once(std::shared_ptr<const Entries> entries) {
  std::lock_guard lock(mutex_);
  if (!entries_) entries_ = std::move(entries);
  return entries_;
}

}  // namespace tabrix::engine
