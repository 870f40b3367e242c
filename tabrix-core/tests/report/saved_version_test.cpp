// Report manifests, pointers and saved versions: written forms, what reading accepts, and the exact
// refusals.
#include "tabrix-core/report/saved_version.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/report_manifest.hpp"

namespace tabrix::core {
namespace {

// One refusal case: a text to read, paired with the error it must produce. Both members are
// borrowed pointers, so what they point to must outlive the call that uses the case. One case
// below points into a temporary std::string, which lasts only until the end of the full expression
// holding that call.
struct SavedVersionRefusal {
  const char* text;
  const char* message;  // the whole message, position included
};

// T cannot be deduced from the list, so a caller names the type to read, and one table serves one
// type.
template <class T>
void expect_refusals(std::initializer_list<SavedVersionRefusal> cases) {
  for (const SavedVersionRefusal& c : cases) {
    auto read = json::read_json_text<T>(c.text);
    // ASSERT rather than EXPECT, because the next line takes the error of a read that must have
    // failed. A text that is wrongly accepted ends this helper, so later cases in the list go
    // unchecked, while the calling test carries on.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

// Serves as both input and expected output, so it must stay in the written form: no spaces,
// members in written order, and the fraction of the second kept at three digits. References are
// filled in and deleted is true, so neither can pass by falling back to its default.
constexpr const char* kSavedVersionManifest =
    R"({"version":3,"reportId":7,"name":"Sales","datasetIds":[4,9],)"
    R"("references":[{"home":"web","workspaceId":2,"datasetId":5}],"savedBy":11,)"
    R"("savedAt":"2026-01-02T10:00:00.250Z","deleted":true})";

TEST(ReportManifestJson, WrittenInOrderAndReadBackEqual) {
  auto read = json::read_json_text<ReportManifest>(kSavedVersionManifest);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->references, (std::vector<DatasetRef>{{BindingHome::Web, 2, 5}}));
  EXPECT_EQ(json::write_json_text(*read), kSavedVersionManifest);

  // The members come out of order, and the unknown x is skipped together with its nested value.
  // Leaving out references and deleted brings in their defaults.
  auto minimal = json::read_json_text<ReportManifest>(
      R"({"savedAt":"2026-01-02T10:00:00Z","version":3,"reportId":7,"name":"S","datasetIds":[],"savedBy":1,"x":{"y":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_TRUE(minimal->references.empty());
  EXPECT_FALSE(minimal->deleted);
  // Empty lists are not treated alike when written: references disappears, while datasetIds stays
  // as []. A false deleted is written too.
  EXPECT_EQ(json::write_json_text(*minimal),
            R"({"version":3,"reportId":7,"name":"S","datasetIds":[],"savedBy":1,"savedAt":"2026-01-02T10:00:00Z","deleted":false})");
  // In the array form position replaces name: [1] is datasetIds, [] is references, and the seventh
  // element is savedAt. Only the eighth, deleted, is absent and takes its default.
  auto seven = json::read_json_text<ReportManifest>(R"([3,7,"S",[1],[],1,"2026-01-02T10:00:00Z"])");
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_FALSE(seven->deleted);
}

TEST(ReportManifestJson, Refusals) {
  // Columns count from 1. A missing member is noticed at the closing brace, and the first one in
  // member order is named: the text lacking both name and savedAt reports name. A wrong value is
  // refused as soon as it is read, so the null references is reported although savedBy is missing
  // as well. For arrays the length is the index of the first required element not found:
  // [3,7,"S",[1]] has four, references falls back to its default at index 4, and savedBy at index
  // 5 gives length 5.
  expect_refusals<ReportManifest>({
      {R"({"version":3,"reportId":7,"name":"S","savedBy":1,"savedAt":"2026-01-02T10:00:00Z"})",
       "missing field `datasetIds` at line 1 column 82"},
      {R"({"version":3,"reportId":7,"name":"S","datasetIds":null,"savedBy":1,"savedAt":"2026-01-02T10:00:00Z"})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {R"({"version":3,"reportId":7,"datasetIds":[],"savedBy":1})", "missing field `name` at line 1 column 54"},
      {R"([3,7,"S",[1]])", "invalid length 5, expected struct ReportManifest with 8 elements at line 1 column 13"},
      {R"([3,7,"S",[1],[],1,"2026-01-02T10:00:00Z",false,1])", "trailing characters at line 1 column 48"},
      {"1", "invalid type: integer `1`, expected struct ReportManifest at line 1 column 1"},
      // A defaulted member takes its default only when absent: null is a value of the wrong kind.
      {R"({"version":3,"reportId":7,"name":"S","datasetIds":[],"savedBy":1,"savedAt":"2026-01-02T10:00:00Z","deleted":null})",
       "invalid type: null, expected a boolean at line 1 column 112"},
      {R"({"version":3,"reportId":7,"name":"S","datasetIds":[],"references":null})",
       "invalid type: null, expected a sequence at line 1 column 70"},
      // Integers are JSON integers of their width, nothing else.
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"({"version":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 14"},
      {R"({"version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 31"},
      {R"([3,7,"S",[1],[],1])", "invalid length 6, expected struct ReportManifest with 8 elements at line 1 column 18"},
      {R"({"version":3,"reportId":7,"name":"S","datasetIds":[],"savedBy":1,"savedAt":"2026-01-02","deleted":false})",
       "premature end of input at line 1 column 87"},
  });
  // A home may also come as an object with the word as its key, whose value must then be null: 1
  // is refused as not a unit. Such an object holds a single key, so the one that goes on to local
  // is refused at column 19, where the first null ends.
  expect_refusals<DatasetRef>({
      // The home's word is matched with its case; a null home is a value of the wrong shape, not a
      // missing one.
      {R"({"home":"Web","workspaceId":1,"datasetId":2})",
       "unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 13"},
      {R"({"home":null,"workspaceId":1,"datasetId":2})", "expected value at line 1 column 9"},
      {R"({"home":{"web":1},"workspaceId":1,"datasetId":2})", "invalid type: integer `1`, expected unit at line 1 column 16"},
      {R"({"home":{"web":null,"local":null},"workspaceId":1,"datasetId":2})", "expected value at line 1 column 19"},
      {R"({"home":{"Web":null},"workspaceId":1,"datasetId":2})",
       "unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 14"},
      {R"({"workspaceId":1,"datasetId":2})", "missing field `home` at line 1 column 31"},
      {R"("web")", "invalid type: string \"web\", expected struct DatasetRef at line 1 column 5"},
  });
}

TEST(PointerJson, OneRequiredMember) {
  EXPECT_EQ(json::read_json_text<Pointer>("[4]").value(), Pointer{4});
  // The unknown member is skipped whole, nested array included.
  EXPECT_EQ(json::read_json_text<Pointer>(R"({"manifest":4,"other":{"a":[]}})").value(), Pointer{4});
  EXPECT_EQ(json::write_json_text(Pointer{4}), R"({"manifest":4})");
  // Both empty forms are refused at their closing character, column 2. The array message says "1
  // element" in the singular, unlike the larger records.
  expect_refusals<Pointer>({
      {"{}", "missing field `manifest` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Pointer with 1 element at line 1 column 2"},
  });
}

// The eight members a saved version cannot do without, in written order. The three optional ones,
// expiresAt, source and delivery, are left out so that tests can show how their absence reads and
// writes.
constexpr const char* kRequiredEight =
    R"({"savedVersionId":2,"reportId":5,"name":"Q1","definitionVersion":4,"definition":{"a":[1]},)"
    R"("datasets":[{"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":[["run-1",9]]}],)"
    R"("createdBy":21,"createdAt":"2026-03-31T18:00:00.123456Z"})";

TEST(SavedVersionJson, WrittenInOrderAndReadBackEqual) {
  auto read = json::read_json_text<SavedVersionDoc>(kRequiredEight);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->expires_at || read->source || read->delivery);
  // Each moreLive entry is a two-element array, not an object, and reads into a pair of string and
  // number.
  EXPECT_EQ(read->datasets[0].more_live, (std::vector<std::pair<std::string, std::uint64_t>>{{"run-1", 9}}));
  // Equality with the input also shows that unset optional members are left out, not written as
  // null.
  EXPECT_EQ(json::write_json_text(*read), kRequiredEight);

  // Works on a copy, setting two of the three optional members and emptying the two values that
  // have a special written form: moreLive and the definition.
  SavedVersionDoc full = *read;
  full.expires_at = full.created_at;
  full.source = "delivery";
  full.datasets[0].more_live.clear();
  full.definition = json::Value();
  const std::string text = json::write_json_text(full);
  // The null definition is still written, since it is a required member, while the empty moreLive
  // and the unset delivery are dropped.
  EXPECT_EQ(text,
            R"({"savedVersionId":2,"reportId":5,"name":"Q1","definitionVersion":4,"definition":null,)"
            R"("datasets":[{"datasetId":7,"generation":2,"manifestVersion":5}],"createdBy":21,)"
            R"("createdAt":"2026-03-31T18:00:00.123456Z","expiresAt":"2026-03-31T18:00:00.123456Z","source":"delivery"})");
  // Reading back proves that a null definition counts as present, and that a dropped moreLive
  // returns as an empty list.
  EXPECT_EQ(json::read_json_text<SavedVersionDoc>(text).value(), full);
}

TEST(SavedVersionJson, OlderNameAndShortArrays) {
  std::string older = kRequiredEight;
  // 14 is the length of savedVersionId, so only the word inside the quotes is swapped. The older
  // key is accepted on reading, but writing gives the current name again.
  older.replace(older.find("savedVersionId"), 14, "snapshotId");
  EXPECT_EQ(json::write_json_text(json::read_json_text<SavedVersionDoc>(older).value()), kRequiredEight);

  // Eight of eleven elements are enough, because the last three are optional. The dataset inside
  // is an array too, [7,2,5], with its fourth element, moreLive, left to default.
  auto eight = json::read_json_text<SavedVersionDoc>(
      R"([2,5,"Q1",4,null,[[7,2,5]],21,"2026-03-31T18:00:00Z"])");
  ASSERT_TRUE(eight) << eight.error().to_string();
  EXPECT_TRUE(eight->definition.is_null());
  EXPECT_TRUE(eight->datasets[0].more_live.empty());
  // For these three members null means the same as absent. That does not hold for moreLive, where
  // null is refused. The definition here is a bare number: it need not be an object.
  auto with_nulls = json::read_json_text<SavedVersionDoc>(
      R"({"savedVersionId":2,"reportId":5,"name":"Q1","definitionVersion":4,"definition":1,"datasets":[],)"
      R"("createdBy":21,"createdAt":"2026-03-31T18:00:00Z","expiresAt":null,"source":null,"delivery":null})");
  ASSERT_TRUE(with_nulls) << with_nulls.error().to_string();
  EXPECT_FALSE(with_nulls->expires_at || with_nulls->source || with_nulls->delivery);
}

// The definition is kept whole, yet read under the document's nesting limit: with the document's
// own object, 127 levels read and the 128th is refused.
TEST(SavedVersionJson, DefinitionCountsTowardTheNestingLimit) {
  // Builds a document whose definition is the given number of nested empty arrays. The text before
  // the first bracket is 79 characters long, which fixes the column expected below.
  const auto doc = [](std::size_t levels) {
    return R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"definition":)" +
           std::string(levels, '[') + std::string(levels, ']') +
           R"(,"datasets":[],"createdBy":1,"createdAt":"2026-03-31T18:00:00Z"})";
  };
  // 126 arrays plus the document's own object make 127 levels, the deepest that reads.
  auto deepest = json::read_json_text<SavedVersionDoc>(doc(126));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  EXPECT_EQ(json::write_json_text(deepest->definition), std::string(126, '[') + std::string(126, ']'));
  auto deeper = json::read_json_text<SavedVersionDoc>(doc(127));
  ASSERT_FALSE(deeper);
  // The refusal falls on the bracket that opens level 128: 79 characters, then the 127th bracket,
  // gives column 206.
  EXPECT_EQ(deeper.error().to_string(), "recursion limit exceeded at line 1 column 206");
}

TEST(SavedVersionJson, Refusals) {
  expect_refusals<SavedVersionDoc>({
      {R"({"savedVersionId":2,"snapshotId":2})", "duplicate field `savedVersionId` at line 1 column 32"},
      // Either name fills the one place, in whichever order they come.
      {R"({"snapshotId":2,"savedVersionId":2})", "duplicate field `savedVersionId` at line 1 column 32"},
      {R"({"reportId":5,"name":"Q","definitionVersion":4,"definition":1,"datasets":[],"createdBy":1,"createdAt":"2026-03-31T18:00:00Z"})",
       "missing field `savedVersionId` at line 1 column 125"},
      {R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"datasets":[],"createdBy":1,"createdAt":"2026-03-31T18:00:00Z"})",
       "missing field `definition` at line 1 column 129"},
      {R"({"savedVersionId":2,"name":"Q","definitionVersion":4,"definition":1,"datasets":[],"createdBy":1})",
       "missing field `reportId` at line 1 column 96"},
      {R"({"datasets":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      // A definition checked before the members after it are known still refuses first, as read.
      {R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"definition":{"a":[1e400]},"datasets":[]})",
       "number out of range at line 1 column 90"},
      {(R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"definition":)" + std::string(130, '[')).c_str(),
       "recursion limit exceeded at line 1 column 206"},
      {R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"definition":{"a" 1},"datasets":[]})",
       "expected `:` at line 1 column 85"},
      {"{\"savedVersionId\":2,\"reportId\":5,\"name\":\"Q\",\"definitionVersion\":4,\"definition\":\n {\"\\u00e9\":[\"x\\n\"]},\n\"datasets\":[]}",
       "missing field `createdBy` at line 3 column 14"},
      {R"([2,5,"Q1",4,null,[],21])", "invalid length 7, expected struct SavedVersionDoc with 11 elements at line 1 column 23"},
      {R"([2,5,"Q1",4,null,[],21,"2026-03-31T18:00:00Z",null,null,null,1])", "trailing characters at line 1 column 62"},
  });
  // 4294967296 is 2^32, one more than a u32 holds. A moreLive pair must have exactly two elements,
  // string first: one is an invalid length, while a third is trailing characters.
  expect_refusals<PinnedDataset>({
      {R"({"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":[["r"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 67"},
      {R"({"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":[{"r":1}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 62"},
      {R"([7,2])", "invalid length 2, expected struct PinnedDataset with 4 elements at line 1 column 5"},
      {R"({"datasetId":7,"generation":4294967296,"manifestVersion":5})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":[["r",1,2]]})",
       "trailing characters at line 1 column 70"},
      {R"({"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":[[1,"r"]]})",
       "invalid type: integer `1`, expected a string at line 1 column 64"},
      {R"({"datasetId":7,"generation":2,"manifestVersion":5,"moreLive":null})",
       "invalid type: null, expected a sequence at line 1 column 65"},
      {R"(7)", "invalid type: integer `7`, expected struct PinnedDataset at line 1 column 1"},
  });
  // Three elements suffice where [7,2] above did not: only moreLive, the fourth, may be missing.
  EXPECT_EQ(json::read_json_text<PinnedDataset>("[7,2,5]").value(), (PinnedDataset{7, 2, 5, {}}));
}

}  // namespace
}  // namespace tabrix::core
