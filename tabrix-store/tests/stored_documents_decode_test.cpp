// One decoder for every stored document type: the document's one value, then only white space; a
// failure is the corrupt-document error naming the path. The store reads each type exactly as the
// document parser does.
#include <gtest/gtest.h>

#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::store {
namespace {

using core::Pins;
using core::Pointer;

// Success comes back as the word "decoded", so input that is wrongly accepted fails as a plain
// text mismatch. Instantiations for different types share one signature, which lets the table
// below hold them as ordinary function pointers.
template <class T>
std::string decode_error(std::string_view path, std::string_view bytes) {
  auto r = decode_json<T>(path, bytes);
  return r ? "decoded" : r.error().to_string();
}

TEST(StoredDocumentDecode, TrailingWhiteSpaceIsAcceptedAndAnythingElseRefused) {
  // The bytes after the object cover newline, space, tab and carriage return, the four characters
  // JSON counts as white space.
  EXPECT_EQ(decode_json<Pointer>("reports/7/pointer.json", "{\"manifest\":3}\n \n\t\r\n").value(), Pointer{3});
  // Pins may also be written as an array, read by position: `[7]` fills the first field and the
  // others take the defaults spelled out here. The leading space is skipped too.
  EXPECT_EQ(decode_json<Pins>("datasets/4/pins.json", " [7]\n").value(), (Pins{7, {}, {}, {}, {}, {}, 2, 1}));
  // An empty object decodes to the same value as a default-constructed document. The shape still
  // matters: `[]` for this type is refused in the table below, while RowAccessDoc accepts `[]`.
  EXPECT_EQ(decode_json<core::JobsDocument>("jobs.json", "{}").value(), core::JobsDocument{});
  EXPECT_EQ(decode_json<core::RowAccessDoc>("datasets/4/row-access.json", "[]").value(), core::RowAccessDoc{});

  struct Case {
    // Picks the type under test, since one table cannot hold template arguments as data.
    std::string (*decode)(std::string_view, std::string_view);
    std::string_view path;
    std::string_view bytes;
    std::string_view error;
  } cases[] = {
      {decode_error<Pointer>, "reports/7/pointer.json", "{}", "corrupt json at reports/7/pointer.json: missing field `manifest` at line 1 column 2"},
      {decode_error<Pointer>, "reports/7/pointer.json", "{\"manifest\":3}{\"manifest\":4}",
       "corrupt json at reports/7/pointer.json: trailing characters at line 1 column 15"},
      {decode_error<Pins>, "datasets/4/pins.json", "{\"current\":1}\n;",
       "corrupt json at datasets/4/pins.json: trailing characters at line 2 column 1"},
      {decode_error<Pins>, "datasets/4/pins.json", "", "corrupt json at datasets/4/pins.json: EOF while parsing a value at line 1 column 0"},
      {decode_error<core::JobsDocument>, "jobs.json", "[]", "corrupt json at jobs.json: invalid type: sequence, expected a map at line 1 column 0"},
      {decode_error<core::DatasetManifest>, "datasets/4/manifests/00000000000000000001.json", "\n\n  ",
       "corrupt json at datasets/4/manifests/00000000000000000001.json: EOF while parsing a value at line 3 column 2"},
      {decode_error<core::RowAccessDoc>, "datasets/4/row-access.json", "7",
       "corrupt json at datasets/4/row-access.json: invalid type: integer `7`, expected struct RowAccessDoc at line 1 column 1"},
  };
  // The input bytes are printed on failure because several cases share a path.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.path, c.bytes), c.error) << c.bytes;
}

namespace asio = boost::asio;

// A run record as older writers left it: times without a zone.
constexpr std::string_view kZoneLessRun = R"({"kind":"refresh","startedAt":"2024-03-01T10:00:00","outcome":"ok"})";

// Holds the typed store read to the parser's verdict instead of to fixed expectations, so one
// helper serves types that accept quite different input.
class StoreReadsAsParser : public ::testing::Test {
 protected:
  // Each input stored and read back with the store's typed read must give what the document
  // parser gives: the same document, or the parser's refusal under the path.
  template <class T>
  void expect_agreement(std::vector<std::string> inputs) {
    // A default document in the writer's own form must be among the inputs, so a type with no
    // samples of its own is still read from real output.
    inputs.push_back(core::json::write_json_text(T{}));
    // The next two build on the last entry: first the default document padded with white space,
    // then that padded text followed by a stray `x`. Keep the order, or the `x` no longer tests
    // what follows trailing white space.
    inputs.push_back(" " + inputs.back() + "\n");
    inputs.push_back(inputs.back() + "x");
    // General JSON values that suit some types and not others. No verdict is written down for
    // them; the parser's answer for T is the expected one.
    for (std::string_view other : {"null", "{}", "[]", "7", "\"text\""}) inputs.emplace_back(other);
    // A fresh number per call keeps one type's bytes away from another's. Within a call the inputs
    // replace each other at the same path.
    const std::string path = "u1/docs/" + std::to_string(next_++);
    for (const std::string& bytes : inputs) {
      test::run_on(io_, store_.put_object(path, bytes)).value();
      auto parsed = core::parse_document<T>(bytes);
      // The result has two layers: the outer one carries a failure, the inner one tells whether a
      // document was there. The object was put just above, so an empty inner layer is a failure of
      // the test.
      auto stored = test::run_on(io_, get_json<T>(store_, path));
      if (parsed) {
        ASSERT_TRUE(stored.has_value()) << bytes << ": " << stored.error().to_string();
        ASSERT_TRUE(stored->has_value());
        // Comparing the written text instead of the values means T needs no equality operator.
        EXPECT_EQ(core::json::write_json_text((*stored)->document), core::json::write_json_text(*parsed)) << bytes;
      } else {
        ASSERT_FALSE(stored.has_value()) << bytes;
        // The whole message is compared, so the reason and its line and column must match the
        // parser's as well.
        EXPECT_EQ(stored.error().to_string(), "corrupt json at " + path + ": " + parsed.error().to_string()) << bytes;
      }
    }
  }

  asio::io_context io_;
  DocumentStore store_ = DocumentStore::memory(std::make_shared<qvr::platform::BlockingPool>(2));
  // Numbers the paths, one per call of expect_agreement.
  int next_ = 0;
};

TEST_F(StoreReadsAsParser, ForEveryStoredType) {
  // Here `startedAt` has a zone, while `finishedAt` has none and also a space in place of the `T`,
  // so the second field's handling is tested apart from the first's.
  const std::string zone_less_finish = R"({"kind":"read","outcome":"ok","startedAt":"2024-01-01T00:00:00Z",)"
                                       R"("finishedAt":"2024-01-01 10:00:00"})";
  // Three samples plus the eight inputs the helper adds make eleven for this type. The last sample
  // is a date with no time.
  expect_agreement<core::RunLog>({std::string(kZoneLessRun), zone_less_finish,
                                  R"({"kind":"read","outcome":"ok","startedAt":"2024-03-01"})"});
  expect_agreement<core::Pins>({"[7]", R"({"current":1,"shares":{"x":1}})"});
  // The second sample gives a negative manifest number; whichever way the parser decides, the
  // store must agree.
  expect_agreement<core::Pointer>({R"({"manifest":3})", R"({"manifest":-1})"});
  expect_agreement<core::JobsDocument>({R"({"a":{"schedule":{"kind":"manual"}}})", R"({"a":{}})"});
  expect_agreement<core::LeaseDoc>({R"({"holder":"h","expiresAt":"2024-03-05T14:07:09"})"});
  // An empty list still means eight inputs: the default document, its padded form, that form with
  // a stray `x`, and five general values.
  expect_agreement<core::ReportManifest>({});
  expect_agreement<core::SavedVersionDoc>({});
  expect_agreement<core::DatasetManifest>({});
  expect_agreement<core::DatasetSchema>({});
  expect_agreement<core::Catalog>({});
  expect_agreement<core::RefreshState>({});
  expect_agreement<core::SummaryCalcSummary>({});
  expect_agreement<core::RowAccessDoc>({});
  expect_agreement<core::Connection>({});
  expect_agreement<core::DeltaEntry>({});
  expect_agreement<core::IndexDeltaEntry>({});
  expect_agreement<core::TrustBlob>({});
  expect_agreement<core::ConnectorRevocationFile>({});
  expect_agreement<core::ApprovalsDoc>({});
  expect_agreement<core::LockBlob>({});
  expect_agreement<core::ImportResult>({});
  expect_agreement<core::Receipt>({});
  expect_agreement<core::ZororudIndex>({});
  expect_agreement<core::json::Value>({});
}

// A read that needs other settings than its type's gives them at the call; the parser's default
// stays the type's own.
TEST_F(StoreReadsAsParser, ACallMayReadWithSettingsOfItsOwn) {
  // The same bytes are read twice below, so the settings alone account for the different outcomes.
  test::run_on(io_, store_.put_object("u1/run", std::string(kZoneLessRun))).value();
  EXPECT_TRUE(test::run_on(io_, get_json<core::RunLog>(store_, "u1/run")).has_value());
  // An explicitly passed Dialect takes the place of the type's own settings, under which the time
  // without a zone was accepted one line above.
  auto strict = test::run_on(io_, get_json<core::RunLog>(store_, "u1/run", core::json::Dialect{}));
  ASSERT_FALSE(strict.has_value());
  // The expected reason comes from the parser given the same plain settings, so this does not
  // depend on its wording.
  EXPECT_EQ(strict.error().to_string(), "corrupt json at u1/run: " +
                                            core::parse_document<core::RunLog>(kZoneLessRun, {}).error().to_string());
  // Decoding bytes directly takes the same argument and refuses them without a store being
  // involved.
  EXPECT_FALSE(decode_json<core::RunLog>("u1/run", kZoneLessRun, core::json::Dialect{}).has_value());
}

}  // namespace
}  // namespace tabrix::store
