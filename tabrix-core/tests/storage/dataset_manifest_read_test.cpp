// A dataset's pins and manifests as their document readers take them back: the values absent keys
// take, the references to stored files in either form, the origin, and where a short array form of
// a manifest is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/storage_samples.hpp"

namespace tabrix::core {
namespace {

using test::ReadCase;

// Reads each text as a whole document through parse_document. T has to be named at the call, since
// it cannot be deduced from an array that still has to become a span.
template <class T>
void expect_documents(std::span<const test::ReadCase<T>> cases) {
  test::expect_reads_with(cases, [](std::string_view text) { return parse_document<T>(text); });
}

TEST(DatasetPinsRead, MapsAndCounters) {
  // A row holds the text and the expected error, or nullptr and the expected value. The trailing 2
  // and 1 are what absent nextVersion and nextGeneration take; an explicit 0 is kept, and an
  // explicit null for nextGeneration is refused. Map keys are u64 in quotes, and a repeated key
  // keeps its last value: "5":1 then "5":2 gives 2. Lists such as [4,4,2] keep their order and
  // duplicates.
  const ReadCase<Pins> cases[] = {
      {R"({"current":7})", nullptr, {7, std::nullopt, {}, {}, {}, {}, 2, 1}},
      {"[7]", nullptr, {7, std::nullopt, {}, {}, {}, {}, 2, 1}},
      {R"({"current":1,"shares":{"5":1,"5":2}})", nullptr, {1, std::nullopt, {{5, 2}}, {}, {}, {}, 2, 1}},
      {R"({"current":1,"saved":{"3":[],"18446744073709551615":[4,4,2]}})", nullptr,
       {1, std::nullopt, {}, {{3, {}}, {18446744073709551615u, {4, 4, 2}}}, {}, {}, 2, 1}},
      {R"({"current":1,"awaiting":{"b":[2,1],"a":[]},"runs":{"b":1,"a":2}})", nullptr,
       {1, std::nullopt, {}, {}, {{"a", 2}, {"b", 1}}, {{"a", {}}, {"b", {2, 1}}}, 2, 1}},
      {R"({"current":1,"nextVersion":0,"nextGeneration":0})", nullptr, {1, std::nullopt, {}, {}, {}, {}, 0, 0}},
      {R"({"current":1,"shares":{"x":1}})", "invalid value: expected key to be a number in quotes at line 1 column 24"},
      {R"({"current":1,"saved":{"3 ":[]}})", "expected `\"` at line 1 column 25"},
      {R"({"current":1,"shares":{"2.5":1}})", "invalid type: floating point `2.5`, expected u64 at line 1 column 27"},
      {R"({"current":1,"shares":null})", "invalid type: null, expected a map at line 1 column 26"},
      {R"({"current":1,"nextGeneration":null})", "invalid type: null, expected u32 at line 1 column 34"},
      {R"({"current":1,"latest":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {"null", "invalid type: null, expected struct Pins at line 1 column 4"},
  };
  expect_documents<Pins>(cases);
}

TEST(StoredFileReferencesRead, FileRefs) {
  // Of the five fields only seq may be absent, and then it is 0. That explains the length reported
  // for ["a"]: position 0 is there, position 1 is seq and is passed over, so position 2, the
  // checksum, is the first one refused. An explicit null for seq is still an error. With both path
  // and count missing, the error names path, the earlier field.
  const ReadCase<FileRef> cases[] = {
      {R"(["a",0,1,2,3])", nullptr, {"a", 0, 1, 2, 3}},
      {R"({"path":"","checksum":4294967295,"count":0,"bytes":0})", nullptr, {"", 0, 4294967295u, 0, 0}},
      {R"({"seq":1,"checksum":1,"bytes":3})", "missing field `path` at line 1 column 32"},
      {"[]", "invalid length 0, expected struct FileRef with 5 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 2, expected struct FileRef with 5 elements at line 1 column 5"},
      {R"(["a",0,1])", "invalid length 3, expected struct FileRef with 5 elements at line 1 column 9"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":"a","seq":null})", "invalid type: null, expected u64 at line 1 column 22"},
  };
  test::expect_reads<FileRef>(cases);
}

TEST(StoredFileReferencesRead, ChunkAndIndexRefs) {
  // Keys are matched by exact case, and unknown ones such as "Path" and "x" are skipped. The
  // checksum has to fit 32 bits: 4294967295 reads and 4294967296 does not. Numbers written as -0,
  // 1.0 or 1e3 count as floating point and are refused even where their value is whole. Unlike a
  // map key, a repeated field is an error, raised at column 18, where the second "path" key ends
  // and before its value is read.
  const ReadCase<ChunkRef> chunks[] = {
      {R"({"path":"p","checksum":4294967295,"count":0,"bytes":1,"minRecordId":9,"maxRecordId":18446744073709551615})",
       nullptr, {"p", 4294967295u, 0, 1, 9, 18446744073709551615u}},
      {R"({"Path":"q","path":"p","checksum":1,"count":2,"bytes":3,"minRecordId":4,"maxRecordId":5,"x":[{}]})", nullptr,
       {"p", 1, 2, 3, 4, 5}},
      {R"({"path":"p","checksum":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"path":"p","checksum":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"path":"p","checksum":1,"count":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 35"},
      {R"({"path":"p","checksum":1,"count":1,"bytes":1,"minRecordId":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 62"},
      {R"({"path":"p","checksum":1,"count":1,"bytes":1,"minRecordId":1,"maxRecordId":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 78"},
      {R"({"checksum":1,"bytes":3,"minRecordId":4,"maxRecordId":5})", "missing field `path` at line 1 column 56"},
      {R"({"path":"p","path":"p"})", "duplicate field `path` at line 1 column 18"},
      {"[]", "invalid length 0, expected struct ChunkRef with 6 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct ChunkRef at line 1 column 4"},
  };
  test::expect_reads<ChunkRef>(chunks);

  // The list of field ids comes back as written, [2,2,1] included, neither sorted nor freed of
  // duplicates. A missing field is reported at the closing brace, which is column 13 for the 13
  // characters of {"fieldId":2}.
  const ReadCase<IndexRef> indexes[] = {
      {R"({"filterId":1,"fieldId":2,"fieldIds":[],"indexGeneration":3,"path":"p","checksum":4,"bytes":5,)"
       R"("builtThroughSeq":6})",
       nullptr, {1, 2, {}, 3, "p", 4, 5, 6}},
      {R"([1,2,[2,2,1],3,"p",4,5,6])", nullptr, {1, 2, {2, 2, 1}, 3, "p", 4, 5, 6}},
      // Every element is positional: leaving out the list puts a number in its place.
      {R"([1,2,3,"p",4,5,6])", "invalid type: integer `3`, expected a sequence at line 1 column 6"},
      {"[]", "invalid length 0, expected struct IndexRef with 8 elements at line 1 column 2"},
      {R"({"fieldId":2})", "missing field `filterId` at line 1 column 13"},
      {"\"p\"", "invalid type: string \"p\", expected struct IndexRef at line 1 column 3"},
  };
  test::expect_reads<IndexRef>(indexes);
}


// Holds no braces, so that manifest_text can add further keys before closing the object.
constexpr std::string_view kManifestRequired =
    R"("version":3,"generation":2,"recordCount":0,"nextRecordId":1,"nextSeq":0,"commitId":"c1",)"
    R"("createdAt":"2024-03-05T14:07:09Z")";

// more is either empty or starts with a comma, as it is put directly behind the last required key.
std::string manifest_text(std::string_view more) { return "{" + std::string(kManifestRequired) + std::string(more) + "}"; }

TEST(DatasetManifestRead, AbsentNullAndRepeatedKeys) {
  const DatasetManifest minimal = test::minimal_manifest();
  // 4294967296 is 2^32, so version needs more than 32 bits, while 4294967295 is the largest
  // generation that reads.
  DatasetManifest bigger = minimal;
  bigger.version = 4294967296u;
  bigger.generation = 4294967295u;
  DatasetManifest history = minimal;
  history.history = {{"h", 1, 2, 3, 4}, {"h", 1, 2, 3, 4}};
  DatasetManifest live = minimal;
  live.origin = manifest_origin::LiveResult{12, "q", "v"};

  // Five spellings of one manifest. An absent origin equals a stored one in object or array form,
  // null equals absent for the import id and the two optional times, an empty list equals an
  // absent one, and a status key changes nothing.
  const std::string texts[] = {
      manifest_text(""),
      manifest_text(R"(,"origin":{"kind":"stored"})"),
      manifest_text(R"(,"origin":["stored"])"),
      manifest_text(R"(,"importId":null,"lastImportAt":null,"expiresAt":null,"status":{"x":[null]})"),
      manifest_text(R"(,"chunks":[],"deltas":[],"history":[],"indexes":[],"indexDeltas":[])"),
  };
  for (const std::string& text : texts) {
    auto m = parse_document<DatasetManifest>(text);
    ASSERT_TRUE(m) << text << ": " << m.error().to_string();
    EXPECT_EQ(*m, minimal) << text;
    EXPECT_FALSE(is_live_result(m->origin)) << text;
  }
  EXPECT_EQ(parse_document<DatasetManifest>(R"({"version":4294967296,"generation":4294967295,"recordCount":0,"nextRecordId":1,)"
                                   R"("nextSeq":0,"commitId":"c1","createdAt":"2024-03-05T14:07:09Z"})")
                .value(),
            bigger);
  // One list mixes the array and the object form of the same reference, so both entries must come
  // out equal.
  EXPECT_EQ(parse_document<DatasetManifest>(manifest_text(R"(,"history":[["h",1,2,3,4],{"path":"h","seq":1,"checksum":2,"count":3,"bytes":4}])"))
                .value(),
            history);
  // The kind stands third among the keys here, so the reader must find it wherever it is before it
  // can tell which fields the origin has.
  auto read_live = parse_document<DatasetManifest>(
      manifest_text(R"(,"origin":{"valuesHash":"v","runId":12,"kind":"liveResult","queryHash":"q"})"));
  ASSERT_TRUE(read_live) << read_live.error().to_string();
  EXPECT_EQ(*read_live, live);
  EXPECT_TRUE(is_live_result(read_live->origin));

  // Past the required keys, which end at column 123, each refusal points into what follows.
  struct Case {
    // For example, ,"origin": adds ten characters to the 123, so a null after it ends at 123 + 10
    // + 4 = 137 and an empty object at 135. Null is refused for origin and for the lists, although
    // leaving those keys out is allowed.
    std::string_view more;
    std::string_view error;
  } cases[] = {
      {R"(,"origin":null)", "invalid type: null, expected internally tagged enum ManifestOrigin at line 1 column 137"},
      {R"(,"origin":"stored")",
       "invalid type: string \"stored\", expected internally tagged enum ManifestOrigin at line 1 column 141"},
      {R"(,"origin":1)", "invalid type: integer `1`, expected internally tagged enum ManifestOrigin at line 1 column 134"},
      {R"(,"origin":false)",
       "invalid type: boolean `false`, expected internally tagged enum ManifestOrigin at line 1 column 138"},
      {R"(,"origin":{})", "missing field `kind` at line 1 column 135"},
      {R"(,"chunks":null)", "invalid type: null, expected a sequence at line 1 column 137"},
      {R"(,"indexes":[{"filterId":1}])", "missing field `fieldId` at line 1 column 149"},
      {R"(,"deltas":[],"deltas":[])", "duplicate field `deltas` at line 1 column 144"},
      {R"(,"importId":1)", "invalid type: integer `1`, expected a string at line 1 column 136"},
      {R"(,"expiresAt":"soon")", "input contains invalid characters at line 1 column 142"},
  };
  for (const Case& c : cases) {
    const std::string text = manifest_text(c.more);
    auto m = parse_document<DatasetManifest>(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().to_string(), c.error) << text;
  }

  // Whole texts, since the required keys themselves vary. The first lacks recordCount and commitId
  // and reports the former, which comes earlier in the array form. In the others a bad value stops
  // the reading before absent keys are looked for.
  const std::string_view missing[][2] = {
      {R"({"version":3,"generation":2,"nextRecordId":1,"nextSeq":0,"createdAt":"2024-03-05T14:07:09Z"})",
       "missing field `recordCount` at line 1 column 92"},
      {R"({"version":3,"generation":2,"recordCount":0,"nextRecordId":1,"nextSeq":0,"commitId":null})",
       "invalid type: null, expected a string at line 1 column 88"},
      {R"({"version":3,"generation":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {"null", "invalid type: null, expected struct DatasetManifest at line 1 column 4"},
  };
  for (const auto& [text, error] : missing) {
    auto m = parse_document<DatasetManifest>(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().to_string(), error) << text;
  }
}

TEST(DatasetManifestRead, ArrayFormEndsOnlyWhereEveryLaterValueMayBeAbsent) {
  // One value for each of the 16 positions, in field order. Apart from the last, they spell out
  // the minimal manifest.
  const std::string_view elements[] = {
      "3", "2", "[]", "[]", "[]", "[]", "[]", "0", "1", "0", R"("c1")", "null", R"("2024-03-05T14:07:09Z")", "null",
      "null", R"({"kind":"liveResult","runId":12,"queryHash":"q","valuesHash":"v"})"};
  // The position refused for an array of n elements; every array of 13 or more reads.
  const int refused_at[] = {0, 1, 7, 7, 7, 7, 7, 7, 8, 9, 10, 12, 12};
  for (std::size_t n = 0; n <= std::size(elements); ++n) {
    std::string text = "[";
    // The comma goes in front of each element but the first, so an n of 0 gives the valid text [].
    for (std::size_t i = 0; i < n; ++i) (text += i ? "," : "") += elements[i];
    text += "]";
    auto m = parse_document<DatasetManifest>(text);
    if (n < std::size(refused_at)) {
      ASSERT_FALSE(m) << text;
      // A short array is refused at its closing bracket, the last character, so the column equals
      // the length of the text.
      EXPECT_EQ(m.error().to_string(),
                fmt::format("invalid length {}, expected struct DatasetManifest with 16 elements at line 1 column {}",
                            refused_at[n], text.size()))
          << text;
      continue;
    }
    ASSERT_TRUE(m) << text << ": " << m.error().to_string();
    DatasetManifest expected = test::minimal_manifest();
    // Only the full array reaches the origin at position 15; with 13 to 15 elements it stays the
    // stored one of the minimal manifest.
    if (n == std::size(elements)) expected.origin = manifest_origin::LiveResult{12, "q", "v"};
    EXPECT_EQ(*m, expected) << text;
  }

  // The twelfth element is the import id, so a date-time there leaves the creation time missing.
  const std::string_view import_then_nothing = R"([3,2,[],[],[],[],[],0,1,0,"c1","2024-03-05T14:07:09Z"])";
  EXPECT_EQ(parse_document<DatasetManifest>(import_then_nothing).error().to_string(),
            "invalid length 12, expected struct DatasetManifest with 16 elements at line 1 column 54");
  // Null is accepted for the import id and for the two values after the creation time, but not for
  // the origin. The last null ends at column 73, so the error comes from that position and not
  // from the earlier ones.
  EXPECT_EQ(parse_document<DatasetManifest>(R"([3,2,[],[],[],[],[],0,1,0,"c1",null,"2024-03-05T14:07:09Z",null,null,null])")
                .error()
                .to_string(),
            "invalid type: null, expected internally tagged enum ManifestOrigin at line 1 column 73");
}

}  // namespace
}  // namespace tabrix::core
