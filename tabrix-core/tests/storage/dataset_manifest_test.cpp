/*
 * Holds the JSON forms of dataset manifests, their file references, their origin and the lease
 * document to exact text in both directions. A fully populated manifest and its text form a
 * matched pair: writing the struct has to give the text byte for byte, and reading the text has to
 * give back an equal struct. The remaining tests vary the input with absent members, positional
 * arrays, a late tag and other time offsets. Refusals are compared as whole messages, so the
 * wording, the line and the column are all part of what is checked.
 */
#include "tabrix-core/storage/dataset_manifest.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::kMarch5;

using test::utc;

using test::read_error;

// 2024-03-05T14:07:09Z

// A manifest with every member set: both kinds of file lists, an index over two fields and a
// live-result origin.
DatasetManifest full_manifest() {
  // Goes with kFullManifest: a change to a value here needs the same change in that text, or the
  // write and read checks both fail.
  DatasetManifest m;
  m.version = 7;
  m.generation = 3;
  // The checksum is the largest 32-bit unsigned value, so a signed or narrower conversion on the
  // way out or back would show.
  m.chunks = {ChunkRef{"gen3/chunks/a.bin", 4294967295u, 100, 2048, 1, 100}};
  m.deltas = {FileRef{"gen3/deltas/000000000001-x.bin", 1, 17, 2, 90}};
  m.history = {FileRef{"gen3/history/000000000001-x.bin", 1, 18, 1, 60}};
  // The two field ids matter: an index with an empty list is written without "fieldIds", so this
  // entry is what brings that member into the full text.
  m.indexes = {IndexRef{4, 2, {2, 5}, 3, "gen3/index/4/2/postings.bin", 19, 300, 1}};
  m.index_deltas = {FileRef{"gen3/index-deltas/000000000001-x.bin", 1, 20, 3, 70}};
  m.record_count = 100;
  m.next_record_id = 101;
  m.next_seq = 2;
  m.commit_id = "c-7";
  m.import_id = "i-2";
  // The second argument is nanoseconds, and the three instants need different precision. The
  // writer uses three, six or nine fraction digits, whichever is the fewest that lose nothing:
  // 120'000'000 gives .120, 1'500 gives .000001500 and 250'000 gives .000250.
  m.created_at = utc(kMarch5, 120'000'000);
  m.last_import_at = utc(kMarch5, 1'500);
  m.expires_at = utc(kMarch5 + 3600, 250'000);
  m.origin = manifest_origin::LiveResult{12, "qh", "vh"};
  return m;
}

// Adjacent raw literals join without a separator, so this is one line of compact JSON. The
// comparison is on text, which makes the member order part of the expectation.
constexpr std::string_view kFullManifest =
    R"({"version":7,"generation":3,)"
    R"("chunks":[{"path":"gen3/chunks/a.bin","checksum":4294967295,"count":100,"bytes":2048,"minRecordId":1,"maxRecordId":100}],)"
    R"("deltas":[{"path":"gen3/deltas/000000000001-x.bin","seq":1,"checksum":17,"count":2,"bytes":90}],)"
    R"("history":[{"path":"gen3/history/000000000001-x.bin","seq":1,"checksum":18,"count":1,"bytes":60}],)"
    R"("indexes":[{"filterId":4,"fieldId":2,"fieldIds":[2,5],"indexGeneration":3,"path":"gen3/index/4/2/postings.bin","checksum":19,"bytes":300,"builtThroughSeq":1}],)"
    R"("indexDeltas":[{"path":"gen3/index-deltas/000000000001-x.bin","seq":1,"checksum":20,"count":3,"bytes":70}],)"
    R"("recordCount":100,"nextRecordId":101,"nextSeq":2,"commitId":"c-7","importId":"i-2",)"
    R"("createdAt":"2024-03-05T14:07:09.120Z","lastImportAt":"2024-03-05T14:07:09.000001500Z",)"
    R"("expiresAt":"2024-03-05T15:07:09.000250Z",)"
    R"("origin":{"kind":"liveResult","runId":12,"queryHash":"qh","valuesHash":"vh"}})";

TEST(DatasetManifestJson, WritesEveryMemberInOrderAndReadsItBack) {
  const DatasetManifest m = full_manifest();
  EXPECT_EQ(json::write_json_text(m), kFullManifest);
  EXPECT_EQ(json::read_json_text<DatasetManifest>(kFullManifest).value(), m);
  // The engine reads manifests through the store's cache as parsed values too.
  EXPECT_EQ(json::read_json_value<DatasetManifest>(*json::parse_value(kFullManifest)).value(), m);
}

// The input leaves out all five lists, gives importId as null and adds an unknown member with
// nested content that has to be skipped. The offset is resolved on reading: 16:07:09+02:00 is the
// instant 14:07:09Z.
TEST(DatasetManifestJson, AbsentListsAndOptionalMembersReadAsEmptyAndAreWrittenSo) {
  const std::string_view minimal =
      R"({"version":1,"generation":1,"recordCount":0,"nextRecordId":1,"nextSeq":1,"commitId":"c",)"
      R"("createdAt":"2024-03-05T16:07:09+02:00","importId":null,"unknown":{"x":[1]}})";
  auto m = json::read_json_text<DatasetManifest>(minimal);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->chunks.empty() && m->deltas.empty() && m->history.empty() && m->indexes.empty() &&
              m->index_deltas.empty());
  EXPECT_EQ(m->import_id, std::nullopt);
  EXPECT_EQ(m->origin, ManifestOrigin(manifest_origin::Stored{}));
  EXPECT_EQ(m->created_at, utc(kMarch5));
  // Writing is not a mirror of this input: the empty lists come out as [], while the unset
  // optional members disappear and the time is given in UTC.
  EXPECT_EQ(json::write_json_text(*m),
            R"({"version":1,"generation":1,"chunks":[],"deltas":[],"history":[],"indexes":[],"indexDeltas":[],)"
            R"("recordCount":0,"nextRecordId":1,"nextSeq":1,"commitId":"c","createdAt":"2024-03-05T14:07:09Z"})");

  // A stored origin is left out, and reads back the same when written out in full.
  std::string stored = json::write_json_text(*m);
  EXPECT_FALSE(stored.contains("origin")) << stored;
  // Inserting at size() - 1 puts the member just before the closing brace, so the text stays valid
  // JSON.
  stored.insert(stored.size() - 1, R"(,"origin":{"kind":"stored"})");
  EXPECT_EQ(json::read_json_text<DatasetManifest>(stored).value(), *m);
}

// In the array form the position alone names the member. For a FileRef the order is path, seq,
// checksum, count, bytes, so the 4 in ["p",4,1,2,3] is the seq that the object form may leave out.
TEST(DatasetManifestJson, FileReferencesReadWithDefaultsAndInArrayForm) {
  // "seq" defaults to 0; an index over one field is written without "fieldIds".
  EXPECT_EQ(json::read_json_text<FileRef>(R"({"path":"p","checksum":1,"count":2,"bytes":3})").value(),
            (FileRef{"p", 0, 1, 2, 3}));
  EXPECT_EQ(json::read_json_text<FileRef>(R"(["p",4,1,2,3])").value(), (FileRef{"p", 4, 1, 2, 3}));
  EXPECT_EQ(json::read_json_text<ChunkRef>(R"(["p",1,2,3,4,5])").value(), (ChunkRef{"p", 1, 2, 3, 4, 5}));
  const IndexRef single{1, 2, {}, 3, "p", 4, 5, 6};
  EXPECT_EQ(json::write_json_text(single),
            R"({"filterId":1,"fieldId":2,"indexGeneration":3,"path":"p","checksum":4,"bytes":5,"builtThroughSeq":6})");
  EXPECT_EQ(json::read_json_text<IndexRef>(json::write_json_text(single)).value(), single);
}

// With "kind" last, the reader cannot know on meeting "runId" whether it matters, so the other
// members have to be kept until the tag is known. Under "stored" the same "runId" is dropped.
TEST(DatasetManifestJson, OriginTagStandsAnywhereAndOtherKeysAreIgnored) {
  EXPECT_EQ(json::read_json_text<ManifestOrigin>(R"({"runId":12,"queryHash":"q","x":1,"valuesHash":"v","kind":"liveResult"})")
                .value(),
            ManifestOrigin(manifest_origin::LiveResult{12, "q", "v"}));
  EXPECT_EQ(json::read_json_text<ManifestOrigin>(R"({"runId":12,"kind":"stored"})").value(),
            ManifestOrigin(manifest_origin::Stored{}));
}

TEST(DatasetManifestJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The column tells when a fault is noticed. A repeated "kind" is reported at the end of the
  // second key, column 23, but the runId of -1 only at the closing brace, column 65, after the
  // whole object has been read.
  const Case origins[] = {
      {R"({"kind":"liveResult","runId":12})", "missing field `queryHash` at line 1 column 32"},
      {R"({"runId":12,"queryHash":"q","valuesHash":"v"})", "missing field `kind` at line 1 column 45"},
      {R"({"kind":"LiveResult"})",
       "unknown variant `LiveResult`, expected `stored` or `liveResult` at line 1 column 20"},
      {R"({"kind":"stored","kind":"stored"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"liveResult","runId":-1,"queryHash":"q","valuesHash":"v"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {R"("stored")", "invalid type: string \"stored\", expected internally tagged enum ManifestOrigin at line 1 column 8"},
  };
  for (const Case& c : origins) EXPECT_EQ(read_error<ManifestOrigin>(c.text), c.error) << c.text;

  // A list may be absent but not null, and an integer member takes no floating-point spelling, not
  // even 1.0 or 5e0. The generation 4294967296 is one past the 32-bit range. A 17th array element
  // is reported at that element, a short array at its closing bracket.
  const Case manifests[] = {
      {R"({"version":1,"generation":1,"recordCount":0,"nextRecordId":1,"nextSeq":1,"createdAt":"2024-03-05T14:07:09Z"})",
       "missing field `commitId` at line 1 column 108"},
      {R"({"version":1,"generation":1,"chunks":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"version":1,"generation":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"({"version":5e0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 14"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 14"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"generation":1,"createdAt":"yesterday"})", "input contains invalid characters at line 1 column 51"},
      {R"([1,1,[],[],[],[],[],0,1,1,"c","i","2024-03-05T14:07:09Z",null,null,{"kind":"stored"},0])",
       "trailing characters at line 1 column 86"},
      {R"([1,1,[],[],[],[],[],0,1,1])", "invalid length 10, expected struct DatasetManifest with 16 elements at line 1 column 26"},
      {R"({"version":1,"generation":1,"recordCount":0,"nextRecordId":1,"nextSeq":1,"commitId":"c","createdAt":"2024-03-05T14:07:09Z"} x)",
       "trailing characters at line 1 column 125"},
  };
  for (const Case& c : manifests) EXPECT_EQ(read_error<DatasetManifest>(c.text), c.error) << c.text;
}

// Equality is on the instant, not the spelling: 09:07:09-05:00 is 14:07:09Z, and writing gives the
// UTC form.
TEST(LeaseDocJson, WritesBothKeysAndReadsAnyOffset) {
  const LeaseDoc lease{"5f0c", utc(kMarch5)};
  EXPECT_EQ(json::write_json_text(lease), R"({"holder":"5f0c","expiresAt":"2024-03-05T14:07:09Z"})");
  EXPECT_EQ(json::read_json_text<LeaseDoc>(R"({"expiresAt":"2024-03-05T09:07:09-05:00","holder":"5f0c"})").value(), lease);
  EXPECT_EQ(json::read_json_text<LeaseDoc>(R"(["5f0c","2024-03-05T14:07:09Z"])").value(), lease);
  EXPECT_EQ(read_error<LeaseDoc>(R"({"holder":"5f0c"})"), "missing field `expiresAt` at line 1 column 17");
  EXPECT_EQ(read_error<LeaseDoc>(R"(null)"), "invalid type: null, expected struct LeaseDoc at line 1 column 4");
}

}  // namespace
}  // namespace tabrix::core
