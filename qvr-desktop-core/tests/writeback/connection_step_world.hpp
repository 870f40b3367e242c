#pragma once
// What the connection step's tests and benchmark stand on: a real PostgreSQL 15 over TLS with a
// database of the step's own user, the built program as the local API on a free port, an engine of
// the test's over the program's documents (connections and approvals are the desktop's, read and
// written in-process), a connection "pg" with its password in a memory credential store, datasets
// made through the program, UPDATE actions approved as they are, and a sink that keeps the copies.
// Failures to set up throw.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "platform/secret_bytes.hpp"
#include "approvals/writeback_store.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "writeback/connection_step.hpp"
#include "writeback/local_api_send.hpp"
#include "writeback/pending_actions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/started_program.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::desktop::step_testing {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::test::PostgreSqlServer;
using core::test::StartedProgram;
using tabrix::store::test::run_on;

constexpr std::uint64_t kStepOwner = 9'000'000'000'000;
constexpr const char* kStepOrigin = "http://qvr-connection-step.test";
constexpr const char* kStepDatabase = "step_writes";
constexpr const char* kStepUser = "qvr_step_writer";
constexpr const char* kStepPassword = "step-secret-5581";

inline PostgreSqlServer& step_pg() {
  static PostgreSqlServer& server = [] -> PostgreSqlServer& {
    PostgreSqlServer& s = PostgreSqlServer::tls();
    s.create_user(kStepUser, kStepPassword);
    s.sql_or_throw(fmt::format("DROP DATABASE IF EXISTS {0};\nCREATE DATABASE {0} OWNER {1};\n", kStepDatabase,
                               kStepUser));
    return s;
  }();
  return server;
}

// Runs `script` in the step's database as its owner would see it (psql as the superuser).
inline std::string step_sql(const std::string& script) { return step_pg().sql_or_throw(script, kStepDatabase); }

// A table `name` (id int key, price int, note text) owned by the step's user, rows 1..`count` with
// price id * 10.
inline void step_table(const std::string& name, int count) {
  step_sql(fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TABLE {0} (id int PRIMARY KEY, price int, note text);\n"
                       "ALTER TABLE {0} OWNER TO {1};\n"
                       "INSERT INTO {0} SELECT g, g * 10, '' FROM generate_series(1, {2}) g;\n",
                       name, kStepUser, count));
}

inline std::string step_digest(const std::string& table) {
  return step_sql("SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM " + table + " t;");
}

inline StartedProgram& step_program() {
  static StartedProgram* const program = new StartedProgram(QVR_DESKTOP_SERVER_PROGRAM, kStepOrigin);
  return *program;
}

// An engine of the test over the program's documents: connections and approvals are read and
// written in-process, as the desktop does, while datasets go through the program.
inline std::shared_ptr<tabrix::engine::Engine> step_engine() {
  static const std::shared_ptr<tabrix::engine::Engine> engine = [] {
    auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
    auto files = tabrix::store::SharedFileStore::open(step_program().data_folder() / "documents");
    if (!files) throw std::runtime_error("the program's documents do not open");
    return tabrix::engine::new_engine(
        tabrix::store::DocumentStore::routed(std::make_shared<tabrix::store::TenantRouter>(*files), pool),
        tabrix::engine::EngineSettings(), qvr::platform::real_clock());
  }();
  return engine;
}

// Connection `id` named `id` on the step's database through `port`, signing in as the step's user.
inline void step_connection(const std::string& id, std::uint16_t port) {
  core::Connection c;
  c.connection_id = id;
  c.name = id;
  c.owner = core::DocumentOwner{};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = port;
  c.settings.database = kStepDatabase;
  c.settings.tls.ca_pem = core::test::TestCertificates::get().ca().cert_pem;
  c.credential = core::PasswordCredential{kStepUser};
  asio::io_context io;
  auto existing = run_on(io, tabrix::engine::load_desktop_connection(step_engine()->store(), kStepOwner, id));
  std::optional<tabrix::store::ObjectVersion> version;
  if (existing && *existing) version = (*existing)->version;
  auto saved = run_on(io, tabrix::engine::save_desktop_connection(*step_engine(), kStepOwner, id, c, version));
  if (!saved) throw std::runtime_error("connection " + id + " was not saved");
}

inline std::shared_ptr<qvr::platform::CredentialStore> step_credentials() {
  static const std::shared_ptr<qvr::platform::CredentialStore> store = [] {
    auto made = qvr::platform::make_memory_credential_store();
    for (const char* id : {"pg", "pgdown"}) {
      if (!write_connection_secret(*made, id, 0, qvr::platform::SecretBytes(kStepPassword)))
        throw std::runtime_error("the memory store refused");
    }
    return made;
  }();
  return store;
}

inline qvr::connect::ApiClient step_api(std::uint16_t port) {
  return qvr::connect::ApiClient{fmt::format("http://127.0.0.1:{}/v1/", port), step_program().key(), kStepOrigin,
                                 std::make_shared<qvr::platform::HttpClient>()};
}

// The answer of a request to the program, or the failure as a text.
inline json::Value step_call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
  const qvr::connect::ApiClient api = step_api(step_program().port());
  qvr::platform::HttpRequest request = qvr::connect::local_api_request(api, method, path);
  if (body) {
    request.header("content-type", "application/json");
    request.text_body(std::move(*body));
  }
  asio::io_context io;
  auto answer = run_on(io, send_local_api_request(std::move(request), api));
  if (!answer) throw std::runtime_error(method + " " + path + ": " + answer.error().message);
  return std::move(*answer);
}

// A fresh dataset of the computer tenant with the fields id and price; its id.
inline std::uint64_t step_dataset() {
  static int made = 0;
  const json::Value created =
      step_call("PUT", fmt::format("datasets/0?owner={}", kStepOwner),
                fmt::format(R"({{"name":"Step prices {}","fields":[{{"name":"id","type":"number"}},)"
                            R"({{"name":"price","type":"number"}},{{"name":"note","type":"text"}}]}})",
                            ++made));
  const json::Value* schema = created.if_object() ? created.if_object()->find("schema") : nullptr;
  const json::Value* id = schema && schema->if_object() ? schema->if_object()->find("datasetId") : nullptr;
  if (!id || !id->if_unsigned()) throw std::runtime_error("no dataset id in " + json::to_compact(created));
  return *id->if_unsigned();
}

inline std::string step_action_id(int n) { return fmt::format("{:032x}", 0xa5000 + n); }

// An UPDATE of `column` of `table` through connection pg, keyed by id, from the field `field`.
inline core::WriteAction step_update(int n, std::string name, const std::string& table, std::string column = "price",
                              std::string field = "price") {
  core::WriteAction action;
  action.action_id = step_action_id(n);
  action.name = std::move(name);
  action.operation = core::WriteOperation::Update;
  action.target = core::WriteTarget{core::TableTarget{std::nullopt, std::string("pg"), {"public." + table, "table"}}};
  action.keys = {"id"};
  core::Binding value;
  value.parameter = std::move(column);
  value.source = core::BindingValueSource::New;
  value.field = std::move(field);
  core::Binding key;
  key.parameter = "id";
  key.source = core::BindingValueSource::Key;
  key.field = "id";
  action.bindings = {value, key};
  return action;
}

// Approves each action for connection `connection` as it is now.
inline void step_approve(const std::vector<core::WriteAction>& actions, const std::string& connection = "pg") {
  asio::io_context io;
  WritebackChange approve = [&](connect::ConnectionWriteback& state) -> std::expected<void, connect::CmdError> {
    for (const core::WriteAction& action : actions) {
      auto resolved = resolve_write_spec(action, state);
      if (!resolved) return std::unexpected(resolved.error());
      state.approved_actions.push_back(connect::ApprovedAction{action.action_id, write_spec_fingerprint(*resolved), "", {}});
    }
    return {};
  };
  auto saved = run_on(io, update_connection_writeback(*step_engine(), std::nullopt, connection, std::move(approve)));
  if (!saved) throw std::runtime_error("no approval: " + saved.error().message);
}

inline core::ChangeRow step_row(std::uint32_t index, int id, int price, std::string note = {}) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = core::WriteOperation::Update;
  row.row_id = 100 + index;
  row.version = 1;
  row.key = json::Object{{"id", id}};
  row.old = json::Object{{"price", id * 10}};
  row.new_ = json::Object{{"price", price}};
  if (!note.empty()) row.new_.insert("note", json::Value(std::move(note)));
  return row;
}

// Keeps every progress record the sink is given, and every event it emits.
class StepProgressLog final : public qvr::connect::WritebackProgressStore, public qvr::connect::WindowEventEmitter {
 public:
  void record_writeback_progress(const core::WritebackProgress& progress) override {
    const std::lock_guard lock(mutex_);
    records_.push_back(progress);
  }
  bool emit_event(std::string_view name, const json::Value& payload) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + json::to_compact(payload));
    return true;
  }
  std::vector<core::WritebackProgress> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::WritebackProgress> records_;
  std::vector<std::string> events_;
};

struct StepWorld {
  StepWorld() { step_connection("pg", step_pg().port()); }

  WritebackRunContext context(std::uint64_t dataset, std::vector<core::ChangeRow> rows,
                              std::uint16_t api_port = 0) {
    static std::uint64_t runs = 0;
    WritebackRunContext c;
    c.local_api = step_api(api_port != 0 ? api_port : step_program().port());
    c.engine = step_engine();
    c.credentials = step_credentials();
    c.connect.resolver = qvr::platform::system_host_resolver(resolver_pool);
    c.invoker_user_id = 77;
    c.invoker_email = "ann@example.test";
    c.invoker_name = "Ann";
    c.owner = kStepOwner;
    c.dataset_id = dataset;
    c.run_id = ++runs;
    c.rows = std::move(rows);
    return c;
  }

  StepResult run(const WritebackRunContext& context, const std::vector<core::WriteAction>& actions,
                 const std::string& connection = "pg") {
    progress = core::WritebackProgress{};
    progress.writeback_run_id = context.run_id;
    progress.status = "running";
    progress.step_name = "the step";
    asio::io_context io;
    return run_on(io, run_connection_step(connection, actions, context, progress, sink));
  }

  std::shared_ptr<qvr::platform::BlockingPool> resolver_pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<StepProgressLog> log = std::make_shared<StepProgressLog>();
  WritebackProgressSink sink{log, log};
  core::WritebackProgress progress;
};

// The audit entries of `dataset`, oldest first (at most 500).
inline std::vector<core::WritebackAuditEntry> step_audit(std::uint64_t dataset) {
  const json::Value answer = step_call("GET", fmt::format("datasets/{}/writeback/audit?owner={}&limit=500", dataset,
                                                          kStepOwner));
  const json::Value* entries = answer.if_object() ? answer.if_object()->find("entries") : nullptr;
  if (!entries) throw std::runtime_error("no entries in " + json::to_compact(answer));
  auto read = json::read_json_value<std::vector<core::WritebackAuditEntry>>(*entries);
  if (!read) throw std::runtime_error("the entries do not read");
  std::reverse(read->begin(), read->end());
  return std::move(*read);
}

}  // namespace qvr::desktop::step_testing
