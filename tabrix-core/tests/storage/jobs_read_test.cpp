// The tenant's jobs and a dataset's record changes as read back: the array forms with the values
// they may leave off, and the collections held in key order.
#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::read_error;

TEST(JobsRead, ArrayFormLeavesOffEveryValueAfterTheSchedule) {
  EXPECT_EQ(json::read_json_text<JobEntry>(R"([{"kind":"manual"}])").value(), JobEntry{});
  auto entry = json::read_json_text<JobEntry>(R"([["every",60],null,null,"paused","m",5,null,{"12":"b","3":"a"}])");
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(*entry, (JobEntry{schedule::Every{60}, {}, {}, JobStatus::Paused, "m", 5, {}, {{3, "a"}, {12, "b"}}, {}}));
  EXPECT_EQ(json::write_json_text(entry->sources), R"({"3":"a","12":"b"})");

  // One job key given twice keeps the later entry; an empty document holds no jobs.
  auto jobs = json::read_json_text<JobsDocument>(
      R"({"j":{"schedule":{"kind":"manual"}},"j":{"schedule":{"kind":"every","interval":5}}})");
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  EXPECT_EQ(*jobs, (JobsDocument{{"j", JobEntry{schedule::Every{5}, {}, {}, JobStatus::Never, "", {}, {}, {}, {}}}}));
  EXPECT_EQ(json::read_json_text<JobsDocument>(" {} \n").value(), JobsDocument{});

  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct JobEntry with 9 elements at line 1 column 2"},
      {R"([{"kind":"manual"},null,null,"never","",null,null,{},null,1])", "trailing characters at line 1 column 59"},
      {"1", "invalid type: integer `1`, expected struct JobEntry at line 1 column 1"},
      {R"({"schedule":{"kind":"manual"},"ownerUserId":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 47"},
      {R"({"schedule":{"kind":"manual"},"sources":{"-3":"a"}})",
       "invalid value: integer `-3`, expected u64 at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<JobEntry>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<JobsDocument>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_error<JobsDocument>("null"), "invalid type: null, expected a map at line 1 column 4");
}

TEST(RecordChangesRead, RequiredValuesOfTheArrayForms) {
  // A field may hold null; an object inside a cell keeps its keys as they stand.
  auto record = json::read_json_text<Record>(R"({"recordId":1,"version":2,"fields":{"9":null,"4":{"b":1,"a":2}},"fieldVersions":{}})");
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->fields.at(9), json::Value(nullptr));
  EXPECT_EQ(json::write_json_text(record->fields.at(4)), R"({"b":1,"a":2})");

  EXPECT_EQ(json::read_json_text<DeltaEntry>(R"(["op",[1,2,{},{}]])").value(),
            (DeltaEntry{"op", Record{1, 2, {}, {}, false, std::nullopt}}));
  EXPECT_EQ(json::read_json_text<IndexDeltaEntry>(R"({"label":"","recordId":7,"fieldId":1})").value(),
            (IndexDeltaEntry{1, std::nullopt, 7, std::nullopt, std::nullopt, ""}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case deltas[] = {
      {"[]", "invalid length 0, expected struct DeltaEntry with 2 elements at line 1 column 2"},
      {R"(["op"])", "invalid length 1, expected struct DeltaEntry with 2 elements at line 1 column 6"},
      {R"(["op",[1,2,{}]])", "invalid length 3, expected struct Record with 6 elements at line 1 column 14"},
  };
  for (const auto& c : deltas) EXPECT_EQ(read_error<DeltaEntry>(c.text), c.error) << c.text;

  // The filter may be left off, but not before a value that must stand: the position is that of
  // the first missing value other than the filter.
  const Case index_deltas[] = {
      {"[1]", "invalid length 2, expected struct IndexDeltaEntry with 6 elements at line 1 column 3"},
      {R"([1,null,7,null,null])", "invalid length 5, expected struct IndexDeltaEntry with 6 elements at line 1 column 20"},
      {R"({"fieldId":1,"recordId":7})", "missing field `label` at line 1 column 26"},
      {R"({"fieldId":1,"filterId":-1,"recordId":7,"label":""})",
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
  };
  for (const auto& c : index_deltas) EXPECT_EQ(read_error<IndexDeltaEntry>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
