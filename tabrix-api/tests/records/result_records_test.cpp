// The result records of the report, folder and dataset routes: the exact text each writes, the
// same members in the value form, and every written form read back equal.
#include "records/result_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "records/written_form.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/snapshots/deliveries.hpp"

namespace tabrix::api::result_records_test {
namespace {

namespace json = core::json;

using records_test::at;
using records_test::written;

core::SavedVersionDoc saved_version() {
  core::SavedVersionDoc doc;
  doc.saved_version_id = 3;
  doc.report_id = 4;
  doc.name = "Q1";
  doc.definition_version = 2;
  doc.definition = json::Value(json::Object{});
  doc.datasets = {{9, 1, 5, {}}};
  doc.created_by = 7;
  doc.created_at = at(60);
  return doc;
}

constexpr const char* kSavedVersionMembers =
    R"({"savedVersionId":3,"reportId":4,"name":"Q1","definitionVersion":2,"definition":{},)"
    R"("datasets":[{"datasetId":9,"generation":1,"manifestVersion":5}],"createdBy":7,)"
    R"("createdAt":"1970-01-01T00:01:00Z")";

TEST(ResultRecords, SavedVersionEntryEndsWithTheUnavailableDatasets) {
  core::SavedVersionDoc expiring = saved_version();
  expiring.expires_at = at(120);
  expiring.source = "delivery";
  // Without an expiry the document leaves the member out; the entry still ends with its list.
  EXPECT_EQ(written((SavedVersionEntry{saved_version(), {}})),
            std::string(kSavedVersionMembers) + R"(,"unavailableDatasetIds":[]})");
  EXPECT_EQ(written((SavedVersionEntry{expiring, {9, 2}})),
            std::string(kSavedVersionMembers) +
                R"(,"expiresAt":"1970-01-01T00:02:00Z","source":"delivery","unavailableDatasetIds":[9,2]})");
  // The entry's members come from the document's own form: both texts agree up to the list.
  const std::string doc = json::write_json_text(expiring);
  EXPECT_TRUE(written(SavedVersionEntry{expiring, {}}).starts_with(doc.substr(0, doc.size() - 1))) << doc;
}

TEST(ResultRecords, WritersGiveTheExactText) {
  using Collision = engine::EngineError::SnapshotCollision;
  engine::DeliveryView delivery{5, 4, "Daily", 7, at(0), {}, 11, at(3600), core::DeliveryCopyStatus::Ready, {}};
  // A folder deletion that removed nothing still names all four members.
  EXPECT_EQ(written(FolderRemoval{}), R"({"removedFolders":0,"removedReports":0,"folderIds":[],"reportIds":[]})");
  EXPECT_EQ(written((FolderRemoval{2, 3, {8, 9}, {1, 18446744073709551615u, 2}})),
            R"({"removedFolders":2,"removedReports":3,"folderIds":[8,9],"reportIds":[1,18446744073709551615,2]})");
  EXPECT_EQ(written((DistinctValue{"", "none", 0})), R"({"key":"","label":"none","count":0})");
  // A collision without further keys has exactly three members; with them, they come last.
  EXPECT_EQ(written((Collision{"2024-01-01", {}, 7, 10})), R"({"key":"2024-01-01","existing":7,"incoming":10})");
  EXPECT_EQ(written((Collision{"2024-01-01", {"a", "b"}, 1, 2})),
            R"({"key":"2024-01-01","existing":1,"incoming":2,"keys":["a","b"]})");
  // No expiry: null, never left out; no copies: [].
  EXPECT_EQ(json::write_json_text(delivery),
            R"({"deliveryId":5,"reportId":4,"name":"Daily","createdBy":7,"createdAt":"1970-01-01T00:00:00Z",)"
            R"("expiresAt":null,"subscriptionId":11,"waitUntil":"1970-01-01T01:00:00Z","status":"ready","copies":[]})");
  EXPECT_EQ(json::to_compact(json::write_json_value(delivery)), json::write_json_text(delivery));
}

}  // namespace
}  // namespace tabrix::api::result_records_test
