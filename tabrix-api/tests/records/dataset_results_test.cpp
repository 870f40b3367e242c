// The answers of the dataset, report and support-copy routes: the exact text each writes, the same
// members in the value form, the reload result's reading with its defaults and refusals, and every
// written form read back equal.
#include "records/dataset_results.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "records/written_form.hpp"
#include "tabrix-engine/datasets/rows_policy.hpp"

namespace tabrix::api::dataset_results_test {
namespace {

namespace json = core::json;

using records_test::at;
using records_test::written;

// Sets the members up to the dataset list and leaves the rest at their defaults, which is why
// kSummaryMembers shows `deleted` false, three nulls and the kind `dashboard`. at() counts seconds
// from the epoch, so at(60) is written as 00:01:00Z. A change here needs the same change in that
// text.
core::ReportSummary summary() {
  core::ReportSummary s;
  s.report_id = 4;
  s.name = "Sales";
  s.version = 2;
  s.dataset_count = 1;
  s.created_at = at(0);
  s.updated_at = at(60);
  s.dataset_ids = {9};
  return s;
}
// The members of summary() as text, without braces or an outer comma, so that a test can put
// `ownerId` ahead of them and the entry's own members behind.
constexpr const char* kSummaryMembers =
    R"("reportId":4,"name":"Sales","version":2,"datasetCount":1,"createdAt":"1970-01-01T00:00:00Z",)"
    R"("updatedAt":"1970-01-01T00:01:00Z","deleted":false,"folderId":null,"datasetIds":[9],"publicLink":null,)"
    R"("embed":null,"kind":"dashboard")";

TEST(DatasetResults, WritersGiveTheExactText) {
  // No snapshot field: still the list and the blank rows.
  EXPECT_EQ(written(SnapshotInfo{}),
            R"({"snapshotField":null,"snapshotFieldStamped":false,"lastImportAt":null,"snapshots":[],"blankRows":0})");
  // 86400 seconds is one whole day, hence 1970-01-02. The snapshot with an empty key and no rows
  // is still written.
  EXPECT_EQ(written((SnapshotInfo{"Day", true, at(86400), {{"2024-01-01", "1 Jan", 3}, {"", "blank", 0}}, 7})),
            R"({"snapshotField":"Day","snapshotFieldStamped":true,"lastImportAt":"1970-01-02T00:00:00Z",)"
            R"("snapshots":[{"key":"2024-01-01","label":"1 Jan","count":3},{"key":"","label":"blank","count":0}],)"
            R"("blankRows":7})");
  // A rule that removes nothing.
  EXPECT_EQ(written((RetentionPreview{{"2024-01"}, {}, 0, 0})),
            R"({"keep":["2024-01"],"remove":[],"removedRows":0,"savedVersionsHolding":0})");
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit count, and must come out digit for digit.
  // `removedRows` is written as given, not summed from the counts: it stays 5 beside that second
  // key.
  EXPECT_EQ(written((RetentionPreview{{}, {{"2023-12", 5}, {"2023-11", 18446744073709551615u}}, 5, 2})),
            R"({"keep":[],"remove":[{"key":"2023-12","count":5},{"key":"2023-11","count":18446744073709551615}],)"
            R"("removedRows":5,"savedVersionsHolding":2})");
  EXPECT_EQ(written((WindowDropPreview{"2024-03-01", {{"2024-02-29", 1}}, 1})),
            R"({"dropBefore":"2024-03-01","remove":[{"key":"2024-02-29","count":1}],"removedRows":1})");
  EXPECT_EQ(written((SupportCopyResult{12, 2, 300})), R"({"reportId":12,"datasetCount":2,"rowCount":300})");
}

// Tells a member left out from one written as null. For the granter and the group, `{}` leaves the
// member out, while an empty inner optional means the grant is known but has no such id and gives
// null. `lastOpenedAt` has no such third state: unset, it is null.
TEST(DatasetResults, ReportListEntryLeavesOutWhatItDoesNotCarry) {
  struct Case {
    const char* name;
    ReportListEntry entry;
    std::string expected;
  };
  // The summary's members stand directly in the entry, not in an object of their own. The
  // std::string is needed because two character pointers cannot be added.
  const std::string head = std::string(R"({"ownerId":3,)") + kSummaryMembers;
  const Case cases[] = {
      {"no via, no grant, no opening", {3, summary(), core::AccessLevel::View, {}, {}, {}, {}, {}},
       head + R"(,"mode":"view","lastOpenedAt":null,"publicBlockedBy":[]})"},
      {"grant without granter or group",
       {3, summary(), core::AccessLevel::Edit, auth::AccessVia::Report, std::optional<std::uint64_t>{},
        std::optional<std::uint64_t>{}, at(120), {8, 2}},
       head + R"(,"mode":"edit","via":"report","grantedBy":null,"viaGroupId":null,)"
              R"("lastOpenedAt":"1970-01-01T00:02:00Z","publicBlockedBy":[8,2]})"},
      {"through a folder's group grant",
       {3, summary(), core::AccessLevel::Manage, auth::AccessVia::Folder, std::optional<std::uint64_t>{5},
        std::optional<std::uint64_t>{6}, {}, {}},
       head + R"(,"mode":"manage","via":"folder","grantedBy":5,"viaGroupId":6,"lastOpenedAt":null,)"
              R"("publicBlockedBy":[]})"},
      {"by role", {3, summary(), core::AccessLevel::Admin, auth::AccessVia::Role, {}, {}, {}, {}},
       head + R"(,"mode":"admin","via":"role","lastOpenedAt":null,"publicBlockedBy":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the routes write listing entries; a null granter reads back as no grant information.
    EXPECT_EQ(written(c.entry, false), c.expected);
  }
  // Entry 0 carries no grant members and entry 2 has both ids set, so neither holds the null
  // granter that keeps the loop from reading back. The indices follow the order of the table.
  EXPECT_EQ(written(cases[0].entry), cases[0].expected);
  EXPECT_EQ(written(cases[2].entry), cases[2].expected);
}

TEST(DatasetResults, RowsPolicyChangeCarriesTheSchemaAsItsOwnFormWritesIt) {
  engine::RowsPolicyChange change;
  change.schema.name = "Sales";
  // Taken from the schema's own writer, so a new schema member does not break this test. Below,
  // null (not set) and 0 (set, no rows) must stay apart.
  const std::string schema = json::write_json_text(change.schema);
  EXPECT_EQ(written(change), R"({"schema":)" + schema + R"(,"rewritten":null})");
  change.rewritten = 0;
  EXPECT_EQ(written(change), R"({"schema":)" + schema + R"(,"rewritten":0})");
}

TEST(DatasetResults, ReloadResultReadsAndWrites) {
  core::ReloadResult full{{7, "imp", 2, 9, 100, 5}, 1, 2, 3, 4, 5, {{"a", core::FieldType::Text, core::FieldType::Number}},
                          {"b"}};
  // The six import members come first and flat, then the counts in order, so the 1 after the
  // import is `removed`; `newFields` closes the object.
  const std::string text = written(full);
  EXPECT_TRUE(text.starts_with(R"({"datasetId":7,"importId":"imp","generation":2,"manifestVersion":9,)"
                               R"("firstRecordId":100,"recordCount":5,"removed":1,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("newFields":["b"]})")) << text;

  // Just the import's six members: the five counts default to 0 and both field lists to empty.
  const char* six = R"({"datasetId":7,"importId":"imp","generation":2,"manifestVersion":9,"firstRecordId":100,"recordCount":5})";
  auto only_import = json::read_json_text<core::ReloadResult>(six);
  ASSERT_TRUE(only_import.has_value()) << only_import.error().to_string();
  EXPECT_EQ(*only_import, (core::ReloadResult{{7, "imp", 2, 9, 100, 5}, 0, 0, 0, 0, 0, {}, {}}));

  struct Refusal {
    const char* text;
    const char* message;
  };
  // The columns tell when a refusal falls: 0 before the bracket is consumed, 22 at the closing
  // quote of the repeated key, 83 at the closing brace, once no more members can come, and 109 at
  // the end of `-1`.
  const Refusal refusals[] = {
      {"[7]", "invalid type: sequence, expected struct ReloadResult at line 1 column 0"},
      {R"({"removed":1,"removed":2})", "duplicate field `removed` at line 1 column 22"},
      {R"({"datasetId":7,"importId":"i","generation":2,"manifestVersion":9,"firstRecordId":1})",
       "missing field `recordCount` at line 1 column 83"},
      {R"({"datasetId":7,"importId":"i","generation":2,"manifestVersion":9,"firstRecordId":1,"recordCount":1,)"
       R"("added":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 109"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    auto read = json::read_json_text<core::ReloadResult>(r.text);
    ASSERT_FALSE(read.has_value());
    // The four texts are well-formed JSON, so the refusal concerns what they hold and falls in the
    // Data category.
    EXPECT_EQ(read.error().category, json::Error::Category::Data);
    EXPECT_EQ(read.error().to_string(), r.message);
  }
}

}  // namespace
}  // namespace tabrix::api::dataset_results_test
