/*
 * Checks the JSON forms of import results and delta entries through tables of input text paired
 * with either the expected value or the exact error. Both types can be read as an object with
 * members in any order or as an array in declaration order.
 */
#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core {
namespace {

using test::read_error;

// The numbers all differ, so two members swapped in the writer or the reader cannot cancel out
// unnoticed.
const ImportResult kResult{4, "imp-1", 3, 12, 101, 50};

TEST(ImportResultJson, AllSixMembersWrittenInOrderAndReadInAnyOrder) {
  test::expect_form(kResult,
                    R"({"datasetId":4,"importId":"imp-1","generation":3,"manifestVersion":12,"firstRecordId":101,"recordCount":50})");
  // A null error means the text has to be read and equal the given value; rows that expect an
  // error leave the value out.
  const test::ReadCase<ImportResult> cases[] = {
      {R"({"recordCount":50,"firstRecordId":101,"note":{"a":[null]},"manifestVersion":12,"generation":3,"importId":"imp-1","datasetId":4})",
       nullptr, kResult},
      {R"([4,"imp-1",3,12,101,50])", nullptr, kResult},
      // Only the generation is 32 bits wide.
      {R"([0,"",4294967295,18446744073709551615,18446744073709551615,18446744073709551615])", nullptr,
       {0, "", 4294967295u, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  test::expect_reads<ImportResult>(cases);
}

// An array has to hold exactly six elements, and the two directions fail differently: five give an
// invalid length at the closing bracket, while a seventh gives trailing characters at that
// element. Strings and floating-point numbers are not converted to integers, so "50" and 1.0 are
// refused.
TEST(ImportResultJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"datasetId":4,"importId":"i","generation":3,"manifestVersion":12,"firstRecordId":101})",
       "missing field `recordCount` at line 1 column 86"},
      {R"({"datasetId":4,"generation":3,"manifestVersion":12,"firstRecordId":101})", "missing field `importId` at line 1 column 71"},
      {R"([4,"i",4294967296,1,1,1])", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"([4,"i",3,12,101])", "invalid length 5, expected struct ImportResult with 6 elements at line 1 column 16"},
      {R"([4,"i",3,12,101,50,0])", "trailing characters at line 1 column 20"},
      {R"({"importId":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
      {R"({"generation":null})", "invalid type: null, expected u32 at line 1 column 18"},
      {R"({"recordCount":"50"})", "invalid type: string \"50\", expected u64 at line 1 column 19"},
      {R"({"firstRecordId":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"datasetId":4,"datasetId":4})", "duplicate field `datasetId` at line 1 column 26"},
      {R"("imp-1")", "invalid type: string \"imp-1\", expected struct ImportResult at line 1 column 7"},
      {"null", "invalid type: null, expected struct ImportResult at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ImportResult>(c.text), c.error) << c.text;
}

// The nested record may be a shorter array: [7,2,{},{"1":2}] stops after four elements, and the
// deleted flag and the key take their defaults. The entry itself has no such slack. A repeated key
// is reported before the missing "record", because it is noticed while the object is still being
// read.
TEST(DeltaEntryJson, BothMembersRequiredInEitherForm) {
  const DeltaEntry entry{"op-1", Record{7, 2, {}, {{1, 2}}, false, std::nullopt}};
  const test::ReadCase<DeltaEntry> cases[] = {
      {R"({"record":{"recordId":7,"version":2,"fields":{},"fieldVersions":{"1":2}},"operationId":"op-1"})", nullptr, entry},
      {R"(["op-1",[7,2,{},{"1":2}]])", nullptr, entry},
      {R"({"operationId":"op-1","operationId":"op-1"})", "duplicate field `operationId` at line 1 column 35"},
      {R"({"operationId":"op-1"})", "missing field `record` at line 1 column 22"},
      {"{}", "missing field `operationId` at line 1 column 2"},
      {R"(["op-1",{"recordId":7}])", "missing field `version` at line 1 column 22"},
      {R"(["op-1"])", "invalid length 1, expected struct DeltaEntry with 2 elements at line 1 column 8"},
      {R"("op-1")", "invalid type: string \"op-1\", expected struct DeltaEntry at line 1 column 6"},
      {"null", "invalid type: null, expected struct DeltaEntry at line 1 column 4"},
  };
  test::expect_reads<DeltaEntry>(cases);
}

}  // namespace
}  // namespace tabrix::core
