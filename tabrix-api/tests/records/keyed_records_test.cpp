// Optional records by their key text: absent ones skipped, later records of a key winning.
#include "records/keyed_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tabrix::api::keyed_records_test {
namespace {

// Indexes a short list of optional records through a key function the caller supplies and compares
// the whole resulting map. The four slots hold a gap and a repeated key, so two entries must
// remain, and an empty span must give an empty map.
struct Receipt {
  std::string key;
  int seq = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

TEST(KeyedRecords, IndexingSkipsAbsentEntriesAndKeepsTheLaterRecordOfAKey) {
  const std::vector<std::optional<Receipt>> records = {Receipt{"k", 1}, std::nullopt, Receipt{"j", 2},
                                                       Receipt{"k", 3}};
  const auto index =
      index_records_by_key(std::span<const std::optional<Receipt>>(records), [](const Receipt& r) { return r.key; });
  // Key "k" comes with seq 1 and then seq 3, so its entry must carry 3.
  EXPECT_EQ(index, (std::map<std::string, Receipt>{{"j", {"j", 2}}, {"k", {"k", 3}}}));
  EXPECT_TRUE(index_records_by_key(std::span<const std::optional<Receipt>>{}, [](const Receipt& r) {
                return r.key;
              }).empty());
}

}  // namespace
}  // namespace tabrix::api::keyed_records_test
