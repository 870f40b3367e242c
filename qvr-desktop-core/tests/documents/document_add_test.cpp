// Adding a report file to an open library over a real engine, the files made by tabrix-qvrr's
// writer and zipped by Python: the refusals in their order, what the typed texts become in the
// connection's approvals and in the datasets, the notes instead of errors, and the connections the
// file brought held back from unattended refreshes.
#include "qvr-desktop-core/documents/document_add.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "approvals/approvals_world.hpp"
#include "approvals/writeback_store.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/report_file_zip.hpp"

namespace qvr::desktop::document_add_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace qvrr = tabrix::qvrr;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using connect::ConnectionWriteback;
using connect::LocalText;

// The library the tests add to. The default workspace "7" in `add` and the "7" data folder in
// `SetUp` have to agree with it.
constexpr std::uint64_t kLibrary = 7;

// The settings a file's connection carries. They match the world's stored "pg", so adding a file
// with "pg" finds the same server there; a stored connection on another host, such as "db2",
// counts as a different one.
core::ConnectionSpec sales_server() {
  core::ConnectionSpec s;
  s.source_type = core::SourceType::PostgreSql;
  // The server of the world's own connection records.
  s.host = "db1";
  s.port = 5432;
  s.database = "sales";
  s.tls.mode = "strict";
  return s;
}

// A dataset's reference to a connection, with or without the settings that let a library create
// it. `trusting` asks to accept the server's certificate unchecked, a wish the add is expected not
// to carry over.
core::LocalConnection carried(std::string id, bool with_record = true, bool trusting = false) {
  core::ConnectionSpec settings = sales_server();
  settings.tls.trust_server_certificate = trusting;
  std::optional<core::PortableConnection> record;
  // The record copies `id` here, before the return statement moves it away.
  if (with_record) record = core::PortableConnection{id, "Sales database", settings};
  return core::LocalConnection{std::move(id), std::move(record)};
}

// The base of the datasets below: one text field with id 0, so the next free id is 1, and no
// source. Left as it is, it stands for a dataset that needs no connection.
qvrr::ReportFileDataset file_dataset(std::uint64_t id, std::string name) {
  qvrr::ReportFileDataset d;
  d.schema.dataset_id = id;
  d.schema.name = std::move(name);
  d.schema.fields = {{0, "region", core::FieldType::Text}};
  d.schema.next_field_id = 1;
  d.schema.binding.home = core::BindingHome::Document;
  return d;
}

/// A kept dataset reading the typed `statement` named `text_name` over `connection`, scheduled
/// hourly and refreshed on open.
qvrr::ReportFileDataset typed_dataset(std::uint64_t id, std::string name, core::LocalConnection connection,
                                      std::string text_name, std::string statement) {
  qvrr::ReportFileDataset d = file_dataset(id, std::move(name));
  core::QuerySource query;
  query.connection = std::move(connection);
  // Id 0 with the statement inline is the form a document carries. Once saved on a connection, the
  // same query has the id of the stored text and no statement, which is what the tests look for.
  query.query.text = core::QueryText{0, std::move(text_name), std::move(statement), "", "", {}};
  d.schema.binding.source = std::move(query);
  d.schema.binding.refresh_schedule = core::refresh::Interval{60};
  // Set together with the schedule, so that a test can see both being cleared.
  d.schema.binding.refresh_on_open = true;
  return d;
}

// Reads a table by name, so there is no typed text to save in the approvals. It has a schedule but
// no refresh on open.
qvrr::ReportFileDataset table_dataset(std::uint64_t id, std::string name, core::LocalConnection connection) {
  qvrr::ReportFileDataset d = file_dataset(id, std::move(name));
  core::QuerySource query;
  query.connection = std::move(connection);
  query.query.object = core::ObjectRef{"public.stock", core::ObjectKind::Table};
  query.query.columns = {"region"};
  d.schema.binding.source = std::move(query);
  d.schema.binding.refresh_schedule = core::refresh::Interval{60};
  return d;
}


// An entry as the approvals of a connection hold it. Typed texts are matched by hash, so the hash
// is computed from the very statement stored.
LocalText stored_text(std::uint64_t id, std::string name, std::string kind, std::string statement, bool typed,
                      std::string review) {
  LocalText t;
  t.id = id;
  t.name = std::move(name);
  t.kind = std::move(kind);
  // Must come before the next line, which moves the statement away.
  t.text_hash = platform::sha256_hex(statement);
  t.text = std::move(statement);
  t.review_state = std::move(review);
  t.typed = typed;
  return t;
}

// Runs the add command against the approvals world and reads back what it stored: the dataset
// schemas, the approvals of a connection and the carried connections. Helpers that load call
// `value()`, so a failed load throws and fails the test there.
class DocumentAddTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  void SetUp() override {
    // One library for each answer: 7 can be added to, 8 is open but only viewed, 9 is owned but
    // not opened, and 42 is a guest's and not opened either. The last shows that the role is
    // checked before whether the library is open.
    state->identity_set(core::Identity{42,
                                       "Ann",
                                       {{kLibrary, "Sales", core::AccountRole::Editor, 42, false},
                                        {8, "Ops", core::AccountRole::Viewer, std::nullopt, false},
                                        {9, "Stock", core::AccountRole::Owner, std::nullopt, false},
                                        {42, "Guests", core::AccountRole::Guest, std::nullopt, false}}});
    host->put_open(kLibrary, data.path() / "libraries" / "7");
    host->put_open(8, data.path() / "libraries" / "8");
  }

  // Returns the error as well as the result, for tests that expect a refusal. The header name is
  // capitalised here and lower-case in the test of the checks' order; both must be found.
  std::expected<qvr::desktop::DocumentAddResult, connect::CmdError> add(std::string bytes, std::string workspace = "7",
                                                                    bool raw = true) {
    CommandRequest request{{{"X-Qvr-Workspace", std::move(workspace)}}, raw, std::move(bytes)};
    return run(document_add_to_library(*state, std::move(request)));
  }
  /// `file` zipped and added to library 7, or the test fails.
  qvr::desktop::DocumentAddResult add_file(const qvrr::ReportFile& file) {
    const auto bytes = qvrr::report_file_testing::zipped_report_file(file);
    // A failure here is recorded without stopping the test, and an empty result is returned in the
    // end. Callers therefore assert the number of datasets before they index into them.
    EXPECT_TRUE(bytes);
    auto added = add(bytes.value_or(""));
    EXPECT_TRUE(added) << approvals_outcome(added);
    return added.value_or(qvr::desktop::DocumentAddResult{});
  }
  core::DatasetSchema schema(std::uint64_t dataset) {
    return run(tabrix::engine::load_dataset_schema(*engine, kLibrary, dataset)).value();
  }
  // Nothing is returned both for a dataset without a source and for a query that reads an object
  // and has no text.
  std::optional<core::QueryText> query_text(std::uint64_t dataset) {
    const core::DatasetSchema s = schema(dataset);
    if (!s.binding.source) return std::nullopt;
    return std::get<core::QuerySource>(*s.binding.source).query.text;
  }
  ConnectionWriteback approvals(const std::string& connection) {
    return run(load_connection_writeback(store, kLibrary, connection)).value();
  }
  /// Another writer changes the approvals of `connection` after each of the next `races` reads of
  /// them; the count of those reads so far.
  std::shared_ptr<const int> race_approvals(const std::string& connection, int races) {
    const std::string path = tabrix::engine::connection_approvals_path(kLibrary, connection);
    // Shared between the hook and the test: the hook goes on counting after this function has
    // returned, and the test reads the total at the end.
    auto reads = std::make_shared<int>(0);
    racing->watched = path;
    racing->races = races;
    racing->after_read = [reads, path, connection](tabrix::store::ObjectStore& inner) {
      ++*reads;
      // The rival document has an approved action but no texts, and it overwrites whatever was
      // stored. Its name takes the read count, "rival1", "rival2" and so on, so each write differs
      // from the one before and what the reader holds is out of date each time.
      ConnectionWriteback rival;
      rival.approved_actions = {{"rival" + std::to_string(*reads), "h", "s", core::UtcDateTime{}}};
      // The opening brace of the written document is cut off and replaced by one followed by the
      // connection id, so the id becomes the first member of the same object.
      ASSERT_TRUE(inner.put(tabrix::store::ObjectPath::parse(path).value(),
                            R"({"connectionId":")" + connection + "\"," + json::write_json_text(rival).substr(1),
                            tabrix::store::PutMode::overwrite()));
    };
    return reads;
  }
  // Stores the texts as the whole approvals document, replacing earlier ones, with the connection
  // id put in front in the same way as for the rival.
  void put_approvals(const std::string& connection, std::vector<LocalText> texts) {
    ConnectionWriteback doc;
    doc.texts = std::move(texts);
    put_approvals_bytes(kLibrary, connection, R"({"connectionId":")" + connection + "\"," + json::write_json_text(doc).substr(1));
  }
};

// Tests that need a real report file skip without Python; the test of the refusals' order sends
// plain text and runs anyway.
bool has_python() { return tabrix::core::test::has_program("python3"); }
constexpr const char* kNoPython = "python3 zips the report files (package python3)";

TEST_F(DocumentAddTest, ChecksRunInOrderSoThatNothingIsLookedAtBeforeItsTurn) {
  // Had the file been opened too early, these bytes would give "notAReport" in place of the answer
  // a case expects.
  const std::string not_zip = "not a report file at all";
  struct Case {
    const char* what;
    // Absent and empty are different cases: no header at all is "missing", an empty value is a
    // "bad workspace".
    std::optional<std::string> header;
    bool raw;
    std::string answer;
  };
  const std::string bad = R"({"code":"badRequest","message":"bad workspace"})";
  const std::string guest =
      R"({"code":"permissionDenied","message":"A viewer can't add reports to this library."})";
  // Each case fails at one check and often at a later one too, which fixes the order. Workspace 99
  // sent as JSON is refused for its body, so the body kind comes before the profile; 42 is refused
  // for its role though it isn't open. One plus sign and leading zeros are accepted, so "+42" and
  // "0042" both mean 42. The largest 64-bit number still parses, and one more is a bad workspace.
  const Case cases[] = {
      {"no header", std::nullopt, true, R"({"code":"badRequest","message":"missing x-qvr-workspace"})"},
      {"a byte that is not visible", std::string("7\x7f"), true,
       R"({"code":"badRequest","message":"missing x-qvr-workspace"})"},
      {"minus", "-42", true, bad},
      {"a lone plus", "+", true, bad},
      {"a letter after", "42a", true, bad},
      {"empty", "", true, bad},
      {"2^64", "18446744073709551616", true, bad},
      {"two pluses", "++42", true, bad},
      {"plus: 42, a guest", "+42", true, guest},
      {"leading zeros: 42", "0042", true, guest},
      {"2^64-1 parses, and is no workspace of the profile", "18446744073709551615", true,
       approvals_outcome(std::expected<void, connect::CmdError>(
           std::unexpected(connect::CmdError{"noLibrary", std::string(kNoLibraryMessage), {}, {}, {}})))},
      {"JSON for a workspace outside the profile", "99", false,
       R"({"code":"badRequest","message":"send the file as bytes"})"},
      {"a viewer, before the file", "8", true, guest},
      {"a known library not open, before the file", "9", true,
       R"({"code":"notOpen","message":"Open the library first."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRequest request;
    if (c.header) request.headers.emplace_back("x-qvr-workspace", *c.header);
    request.raw_body = c.raw;
    request.body = not_zip;
    EXPECT_EQ(approvals_outcome(run(document_add_to_library(*state, std::move(request)))), c.answer);
  }
  // With the earlier checks passed, the file is read at last and refused for what it is.
  EXPECT_EQ(add(not_zip).error().code, "notAReport");
  EXPECT_EQ(parse_workspace_number("+0"), std::optional<std::uint64_t>(0));
  // None of the refused requests may leave a connection marked as carried.
  EXPECT_EQ(state->carried_connections().entries(), std::vector<CarriedConnectionEntry>{});
}

TEST_F(DocumentAddTest, ACarriedConnectionIsStoredWithoutCredentialItsTypedTextSavedAndItsDatasetsHeldBack) {
  if (!has_python()) GTEST_SKIP() << kNoPython;
  const std::string statement = "SELECT region, sum(amount) FROM public.sales GROUP BY region";
  // Has rows but no source, so it must come through without a note and without a connection.
  qvrr::ReportFileDataset kept = file_dataset(3, "Kept");
  kept.rows = {*json::parse_value(R"({"region":"north"})")};
  // "pg" is used by two datasets, but only the first asks to trust the certificate. "wh" comes
  // with a table dataset alone, so a connection is added even where no typed text has to be saved.
  const qvrr::ReportFile file = tabrix::qvrr::report_file_testing::report_file_of({
      typed_dataset(1, "Sales", carried("pg", true, true), "Sales", statement),
      table_dataset(2, "Stock", carried("pg")),
      kept,
      table_dataset(4, "Warehouse", carried("wh")),
  });
  const qvr::desktop::DocumentAddResult added = add_file(file);
  ASSERT_EQ(added.datasets.size(), 4u);
  // The result pairs each name with its new id in the order of the file; the checks below index
  // into it by that order.
  std::vector<std::string> names;
  for (const auto& [name, id] : added.datasets) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sales", "Stock", "Kept", "Warehouse"}));
  EXPECT_NE(added.report_id, 0u);
  const std::string held =
      ": it refreshes only when you ask until you set its schedule again, because its connection came with the file";
  // Notes follow the datasets. What happened to a connection is told once, under the first dataset
  // that uses it, so "Stock" has only the line about its refreshes, and "Kept" has none.
  EXPECT_EQ(added.notes, (std::vector<std::string>{
                             "Sales: its connection pg came with the file and was added without a password",
                             "Sales: its connection pg was added with the server's certificate checked",
                             "Sales" + held,
                             "Stock" + held,
                             "Warehouse: its connection wh came with the file and was added without a password",
                             "Warehouse" + held,
                         }));

  const auto stored = run(tabrix::engine::load_desktop_connection(store, kLibrary, "pg")).value();
  // The load itself succeeded above; this asserts that a connection was found.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->connection.owner, core::ConnectionOwner(core::LibraryOwner{kLibrary}));
  EXPECT_EQ(stored->connection.credential, core::Credential(core::NoCredential{}));
  // The file asked for trust, and the stored connection has it switched off, as the second note
  // tells the user.
  EXPECT_FALSE(stored->connection.settings.tls.trust_server_certificate);
  EXPECT_EQ(stored->connection.name, "Sales database");

  const ConnectionWriteback texts = approvals("pg");
  // One text for four datasets: "Stock" and "Warehouse" read tables and "Kept" has no query.
  ASSERT_EQ(texts.texts.size(), 1u);
  EXPECT_EQ(texts.texts[0].kind, "read");
  EXPECT_TRUE(texts.texts[0].typed);
  EXPECT_EQ(texts.texts[0].text, statement);
  EXPECT_EQ(texts.texts[0].name, "Sales");
  // The dataset now has the id and name of the stored text and no statement of its own, so the
  // approvals hold the one copy.
  EXPECT_EQ(query_text(added.datasets[0].second),
            std::optional<core::QueryText>(core::QueryText{texts.texts[0].id, "Sales", std::nullopt, "", "", {}}));
  // Index 2 is "Kept", which had no schedule to lose.
  for (const std::size_t at : {0u, 1u, 3u}) {
    const core::DatasetSchema s = schema(added.datasets[at].second);
    EXPECT_FALSE(s.binding.refresh_schedule) << s.name;
    EXPECT_FALSE(s.binding.refresh_on_open) << s.name;
  }

  std::vector<std::string> listed;
  for (const CarriedConnectionEntry& e : state->carried_connections().entries())
    listed.push_back(std::to_string(e.workspace_id) + "/" + e.connection_id);
  // One entry for each connection, though two datasets share "pg".
  EXPECT_EQ(listed, (std::vector<std::string>{"7/pg", "7/wh"}));
}

TEST_F(DocumentAddTest, TypedTextsAreReusedByHashOrStoredUnderAFreeName) {
  if (!has_python()) GTEST_SKIP() << kNoPython;
  put_connection(kLibrary, "pg");
  // Ids 1 to 5 are taken, so new texts start at 6. Texts 1 and 2 occupy the names the first
  // dataset would like; 3, 4 and 5 have statements that come again in the file, but only 5 is a
  // typed, clear read text.
  put_approvals("pg", {
                          stored_text(1, "sales", "read", "SELECT 'other'", true, "clear"),
                          stored_text(2, "Sales (2)", "read", "SELECT 'other 2'", true, "clear"),
                          stored_text(3, "Changes", "write", "SELECT 'w'", false, "clear"),
                          stored_text(4, "Waiting", "read", "SELECT 'pending'", false, "pendingReview"),
                          stored_text(5, "Mine", "read", "SELECT 'mine'", true, "clear"),
                      });
  // " Sales " is trimmed, collides with "sales" whatever the case, then with "Sales (2)", and
  // becomes "Sales (3)". A blank name gives way to the dataset's. The second 'twice' reuses the
  // text just stored, so "Again" is not used. 'w' and 'pending' match a write text and one
  // awaiting review, so they are stored anew; 'mine' is reused as "Mine". The leading space in the
  // last statement changes its hash, so it is a text of its own.
  const qvrr::ReportFile file = tabrix::qvrr::report_file_testing::report_file_of({
      typed_dataset(1, "Orders", carried("pg"), " Sales ", "SELECT 'orders'"),
      typed_dataset(2, "Blank", carried("pg"), " \t ", "SELECT 'blank'"),
      typed_dataset(3, "Twice A", carried("pg"), "Twice", "SELECT 'twice'"),
      typed_dataset(4, "Twice B", carried("pg"), "Again", "SELECT 'twice'"),
      typed_dataset(5, "Writes", carried("pg"), "W", "SELECT 'w'"),
      typed_dataset(6, "Pending", carried("pg"), "P", "SELECT 'pending'"),
      typed_dataset(7, "Known", carried("pg"), "K", "SELECT 'mine'"),
      typed_dataset(8, "Untrimmed", carried("pg"), "U", " SELECT 'mine'"),
  });
  const qvr::desktop::DocumentAddResult added = add_file(file);
  ASSERT_EQ(added.datasets.size(), 8u);

  std::vector<std::string> kept;
  for (const LocalText& t : approvals("pg").texts) kept.push_back(std::to_string(t.id) + " " + t.name + " " + t.kind);
  // The five earlier texts stay unchanged and six are added for eight datasets.
  EXPECT_EQ(kept, (std::vector<std::string>{"1 sales read", "2 Sales (2) read", "3 Changes write", "4 Waiting read",
                                            "5 Mine read", "6 Sales (3) read", "7 Blank read", "8 Twice read",
                                            "9 W read", "10 P read", "11 U read"}));
  // What each dataset points at, in file order: id 8 twice for the shared statement, and 5 for the
  // text that was there before.
  const std::vector<std::pair<std::uint64_t, std::string>> pointed = {
      {6, "Sales (3)"}, {7, "Blank"}, {8, "Twice"}, {8, "Twice"}, {9, "W"}, {10, "P"}, {5, "Mine"}, {11, "U"}};
  for (std::size_t i = 0; i < pointed.size(); ++i)
    EXPECT_EQ(query_text(added.datasets[i].second),
              std::optional<core::QueryText>(core::QueryText{pointed[i].first, pointed[i].second, std::nullopt, "", "", {}}))
        << added.datasets[i].first;
  EXPECT_EQ(state->carried_connections().entries(), std::vector<CarriedConnectionEntry>{})
      << "the library's own connection is not the file's";
}

TEST_F(DocumentAddTest, APreparationThatFailsIsANoteAndTheDatasetGoesOnAsTheFileCarriesIt) {
  if (!has_python()) GTEST_SKIP() << kNoPython;
  // The stored "pg" matches the file's server, so the update of its approvals is what fails for
  // "Racing".
  put_connection(kLibrary, "pg");
  // Another writer changes the approvals after every read of them.
  const std::shared_ptr<const int> reads = race_approvals("pg", 1000);
  // Same id as in the file but on host "db2", while the file's record says "db1".
  put_connection(kLibrary, "other", "Other DB", "db2");
  // Three different failures: a reference without settings, approvals that keep changing, and an
  // id that belongs to another server here.
  const qvrr::ReportFile file = tabrix::qvrr::report_file_testing::report_file_of({
      typed_dataset(1, "Sales", carried("absent", false), "Sales", "SELECT 1"),
      typed_dataset(2, "Racing", carried("pg"), "Racing", "SELECT 2"),
      typed_dataset(3, "Elsewhere", carried("other"), "Elsewhere", "SELECT 3"),
  });
  const qvr::desktop::DocumentAddResult added = add_file(file);
  EXPECT_NE(added.report_id, 0u);
  ASSERT_EQ(added.datasets.size(), 3u);
  const std::string prefix = ": its typed query couldn't be saved on the library's connection (";
  // The library keeps no typed statement outside a document: the intake refuses the binding it
  // is handed, and says so after this command's notes.
  const std::string unbound = ": its binding was not carried over (bindingProblem: inlineTextOutsideDocument)";
  // The failed preparations come first for all datasets, then what the intake says about each.
  // "Elsewhere" thus appears in both parts: its text isn't saved on "other", and the intake then
  // adds the file's connection under the free id "other-2".
  EXPECT_EQ(added.notes,
            (std::vector<std::string>{
                "Sales" + prefix + "the document doesn't carry its connection)",
                "Racing" + prefix + "The connection's approvals kept changing; try again.)",
                "Elsewhere" + prefix + "this library's connection other reads from another server)",
                "Sales" + unbound,
                "Racing" + unbound,
                "Elsewhere: this library's connection other reads from another server, so the file's was added as "
                "other-2",
                "Elsewhere: its connection other-2 came with the file and was added without a password",
                "Elsewhere: it refreshes only when you ask until you set its schedule again, because its connection "
                "came with the file",
                "Elsewhere" + unbound,
            }));
  // The update gives up after its limit of attempts, each with one read, although the rival would
  // go on.
  EXPECT_EQ(*reads, kWritebackUpdateAttempts);
  // The datasets are in the library all the same, but without a source.
  for (const auto& [name, id] : added.datasets) EXPECT_FALSE(schema(id).binding.source) << name;
  std::vector<std::string> listed;
  for (const CarriedConnectionEntry& e : state->carried_connections().entries())
    listed.push_back(std::to_string(e.workspace_id) + "/" + e.connection_id);
  EXPECT_EQ(listed, std::vector<std::string>{"7/other-2"}) << "what the intake added is held back too";
  // A reference without a record has no settings to create a connection from, so none may appear
  // under its id.
  EXPECT_FALSE(run(tabrix::engine::load_desktop_connection(store, kLibrary, "absent")).value());
}

// A failed update must not spoil the next dataset on the same connection: the command goes on and
// tries again with new reads.
TEST_F(DocumentAddTest, AnApprovalsUpdateThatFailsIsTheNoteOfItsOwnDatasetAlone) {
  if (!has_python()) GTEST_SKIP() << kNoPython;
  put_connection(kLibrary, "pg");
  // Another writer changes the approvals after each read of the first dataset's attempts, and then
  // no more.
  const std::shared_ptr<const int> reads = race_approvals("pg", kWritebackUpdateAttempts);
  const qvrr::ReportFile file = tabrix::qvrr::report_file_testing::report_file_of({
      typed_dataset(1, "Lost", carried("pg"), "Lost", "SELECT 1"),
      typed_dataset(2, "Kept", carried("pg"), "Kept", "SELECT 2"),
  });
  const qvr::desktop::DocumentAddResult added = add_file(file);
  ASSERT_EQ(added.datasets.size(), 2u);
  EXPECT_EQ(added.notes,
            (std::vector<std::string>{
                "Lost: its typed query couldn't be saved on the library's connection (The connection's approvals "
                "kept changing; try again.)",
                "Lost: its binding was not carried over (bindingProblem: inlineTextOutsideDocument)",
            }));
  // The hook counts raced reads alone, so the quiet reads for "Kept" don't add to the total.
  EXPECT_EQ(*reads, kWritebackUpdateAttempts);
  std::vector<std::string> kept;
  for (const LocalText& t : approvals("pg").texts) kept.push_back(std::to_string(t.id) + " " + t.name);
  // The last rival left a document without texts, so "Kept" gets id 1; "Lost" left nothing behind
  // and used up no id.
  EXPECT_EQ(kept, std::vector<std::string>{"1 Kept"});
  EXPECT_EQ(query_text(added.datasets[1].second),
            std::optional<core::QueryText>(core::QueryText{1, "Kept", std::nullopt, "", "", {}}));
}

}  // namespace
}  // namespace qvr::desktop::document_add_test
