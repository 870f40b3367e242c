// A dataset's pins and the references to its stored files, as read back: absent keys, the array
// form with its length refusals, and the lists that a manifest holds them in.
#include <gtest/gtest.h>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::read_error;

// Only "current" is required, and every member after it has a default, so an array may stop after
// its first element or at a later one.
TEST(StoredPins, OnlyCurrentReadsWithItsAbsentValuesInEitherForm) {
  // The last two members are counters whose absent values are 2 and 1, not zero. A reader that
  // merely zeroed absent members would fail here.
  const Pins expected{7, std::nullopt, {}, {}, {}, {}, 2, 1};
  // The texts also cover whitespace around the document, an unknown key with a nested value that
  // is skipped, and an array of six elements whose null stands for no value and whose two counters
  // are left out.
  const std::string_view texts[] = {R"({"current":7})", "[7]", " [7] \n\n ",
                                    R"({"current":7,"x":{"deep":[1,{"y":null}]}})", R"([7,null,{},{},{},{}])"};
  for (std::string_view text : texts) {
    auto pins = json::read_json_text<Pins>(text);
    ASSERT_TRUE(pins) << text << ": " << pins.error().to_string();
    EXPECT_EQ(*pins, expected) << text;
  }
  // All eight elements are given here, so no default can hide a member read from the wrong place.
  // The keys "12" and "4" become numbers, the repeated "a" keeps 2, its later value, and
  // 4294967295 is the largest number that 32 bits hold.
  auto full = json::read_json_text<Pins>(R"([9,8,{"12":3,"4":1},{"3":[5,6]},{"a":1,"a":2},{"r":[4]},10,4294967295])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (Pins{9, 8, {{4, 1}, {12, 3}}, {{3, {5, 6}}}, {{"a", 2}}, {{"r", {4}}}, 10, 4294967295u}));
}

// A wrong scalar is refused at its last character: in {"current":1.0} the number fills columns 12
// to 14, so the column is 14. A key that is no number is refused at its opening quote. After the
// eighth element and a comma, the next character decides the message: another value gives trailing
// characters, a closing bracket gives a trailing comma.
TEST(StoredPins, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{}", "missing field `current` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Pins with 8 elements at line 1 column 2"},
      {R"({"current":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"({"current":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 14"},
      {R"({"current":1,"shares":{"ab":1}})", "invalid value: expected key to be a number in quotes at line 1 column 24"},
      {R"({"current":1,"awaiting":{"r":null}})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"current":1,"runs":null})", "invalid type: null, expected a map at line 1 column 24"},
      {"[1,null,{},{},{},{},2,1,0]", "trailing characters at line 1 column 25"},
      {"[1,null,{},{},{},{},2,1,]", "trailing comma at line 1 column 25"},
      {"\"pins\"", "invalid type: string \"pins\", expected struct Pins at line 1 column 6"},
      {R"({"current":1} {"current":2})", "trailing characters at line 1 column 15"},
      {R"({"current":1} x)", "trailing characters at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Pins>(c.text), c.error) << c.text;
}

// The object form finds members by name, so the keys of the first text may stand in another order
// than the members. Its absent "seq" reads as 0.
TEST(StoredFileReferences, AbsentKeysAndShortArrays) {
  EXPECT_EQ(json::read_json_text<FileRef>(R"({"count":2,"path":"p","bytes":3,"checksum":1})").value(),
            (FileRef{"p", 0, 1, 2, 3}));
  EXPECT_EQ(json::read_json_text<IndexRef>(R"([1,2,[],3,"p",4,5,6])").value(), (IndexRef{1, 2, {}, 3, "p", 4, 5, 6}));
  // Without "fieldIds" the list is empty, which makes this record equal to the one read from the
  // array above, where the empty list is written out.
  EXPECT_EQ(json::read_json_text<IndexRef>(
                R"({"filterId":1,"fieldId":2,"indexGeneration":3,"path":"p","checksum":4,"bytes":5,"builtThroughSeq":6})")
                .value(),
            (IndexRef{1, 2, {}, 3, "p", 4, 5, 6}));

  // Shared by the three tables below, which differ only in the type they are read as.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // "seq" may be absent from an object but still has its place in an array, so ["p",1,2,3] is one
  // element short. A repeated key is refused at the closing quote of its second name, column 18
  // here, before its value is looked at.
  const Case file_refs[] = {
      {R"({"path":"p"})", "missing field `checksum` at line 1 column 12"},
      {R"(["p",1])", "invalid length 2, expected struct FileRef with 5 elements at line 1 column 7"},
      {R"(["p",1,2,3])", "invalid length 4, expected struct FileRef with 5 elements at line 1 column 11"},
      {R"(["p",1,2,3,4,5])", "trailing characters at line 1 column 14"},
      {R"({"path":"p","seq":0,"checksum":4294967296,"count":1,"bytes":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"path":"p","path":"q"})", "duplicate field `path` at line 1 column 18"},
      {"7", "invalid type: integer `7`, expected struct FileRef at line 1 column 1"},
  };
  for (const auto& c : file_refs) EXPECT_EQ(read_error<FileRef>(c.text), c.error) << c.text;

  // Leaving out one required member is refused in both forms, but an object names the missing key
  // while an array can only give its length.
  const Case chunk_refs[] = {
      {R"(["p",1,2,3,4])", "invalid length 5, expected struct ChunkRef with 6 elements at line 1 column 13"},
      {R"({"path":"p","checksum":1,"count":2,"bytes":3,"minRecordId":4})", "missing field `maxRecordId` at line 1 column 61"},
      {"null", "invalid type: null, expected struct ChunkRef at line 1 column 4"},
  };
  for (const auto& c : chunk_refs) EXPECT_EQ(read_error<ChunkRef>(c.text), c.error) << c.text;

  // The required keys follow "fieldIds", so its absent value never shortens the array.
  const Case index_refs[] = {
      {"[1,2]", "invalid length 3, expected struct IndexRef with 8 elements at line 1 column 5"},
      {R"([1,2,[],3,"p",4,5])", "invalid length 7, expected struct IndexRef with 8 elements at line 1 column 18"},
      {R"({"filterId":1,"fieldId":2,"fieldIds":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"filterId":1,"fieldId":2,"fieldIds":[1,-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 42"},
  };
  // For [1,2] the length is reported as 3, not 2: the absent third element takes its default and
  // is counted, and the refusal comes at the fourth, which is required. A null is no substitute
  // for an absent "fieldIds", since the member is a list and not an optional one.
  for (const auto& c : index_refs) EXPECT_EQ(read_error<IndexRef>(c.text), c.error) << c.text;
}

// The two forms may be mixed within one list, because each element is read by itself.
TEST(StoredFileReferences, ListsReadEveryElementOrFailWithTheFirstBadOne) {
  EXPECT_EQ(json::read_json_text<std::vector<FileRef>>("[]").value(), std::vector<FileRef>{});
  EXPECT_EQ(json::read_json_text<std::vector<FileRef>>(R"([["a",1,2,3,4],{"path":"b","checksum":5,"count":6,"bytes":7}])")
                .value(),
            (std::vector<FileRef>{{"a", 1, 2, 3, 4}, {"b", 0, 5, 6, 7}}));
  // The second element ends at column 27 without its checksum, and reading stops there, so the 7
  // after it, which is no reference either, is never reported.
  EXPECT_EQ(read_error<std::vector<FileRef>>(R"([["a",1,2,3,4],{"path":"b"},7])"),
            "missing field `checksum` at line 1 column 27");
  EXPECT_EQ(read_error<std::vector<ChunkRef>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
  // A container of the wrong kind is refused before its bracket is taken, which leaves the column
  // at 0, while the null above is read to its end at column 4 first.
  EXPECT_EQ(read_error<std::vector<IndexRef>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace tabrix::core
