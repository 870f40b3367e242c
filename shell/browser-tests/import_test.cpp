// The Import screen in headless Chromium against the test host, reading the TLS PostgreSQL with
// the password in the file credential store: a signed-in profile with workspace 7's library open,
// its connection saved, an approved text, and the datasets the imports go into. psql gives the
// rows and counts the page must show; the commands' own answer gives the failure of a table that
// was renamed; after the page ran, the local API shows the dataset the page imported.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

// Default `owner` of api() and the owner written into the record of "pg". The JSON literals below
// spell the 7 out again, so changing it here means changing them too.
constexpr std::uint64_t kWorkspace = 7;
// Spliced unquoted into every statement on this table, so it has to stay a plain schema-qualified
// identifier. The query for the column heads and the expected binding at the end of the test
// repeat the name as literals.
constexpr std::string_view kLarge = "public.import_screen_rows";
// The "at least 299999" filter of the test depends on this size: with ids from 1 to 300000 it
// leaves two rows.
constexpr int kLargeRows = 300'000;

/// The large table, made once per process in one statement; psql's count of it.
std::uint64_t import_screen_large_table(PostgreSqlServer& pg) {
  // The first call runs the lambda and later calls return the stored count without asking the
  // server. The captured `pg` is used only during that first call. If a statement throws, the
  // static stays uninitialised and the next call tries again.
  static const std::uint64_t count = [&pg] {
    // A server that outlives one run may still hold the table, hence the DROP. Each row follows
    // from its id: id 5 has region "r2" and amount 50.
    pg.sql_or_throw("DROP TABLE IF EXISTS " + std::string(kLarge) + ";\nCREATE TABLE " + std::string(kLarge) +
                    " AS SELECT i AS id, 'r' || (i % 3) AS region, i * 10 AS amount FROM generate_series(1, " +
                    std::to_string(kLargeRows) + ") AS i;");
    // stoull stops at the line end psql prints after the number.
    return std::stoull(pg.sql_or_throw("SELECT count(*) FROM " + std::string(kLarge) + ";"));
  }();
  return count;
}

// Numbers stay texts as well: the row with id 1 becomes ["1","r1","10"], the form in which the
// scenario gets every expected row.
json::Value text_values(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& text : texts) out.emplace_back(json::Value(text));
  return json::Value(std::move(out));
}

/// The host with Ann signed in as owner of workspaces 7 "Sales" and 8 "Empty", both libraries
/// open, the passwords of "pg" and "pc" kept, the record of "pg" saved in workspace 7's library and
/// that of "pc" in this computer's.
class ImportScreenHost {
 public:
  // Signs in, opens both libraries, keeps the passwords and then saves the two records. The checks
  // here are EXPECTs, so a refused step is recorded as a failure but the constructor still runs to
  // its end.
  ImportScreenHost(const TempFolder& folder, const PostgreSqlServer& pg)
      : host_(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore) {
    ok(host_.ipc("identity_set",
                 R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                 R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false},)"
                 R"({"workspaceId":8,"name":"Empty","role":"owner","ownerId":42,"saveAsDataset":false}]}})"));
    ok(host_.ipc("library_open", R"({"workspaceId":7})"));
    ok(host_.ipc("library_open", R"({"workspaceId":8})"));
    // Both connections reach the same server as the same superuser, so they share one password;
    // they differ in id, name and the library that holds them.
    for (const char* id : {"pg", "pc"}) {
      ok(host_.ipc("secret_set", R"({"connectionId":")" + std::string(id) + R"(","password":)" +
                                     test::json_text(pg.password()) + "}"));
    }
    // The owner is set before encoding, so the text kept in `connection_` carries it both to the
    // local API here and to import_failure() later.
    core::Connection record = test::postgres_connection(pg, "pg", "Sales database", pg.superuser());
    record.owner = core::LibraryOwner{kWorkspace};
    connection_ = tabrix::store::encode_json(record);
    const auto saved = api("PUT", "desktop/connections/pg", connection_);
    EXPECT_EQ(saved.status, 200) << saved.body;
    // Passing the computer's tenant as `owner` overrides the default of workspace 7; without it
    // the record would be sent to the "Sales" library.
    const auto own = api("PUT", "desktop/connections/pc",
                         tabrix::store::encode_json(test::postgres_connection(pg, "pc", "Computer database", pg.superuser())),
                         core::kComputerTenant);
    EXPECT_EQ(own.status, 200) << own.body;
  }

  // A status of 0 marks an answer that did not have the form "200 body"; `body` then holds the
  // whole answer, so a failed check still prints it.
  struct Reply {
    int status = 0;
    std::string body;
  };
  /// The request `method` of "/v1/{path}" in workspace `owner` to the local API from the pages.
  Reply api(std::string method, const std::string& path, std::string body = {},
            std::uint64_t owner = kWorkspace) const {
    // The owner joins whatever query the path already has: "datasets" becomes "datasets?owner=7",
    // while a path containing "?" gets "&owner=7".
    const std::string owned = path + (path.find('?') == std::string::npos ? "?" : "&") + "owner=" + std::to_string(owner);
    const std::string answer = host_.local_api(std::move(method), owned, std::move(body));
    // The status takes three characters and a space follows at index 3, so "200 []" gives 200 and
    // "[]".
    if (answer.size() < 4 || answer[3] != ' ') return {0, answer};
    return {std::stoi(answer.substr(0, 3)), answer.substr(4)};
  }

  /// A new empty dataset `name` in workspace 7; its id.
  std::string dataset(const std::string& name) const {
    // Writing to id 0 asks for a new dataset, and the answer names the id it was given.
    const Reply made = api("PUT", "datasets/0", R"({"name":)" + test::json_text(name) + R"(,"fields":[]})");
    std::smatch id;
    // The match points into `made.body`, so the reply has to stay a named local while `id` is
    // read. With a status other than 200 the search is skipped and `id` stays empty.
    EXPECT_TRUE(made.status == 200 && std::regex_search(made.body, id, std::regex(R"("datasetId":(\d+))"))) << made.body;
    // The fallback "0" lets the caller go on after the failure recorded above.
    return id.size() > 1 ? id[1].str() : "0";
  }

  /// A read text `name` of `statement` with `parameters` (their JSON array) saved for "pg" in
  /// workspace 7 (for "pc" of this computer's library when `own`) and approved at its hash.
  void approved_text(const std::string& name, const std::string& statement, std::string_view parameters = "[]",
                     bool own = false) {
    // An opened JSON object ending in a comma, which the save and the approval each complete with
    // their own members. The computer's library is addressed by leaving "workspaceId" out.
    const std::string where = own ? R"({"connectionId":"pc",)" : R"({"workspaceId":7,"connectionId":"pg",)";
    const std::string saved = host_.ipc(
        "connection_text_save", where + R"("text":{"name":)" + test::json_text(name) +
                                    R"(,"kind":"read","text":)" + test::json_text(statement) + R"(,"parameters":)" +
                                    std::string(parameters) + R"(,"typed":false}})");
    // ASSERT needs a void function and leaves only this helper, so the calling test continues
    // after a failure here.
    ASSERT_TRUE(saved.starts_with("200 ")) << saved;
    const json::Value text = json::parse_value(saved.substr(4)).value_or(json::Value());
    const json::Object* object = text.if_object();
    ASSERT_NE(object, nullptr) << saved;
    // The id and hash come from the answer to the save and are written back as JSON, so each keeps
    // its type and the approval covers exactly the text that was stored.
    const std::string approve = where + R"("id":)" + json::to_compact(*object->find("id")) +
                                R"(,"textHash":)" + json::to_compact(*object->find("textHash")) + "}";
    ok(host_.ipc("connection_text_approve", approve));
  }

  /// The refusal `import_run` answers for `table` into a new dataset of this computer's library:
  /// an object with the connector's "code" and "message".
  json::Value import_failure(const std::string& table) const {
    // `connection_` is already JSON and goes in as it is, while the table name is a plain text and
    // has to be quoted by json_text.
    const std::string answer = host_.ipc(
        "import_run", R"({"job":{"connection":)" + connection_ + R"(,"tenant":9000000000000,"query":{"object":{"name":)" +
                          test::json_text(table) + R"(,"type":"table"},"columns":[]},"target":{"kind":"new","name":"Probe"}},"onProgress":"qvr-channel:1"})");
    EXPECT_TRUE(answer.starts_with("400 ")) << answer;
    // A body that does not parse becomes an empty value, which the test's check for "code" and
    // "message" then reports.
    return json::parse_value(answer.substr(4)).value_or(json::Value());
  }

  [[nodiscard]] std::string pages() const { return "http://127.0.0.1:" + std::to_string(host_.pages_port()); }
  test::HostProcess& process() { return host_; }

 private:
  // The space is part of the check, as it separates the status from the body.
  static void ok(const std::string& answer) { EXPECT_TRUE(answer.starts_with("200 ")) << answer; }

  test::HostProcess host_;
  // The record of "pg" as JSON, set at the end of the constructor and read by import_failure().
  std::string connection_;
};

// Gives the member as compact JSON, so a text keeps its quotes ("ok" compares with R"("ok")") and
// a number does not. A missing key or a value that is no object gives "(none)", which is not valid
// JSON and so cannot equal a real member.
std::string member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  const json::Value* found = object ? object->find(key) : nullptr;
  return found == nullptr ? "(none)" : json::to_compact(*found);
}

// The expected values are gathered from psql and import_run before the browser starts, handed over
// as the scenario's context, and the imported datasets are then read back through the local API.
TEST(ImportScreen, PreviewsImportsWithProgressAndShowsTheOutcomeTheRecordAndTheFailureOfARenamedTable) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  const std::uint64_t count = import_screen_large_table(pg);
  // Both names of the renamed table are dropped, since a table left under the new name by an
  // earlier run would make the RENAME fail.
  pg.sql_or_throw(
      "DROP TABLE IF EXISTS public.import_screen_small, public.import_screen_gone, public.import_screen_gone_renamed;\n"
      "CREATE TABLE public.import_screen_small AS SELECT i AS id, 'r' || (i % 3) AS region, i * 10 AS amount "
      "FROM generate_series(1, 7) AS i;\n"
      "CREATE TABLE public.import_screen_gone AS SELECT i AS id FROM generate_series(1, 3) AS i;\n"
      "ALTER TABLE public.import_screen_gone RENAME TO import_screen_gone_renamed;");
  // to_regclass yields null for an unknown name instead of an error, so this proves the old name
  // is gone.
  ASSERT_EQ(pg.sql_or_throw("SELECT to_regclass('public.import_screen_gone') IS NULL;"), "t\n");
  TempFolder folder;
  ImportScreenHost host(folder, pg);
  // Only this id is kept, because the dataset's state is read back at the end; "Moved sales" is
  // referred to by name.
  const std::string sales = host.dataset("Sales rows");
  host.dataset("Moved sales");
  const std::string text = "SELECT region, count(*) AS n FROM " + std::string(kLarge) + " GROUP BY region ORDER BY region";
  host.approved_text("Rows by region", text);
  const std::string up_to = "SELECT id, region FROM " + std::string(kLarge) + " WHERE id <= @last ORDER BY id";
  host.approved_text("Rows up to", up_to, R"([{"name":"@last","type":"int","required":true}])");
  host.approved_text("Counted rows", "SELECT count(*) AS n FROM " + std::string(kLarge), "[]", true);
  // Asked from the command itself, so the code and message the page must show are not written into
  // the test.
  const json::Value gone = host.import_failure("public.import_screen_gone");
  const json::Value* gone_code = gone.if_object() ? gone.if_object()->find("code") : nullptr;
  const json::Value* gone_message = gone.if_object() ? gone.if_object()->find("message") : nullptr;
  ASSERT_TRUE(gone_code && gone_message) << json::to_compact(gone);

  const auto preview = pg.rows_or_throw("SELECT id, region, amount FROM " + std::string(kLarge) + " LIMIT 200;");
  // Also guards the front() and back() taken from these rows below.
  ASSERT_EQ(preview.size(), 200u);
  // BETWEEN includes both ends, so this counts 1150 - 1001 + 1 = 150 rows.
  const std::uint64_t between = std::stoull(
      pg.sql_or_throw("SELECT count(*) FROM " + std::string(kLarge) + " WHERE id BETWEEN 1001 AND 1150;"));
  json::Array text_rows;
  for (const auto& row : pg.rows_or_throw(text + ";")) text_rows.emplace_back(text_values(row));

  json::Object context;
  context.insert("connectionName", json::Value("Sales database"));
  context.insert("table", json::Value(std::string(kLarge)));
  context.insert("count", json::Value(count));
  context.insert("firstRow", text_values(preview.front()));
  context.insert("lastPreviewRow", text_values(preview.back()));
  std::vector<std::string> heads;
  // Ordered by position to match the table's columns; the first head reads "id (integer)".
  for (const auto& column : pg.rows_or_throw("SELECT column_name || ' (' || data_type || ')' FROM information_schema.columns "
                                             "WHERE table_name = 'import_screen_rows' ORDER BY ordinal_position;"))
    heads.push_back(column.front());
  context.insert("previewHeads", text_values(heads));
  context.insert("between", json::Value(json::Array{json::Value(std::uint64_t{1001}), json::Value(std::uint64_t{1150})}));
  context.insert("betweenCount", json::Value(between));
  json::Object at_least;
  at_least.insert("value", json::Value("299999"));
  at_least.insert("count",
                  json::Value(std::stoull(pg.sql_or_throw("SELECT count(*) FROM " + std::string(kLarge) + " WHERE id >= 299999;"))));
  context.insert("atLeast", json::Value(std::move(at_least)));
  json::Object approved;
  approved.insert("name", json::Value("Rows by region"));
  approved.insert("rows", json::Value(std::move(text_rows)));
  context.insert("text", json::Value(std::move(approved)));
  json::Array up_to_rows;
  // The approved text with 5 in place of @last, run by psql: five rows, from ["1","r1"] to
  // ["5","r2"].
  for (const auto& row : pg.rows_or_throw("SELECT id, region FROM " + std::string(kLarge) + " WHERE id <= 5 ORDER BY id;"))
    up_to_rows.emplace_back(text_values(row));
  json::Object parameterised;
  parameterised.insert("name", json::Value("Rows up to"));
  parameterised.insert("parameter", json::Value("@last (required)"));
  parameterised.insert("value", json::Value("5"));
  parameterised.insert("rows", json::Value(std::move(up_to_rows)));
  context.insert("parameterised", json::Value(std::move(parameterised)));
  json::Object own;
  own.insert("connection", json::Value("Computer database"));
  own.insert("text", json::Value("Counted rows"));
  own.insert("count", json::Value(count));
  context.insert("own", json::Value(std::move(own)));
  context.insert("dataset", json::Value("Sales rows"));
  context.insert("datasets", text_values({"Sales rows", "Moved sales"}));
  json::Object small;
  small.insert("table", json::Value("public.import_screen_small"));
  // A name made of markup, searched for literally in the dataset list after the run.
  small.insert("name", json::Value("<img src=x onerror=alert(1)>"));
  small.insert("count", json::Value(std::stoull(pg.sql_or_throw("SELECT count(*) FROM public.import_screen_small;"))));
  context.insert("small", json::Value(std::move(small)));
  json::Object failed;
  failed.insert("table", json::Value("public.import_screen_gone"));
  failed.insert("dataset", json::Value("Moved sales"));
  failed.insert("code", *gone_code);
  failed.insert("message", *gone_message);
  context.insert("gone", json::Value(std::move(failed)));

  // The outer braces are cut off so that the members can follow the host's own in one object:
  // {"a":1} becomes "a":1, and the comma in front joins them.
  const std::string members = json::to_compact(json::Value(std::move(context)));
  const ScenarioVerdict verdict =
      run_scenario("import", host_context(host.process(), "," + members.substr(1, members.size() - 2)), host.process());
  expect_verdict(verdict, 10);

  // What the page imported, as the local API keeps it.
  const json::Value state = json::parse_value(host.api("GET", "datasets/" + sales + "/refresh").body).value_or(json::Value());
  EXPECT_EQ(member(state, "lastStatus"), R"("ok")");
  EXPECT_EQ(member(state, "lastRows"), std::to_string(count));
  const auto manifest = host.api("GET", "datasets/" + sales + "/manifest");
  EXPECT_NE(manifest.body.find(R"("recordCount":)" + std::to_string(count)), std::string::npos) << manifest.body;
  // The binding the page sent is kept, so that a later refresh reads the same rows through "pg".
  const json::Value described = json::parse_value(host.api("GET", "datasets/" + sales).body).value_or(json::Value());
  // Each missing level falls back to an empty value, so a dataset without a binding fails the
  // comparisons below with "(none)" instead of dereferencing null.
  const json::Value binding = described.if_object() && described.if_object()->find("binding")
                                  ? *described.if_object()->find("binding")
                                  : json::Value();
  const json::Value source = binding.if_object() && binding.if_object()->find("source") ? *binding.if_object()->find("source")
                                                                                         : json::Value();
  EXPECT_EQ(member(binding, "mode"), R"("kept")") << json::to_compact(binding);
  EXPECT_EQ(member(source, "connection"), R"({"kind":"local","connectionId":"pg"})") << json::to_compact(binding);
  // The whole compact text is compared, so member order and extra members count too. The empty
  // filters mean the kept query reads the full table, in line with the row count checked above.
  EXPECT_EQ(member(source, "query"),
            R"({"object":{"name":"public.import_screen_rows","type":"table"},"columns":["id","region","amount"],)"
            R"("filters":[],"parameters":[]})")
      << json::to_compact(binding);

  // The small dataset kept its seven rows dated 2025-12-31 beside the seven of the 2026-01-01
  // snapshot, in its snapshot field.
  const std::string listed = host.api("GET", "datasets").body;
  // `listed` has to outlive the match, which points into it. The parentheses of the name are
  // escaped because they would otherwise form a group.
  std::smatch small_id;
  ASSERT_TRUE(std::regex_search(listed, small_id, std::regex(R"re("datasetId":(\d+),"name":"<img src=x onerror=alert\(1\)>")re")))
      << listed;
  const std::string snapshots = host.api("GET", "datasets/" + small_id[1].str() + "/manifest").body;
  EXPECT_NE(snapshots.find(R"("recordCount":14)"), std::string::npos) << snapshots;
  EXPECT_NE(snapshots.find(R"("name":"SnapshotDate")"), std::string::npos) << snapshots;
  // Comes last because the reads above are all answered by this host.
  EXPECT_EQ(host.process().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
