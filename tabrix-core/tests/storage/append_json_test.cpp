// The working state of a staged upload and the results of publishing it: exactly what is written
// when, and what the readers default and refuse.

#include "tabrix-core/storage/append.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_text;
using test::utc;

// The six import members without their braces, so that further members can be spliced in behind
// them. The values are those of import_result(). The text is 105 bytes long, and two
// duplicate-field errors in ReadersDefaultAndRefuse count their columns through it, so a value of
// another width moves those columns.
constexpr std::string_view kImport =
    R"("datasetId":4,"importId":"imp-1","generation":3,"manifestVersion":12,"firstRecordId":101,"recordCount":50)";

// Filled by position, so the order of the struct's members matters here: 4 comes out as
// `datasetId`, 12 as `manifestVersion` and 101 as `firstRecordId`. Keep the values in step with
// kImport.
ImportResult import_result() { return ImportResult{4, "imp-1", 3, 12, 101, 50}; }

// The lists are deliberately not in sorted order where it shows: "2024-05" stands before
// "2024-04", and the expected text keeps them that way. The zero in the second snapshot shows that
// a zero count is written rather than left out.
AppendResult append_result() {
  AppendResult r;
  r.import = import_result();
  r.snapshots = {{"2024-05", 3, 1}, {"2024-04", 0, 2}};
  r.discarded = 5;
  r.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  r.new_fields = {"Note", "Region"};
  return r;
}

// The rest follows `"recordCount":50` directly, so it has to bring its own leading comma:
// `,"discarded":2` gives `{...,"recordCount":50,"discarded":2}`. Empty import-only objects are put
// together by hand where they are needed.
std::string with_import(std::string_view rest) { return "{" + std::string(kImport) + std::string(rest) + "}"; }

// A result has no nested `import` object: the six import members stand at the top level, ahead of
// the result's own. Lists that are empty are written as `[]`, and `discarded` as 0, so a reader of
// the output need not handle a missing member.
TEST(AppendForms, ResultsWriteTheImportMembersFirstAndEveryListAlways) {
  AppendResult bare;
  bare.import = import_result();
  ReloadResult reload;
  reload.import = import_result();
  // Five different counts, so that two members swapped in the writer change the text.
  reload.removed = 1;
  reload.added = 2;
  reload.dropped = 3;
  reload.deleted = 4;
  reload.duplicate_keys = 5;
  reload.type_changes = {{"When", FieldType::Date, FieldType::Text}};

  const std::string bare_text = with_import(R"(,"snapshots":[],"discarded":0,"typeChanges":[],"newFields":[])");
  const std::string full_text = with_import(
      R"(,"snapshots":[{"key":"2024-05","added":3,"overwritten":1},{"key":"2024-04","added":0,"overwritten":2}],)"
      R"("discarded":5,"typeChanges":[{"field":"Amount","from":"text","to":"number"}],"newFields":["Note","Region"])");
  const std::string reload_text =
      with_import(R"(,"removed":1,"added":2,"dropped":3,"deleted":4,"duplicateKeys":5,)"
                  R"("typeChanges":[{"field":"When","from":"date","to":"text"}],"newFields":[])");
  // The append results go through both routes, straight to text and by way of a JSON value printed
  // compactly, and the two must agree byte for byte, member order included. The reload result
  // takes only the direct route.
  for (const auto& [written, text] : {std::pair{json::write_json_text(bare), bare_text},
                                      std::pair{json::to_compact(json::write_json_value(bare)), bare_text},
                                      std::pair{json::write_json_text(append_result()), full_text},
                                      std::pair{json::to_compact(json::write_json_value(append_result())), full_text},
                                      std::pair{json::write_json_text(reload), reload_text}})
    EXPECT_EQ(written, text);
  // The element types are also written on their own, with no result around them. Field types
  // appear by their lower-case names, `text`, `number` and `date`.
  EXPECT_EQ(json::to_compact(json::write_json_value(AppendedKey{"k", 1, 2})), R"({"key":"k","added":1,"overwritten":2})");
  EXPECT_EQ(json::to_compact(json::write_json_value(TypeChange{"f", FieldType::Number, FieldType::Date})),
            R"({"field":"f","from":"number","to":"date"})");
}

TEST(AppendForms, ScratchWritesPublishedAsNullAndLeavesTheReloadMembersOut) {
  // The unset optionals are not treated alike: `published` stays in the text as null, while
  // `reloadPublished`, `reloadSince` and `importId` are left out altogether.
  EXPECT_EQ(json::write_json_text(AppendScratch{}),
            R"({"columns":[],"rows":0,"chunks":[],"complete":false,"typeChanges":[],"newFields":[],)"
            R"("retypedFilters":[],"published":null})");

  AppendScratch staged;
  // The flags after the name are, in order, numbers, dates, zonedDates and texts. The two columns
  // hold opposite values for all four, so a flag written under the wrong name shows in at least
  // one of them where the neighbours differ.
  staged.columns = {{"Amount", true, false, false, true}, {"When", false, true, true, false}};
  staged.rows = 2000;
  // The one chunk counts 1000 records against 2000 rows. Writing and reading back both accept
  // this, so neither compares the chunks with the row count.
  staged.chunks = {{"appends/u1/c-0.bin", 7, 1000, 4096, 1, 1000}};
  staged.complete = true;
  staged.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  staged.new_fields = {"When"};
  // Out of order on purpose of the comparison: the text must hold `[3,1]`, so the list is written
  // as it stands and not sorted.
  staged.retyped_filters = {3, 1};
  staged.published = append_result();
  ReloadResult reload;
  reload.import = import_result();
  staged.reload_published = reload;
  // The time is given in UTC and the offset in seconds. 07:30 UTC with 2 * 3600 is therefore
  // written as local time, 09:30 followed by +02:00.
  staged.reload_since = OffsetDateTime::from_utc(utc(2024, 5, 1, 7, 30), 2 * 3600);
  EXPECT_EQ(json::write_json_text(staged),
            R"({"columns":[{"name":"Amount","numbers":true,"dates":false,"zonedDates":false,"texts":true},)"
            R"({"name":"When","numbers":false,"dates":true,"zonedDates":true,"texts":false}],"rows":2000,)"
            R"("chunks":[{"path":"appends/u1/c-0.bin","checksum":7,"count":1000,"bytes":4096,"minRecordId":1,)"
            R"("maxRecordId":1000}],"complete":true,"typeChanges":[{"field":"Amount","from":"text","to":"number"}],)"
            R"("newFields":["When"],"retypedFilters":[3,1],"published":)" +
                json::write_json_text(append_result()) + R"(,"reloadPublished":)" + json::write_json_text(reload) +
                R"(,"reloadSince":"2024-05-01T09:30:00+02:00"})");
  // The upload's own id goes last, and only once it is set.
  staged.import_id = "u1";
  EXPECT_TRUE(json::write_json_text(staged).ends_with(R"(,"reloadSince":"2024-05-01T09:30:00+02:00","importId":"u1"})"));
  // Reading the text back must give an equal scratch with all optional members set, so a member
  // known to the writer but not to the reader fails here.
  EXPECT_EQ(json::read_json_text<AppendScratch>(json::write_json_text(staged)).value(), staged);

  // A zero offset ends in "Z", a whole second has no fraction, a fraction the fewest exact digits.
  const struct {
    // The second time takes a negative offset that is not a whole hour: -5 * 3600 - 1800 seconds
    // is -05:30, so 09:30 UTC becomes 04:00 local time.
    std::optional<OffsetDateTime> since;
    std::string_view text;
  } times[] = {
      {OffsetDateTime::from_utc(utc(2024, 5, 1, 9, 30)), R"("2024-05-01T09:30:00Z")"},
      {OffsetDateTime::from_utc(utc(2024, 5, 1, 9, 30, 0, 250'000'000), -5 * 3600 - 1800),
       R"("2024-05-01T04:00:00.250-05:30")"},
  };
  for (const auto& t : times) {
    AppendScratch s;
    s.reload_since = t.since;
    const std::string text = json::write_json_text(s);
    // The 14 is the length of `"reloadSince":`, quotes and colon included, so the rest starts at
    // the value. With no import id set this member is the last one, which is why only the closing
    // brace follows.
    EXPECT_EQ(text.substr(text.find(R"("reloadSince":)") + 14), std::string(t.text) + "}");
  }
}

// A scratch needs `columns`, `rows`, `chunks` and `complete`; the other members default, and null
// for an optional one reads as unset. The array form follows the same split: four elements are
// enough, three are refused. A ScratchColumn needs only its name, but a flag given as null is an
// error, not false. Keys match by exact case, so `Name` counts as unknown and is skipped.
TEST(AppendForms, ReadersDefaultAndRefuse) {
  constexpr std::string_view kEmptyScratch =
      R"({"columns":[],"rows":0,"chunks":[],"complete":false,"typeChanges":[],"newFields":[],)"
      R"("retypedFilters":[],"published":null})";
  // Differs from the empty scratch only in `complete`, the fourth element of the array form it is
  // read from.
  constexpr std::string_view kCompleteScratch =
      R"({"columns":[],"rows":0,"chunks":[],"complete":true,"typeChanges":[],"newFields":[],)"
      R"("retypedFilters":[],"published":null})";
  // What an append result with nothing but its import members reads as: the defaults are written
  // back in full.
  const std::string empty_result = with_import(R"(,"snapshots":[],"discarded":0,"typeChanges":[],"newFields":[])");
  // The columns are part of the contract. A missing field is reported at the closing brace, a
  // duplicate at the end of the second key, a bad value at its own end. The import members of a
  // result differ: their errors come at the end of the whole object. So a second `discarded` is
  // reported at column 132, where its key ends, but a second `datasetId` at 121, the closing
  // brace.
  const struct {
    // Each from_text<T> has this same signature whatever type it reads, which lets one table cover
    // them all.
    std::string (*read)(std::string_view);
    std::string text;
    // Holds either the value written out again or the error message, so a case that wrongly
    // succeeds or fails shows up as a plain text difference.
    std::string out;
  } cases[] = {
      {from_text<AppendScratch>, R"({"columns":[],"rows":0,"chunks":[],"complete":false})", std::string(kEmptyScratch)},
      {from_text<AppendScratch>,
       R"({"columns":[],"rows":0,"chunks":[],"complete":false,"published":null,"reloadPublished":null,)"
       R"("reloadSince":null})",
       std::string(kEmptyScratch)},
      {from_text<AppendScratch>, R"({"columns":[],"rows":0,"chunks":[]})", "missing field `complete` at line 1 column 35"},
      {from_text<AppendScratch>, R"({"rows":0,"chunks":[]})", "missing field `columns` at line 1 column 22"},
      {from_text<AppendScratch>, R"([[],0,[],true])", std::string(kCompleteScratch)},
      {from_text<AppendScratch>, R"([[],0,[]])",
       "invalid length 3, expected struct AppendScratch with 11 elements at line 1 column 9"},
      {from_text<AppendScratch>, R"({"columns":[],"rows":-1,"chunks":[],"complete":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {from_text<AppendScratch>, R"({"columns":[],"rows":0,"chunks":[],"complete":false,"retypedFilters":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 80"},
      {from_text<AppendScratch>, R"({"columns":[],"rows":0,"chunks":[],"complete":false,"complete":true})",
       "duplicate field `complete` at line 1 column 62"},
      {from_text<ScratchColumn>, R"({"name":"a"})",
       R"({"name":"a","numbers":false,"dates":false,"zonedDates":false,"texts":false})"},
      {from_text<ScratchColumn>, R"(["a",true])",
       R"({"name":"a","numbers":true,"dates":false,"zonedDates":false,"texts":false})"},
      {from_text<ScratchColumn>, R"([])", "invalid length 0, expected struct ScratchColumn with 5 elements at line 1 column 2"},
      {from_text<AppendedKey>, R"(["k",1])", "invalid length 2, expected struct AppendedKey with 3 elements at line 1 column 7"},
      {from_text<AppendedKey>, R"({"key":"k","added":1})", "missing field `overwritten` at line 1 column 21"},
      {from_text<TypeChange>, R"({"field":"f","from":"text","to":"boolean"})",
       "unknown variant `boolean`, expected one of `text`, `number`, `date` at line 1 column 41"},
      {from_text<TypeChange>, R"({"field":"f","from":{"number":null},"to":"date"})",
       R"({"field":"f","from":"number","to":"date"})"},
      {from_text<TypeChange>, R"(["f","text"])", "invalid length 2, expected struct TypeChange with 3 elements at line 1 column 12"},
      {from_text<ScratchColumn>, R"({"numbers":true})", "missing field `name` at line 1 column 16"},
      {from_text<ScratchColumn>, R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {from_text<ScratchColumn>, R"({"name":"a","texts":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {from_text<ScratchColumn>, R"({"Name":"a","x":{"y":[1]}})", "missing field `name` at line 1 column 26"},
      {from_text<ScratchColumn>, R"(["a"])",
       R"({"name":"a","numbers":false,"dates":false,"zonedDates":false,"texts":false})"},
      {from_text<AppendedKey>, R"({"key":"k","added":-1,"overwritten":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {from_text<AppendedKey>, R"({"key":"k","added":1.5,"overwritten":0})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {from_text<AppendedKey>, R"({"key":null,"added":1,"overwritten":0})",
       "invalid type: null, expected a string at line 1 column 11"},
      {from_text<TypeChange>, R"({"field":"f","from":"integer","to":"text"})",
       "unknown variant `integer`, expected one of `text`, `number`, `date` at line 1 column 29"},
      {from_text<TypeChange>, R"({"field":"f","to":"text"})", "missing field `from` at line 1 column 25"},
      {from_text<CollisionAnswer>, R"({"key":"2024-05","action":"overwrite"})", R"({"key":"2024-05","action":"overwrite"})"},
      {from_text<CollisionAnswer>, R"(["2024-05",{"add":null}])", R"({"key":"2024-05","action":"add"})"},
      {from_text<CollisionAnswer>, R"({"key":"k","action":"skip"})",
       "unknown variant `skip`, expected `add` or `overwrite` at line 1 column 26"},
      {from_text<CollisionAnswer>, R"({"action":"add"})", "missing field `key` at line 1 column 16"},
      {from_text<CollisionAnswer>, R"(["k"])", "invalid length 1, expected struct CollisionAnswer with 2 elements at line 1 column 5"},
      {from_text<CollisionAnswer>, R"({"key":"k","key":"k","action":"add"})", "duplicate field `key` at line 1 column 16"},
      {from_text<AppendResult>, "{" + std::string(kImport) + "}", empty_result},
      {from_text<AppendResult>, with_import(R"(,"extra":[1],"discarded":2)"),
       with_import(R"(,"snapshots":[],"discarded":2,"typeChanges":[],"newFields":[])")},
      {from_text<AppendResult>, R"([4,"imp-1",3,12,101,50])",
       "invalid type: sequence, expected struct AppendResult at line 1 column 0"},
      {from_text<AppendResult>, R"({"datasetId":4,"generation":3,"manifestVersion":12,"firstRecordId":101,"recordCount":50})",
       "missing field `importId` at line 1 column 88"},
      {from_text<AppendResult>, with_import(R"(,"discarded":1,"discarded":2)"),
       "duplicate field `discarded` at line 1 column 132"},
      {from_text<AppendResult>, with_import(R"(,"datasetId":5)"), "duplicate field `datasetId` at line 1 column 121"},
      {from_text<AppendResult>, R"({"datasetId":4,"importId":"imp-1","generation":3,"manifestVersion":12,"recordCount":50})",
       "missing field `firstRecordId` at line 1 column 87"},
      // Only the six names themselves go to the import; a longer name is the result's own unknown key.
      {from_text<AppendResult>, with_import(R"(,"datasetIdOld":5,"recordCounts":[1])"), empty_result},
      {from_text<AppendResult>, R"({"datasetId":4,"importId":"imp-1","generation":-1,"manifestVersion":12,)"
                                R"("firstRecordId":101,"recordCount":50})",
       "invalid value: integer `-1`, expected u32 at line 1 column 108"},
      {from_text<ReloadResult>, "{" + std::string(kImport) + "}",
       with_import(R"(,"removed":0,"added":0,"dropped":0,"deleted":0,"duplicateKeys":0,"typeChanges":[],"newFields":[])")},
  };
  // The input is printed on failure, since the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.out) << c.text;
}

// An absent parameter and one of white space alone both mean no answers, not an error. Anything
// else must be a JSON array, and its errors carry the prefix `collisions: `. A single answer
// without the brackets is refused as a map.
TEST(AppendForms, CollisionsParameter) {
  using Answers = std::vector<CollisionAnswer>;
  const struct {
    // nullopt stands for a request without the parameter, as distinct from one that is present but
    // blank.
    std::optional<std::string_view> parameter;
    // Columns count from the start of the parameter: the unknown `skip` is at 27 here and at 26
    // when the same object is read on its own, because of the opening bracket.
    std::expected<Answers, std::string> answers;
  } cases[] = {
      {std::nullopt, Answers{}},
      {"", Answers{}},
      {"  \t\r\n ", Answers{}},
      {R"([{"key":"2024-05","action":"add"},{"key":"2024-04","action":"overwrite"}])",
       Answers{{"2024-05", CollisionMode::Add}, {"2024-04", CollisionMode::Overwrite}}},
      {" [] ", Answers{}},
      {"[{}]", std::unexpected("collisions: missing field `key` at line 1 column 3")},
      {R"([{"key":"k","action":"skip"}])",
       std::unexpected("collisions: unknown variant `skip`, expected `add` or `overwrite` at line 1 column 27")},
      {R"({"key":"k","action":"add"})", std::unexpected("collisions: invalid type: map, expected a sequence at line 1 column 0")},
      {"[", std::unexpected("collisions: EOF while parsing a list at line 1 column 1")},
  };
  // Absent is printed as "(none)", so that it can be told from a blank parameter in the output.
  for (const auto& c : cases) EXPECT_EQ(read_collision_answers(c.parameter), c.answers) << c.parameter.value_or("(none)");
}

}  // namespace
}  // namespace tabrix::core
