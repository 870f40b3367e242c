// The storage records as the desktop and the engine write them (pins, manifests and their file
// references, report manifests, saved versions, records, job entries), and the desktop's and the
// engine's own manifest origin reader, which takes a live result's missing hashes as empty.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/storage_samples.hpp"

namespace tabrix::core {
namespace {

using test::utc;

// The text is owned because each writer call returns a new string; the expectation can be a view
// because it points at a literal, which lives for the whole program.
struct StorageWritten {
  std::string text;
  std::string_view expected;
};

// Leaves the datasets and the source unset, so a test can copy it and add just the members it is
// about. The quarter second in created_at has to come out as .250.
SavedVersionDoc bare_saved_version() {
  SavedVersionDoc v;
  v.saved_version_id = 4;
  v.report_id = 2;
  v.name = "Q1";
  v.definition_version = 7;
  // "b" stands before "a" on purpose: a writer that sorted members would change this text.
  v.definition = test::parsed(R"({"pages":[{"b":1,"a":[null,1.5]}]})");
  v.created_by = 9;
  v.created_at = utc(2024, 5, 1, 12, 0, 0, 250'000'000);
  return v;
}

// Sets sparse values beside filled ones, so that each optional member is seen both left out and
// written. Whether an empty or default member is dropped differs from type to type, and the
// expected texts are where those differences are recorded.
TEST(EngineStorageForms, WritersLeaveOutExactlyWhatTheFormsSay) {
  // With nothing but the three numbers set, the optional "latest" and the four maps vanish from
  // the text instead of appearing as null or {}.
  Pins pins;
  pins.current = 5;
  pins.next_version = 6;
  pins.next_generation = 2;
  Pins full = pins;
  full.latest = 6;
  // Keys are given out of order here and in the next lines. Numeric keys come out by value, 9
  // before 10, where sorting them as text would put "10" first.
  full.shares = {{10, 4}, {9, 3}};
  // An empty list inside a map is kept: report 2 is written as "2":[], although a map with no
  // entries at all is left out.
  full.saved = {{10, {1, 2}}, {2, {}}};
  full.runs = {{"b", 1}, {"a", 2}};
  full.awaiting = {{"r", {3}}};

  // Starts from the minimal sample, so the difference between the two expected manifest texts is
  // just what the following lines set.
  DatasetManifest live = test::minimal_manifest();
  live.import_id = "i1";
  live.last_import_at = utc(2024, 5, 1, 13);
  live.expires_at = utc(2024, 6, 1);
  // The first index has no field list and is written without "fieldIds"; the second has two fields
  // and gets the member right after "fieldId". Lists keep the order they are given in, so filter 1
  // stays ahead of filter 0.
  live.indexes = {IndexRef{1, 2, {}, 3, "ix", 4, 5, 6}, IndexRef{0, 2, {2, 7}, 3, "iy", 4, 5, 6}};
  live.origin = manifest_origin::LiveResult{12, "q", "v"};

  // The two empty lists are treated differently: "datasetIds" is written as [], while "references"
  // is left out. "deleted" is written even when false, unlike the same member of a record.
  ReportManifest report{8, 2, "Sales", {}, {}, 9, utc(2024, 5, 1, 12), false};
  ReportManifest with_refs = report;
  // The order 4, 3 has to survive, since dataset ids are written as listed and not sorted.
  with_refs.dataset_ids = {4, 3};
  with_refs.references = {DatasetRef{BindingHome::Web, 7, 11}};

  SavedVersionDoc version = bare_saved_version();
  SavedVersionDoc pinned = version;
  // An empty last member is left out for dataset 4. For dataset 5 each run and its number are
  // written as a two-element array, ["run-a",2], not as an object.
  pinned.datasets = {PinnedDataset{4, 2, 3, {}}, PinnedDataset{5, 1, 1, {{"run-a", 2}, {"run-b", 3}}}};
  pinned.source = "delivery";

  Record record;
  record.record_id = 1;
  record.version = 2;
  record.fields[10] = json::Value("x");
  // A field holding JSON null is still a present field and is written as "9":null. It has no entry
  // among the field versions, which shows that the two maps are written independently of each
  // other.
  record.fields[9] = json::Value();
  record.field_versions[10] = 2;
  // Adds both members that the plain record leaves out: "deleted" appears only when true, and
  // "key" only when set.
  Record deleted = record;
  deleted.deleted = true;
  deleted.key = "k";

  // A job with only a schedule still writes "lastStatus", as "never"; its other run members are
  // left out while unset.
  JobEntry job;
  job.schedule = schedule::Weekly{"08:00", "Europe/Oslo", {"mon", "fri"}};
  JobEntry ran = job;
  // A manual schedule has no members of its own, so its text is the "kind" tag alone.
  ran.schedule = schedule::Manual{};
  ran.last_run_at = utc(2024, 5, 1, 8);
  ran.last_status = JobStatus::Partial;
  ran.last_message = "2 rows refused";
  ran.sources = {{10, "b"}, {9, "a"}};

  // Some rows write straight to text and others build a JSON value first and then print it
  // compactly. Both routes have to give the same layout and member order, so a change to one
  // writer has to be matched in the other.
  const StorageWritten cases[] = {
      {json::write_json_text(pins), R"({"current":5,"nextVersion":6,"nextGeneration":2})"},
      {json::write_json_text(full),
       R"({"current":5,"latest":6,"shares":{"9":3,"10":4},"saved":{"2":[],"10":[1,2]},"runs":{"a":2,"b":1},)"
       R"("awaiting":{"r":[3]},"nextVersion":6,"nextGeneration":2})"},
      {json::write_json_text(test::minimal_manifest()),
       R"({"version":3,"generation":2,"chunks":[],"deltas":[],"history":[],"indexes":[],"indexDeltas":[],)"
       R"("recordCount":0,"nextRecordId":1,"nextSeq":0,"commitId":"c1","createdAt":"2024-03-05T14:07:09Z"})"},
      {json::write_json_text(live),
       R"({"version":3,"generation":2,"chunks":[],"deltas":[],"history":[],"indexes":[)"
       R"({"filterId":1,"fieldId":2,"indexGeneration":3,"path":"ix","checksum":4,"bytes":5,"builtThroughSeq":6},)"
       R"({"filterId":0,"fieldId":2,"fieldIds":[2,7],"indexGeneration":3,"path":"iy","checksum":4,"bytes":5,"builtThroughSeq":6}],)"
       R"("indexDeltas":[],"recordCount":0,"nextRecordId":1,"nextSeq":0,"commitId":"c1","importId":"i1",)"
       R"("createdAt":"2024-03-05T14:07:09Z","lastImportAt":"2024-05-01T13:00:00Z","expiresAt":"2024-06-01T00:00:00Z",)"
       R"("origin":{"kind":"liveResult","runId":12,"queryHash":"q","valuesHash":"v"}})"},
      {json::write_json_text(ChunkRef{"c0", 1, 2, 3, 4, 5}),
       R"({"path":"c0","checksum":1,"count":2,"bytes":3,"minRecordId":4,"maxRecordId":5})"},
      {json::write_json_text(FileRef{"d0", 1, 2, 3, 4}), R"({"path":"d0","seq":1,"checksum":2,"count":3,"bytes":4})"},
      // The route's value and the stored text of a report manifest hold the same members.
      {json::to_compact(json::write_json_value(report)),
       R"({"version":8,"reportId":2,"name":"Sales","datasetIds":[],"savedBy":9,"savedAt":"2024-05-01T12:00:00Z","deleted":false})"},
      {json::write_json_text(with_refs),
       R"({"version":8,"reportId":2,"name":"Sales","datasetIds":[4,3],)"
       R"("references":[{"home":"web","workspaceId":7,"datasetId":11}],"savedBy":9,"savedAt":"2024-05-01T12:00:00Z","deleted":false})"},
      {json::to_compact(json::write_json_value(DatasetRef{BindingHome::Local, 0, 3})),
       R"({"home":"local","workspaceId":0,"datasetId":3})"},
      {json::write_json_text(Pointer{12}), R"({"manifest":12})"},
      // The definition is written as stored, member order included.
      {json::write_json_text(version),
       R"({"savedVersionId":4,"reportId":2,"name":"Q1","definitionVersion":7,"definition":{"pages":[{"b":1,"a":[null,1.5]}]},)"
       R"("datasets":[],"createdBy":9,"createdAt":"2024-05-01T12:00:00.250Z"})"},
      {json::to_compact(json::write_json_value(pinned)),
       R"({"savedVersionId":4,"reportId":2,"name":"Q1","definitionVersion":7,"definition":{"pages":[{"b":1,"a":[null,1.5]}]},)"
       R"("datasets":[{"datasetId":4,"generation":2,"manifestVersion":3},)"
       R"({"datasetId":5,"generation":1,"manifestVersion":1,"moreLive":[["run-a",2],["run-b",3]]}],)"
       R"("createdBy":9,"createdAt":"2024-05-01T12:00:00.250Z","source":"delivery"})"},
      {json::write_json_text(record), R"({"recordId":1,"version":2,"fields":{"9":null,"10":"x"},"fieldVersions":{"10":2}})"},
      {json::write_json_text(deleted),
       R"({"recordId":1,"version":2,"fields":{"9":null,"10":"x"},"fieldVersions":{"10":2},"deleted":true,"key":"k"})"},
      {json::write_json_text(HistoryEntry{record, "op-2", utc(2024, 5, 1, 12), 3}),
       R"({"record":{"recordId":1,"version":2,"fields":{"9":null,"10":"x"},"fieldVersions":{"10":2}},)"
       R"("replacedBy":"op-2","at":"2024-05-01T12:00:00Z","who":3})"},
      {json::write_json_text(job),
       R"({"schedule":{"kind":"weekly","at":"08:00","tz":"Europe/Oslo","days":["mon","fri"]},"lastStatus":"never"})"},
      {json::write_json_text(ran),
       R"({"schedule":{"kind":"manual"},"lastRunAt":"2024-05-01T08:00:00Z","lastStatus":"partial",)"
       R"("lastMessage":"2 rows refused","sources":{"9":"a","10":"b"}})"},
      {json::write_json_text(std::optional<Span>{}), "null"},
      {json::write_json_text(std::optional<Span>{Span{3, SpanUnit::Months}}), R"({"count":3,"unit":"months"})"},
  };
  for (const StorageWritten& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The indented form nests by two spaces and puts each array element on its own line, even the two
// halves of a run pair. It leaves out the unset source just as the compact form does.
TEST(EngineStorageForms, IndentedSavedVersionOfTheExport) {
  SavedVersionDoc version = bare_saved_version();
  // An empty array shows the exception to the line breaks: it stays as [] on the member's own
  // line.
  version.definition = test::parsed("[]");
  version.datasets = {PinnedDataset{4, 2, 3, {{"r", 1}}}};
  EXPECT_EQ(json::write_json_pretty(version),
            "{\n"
            "  \"savedVersionId\": 4,\n"
            "  \"reportId\": 2,\n"
            "  \"name\": \"Q1\",\n"
            "  \"definitionVersion\": 7,\n"
            "  \"definition\": [],\n"
            "  \"datasets\": [\n"
            "    {\n"
            "      \"datasetId\": 4,\n"
            "      \"generation\": 2,\n"
            "      \"manifestVersion\": 3,\n"
            "      \"moreLive\": [\n"
            "        [\n"
            "          \"r\",\n"
            "          1\n"
            "        ]\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"createdBy\": 9,\n"
            "  \"createdAt\": \"2024-05-01T12:00:00.250Z\"\n"
            "}");
}

// The desktop's and the engine's reader of a manifest origin takes a live result's missing hashes
// as empty; the stored manifests' reader still refuses them.
TEST(EngineStorageForms, ManifestOriginReaderOfTheDesktopAndEngine) {
  // For input that is accepted, "out" is the origin written back as JSON; for input that is
  // refused, it is the error message. Array lengths are counted without the leading tag:
  // ["liveResult"] has length 0, and ["liveResult",7,"q","v",1] has length 4, one more than the
  // three members. A stored origin ignores whatever follows its tag. A repeated "kind" is caught
  // at the key, column 23, but a repeated "runId" only at the end of the object, column 41.
  const struct {
    std::string_view text;
    std::string_view out;
  } cases[] = {
      {R"({"runId":7,"kind":"liveResult"})", R"({"kind":"liveResult","runId":7,"queryHash":"","valuesHash":""})"},
      {R"({"kind":"liveResult","runId":7})", R"({"kind":"liveResult","runId":7,"queryHash":"","valuesHash":""})"},
      {R"(["liveResult",7])", R"({"kind":"liveResult","runId":7,"queryHash":"","valuesHash":""})"},
      {R"(["liveResult",7,"q"])", R"({"kind":"liveResult","runId":7,"queryHash":"q","valuesHash":""})"},
      {R"({"kind":"stored","path":"x"})", R"({"kind":"stored"})"},
      {R"(["stored",1,2])", R"({"kind":"stored"})"},
      {R"({"kind":"liveResult"})", "missing field `runId` at line 1 column 21"},
      {R"(["liveResult"])",
       "invalid length 0, expected struct variant ManifestOrigin::LiveResult with 3 elements at line 1 column 14"},
      {R"(["liveResult",7,"q","v",1])", "invalid length 4, expected 3 elements in sequence at line 1 column 26"},
      {R"({"kind":"liveResult","runId":7,"runId":8})", "duplicate field `runId` at line 1 column 41"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"stored","kind":"stored"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"Stored"})", "unknown variant `Stored`, expected `stored` or `liveResult` at line 1 column 16"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("stored")", "invalid type: string \"stored\", expected internally tagged enum ManifestOrigin at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum ManifestOrigin at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ManifestOrigin at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::shown(read_manifest_origin_json(c.text)), c.out) << c.text;
  // The same text is accepted in the table above. Checking it here through the general reader
  // keeps the leniency from spreading there, where a live result without its hashes has to stay an
  // error.
  EXPECT_EQ(test::from_text<ManifestOrigin>(R"({"kind":"liveResult","runId":7})"),
            "missing field `queryHash` at line 1 column 31");
}

// Also covers inputs that are accepted: those rows expect the value written back, not a message.
// They show that a tag may come last, that a manual schedule ignores members of other kinds, and
// that a job without "lastStatus" reads as "never".
TEST(EngineStorageForms, ScheduleAndWordRefusals) {
  // Each row names its own reader, which lets one table mix types. As with origins, the tag is not
  // counted in an array's length, so ["weekly","08:00"] is reported as length 1 where three
  // elements are needed.
  const test::Refusal cases[] = {
      {test::from_text<Schedule>, R"({"kind":"daily","at":"08:00"})", "missing field `tz` at line 1 column 29"},
      {test::from_text<Schedule>, R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly` at line 1 column 16"},
      {test::from_text<Schedule>, R"(["onChange"])",
       "invalid length 0, expected struct variant Schedule::OnChange with 1 element at line 1 column 12"},
      {test::from_text<Schedule>, R"(["weekly","08:00"])",
       "invalid length 1, expected struct variant Schedule::Weekly with 3 elements at line 1 column 18"},
      {test::from_text<Schedule>, R"({"kind":"manual","debounce":"x"})", R"({"kind":"manual"})"},
      {test::from_text<Schedule>, R"({"at":"08:00","tz":"UTC","kind":"daily"})",
       R"({"kind":"daily","at":"08:00","tz":"UTC"})"},
      {test::from_text<JobStatus>, R"("running")",
       "unknown variant `running`, expected one of `never`, `ok`, `partial`, `failed`, `paused` at line 1 column 9"},
      // Member names match case and all: "LastStatus" is skipped, and "lastStatus" is then missing.
      {test::from_text<JobEntry>, R"({"schedule":{"kind":"manual"},"LastStatus":"ok"})",
       R"({"schedule":{"kind":"manual"},"lastStatus":"never"})"},
  };
  test::expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
