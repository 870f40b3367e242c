// The typed document parser: one value of the document's type, only whitespace around it, and the
// reader's first error otherwise.

#include <gtest/gtest.h>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/workspace/trust.hpp"

namespace tabrix::core {
namespace {

// The parser reads a document written by its type's writer back to an equal value, and holds to
// the whole-document rules around it.
template <class T>
void expect_parser(const T& document) {
  // The writer's output is the base of all the inputs below, so a type passes only if its writer
  // and its reader agree with each other.
  const std::string written = json::write_json_text(document);
  auto back = parse_document<T>(written);
  // A failed assertion leaves this helper only, so the calling test goes on to the next type.
  ASSERT_TRUE(back) << written << ": " << back.error().to_string();
  EXPECT_EQ(*back, document) << written;
  EXPECT_TRUE(parse_document<T>(" \t\r\n" + written + "\r\n")) << written;

  // Accepted bytes come back as `read`, which matches none of the expected messages and so fails
  // the comparison.
  const auto refusal = [](const std::string& bytes) {
    auto r = parse_document<T>(bytes);
    return r ? std::string("read") : r.error().to_string();
  };
  // The writer puts the document on one line, so the first byte after it is at its size plus one:
  // 11 for a document of 10 bytes.
  const std::string column = std::to_string(written.size() + 1);
  EXPECT_EQ(refusal(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(refusal(" \n "), "EOF while parsing a value at line 2 column 1");
  // A byte order mark is not white space, so it is refused in front of an otherwise good document.
  EXPECT_EQ(refusal("\xEF\xBB\xBF" + written), "expected value at line 1 column 1");
  EXPECT_EQ(refusal(written + "x"), "trailing characters at line 1 column " + column);
  EXPECT_EQ(refusal(written + written), "trailing characters at line 1 column " + column);
  // The zero byte is built by count because a literal "\0" would append nothing.
  EXPECT_EQ(refusal(written + std::string(1, '\0')), "trailing characters at line 1 column " + column);
}

TEST(Documents, EachStoredTypeReadsAsAWholeDocument) {
  // Most types below are tried with their default value, so a default must itself write to a text
  // that its reader accepts, required members included.
  Pins pins;
  pins.current = 4;
  pins.runs = {{"r", 3}};
  expect_parser(pins);
  expect_parser(Pointer{3});
  expect_parser(ReportManifest{});
  expect_parser(SavedVersionDoc{});
  expect_parser(DatasetManifest{});
  expect_parser(Catalog{});
  expect_parser(DatasetSchema{});
  expect_parser(RefreshState{});
  expect_parser(SummaryCalcSummary{});
  expect_parser(RowAccessDoc{});
  expect_parser(RunLog{});
  expect_parser(LeaseDoc{});
  expect_parser(Connection{});
  expect_parser(DeltaEntry{});
  expect_parser(IndexDeltaEntry{});
  expect_parser(TrustBlob{});
  expect_parser(ConnectorRevocationFile{});
  expect_parser(ApprovalsDoc{});
  expect_parser(LockBlob{});
  expect_parser(ImportResult{});
  expect_parser(JobsDocument{{"a", JobEntry{}}});
}

TEST(Documents, JobEntriesAreAMapByKey) {
  // Lists each key with its entry's message in the map's own order, so one string shows order,
  // repeats and which entry was kept.
  const auto keys = [](std::string_view bytes) {
    auto r = parse_document<JobsDocument>(bytes);
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& [key, entry] : *r) out += key + "=" + entry.last_message + ";";
    return out;
  };
  // The schedule is the one member an entry cannot do without, as the last case of this test
  // shows.
  const std::string manual = R"("schedule":{"kind":"manual"})";
  EXPECT_EQ(keys(R"({"b":{)" + manual + R"(},"a":{)" + manual + "}}"), "a=;b=;");
  EXPECT_EQ(keys(R"({"\u0062":{)" + manual + R"(,"lastMessage":"1"},"b":{)" + manual + R"(,"lastMessage":"2"}})"),
            "b=2;");
  // Keys come out sorted whatever their order in the text, and a key that begins another comes
  // first: `b` before `ba`.
  EXPECT_EQ(keys(R"({"b":{)" + manual + R"(},"ba":{)" + manual + R"(},"a":{)" + manual + "}}"), "a=;b=;ba=;");
  EXPECT_EQ(keys("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(keys(R"({"a":{}})"), "missing field `schedule` at line 1 column 7");
}

TEST(Documents, DeltaLinesAreReadOneAtATime) {
  DeltaEntry first;
  first.operation_id = "op-1";
  DeltaEntry second;
  second.operation_id = "op-2";
  const std::string one = json::write_json_text(first);
  const std::string two = json::write_json_text(second);
  // Between them the payloads cover a blank line, both kinds of line ending, and a last line with
  // and without its line break.
  for (const std::string& payload : {one + "\n\n" + two + "\n", one + "\r\n" + two}) {
    auto read = read_entry_lines<DeltaEntry>(payload);
    ASSERT_TRUE(read) << payload;
    EXPECT_EQ(*read, (std::vector<DeltaEntry>{first, second}));
  }
  // One bad line fails the whole payload; the good entry before it is not handed back alone.
  EXPECT_FALSE(read_entry_lines<DeltaEntry>(one + "\n" + two + "x\n"));
}

// The type's own settings are the default; a call that gives settings reads by those alone.
TEST(Documents, RunRecordsTakeTimesWithoutAZoneUnlessTheCallSaysOtherwise) {
  // The time has no zone. By the type's own settings it is taken as UTC, hence the `Z` when it is
  // written.
  const std::string_view record = R"({"kind":"refresh","startedAt":"2024-03-01T10:00:00","outcome":"ok"})";
  auto read = parse_document<RunLog>(record);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(json::write_json_text(read->started_at), R"("2024-03-01T10:00:00Z")");
  // A default Dialect does not add to the type's settings but replaces them, so the zone is
  // required again and the time is refused at its closing quote, column 51.
  auto strict = parse_document<RunLog>(record, json::Dialect{});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "premature end of input at line 1 column 51");
}

}  // namespace
}  // namespace tabrix::core
