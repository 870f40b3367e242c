/*
 * Covers the stored query documents from their JSON text to the small checks made on their
 * contents. Summaries are taken from full documents, documents are written in a fixed member order
 * and read back from either object or array text, and refused input is compared down to the
 * message and column. Separate tests check names and query text against their limits and map field
 * names to ids through a DatasetSchema. The two sample texts are shared, and expected columns
 * depend on their exact length.
 */
#include "tabrix-core/dataset/saved_query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

TEST(SavedQuerySummary, CarriesOnlyTheCatalogMembers) {
  // Creation and update times differ, 1000 against 2000 seconds, so a summary that took the wrong
  // one would fail. The long text must leave no trace in it.
  SavedQueryDoc doc{7, "Top customers", SavedQueryFolder::Shared, 11, std::string(100000, 'q'), 3,
                    *UtcDateTime::from_unix_seconds(1000), *UtcDateTime::from_unix_seconds(2000), 12};
  const SavedQuerySummary first = saved_query_summary(doc);
  EXPECT_EQ(first, (SavedQuerySummary{7, "Top customers", SavedQueryFolder::Shared, 11,
                                      *UtcDateTime::from_unix_seconds(2000)}));

  // Saving again changes the summary only where the catalog shows it.
  doc.text = "other";
  doc.version = 4;
  doc.updated_by = 13;
  doc.updated_at = *UtcDateTime::from_unix_seconds(3000);
  doc.folder = SavedQueryFolder::Mine;
  SavedQuerySummary second = saved_query_summary(doc);
  EXPECT_EQ(second.updated_at, *UtcDateTime::from_unix_seconds(3000));
  EXPECT_EQ(second.folder, SavedQueryFolder::Mine);
  // Putting the two visible changes back leaves text, version and updated_by as the remaining
  // differences between the saves; equality then proves that none of them reaches the summary.
  second.updated_at = first.updated_at;
  second.folder = first.folder;
  EXPECT_EQ(second, first);
}

// A folder is read from its bare word or from an object with that word as its one key and null as
// its value. Words are case sensitive, and a second key is refused: column 12 is the end of the
// first null, where the closing brace had to follow.
TEST(SavedQueryFolderJson, WordsAndTheirObjectForm) {
  struct Case {
    std::string_view text;
    std::optional<SavedQueryFolder> folder;  // none: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {R"("mine")", SavedQueryFolder::Mine, ""},
      {R"("shared")", SavedQueryFolder::Shared, ""},
      {R"({"shared":null})", SavedQueryFolder::Shared, ""},
      {R"("Shared")", std::nullopt, "unknown variant `Shared`, expected `mine` or `shared` at line 1 column 8"},
      {R"({"mine":1})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"mine":null,"shared":null})", std::nullopt, "expected value at line 1 column 12"},
      {"0", std::nullopt, "expected value at line 1 column 1"},
      {"null", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<SavedQueryFolder>(c.text);
    if (c.folder) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.folder) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
  }
  // Writing uses the bare word even though the object form can be read. A time on a whole second
  // is written without a fraction.
  EXPECT_EQ(json::write_json_text(SavedQueryFolder::Mine), R"("mine")");
  EXPECT_EQ(json::write_json_text(SavedQuerySummary{4, "Open orders", SavedQueryFolder::Shared, 3,
                                                    *UtcDateTime::from_unix_seconds(1709647629)}),
            R"({"savedQueryId":4,"name":"Open orders","folder":"shared","ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})");
}

// The text is 192 characters long, and the refusal cases below cut it, append to it and count
// columns in it, so a change of any length here moves the expected columns 178 and 193.
constexpr std::string_view kSavedDoc =
    R"({"savedQueryId":12,"name":"Open orders","folder":"shared","ownerUserId":3,"text":"SELECT 1","version":2,)"
    R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-02T09:30:00.250Z","updatedBy":4})";
// The default of a parameter is a string even for NUMBER, and the second parameter has none, so
// its member is absent and not null.
constexpr std::string_view kReplayDoc =
    R"({"replayQueryId":5,"name":"Top","folder":"Sales","ownerUserId":3,)"
    R"("params":[{"name":"@n","type":"NUMBER","default":"10"},{"name":"@from","type":"DATE"}],)"
    R"("text":"SELECT @n","version":1,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z",)"
    R"("updatedBy":3,"readOnly":true})";

TEST(QueryDocumentsJson, WrittenInDeclarationOrder) {
  // The last argument of the second time is in nanoseconds: 250'000'000 is a quarter of a second,
  // written as .250.
  const SavedQueryDoc saved{12, "Open orders", SavedQueryFolder::Shared, 3, "SELECT 1", 2,
                            test::utc(2024, 5, 1, 8), test::utc(2024, 5, 2, 9, 30, 0, 250'000'000), 4};
  test::expect_form(saved, kSavedDoc);
  const ReplayQueryDoc replay{5, "Top", "Sales", 3, {{"@n", "NUMBER", "10"}, {"@from", "DATE", std::nullopt}},
                              "SELECT @n", 1, test::utc(2024, 5, 1, 8), test::utc(2024, 5, 1, 8), 3, true};
  test::expect_form(replay, kReplayDoc);
  // No folder is left out; a false readOnly is still written.
  ReplayQueryDoc bare = replay;
  // Clearing the parameters must still leave an empty array in the text, unlike the folder, which
  // disappears.
  bare.folder.reset();
  bare.params.clear();
  bare.read_only = false;
  test::expect_form(bare, R"({"replayQueryId":5,"name":"Top","ownerUserId":3,"params":[],"text":"SELECT @n",)"
                          R"("version":1,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z",)"
                          R"("updatedBy":3,"readOnly":false})");
}

// Each row pairs a reader and an input with one expected text: for accepted input the document as
// it is written again, for refused input the error. Comparing the rewritten text shows which
// defaults were filled in.
TEST(QueryDocumentsJson, ReadersDefaultAndRefuse) {
  using test::from_text;
  const std::string saved(kSavedDoc);
  // The head ends in a comma so that further members can be put between it and the times. With
  // that comma swapped for a brace it is 71 characters long, the column of the missing version,
  // which is the first required member that it lacks.
  const std::string replay_head = R"({"replayQueryId":5,"name":"Top","ownerUserId":3,"params":[],"text":"t",)";
  const std::string replay_times =
      R"("version":1,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z","updatedBy":3)";
  // This is the form expected from inputs without readOnly: it is read as false and then written
  // out, while a missing or null folder stays out.
  const std::string replay_bare = replay_head + replay_times + R"(,"readOnly":false})";
  // An unknown member with arrays and objects inside each other makes the reader skip the whole
  // value, not just up to the first closing bracket.
  const std::string_view nested_unknown = R"("x":{"a":[1,[2,{"b":null}]]})";
  // Array input gives the members by position. Only trailing optional ones may be missing: ten
  // elements are enough for a ReplayQueryDoc because readOnly comes last, but folder sits in the
  // middle and needs its null. Six elements stop short of required members and are refused. For a
  // repeated member the column is the end of the second name, seen before its value is read: 18
  // for the second "name".
  const test::Refusal cases[] = {
      // Members in any order; the largest u64; an unknown member with nested content skipped.
      {from_text<SavedQueryDoc>,
       R"({"updatedBy":4,"updatedAt":"2024-05-02T11:30:00.250+02:00","createdAt":"2024-05-01T08:00:00Z",)"
       R"("version":2,"text":"SELECT 1","ownerUserId":3,"folder":"shared","name":"Open orders","savedQueryId":12})",
       saved},
      {from_text<SavedQueryDoc>, saved.substr(0, saved.size() - 1) + "," + std::string(nested_unknown) + "}", saved},
      {from_text<SavedQueryDoc>,
       R"([12,"Open orders","shared",3,"SELECT 1",2,"2024-05-01T08:00:00Z","2024-05-02T09:30:00.250Z",4])", saved},
      {from_text<SavedQueryDoc>, saved.substr(0, saved.find(R"(,"updatedBy")")) + "}",
       "missing field `updatedBy` at line 1 column 178"},
      {from_text<SavedQueryDoc>, R"([12,"Open orders","shared",3,"SELECT 1",2])",
       "invalid length 6, expected struct SavedQueryDoc with 9 elements at line 1 column 42"},
      {from_text<SavedQueryDoc>, "{}", "missing field `savedQueryId` at line 1 column 2"},
      {from_text<SavedQueryDoc>, R"({"folder":"Mine"})",
       "unknown variant `Mine`, expected `mine` or `shared` at line 1 column 16"},
      {from_text<SavedQueryDoc>, R"({"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {from_text<SavedQueryDoc>, R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {from_text<SavedQueryDoc>, R"({"version":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 14"},
      {from_text<SavedQueryDoc>, R"({"updatedBy":null})", "invalid type: null, expected u64 at line 1 column 17"},
      {from_text<SavedQueryDoc>, R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {from_text<SavedQueryDoc>, saved + "{}", "trailing characters at line 1 column 193"},
      {from_text<SavedQueryDoc>, "null", "invalid type: null, expected struct SavedQueryDoc at line 1 column 4"},

      {from_text<ReplayParamDoc>, R"({"name":"@n","type":"NUMBER"})", R"({"name":"@n","type":"NUMBER"})"},
      {from_text<ReplayParamDoc>, R"({"name":"@n","type":"NUMBER","default":null})", R"({"name":"@n","type":"NUMBER"})"},
      {from_text<ReplayParamDoc>, R"({"type":"any text","name":"@n",)" + std::string(nested_unknown) + "}",
       R"({"name":"@n","type":"any text"})"},
      {from_text<ReplayParamDoc>, R"(["@n","NUMBER"])", R"({"name":"@n","type":"NUMBER"})"},
      {from_text<ReplayParamDoc>, R"(["@n","NUMBER",null])", R"({"name":"@n","type":"NUMBER"})"},
      {from_text<ReplayParamDoc>, R"(["@n"])", "invalid length 1, expected struct ReplayParamDoc with 3 elements at line 1 column 6"},
      {from_text<ReplayParamDoc>, R"({"name":"@n"})", "missing field `type` at line 1 column 13"},
      {from_text<ReplayParamDoc>, R"({"name":"@n","type":"T","default":5})",
       "invalid type: integer `5`, expected a string at line 1 column 35"},

      {from_text<ReplayQueryDoc>, replay_head + replay_times + "}", replay_bare},
      {from_text<ReplayQueryDoc>, replay_head + R"("folder":null,)" + std::string(nested_unknown) + "," + replay_times + "}",
       replay_bare},
      {from_text<ReplayQueryDoc>, R"([5,"Top",null,3,[],"t",1,"2024-05-01T08:00:00Z","2024-05-01T08:00:00Z",3])",
       replay_bare},
      {from_text<ReplayQueryDoc>, R"([5,"Top",null,3,[["@n","T"]],"t"])",
       "invalid length 6, expected struct ReplayQueryDoc with 11 elements at line 1 column 33"},
      {from_text<ReplayQueryDoc>, R"({"params":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {from_text<ReplayQueryDoc>, R"({"params":[{"name":"@n"}]})", "missing field `type` at line 1 column 24"},
      {from_text<ReplayQueryDoc>, R"({"readOnly":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {from_text<ReplayQueryDoc>, R"({"replayQueryId":18446744073709551615,"replayQueryId":1})",
       "duplicate field `replayQueryId` at line 1 column 53"},
      {from_text<ReplayQueryDoc>, replay_head.substr(0, replay_head.size() - 1) + "}",
       "missing field `version` at line 1 column 71"},
  };
  test::expect_refusals(cases);
  // All four numbers are 2^64 - 1, the largest value of the type. A reader that went through a
  // double would round it up to 2^64 and lose it.
  auto largest = json::read_json_text<SavedQueryDoc>(
      R"([18446744073709551615,"n","mine",18446744073709551615,"",18446744073709551615,)"
      R"("2024-05-01T08:00:00Z","2024-05-01T08:00:00Z",18446744073709551615])");
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(largest->version, 18446744073709551615u);
}

// The kind is set into the sentence as given, so it has to read well after "a". Trimming comes
// before the other checks: a name of blanks counts as missing, and outer spaces do not count
// towards the limit.
TEST(QueryNames, TrimmedAndCheckedWithTheKindInEveryRefusal) {
  using Name = std::expected<std::string, std::string>;
  // The last character takes two bytes, so a limit counted in bytes would refuse this name. One
  // more letter makes 129 characters and is refused.
  const std::string longest = std::string(127, 'a') + "\xC3\xA9";  // 128 characters in 129 bytes
  const struct {
    std::string_view kind;
    std::string name;
    Name checked;
  } cases[] = {
      {"saved query", "  Sales \t", Name("Sales")},
      {"saved query", longest, Name(longest)},
      {"saved query", " " + longest + "\xE3\x80\x80", Name(longest)},  // an ideographic space is trimmed
      {"saved query", longest + "b", std::unexpected("a saved query's name is at most 128 characters")},
      {"replay query", "", std::unexpected("a replay query needs a name")},
      {"replay query", " \n ", std::unexpected("a replay query needs a name")},
      {"saved query", "a[1]", std::unexpected("a saved query's name cannot contain [ or ]")},
      {"replay query", "x]", std::unexpected("a replay query's name cannot contain [ or ]")},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_query_name(c.kind, c.name), c.checked) << c.name;
  // The limit itself is allowed; one more byte is refused.
  EXPECT_TRUE(check_query_text(std::string(200000, 'q')));
  using Checked = std::expected<void, std::string>;
  EXPECT_EQ(check_query_text(std::string(200001, 'q')), Checked(std::unexpected("the query text is over 200000 characters")));
  // Bytes count, not characters.
  EXPECT_FALSE(check_query_text(std::string(199999, 'q') + "\xC3\xA9"));
}

// One unknown name voids the whole answer, so a caller never gets a list shorter than its names.
// Case counts here, unlike in resolve_field_name.
TEST(FieldIdsByName, TakesTheFirstExactMatchOfEachNameOrNothing) {
  DatasetSchema schema;
  // Region occurs twice, with id 4 before id 2, and once more in lower case as 7. The lower id
  // comes later, so picking the smallest id would fail the test as well as picking the last.
  for (auto [id, name] : {std::pair<std::uint32_t, const char*>{4, "Region"}, {9, "Amount"}, {2, "Region"}, {7, "region"}}) {
    FieldDef& f = schema.fields.emplace_back();
    f.field_id = id;
    f.name = name;
  }
  using Names = std::vector<std::string>;
  using Ids = std::optional<std::vector<std::uint32_t>>;
  struct Case {
    Names names;
    Ids ids;
  };
  // Ids follow the order of the names and repeat with them: Amount, Region, Amount gives 9, 4, 9.
  const Case cases[] = {
      {{}, std::vector<std::uint32_t>{}},
      {{"Amount", "Region", "Amount"}, std::vector<std::uint32_t>{9, 4, 9}},
      {{"region"}, std::vector<std::uint32_t>{7}},
      {{"Amount", "REGION"}, std::nullopt},
      {{"Amount", ""}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(field_ids_by_name(c.names, schema), c.ids) << fmt::format("{}", fmt::join(c.names, ","));
  // No names is a success with an empty list, even on a schema without fields; nullopt is kept for
  // a name that was not found.
  EXPECT_EQ(field_ids_by_name(Names{}, DatasetSchema{}), Ids(std::vector<std::uint32_t>{}));
  EXPECT_EQ(field_ids_by_name(Names{"Region"}, DatasetSchema{}), std::nullopt);
}

}  // namespace
}  // namespace tabrix::core
