/*
 * Carries the reader, live depth, share, version pin and parameters of a read. The with_ methods
 * change a copy and leave the original as it was. The reader cell is held by shared pointer, so
 * copies see the same reader until with_reader gives them a new cell.
 */
#include "tabrix-engine/live/read_scope.hpp"

#include <utility>

namespace tabrix::engine {

std::shared_ptr<const core::Principal> ReaderCell::get() const {
  std::lock_guard lock(mutex_);
  return reader_;
}

// The test and the store happen under one lock, so of two callers racing with different readers,
// one wins and the other gets false.
bool ReaderCell::set_once(std::shared_ptr<const core::Principal> reader) {
  std::lock_guard lock(mutex_);
  if (reader_) return false;
  reader_ = std::move(reader);
  return true;
}

ReadScope ReadScope::for_request() {
  return ReadScope{std::make_shared<ReaderCell>(), 0, std::nullopt, std::nullopt, std::nullopt};
}

ReadScope ReadScope::nested_live() const {
  // The share and the pin stay: a live query reads on behalf of the read that started it.
  ReadScope nested = *this;
  ++nested.live_depth;
  return nested;
}

ReadScope ReadScope::with_reader(std::shared_ptr<const core::Principal> reader) const {
  ReadScope scope = *this;
  // A fresh cell is needed, as the copied one may already be filled and is shared with the
  // original scope.
  scope.reader = std::make_shared<ReaderCell>();
  if (reader) scope.reader->set_once(std::move(reader));
  return scope;
}

ReadScope ReadScope::with_share_key(std::optional<std::uint64_t> share) const {
  ReadScope scope = *this;
  scope.share_key = share;
  return scope;
}

ReadScope ReadScope::with_read_version(std::uint64_t dataset, std::optional<std::uint64_t> version) const {
  ReadScope scope = *this;
  // No version keeps the pin already there, whereas with_share_key clears the share when given
  // none.
  if (version) scope.read_version_pin = ReadVersionPin{dataset, *version};
  return scope;
}

ReadScope ReadScope::with_read_parameters(std::uint64_t dataset,
                                          std::shared_ptr<const std::map<std::string, std::string>> values) const {
  ReadScope scope = *this;
  scope.read_parameters = ReadParameters{dataset, std::move(values)};
  return scope;
}

std::shared_ptr<const std::map<std::string, std::string>> ReadScope::read_parameters_for(
    std::uint64_t dataset) const {
  if (!read_parameters || read_parameters->dataset_id != dataset) return nullptr;
  return read_parameters->values;
}

}  // namespace tabrix::engine
