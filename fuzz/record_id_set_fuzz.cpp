// Any bytes as a serialized record-id set. A refusal must say why; an accepted set must agree with
// itself (size, ids, membership) and come back equal from its own serialization, which is the one
// canonical form of the set: the bytes of the same ids inserted one by one, and of the set split in
// two and joined again, however the bytes read held their containers (arrays, bitsets, runs).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/storage/record_id_set.hpp"

constexpr std::size_t kMostIdsRebuilt = 300'000;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  using core::RecordIdSet;
  using fuzz::check;
  auto set = RecordIdSet::deserialize(fuzz::as_text(data, size));
  if (!set) {
    check(!set.error().empty());
    return 0;
  }
  const std::vector<std::uint64_t> ids = set->ids();
  check(ids.size() == set->size() && set->empty() == ids.empty());
  check(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end());
  for (const std::uint64_t id : ids) check(set->contains(id));

  const std::string written = set->serialize();
  check(written.size() == set->serialized_size());
  auto again = RecordIdSet::deserialize(written);
  check(again.has_value() && *again == *set && again->ids() == ids);
  check(again->serialize() == written);

  // Built id by id, or joined from every other id and the rest: the same bytes. Past a few hundred
  // thousand ids this costs more than it finds, as a container holds at most 65536.
  if (ids.size() <= kMostIdsRebuilt) {
    RecordIdSet one_by_one, evens, odds;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      one_by_one.insert(ids[i]);
      (i % 2 == 0 ? evens : odds).insert(ids[i]);
    }
    check(one_by_one == *set && one_by_one.serialize() == written);
    evens |= odds;
    check(evens == *set && evens.serialize() == written);
  }

  // Taking an id out and putting it back gives the same set and the same bytes.
  if (!ids.empty()) {
    RecordIdSet changed = *set;
    check(changed.erase(ids.back()) && !changed.contains(ids.back()) && changed.size() + 1 == ids.size());
    check(changed.insert(ids.back()) && changed == *set && changed.serialize() == written);
  }
  return 0;
}
