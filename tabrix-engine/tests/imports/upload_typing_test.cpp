// How an upload's columns type the fields an append publishes when names repeat, and the result
// an import records of the manifest it published.
#include <gtest/gtest.h>

#include "tabrix-engine/imports/append_rules.hpp"
#include "tabrix-engine/imports/imports.hpp"

namespace tabrix::engine {
namespace {

using core::FieldType;
using core::ScratchColumn;

// Amount (number) and Day (date), with a filter on each, one over both and one on Region.
core::DatasetSchema typed_upload_schema() {
  core::DatasetSchema s;
  s.fields = {{1, "Amount", FieldType::Number}, {2, "Day", FieldType::Date}, {3, "Region", FieldType::Text}};
  s.next_field_id = 4;
  s.filters = {
      {5, 1, FieldType::Number, false, {}, {core::FilterSource::Report}},
      {6, 1, FieldType::Number, false, {{1, FieldType::Number, false}, {2, FieldType::Date, false}},
       {core::FilterSource::Key}},
      {7, 3, FieldType::Text, true, {}, {core::FilterSource::Report}},
      {8, 2, FieldType::Date, false, {}, {core::FilterSource::Report}},
  };
  return s;
}

TEST(UploadTyping, RepeatedNamesRetypeAFieldOnceAndNameANewFieldOnce) {
  const AppendSnapshotColumn not_stamped{"Day", 1, false};
  core::AppendScratch scratch;
  scratch.columns = {
      ScratchColumn{"Amount", true, false, false, true},  // a text in a number field
      ScratchColumn{"Day", true, false, false, false},    // a number in a date field
      ScratchColumn{"Amount", false, true, false, false},
      ScratchColumn{"Note", false, false, false, true},
      ScratchColumn{"Note", true, false, false, false},  // the same name typed again from its own marks
      ScratchColumn{"amount", true, false, false, false},
  };
  const std::vector<core::NewField> added = decide_append_fields(scratch, typed_upload_schema(), not_stamped);
  EXPECT_EQ(added, (std::vector<core::NewField>{
                       {"Note", FieldType::Text}, {"Note", FieldType::Number}, {"amount", FieldType::Number}}));
  EXPECT_EQ(scratch.new_fields, (std::vector<std::string>{"Note", "amount"}));
  EXPECT_EQ(scratch.type_changes, (std::vector<core::TypeChange>{{"Amount", FieldType::Number, FieldType::Text},
                                                                 {"Day", FieldType::Date, FieldType::Text}}));
  // Filter 6 covers both retyped fields and is listed for each; Region's filter is not.
  EXPECT_EQ(scratch.retyped_filters, (std::vector<std::uint32_t>{5, 6, 6, 8}));
}

TEST(UploadTyping, TheImportResultCountsTheRecordsBelowNextRecordId) {
  const struct {
    std::uint64_t next_record_id;
    std::uint64_t record_count;
  } cases[] = {{101, 100}, {2, 1}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    core::DatasetManifest manifest;
    manifest.version = 12;
    manifest.generation = 3;
    manifest.next_record_id = c.next_record_id;
    const core::ImportResult result = import_result_from_manifest(9, "nightly-7", manifest);
    EXPECT_EQ(result, (core::ImportResult{.dataset_id = 9,
                                          .import_id = "nightly-7",
                                          .generation = 3,
                                          .manifest_version = 12,
                                          .first_record_id = 1,
                                          .record_count = c.record_count}))
        << c.next_record_id;
  }
}

}  // namespace
}  // namespace tabrix::engine
