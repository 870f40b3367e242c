// The import command against the test host, reading tables of a real PostgreSQL over TLS with the
// password in the file credential store, checked over the local API's HTTP: the dataset, its
// binding, its refresh state and its run log, and the progress messages the host's page gets,
// also when the page's view closes mid-import.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sales_source.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::import_run_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::HttpClient;
using tabrix::core::test::HttpRequest;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kLastWorkspace = 8'999'999'999'999;
constexpr std::uint64_t kComputer = core::kComputerTenant;

/// An answer as "{status} {body}".
struct Reply {
  int status = 0;
  std::string body;
  [[nodiscard]] json::Value value() const { return json::parse_value(body).value_or(json::Value()); }
};

/// The host on a data folder of its own with the file credential store, signed in as a member of
/// workspaces 7 and 8,999,999,999,999 with both libraries open and the password of "pg" kept.
class ImportHost {
 public:
  ImportHost(const TempFolder& folder, const PostgreSqlServer& pg)
      : data_(folder.path() / "data"), host_(folder, data_, std::nullopt, test::kFileCredentialStore) {
    const std::string identity =
        R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
        R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false},)"
        R"({"workspaceId":8999999999999,"name":"Last","role":"owner","ownerId":42,"saveAsDataset":false}]}})";
    expect_ok(host_.ipc("identity_set", identity));
    expect_ok(host_.ipc("library_open", R"({"workspaceId":7})"));
    expect_ok(host_.ipc("library_open", R"({"workspaceId":8999999999999})"));
    expect_ok(host_.ipc("secret_set", R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}"));
  }

  /// The request `method` of "/v1/{path}" in workspace `owner` to the local API from the host's
  /// pages.
  [[nodiscard]] Reply api(std::string method, const std::string& path, std::uint64_t owner,
                          std::string body = {}) const {
    HttpClient client(host_.api().port);
    const std::string target =
        "/v1/" + path + (path.find('?') == std::string::npos ? "?" : "&") + "owner=" + std::to_string(owner);
    auto answer = client.exchange(HttpRequest{std::move(method), target,
                                              host_.page_headers({{"content-type", "application/json"}}),
                                              std::move(body)});
    if (!answer) return {0, "(no answer)"};
    return {answer->status, answer->body};
  }
  /// `import_run` with `args` over HTTP.
  [[nodiscard]] Reply import(const std::string& args) const {
    HttpClient client(host_.pages_port());
    auto answer = client.exchange(host_.ipc_request("import_run", args));
    if (!answer) return {0, "(no answer)"};
    return {answer->status, answer->body};
  }
  /// `import_run` with `args` on the host's input from `window`: the messages of channel 5, then
  /// the answer's line.
  std::vector<std::string> import_lines(const std::string& args, std::string_view window = "main") {
    const std::string id = std::to_string(++calls_);
    return host_.call_lines(id, R"({"id":)" + id + R"(,"cmd":"import_run","window":)" + test::json_text(window) +
                                    R"(,"args":)" + args + "}");
  }

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] std::uint16_t pages_port() const { return host_.pages_port(); }
  [[nodiscard]] const std::string& key() const { return host_.api().key; }
  std::optional<int> finish() { return host_.finish(); }

 private:
  static void expect_ok(const std::string& answer) { EXPECT_TRUE(answer.starts_with("200 ")) << answer; }

  std::filesystem::path data_;
  test::HostProcess host_;
  int calls_ = 0;
};

core::Query import_run_query(const std::string& table, core::ObjectKind kind = core::ObjectKind::Table) {
  core::Query query;
  query.object = core::ObjectRef{"public." + table, kind};
  query.columns = {"id", "region", "amount"};
  return query;
}

/// A kept binding of `table` through "pg" by `reload`.
core::DatasetBinding import_run_binding(const std::string& table, core::BindingMode mode, core::ReloadRule reload) {
  core::DatasetBinding binding;
  binding.mode = mode;
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query = import_run_query(table);
  binding.source = std::move(source);
  binding.reload = std::move(reload);
  return binding;
}

/// The arguments of an import of `table` in `tenant` into `target` (its JSON), with `binding`.
std::string import_run_args(const PostgreSqlServer& pg, std::uint64_t tenant, const std::string& table,
                            const std::string& target, const std::optional<core::DatasetBinding>& binding,
                            core::ObjectKind kind = core::ObjectKind::Table) {
  std::string job = R"({"connection":)" + test::sales_source_connection(pg) + R"(,"tenant":)" + std::to_string(tenant) +
                    R"(,"query":)" + tabrix::store::encode_json(import_run_query(table, kind)) + R"(,"target":)" + target;
  if (binding) job += R"(,"binding":)" + tabrix::store::encode_json(*binding);
  return R"({"job":)" + job + R"(},"onProgress":"qvr-channel:5"})";
}

std::string existing_target(const std::string& dataset, std::string_view reload) {
  return R"({"kind":"existing","datasetId":)" + dataset + R"(,"reload":)" + std::string(reload) + "}";
}

constexpr std::string_view kIncremental = R"({"kind":"incremental","keys":{"fields":["id"]}})";

/// A new empty dataset `name` in `owner` with the fields id, region, amount and `extra`; its id.
std::string import_run_dataset(const ImportHost& host, std::uint64_t owner, const std::string& name) {
  const Reply made =
      host.api("PUT", "datasets/0", owner,
               R"({"name":")" + name +
                   R"(","fields":[{"name":"id","type":"number"},{"name":"region","type":"text"},)"
                   R"({"name":"amount","type":"number"},{"name":"extra","type":"text"}]})");
  std::smatch id;
  if (made.status != 200 || !std::regex_search(made.body, id, std::regex(R"("datasetId":(\d+))")))
    return "(not made: " + made.body + ")";
  return id[1].str();
}

std::string compact_text(const json::Value& value) {
  std::string out;
  json::write_compact(out, value);
  return out;
}

/// Member `key` of the JSON object `value` as its compact text ("(none)" when missing).
std::string member_text(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  const json::Value* member = object ? object->find(key) : nullptr;
  return member == nullptr ? "(none)" : compact_text(*member);
}

/// The dataset's field names in order, as GET "datasets/{id}" shows them.
std::vector<std::string> import_run_fields(const ImportHost& host, std::uint64_t owner, const std::string& dataset) {
  const json::Value described = host.api("GET", "datasets/" + dataset, owner).value();
  std::vector<std::string> names;
  const json::Object* object = described.if_object();
  const json::Value* fields = object ? object->find("fields") : nullptr;
  if (fields == nullptr || fields->if_array() == nullptr) return {"(no fields)"};
  for (const json::Value& field : *fields->if_array()) {
    if (field.if_object()) names.emplace_back(field.if_object()->find_text("name").value_or("?"));
  }
  return names;
}

/// The stored binding of the dataset, as GET "datasets/{id}" shows it.
json::Value import_run_stored_binding(const ImportHost& host, std::uint64_t owner, const std::string& dataset) {
  const json::Value described = host.api("GET", "datasets/" + dataset, owner).value();
  const json::Object* object = described.if_object();
  const json::Value* binding = object ? object->find("binding") : nullptr;
  return binding ? *binding : json::Value();
}

/// The messages of the dataset's run log entries, as GET "runs?dataset=" lists them.
std::vector<std::string> import_run_log(const ImportHost& host, std::uint64_t owner, const std::string& dataset) {
  const Reply runs = host.api("GET", "runs?dataset=" + dataset, owner);
  EXPECT_EQ(runs.status, 200) << runs.body;
  std::vector<std::string> messages;
  const json::Value listed = runs.value();
  const json::Array* entries = listed.if_array();
  if (entries == nullptr) return {"(no runs in " + runs.body + ")"};
  for (const json::Value& entry : *entries) {
    if (entry.if_object()) messages.emplace_back(entry.if_object()->find_text("message").value_or("?"));
  }
  return messages;
}

TEST(ImportRun, ANewTargetGetsItsBindingAndNoRecordAndAnExistingOneItsFieldsByTheReloadRule) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_sales", 4);
  TempFolder folder;
  ImportHost host(folder, pg);

  // A new dataset in a recorded workspace: created, the binding stored with its ids and counts.
  const core::DatasetBinding kept = import_run_binding("import_run_sales", core::BindingMode::Kept, core::ReplaceRule{});
  const Reply made = host.import(
      import_run_args(pg, kWorkspace, "import_run_sales", R"({"kind":"new","name":"Imported sales"})", kept));
  ASSERT_EQ(made.status, 200) << made.body;
  const json::Value outcome = made.value();
  EXPECT_EQ(member_text(outcome, "datasetName"), R"("Imported sales")");
  EXPECT_EQ(member_text(outcome, "rows"), "4");
  EXPECT_EQ(member_text(outcome, "mode"), R"("replace")");
  const std::string created = member_text(outcome, "datasetId");
  const json::Value binding = import_run_stored_binding(host, kWorkspace, created);
  EXPECT_EQ(member_text(binding, "mode"), R"("kept")");
  EXPECT_EQ(member_text(binding, "workspaceId"), "7");
  EXPECT_EQ(member_text(binding, "datasetId"), created);
  EXPECT_EQ(member_text(binding, "rows"), "4");
  EXPECT_NE(member_text(binding, "importedAt"), "(none)");
  EXPECT_EQ(member_text(binding, "source"), member_text(json::parse_value(tabrix::store::encode_json(kept)).value(), "source"));
  EXPECT_EQ(import_run_log(host, kWorkspace, created), std::vector<std::string>{});

  // The columns of an existing dataset alone: no record, the binding's counts as given.
  const std::string columns = import_run_dataset(host, kWorkspace, "Columns only");
  core::DatasetBinding counted = kept;
  counted.rows = 99;
  const Reply described = host.import(import_run_args(
      pg, kWorkspace, "import_run_sales",
      R"({"kind":"existing","datasetId":)" + columns + R"(,"reload":{"kind":"replace"},"columnsOnly":true})", counted));
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(member_text(described.value(), "rows"), "0");
  const json::Value columns_binding = import_run_stored_binding(host, kWorkspace, columns);
  EXPECT_EQ(member_text(columns_binding, "rows"), "99");
  EXPECT_EQ(member_text(columns_binding, "importedAt"), "(none)");
  EXPECT_EQ(member_text(columns_binding, "datasetId"), columns);
  EXPECT_EQ(import_run_log(host, kWorkspace, columns), std::vector<std::string>{});

  // An existing dataset with a field the read lacks: a replace reload drops it, the others keep it.
  struct Case {
    const char* label;
    std::string_view reload;
    std::vector<std::string> fields;
    const char* message;
  } cases[] = {
      {"replace", R"({"kind":"replace"})", {"id", "region", "amount"}, "Refreshed"},
      {"snapshot", R"({"kind":"snapshot","fill":"2026-01-01"})", {"id", "region", "amount", "extra", "SnapshotDate"},
       nullptr},
      {"incremental", kIncremental, {"id", "region", "amount", "extra"}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string dataset = import_run_dataset(host, kWorkspace, std::string("Reloaded ") + c.label);
    const core::ReloadRule rule = json::read_json_text<core::ReloadRule>(c.reload).value();
    const Reply reloaded = host.import(import_run_args(pg, kWorkspace, "import_run_sales", existing_target(dataset, c.reload),
                                                       import_run_binding("import_run_sales", core::BindingMode::Kept, rule)));
    ASSERT_EQ(reloaded.status, 200) << c.label << ": " << reloaded.body;
    EXPECT_EQ(import_run_fields(host, kWorkspace, dataset), c.fields) << c.label;
    const std::vector<std::string> log = import_run_log(host, kWorkspace, dataset);
    ASSERT_EQ(log.size(), 1u) << c.label;
    if (c.message) {
      EXPECT_EQ(log[0], c.message) << c.label;
    }
    const json::Value refresh = host.api("GET", "datasets/" + dataset + "/refresh", kWorkspace).value();
    EXPECT_EQ(member_text(refresh, "lastStatus"), R"("ok")") << c.label;
    EXPECT_EQ(member_text(refresh, "lastRows"), "4") << c.label;
    // The incremental binding moves the next reload's start to when this read began, before the
    // binding was stored.
    const std::string since = member_text(refresh, "reloadSinceAt");
    if (std::holds_alternative<core::ReplaceRule>(rule)) {
      EXPECT_EQ(since, "null");
    }
    if (std::holds_alternative<core::IncrementalRule>(rule)) {
      const auto started = core::parse_rfc3339_utc(*reloaded.value().if_object()->find_text("readStartedAt"));
      const auto stored = core::parse_rfc3339_utc(json::parse_value(since).value().if_text().value_or(""));
      ASSERT_TRUE(started && stored) << since;
      EXPECT_EQ(*stored, *started);
    }
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(ImportRun, AFailedReadPutsTheReadThroughBindingBackAndOnlyWorkspacesRecordTheRun) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_through", 4);
  TempFolder folder;
  ImportHost host(folder, pg);

  // A read-through dataset whose table went away under another name.
  const std::string dataset = import_run_dataset(host, kWorkspace, "Read through");
  core::DatasetBinding through = import_run_binding("import_run_through", core::BindingMode::ReadThrough, core::ReplaceRule{});
  through.workspace_id = kWorkspace;
  through.dataset_id = std::stoull(dataset);
  ASSERT_EQ(host.api("PUT", "datasets/" + dataset + "/binding", kWorkspace, tabrix::store::encode_json(through)).status, 200);
  const std::string before = compact_text(import_run_stored_binding(host, kWorkspace, dataset));
  EXPECT_EQ(member_text(import_run_stored_binding(host, kWorkspace, dataset), "mode"), R"("readThrough")");
  pg.sql_or_throw("ALTER TABLE public.import_run_through RENAME TO import_run_through_renamed;");
  core::DatasetBinding kept = import_run_binding("import_run_through", core::BindingMode::Kept, core::ReplaceRule{});
  kept.workspace_id = kWorkspace;
  kept.dataset_id = through.dataset_id;
  const Reply failed = host.import(import_run_args(pg, kWorkspace, "import_run_through",
                                                   existing_target(dataset, R"({"kind":"replace"})"), kept));
  EXPECT_EQ(failed.status, 400);
  const std::string message = failed.value().if_object() ? std::string(failed.value().if_object()->find_text("message").value_or("")) : "";
  EXPECT_NE(message.find("import_run_through"), std::string::npos) << failed.body;
  EXPECT_EQ(compact_text(import_run_stored_binding(host, kWorkspace, dataset)), before);
  EXPECT_EQ(import_run_log(host, kWorkspace, dataset), std::vector<std::string>{message});
  const json::Value refresh = host.api("GET", "datasets/" + dataset + "/refresh", kWorkspace).value();
  EXPECT_EQ(member_text(refresh, "lastStatus"), R"("failed")");
  EXPECT_EQ(member_text(refresh, "lastMessage"), test::json_text(message));
  pg.sql_or_throw("ALTER TABLE public.import_run_through_renamed RENAME TO import_run_through;");

  // A dataset whose settings cannot be read is not read at all.
  EXPECT_EQ(host.import(import_run_args(pg, kWorkspace, "import_run_through", existing_target("999", R"({"kind":"replace"})"),
                                        kept))
                .body,
            R"({"code":"import","message":"not found: dataset 999"})");

  // A text this computer does not keep is refused before anything is read, and recorded so.
  const std::string unread = import_run_dataset(host, kWorkspace, "Unapproved");
  core::Query text_query;
  text_query.text = core::QueryText{};
  text_query.text->query_text_id = 999;
  std::string text_args = import_run_args(pg, kWorkspace, "import_run_through", existing_target(unread, R"({"kind":"replace"})"),
                                          std::nullopt);
  const std::string table_query = tabrix::store::encode_json(import_run_query("import_run_through"));
  text_args.replace(text_args.find(table_query), table_query.size(), tabrix::store::encode_json(text_query));
  constexpr std::string_view kNoText = "This connection has no query text 999.";
  EXPECT_EQ(host.import(text_args).body, R"({"code":"textNotFound","message":")" + std::string(kNoText) + R"("})");
  EXPECT_EQ(import_run_log(host, kWorkspace, unread), std::vector<std::string>{std::string(kNoText)});

  // The last workspace records; the computer's library does not.
  struct Case {
    std::uint64_t tenant;
    std::size_t runs;
  } cases[] = {{kLastWorkspace, 1}, {kComputer, 0}};
  for (const Case& c : cases) {
    const std::string into = import_run_dataset(host, c.tenant, "Tenant " + std::to_string(c.tenant));
    const Reply imported = host.import(import_run_args(pg, c.tenant, "import_run_through",
                                                       existing_target(into, R"({"kind":"replace"})"), std::nullopt));
    EXPECT_EQ(imported.status, 200) << c.tenant << ": " << imported.body;
    EXPECT_EQ(import_run_log(host, c.tenant, into).size(), c.runs) << c.tenant;
  }
  // Tenant 0 is no library: the import fails and nothing is kept under it.
  const Reply none = host.import(
      import_run_args(pg, 0, "import_run_through", existing_target("1", R"({"kind":"replace"})"), std::nullopt));
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_FALSE(std::filesystem::exists(host.data() / "documents" / "u0")) << none.body;
  EXPECT_EQ(host.finish(), 0);
}

/// The "rows" and "elapsedMs" of every channel message among `lines`, and the answer's line last.
struct ImportRunProgress {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> elapsed;
  std::string answer;
};

ImportRunProgress import_run_progress(const std::vector<std::string>& lines) {
  ImportRunProgress progress;
  for (const std::string& line : lines) {
    const json::Value value = json::parse_value(line).value_or(json::Value());
    const json::Object* object = value.if_object();
    if (object == nullptr) continue;
    if (object->find("channel") == nullptr) {
      progress.answer = line;
      continue;
    }
    const json::Value* message = object->find("message");
    EXPECT_EQ(member_text(value, "channel"), "5");
    progress.rows.push_back(std::stoull(member_text(*message, "rows")));
    progress.elapsed.push_back(std::stoull(member_text(*message, "elapsedMs")));
  }
  return progress;
}

TEST(ImportRun, ProgressComesOnceForAQuickImportAndAtLeast250MsApartForALongerOne) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "import_run_quick", 7);
  // A view that gives its rows at half a millisecond each, so that the import lasts past two
  // intervals however fast this build imports, without a table of a size to match.
  pg.sql_or_throw("DROP VIEW IF EXISTS public.import_run_long;");
  test::sales_source_table(pg, "import_run_long_rows", 1'500);
  pg.sql_or_throw(
      "CREATE OR REPLACE FUNCTION public.import_run_paced(i integer) RETURNS integer LANGUAGE sql VOLATILE AS "
      "$$ SELECT i FROM (SELECT pg_sleep(0.0005)) AS paced $$;\n"
      "CREATE OR REPLACE VIEW public.import_run_long AS SELECT id, region, amount FROM public.import_run_long_rows "
      "WHERE public.import_run_paced(id) = id;");
  TempFolder folder;
  ImportHost host(folder, pg);

  const ImportRunProgress quick = import_run_progress(host.import_lines(
      import_run_args(pg, kComputer, "import_run_quick", R"({"kind":"new","name":"Quick"})", std::nullopt)));
  EXPECT_EQ(quick.rows, std::vector<std::uint64_t>{7}) << quick.answer;
  EXPECT_NE(quick.answer.find(R"("status":200)"), std::string::npos) << quick.answer;

  const ImportRunProgress long_run = import_run_progress(host.import_lines(
      import_run_args(pg, kComputer, "import_run_long", R"({"kind":"new","name":"Long"})", std::nullopt,
                      core::ObjectKind::View)));
  EXPECT_NE(long_run.answer.find(R"("status":200)"), std::string::npos) << long_run.answer;
  ASSERT_GE(long_run.rows.size(), 3u) << "the import took less than 500 ms";
  EXPECT_EQ(long_run.rows.back(), 1'500u);
  // Every message but the one after the last row waits for more than 249 ms, the first counted
  // from before the rows began.
  EXPECT_GE(long_run.elapsed[0], 250u);
  for (std::size_t i = 1; i + 1 < long_run.elapsed.size(); ++i) {
    EXPECT_GE(long_run.elapsed[i] - long_run.elapsed[i - 1], 250u) << i;
    EXPECT_GT(long_run.rows[i], long_run.rows[i - 1]) << i;
  }
  EXPECT_EQ(host.finish(), 0);
}

// Opens window "gone"'s event stream, says so through the named pipe, and closes the stream once
// the first progress message arrived, as a view closing mid-import would; prints that message's
// "rows".
constexpr std::string_view kCloseAfterFirstProgress = R"(
import http.client, json, sys
port, key, ready = open(sys.argv[1]).read().splitlines()
opened = False
try:
    events = http.client.HTTPConnection("127.0.0.1", int(port))
    events.request("GET", "/ipc/events?window=gone", headers={"authorization": "Bearer " + key})
    stream = events.getresponse()
    opened = stream.readline().startswith(b": open")
finally:
    with open(ready, "w") as signal:
        signal.write("open\n" if opened else "closed\n")
if not opened:
    sys.exit(1)
for line in iter(stream.readline, b""):
    if line.startswith(b"data: "):
        print(json.loads(line[6:])["message"]["rows"])
        break
events.sock.close()
)";

TEST(ImportRun, AViewClosedMidImportStillGetsTheBindingStoredAndTheRunRecorded) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  constexpr std::uint64_t kRows = 200'000;
  test::sales_source_table(pg, "import_run_gone", static_cast<int>(kRows));
  TempFolder folder;
  ImportHost host(folder, pg);
  const std::string dataset = import_run_dataset(host, kWorkspace, "Closed view");

  const std::filesystem::path ready = folder.path() / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  const std::vector<std::string> input{std::to_string(host.pages_port()), host.key(), ready.string()};
  auto page = std::async(std::launch::async, [&input] {
    return tabrix::core::test::python_output(kCloseAfterFirstProgress, input);
  });
  std::string opened;
  {
    std::ifstream signal(ready);
    std::getline(signal, opened);
  }
  ASSERT_EQ(opened, "open");

  const core::DatasetBinding kept = import_run_binding("import_run_gone", core::BindingMode::Kept, core::ReplaceRule{});
  const ImportRunProgress progress = import_run_progress(host.import_lines(
      import_run_args(pg, kWorkspace, "import_run_gone", existing_target(dataset, R"({"kind":"replace"})"), kept),
      "gone"));
  const auto first = page.get();
  ASSERT_TRUE(first) << "(python failed)";
  // The view went away while rows were still coming, and the host still handed on every message.
  EXPECT_LT(std::stoull(*first), kRows) << *first;
  ASSERT_GE(progress.rows.size(), 2u) << progress.answer;
  EXPECT_EQ(progress.rows.back(), kRows);
  EXPECT_NE(progress.answer.find(R"("status":200)"), std::string::npos) << progress.answer;

  const json::Value binding = import_run_stored_binding(host, kWorkspace, dataset);
  EXPECT_EQ(member_text(binding, "mode"), R"("kept")");
  EXPECT_EQ(member_text(binding, "rows"), std::to_string(kRows));
  EXPECT_NE(member_text(binding, "importedAt"), "(none)");
  EXPECT_EQ(import_run_log(host, kWorkspace, dataset), std::vector<std::string>{"Refreshed"});
  const Reply manifest = host.api("GET", "datasets/" + dataset + "/manifest", kWorkspace);
  EXPECT_NE(manifest.body.find(R"("recordCount":)" + std::to_string(kRows)), std::string::npos) << manifest.body;
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::import_run_test
