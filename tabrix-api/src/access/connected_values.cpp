/*
 * Keeps connected values in a bounded map for a limited time. Each put stamps its entry with the
 * injected time source, and get compares that stamp with the present, treating an entry that has
 * reached the ttl as absent but leaving it in place.
 */
#include "access/connected_values.hpp"

#include <utility>

#include "tabrix-core/dataset/row_filter_hash.hpp"

namespace tabrix::api {

std::uint64_t connected_values_hash(const ConnectedValuesKey& key) noexcept {
  return core::StableHash()
      .add(std::span<const std::string>(key.fields))
      .add(key.tenant)
      .add(key.dataset)
      .add(key.scope)
      .add(std::span<const std::string>(key.rule_fields))
      .value();
}

// The clock must not be null: the lambda owns it and reads it on every get and put.
ConnectedValuesCache::ConnectedValuesCache(std::chrono::nanoseconds ttl, std::shared_ptr<const Clock> clock,
                                           KeyHash hash)
    : ConnectedValuesCache(ttl, [clock = std::move(clock)] { return clock->now(); }, std::move(hash)) {}

ConnectedValuesCache::ConnectedValuesCache(std::chrono::nanoseconds ttl, std::function<Clock::time_point()> now,
                                           KeyHash hash)
    : ttl_(ttl), now_(std::move(now)), entries_(Hasher{std::move(hash)}) {}

std::optional<ConnectedValues> ConnectedValuesCache::get(const ConnectedValuesKey& key) const {
  // Read before the lookup, so an entry put in between can carry a later stamp; its age then
  // counts as zero.
  const Clock::time_point now = now_();
  const std::optional<Entry> entry = entries_.get(key);
  if (!entry) return std::nullopt;
  const auto age = now > entry->stored_at ? now - entry->stored_at : Clock::duration::zero();
  if (age >= ttl_) return std::nullopt;
  return entry->values;
}

void ConnectedValuesCache::put(ConnectedValuesKey key, ConnectedValues values) {
  entries_.put_within(kMaxEntries, std::move(key), Entry{now_(), std::move(values)});
}

std::size_t ConnectedValuesCache::size() const { return entries_.size(); }

}  // namespace tabrix::api
