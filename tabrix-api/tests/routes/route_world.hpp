#pragma once
// The world a route test runs in: the real API state and application with every handler the API
// mounts, over the routed store on a shared file store in a temporary folder (what a route stores
// is read back as files), with the test stores in front of it: a racing writer (lost races on one
// path), a read counter (reads the route did not make) and a write budget with hook points (one
// failing write). The engine's clock and the platform's timers are manual: tests move time, none
// sleeps. Tokens are signed by Node with a key the world's trust blob holds, for the claims the
// test chooses (persons with their memberships and `tenants`, links, embeds); the launch key (kind
// 3) and its local Ask and write-back narrowings (kinds 4, 5) come as request headers. Requests go
// through the application in process, or over real HTTP to the application served on 127.0.0.1:0
// (the C++ client, or Python's http.client where member order is the oracle).
//
// `Seed` writes what routes read: datasets with rows through the engine's import, reports through
// `engine::save_report`, folders, groups and grants through `engine::update_catalog` and row
// access through `engine::save_row_access`.
//
// Tests that mint tokens skip without Node (`RouteWorld::can_mint`).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/reports/folders.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/live/zororuds.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::test {

/// Request header fields, in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// A membership of `workspace` at `role`, as a token claims it, with its SaveAsDataset flag.
[[nodiscard]] core::Membership member_of(std::uint64_t workspace, core::AccountRole role,
                                         bool save_as_dataset = false);

/// The settings of the world: the program's (no origin allowed, no bearer sessions).
[[nodiscard]] ServerSettings route_world_settings();

/// The world's settings with the engine serving the web home, where a dataset may have a QVQL
/// source: query datasets live only there.
[[nodiscard]] ServerSettings web_home_settings();

/// The header that presents `token` as the report-session cookie.
[[nodiscard]] Headers session_cookie(const std::string& token);

/// `headers` with "content-type: application/json" added last.
[[nodiscard]] Headers with_json(Headers headers);

class RouteWorld {
 public:
  explicit RouteWorld(ServerSettings settings = route_world_settings());
  ~RouteWorld();
  RouteWorld(const RouteWorld&) = delete;
  RouteWorld& operator=(const RouteWorld&) = delete;

  /// Whether tokens can be minted: Node is there and made the world's key.
  [[nodiscard]] static bool can_mint();

  // Tokens, signed by Node with the key the trust blob lists as "k1". Issued a minute before the
  // world's start and valid for ten years of the engine's clock; `jti` made from the claims, so
  // the same claims give the same token (and Node runs once for them per test program).

  /// A token of `claims`, the payload's members as given; "iat", "exp" and "jti" are added when
  /// absent.
  [[nodiscard]] std::string mint(core::json::Object claims);
  /// Several at once, in one Node run.
  [[nodiscard]] std::vector<std::string> mint_all(std::vector<core::json::Object> claims);
  /// A person (kind 0): user `user` named "User {user}", with `memberships` in token order and
  /// `tenants`.
  [[nodiscard]] std::string mint_person(std::uint64_t user, std::vector<core::Membership> memberships,
                                        std::vector<std::uint64_t> tenants = {});
  /// A public link (kind 1) to `report` of `workspace`, as user 0.
  [[nodiscard]] std::string mint_link(std::uint64_t workspace, std::uint64_t report);
  /// An embedded report (kind 2): `report` of `workspace` shown by client "c", as `user`, a viewer
  /// of `workspace` (an embed's workspace must be one of its user's); valid for
  /// 840 s of the engine's clock, as an embed token lives 900 s at most.
  [[nodiscard]] std::string mint_embed(std::uint64_t workspace, std::uint64_t report, std::uint64_t user = 42);

  // Credentials as request headers.

  /// A person's session cookie: `session_cookie(mint_person(...))`.
  [[nodiscard]] Headers person(std::uint64_t user, std::vector<core::Membership> memberships,
                               std::vector<std::uint64_t> tenants = {});
  /// The launch key (kind 3): the desktop person, user 1 "You", owner of workspace 7.
  [[nodiscard]] static Headers launch_key();
  /// A local Ask (kind 4) in `workspace` (send "?owner={workspace}" too) for question `zororud`,
  /// with `datasets` as its scope (a JSON object text).
  [[nodiscard]] static Headers local_ask(std::uint64_t workspace, std::uint64_t zororud = 11,
                                         std::string_view datasets = "{}");
  /// A local write-back run (kind 5) on `dataset` of `workspace` (send "?owner={workspace}" too).
  [[nodiscard]] static Headers local_writeback(std::uint64_t workspace, std::uint64_t dataset);

  // Requests.

  /// The request through every layer of the application, in process.
  http::Response serve(std::string method, std::string target, const Headers& headers = {}, std::string body = {});
  /// The request over real HTTP to the served application, on a connection of its own.
  core::test::HttpAnswer http(std::string method, std::string target, const Headers& headers = {},
                              std::string body = {});
  /// What Python's http.client receives for `requests` (`python_exchanges`) from the served
  /// application.
  std::optional<std::vector<std::string>> python(const std::vector<std::string>& requests);
  /// The port of the served application, started at the first call.
  std::uint16_t port();

  // The store.

  /// The next `count` reads of `path` are each followed by another writer's write of it (the
  /// stored bytes and one more blank, so that the version changes): `count` lost races of a
  /// conditional writer of `path`.
  void lose_races(std::string path, int count);
  /// The stored bytes at `path` (relative to the documents folder, "u7/catalog.json"); nothing
  /// when there is no such file.
  [[nodiscard]] std::optional<std::string> file(std::string_view path) const;
  /// The whole store's reads so far.
  [[nodiscard]] int reads() const;

  /// Runs `work` on the world's runtime to its end.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return store::test::run_on(io, std::move(work));
  }

  core::test::TempFolder folder;
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults;
  std::shared_ptr<engine::test::RacingStore> racing = std::make_shared<engine::test::RacingStore>(faults);
  std::shared_ptr<engine::test::ReadCountingStore> counting = std::make_shared<engine::test::ReadCountingStore>(racing);
  store::DocumentStore documents = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool);
  store::DocumentStore trust_documents = store::DocumentStore::memory(pool);
  /// The engine's clock (its "now"), which also checks tokens' times.
  std::shared_ptr<qvr::platform::ManualClock> engine_clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kTokenTime)));
  /// The monotonic clock of the state's timers and tickers.
  std::shared_ptr<qvr::platform::ManualClock> platform_clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<DesktopState> desktop = keyed_desktop();
  ApiState state;
  std::shared_ptr<const App> app;

 private:
  // Several test threads may make the first request at once.
  std::mutex server_lock_;
  std::unique_ptr<LoopbackServer> server_;
};

/// Writes the documents of one workspace that routes read, acting as user `by`. Each call runs to
/// its end on the world's runtime and fails the test when the engine refuses.
class Seed {
 public:
  explicit Seed(RouteWorld& world, std::uint64_t workspace = 7, std::uint64_t by = 1)
      : world_(world), workspace_(workspace), by_(by) {}

  /// A dataset named `name` whose fields are "Name:type" texts ("Region:text", "Amount:number",
  /// "Day:date"; a bare name is text), and `rows` (JSON object texts) imported as its current
  /// version; its id.
  std::uint64_t dataset(std::string name, std::vector<std::string> fields, std::vector<std::string> rows = {});
  /// Deletes the dataset.
  void delete_dataset(std::uint64_t dataset);
  /// A new report named `name` reading `datasets`, in `folder`; its id.
  std::uint64_t report(std::string name, std::vector<std::uint64_t> datasets = {},
                       std::optional<std::uint64_t> folder = std::nullopt);
  /// A new folder under `parent` (none: the top level); its id.
  std::uint64_t folder(std::string name, std::optional<std::uint64_t> parent = std::nullopt);
  /// A new group of `members`; its id.
  std::uint64_t group(std::string name, std::set<std::uint64_t> members);
  /// `user`'s grant of `level` on the report, or the group's with `to_group`.
  void grant_report(std::uint64_t report, std::uint64_t user, core::AccessLevel level, bool to_group = false);
  /// `user`'s grant of `level` on the folder, or the group's with `to_group`.
  void grant_folder(std::uint64_t folder, std::uint64_t user, core::AccessLevel level, bool to_group = false);
  /// The dataset's row access saved as `input` says (`edited_from_version` taken from the stored
  /// document); the document as written.
  core::RowAccessDoc row_access(std::uint64_t dataset, engine::RowAccessInput input);
  /// Any other change of the catalog.
  void catalog(std::function<void(core::Catalog&)> change);
  /// Question record `record` (a JSON object text holding its `zororudId`) stored byte for byte as
  /// written, then both of its Ask history indexes brought in line (`engine::update_zororud_index`):
  /// a record that does not read as a question record is stored and indexed nowhere.
  void question(std::string record);

 private:
  RouteWorld& world_;
  std::uint64_t workspace_;
  std::uint64_t by_;
};

}  // namespace tabrix::api::test

namespace tabrix::api::test {
namespace route_world_detail {


// Without "key" in the job: makes a P-256 key pair and prints both halves as PEM. With it: signs
// each payload under the header with that private key (R and S side by side, as JWS has it).
inline constexpr std::string_view kNodeMinter = R"(
const crypto = require('crypto');
const job = JSON.parse(require('fs').readFileSync(0, 'utf8'));
if (!job.key) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  process.stdout.write(JSON.stringify({
    public: publicKey.export({ type: 'spki', format: 'pem' }),
    private: privateKey.export({ type: 'pkcs8', format: 'pem' }) }));
} else {
  const key = crypto.createPrivateKey(job.key);
  const b64 = s => Buffer.from(s, 'utf8').toString('base64url');
  process.stdout.write(JSON.stringify(job.payloads.map(p => {
    const input = b64(job.header) + '.' + b64(p);
    return input + '.' + crypto.sign('sha256', Buffer.from(input), { key, dsaEncoding: 'ieee-p1363' }).toString('base64url');
  })));
}
)";

inline constexpr std::string_view kHeader = R"({"alg":"ES256","kid":"k1"})";
inline constexpr std::int64_t kIssued = kTokenTime - 60;
inline constexpr std::int64_t kExpires = kTokenTime + 10LL * 365 * 24 * 3600;

inline std::optional<std::string> run_minter(const core::json::Value& job) {
  core::test::TempFolder scratch;
  const auto script = scratch.write("mint.js", kNodeMinter);
  return core::test::run_program("node '" + script.string() + "'", core::json::to_compact(job));
}

/// The world's key, made once per test program, and every token signed with it so far.
class Minter {
 public:
  /// Null without Node or when it made no key.
  static Minter* get() {
    static Minter* minter = []() -> Minter* {
      if (!core::test::has_program("node")) return nullptr;
      const auto made = run_minter(core::json::Object{});
      const auto keys = core::json::parse_value(made.value_or(""));
      const core::json::Object* halves = keys ? keys->if_object() : nullptr;
      const auto pub = halves ? halves->find_text("public") : std::nullopt;
      const auto priv = halves ? halves->find_text("private") : std::nullopt;
      if (!pub || !priv) return nullptr;
      return new Minter(std::string(*pub), std::string(*priv));
    }();
    return minter;
  }

  [[nodiscard]] const std::string& public_pem() const { return public_pem_; }

  /// The tokens of `payloads`, signed in one Node run for those not signed before; empty texts
  /// when Node failed.
  std::vector<std::string> sign(const std::vector<std::string>& payloads) {
    std::lock_guard lock(mutex_);
    core::json::Array missing;
    for (const std::string& payload : payloads)
      if (!signed_.contains(payload)) missing.push_back(payload);
    if (!missing.empty()) {
      const std::size_t count = missing.size();
      const auto printed = run_minter(core::json::Object{{"key", private_pem_}, {"header", std::string(kHeader)},
                                                   {"payloads", missing}});
      const auto tokens = core::json::parse_value(printed.value_or(""));
      const core::json::Array* list = tokens ? tokens->if_array() : nullptr;
      if (list && list->size() == count)
        for (std::size_t i = 0; i < count; ++i)
          signed_.emplace(std::string(*missing[i].if_text()), std::string(*(*list)[i].if_text()));
    }
    std::vector<std::string> out;
    for (const std::string& payload : payloads) {
      const auto found = signed_.find(payload);
      out.push_back(found == signed_.end() ? std::string() : found->second);
    }
    return out;
  }

 private:
  Minter(std::string public_pem, std::string private_pem)
      : public_pem_(std::move(public_pem)), private_pem_(std::move(private_pem)) {}
  std::string public_pem_;
  std::string private_pem_;
  std::mutex mutex_;
  std::map<std::string, std::string> signed_;
};

template <class T>
inline T expect_done(std::expected<T, engine::EngineError> done, std::string_view what) {
  EXPECT_TRUE(done) << what << ": " << (done ? "" : done.error().to_string());
  if (!done) return T{};
  return std::move(*done);
}

inline void expect_done(std::expected<void, engine::EngineError> done, std::string_view what) {
  EXPECT_TRUE(done) << what << ": " << (done ? "" : done.error().to_string());
}

inline core::FieldInput field_of(std::string_view written) {
  const auto colon = written.rfind(':');
  if (colon == std::string_view::npos) return {std::string(written), core::FieldType::Text};
  const std::string_view type = written.substr(colon + 1);
  const core::FieldType kind = type == "number" ? core::FieldType::Number
                               : type == "date" ? core::FieldType::Date
                                                : core::FieldType::Text;
  EXPECT_TRUE(type == "text" || type == "number" || type == "date") << written;
  return {std::string(written.substr(0, colon)), kind};
}

inline boost::asio::awaitable<std::expected<void, engine::EngineError>> import_rows(engine::Engine& engine, std::uint64_t workspace,
                                                                      std::uint64_t dataset, std::uint64_t by,
                                                                      std::vector<core::json::Object> rows,
                                                                      std::string import_id = "seed") {
  auto begun = co_await engine::import_into_dataset(engine, workspace, dataset, import_id, by);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
  for (const core::json::Object& row : rows) {
    if (auto written = co_await engine::write_import_chunks(engine, pending, row, std::nullopt); !written) {
      co_await engine::abort_import(engine, std::move(pending));
      co_return std::unexpected(std::move(written.error()));
    }
  }
  auto published = co_await engine::publish_import(engine, std::move(pending));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, engine::EngineError>{};
}

}  // namespace route_world_detail

inline core::Membership member_of(std::uint64_t workspace, core::AccountRole role, bool save_as_dataset) {
  core::Membership membership;
  membership.tenant_id = workspace;
  membership.role = role;
  membership.save_as_dataset = save_as_dataset;
  return membership;
}

inline ServerSettings route_world_settings() {
  ServerSettings settings = default_server_settings();
  settings.report_session_from_header = false;
  return settings;
}

inline ServerSettings web_home_settings() {
  ServerSettings settings = route_world_settings();
  settings.home = static_cast<std::uint8_t>(core::BindingHome::Web);
  return settings;
}

inline Headers session_cookie(const std::string& token) { return {{"cookie", "lle_dvicqh=" + token}}; }

inline Headers with_json(Headers headers) {
  headers.emplace_back("content-type", "application/json");
  return headers;
}

/// An answer as its status and body, which the route tests compare whole (the credential tests'
/// `shown` leaves a 200's status out).
namespace route_answers {
inline std::string shown(const core::test::HttpAnswer& a) { return std::to_string(a.status) + " " + a.body; }
inline std::string shown(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }
}  // namespace route_answers

inline RouteWorld::RouteWorld(ServerSettings settings)
    : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(folder.path()).value())),
      state(build_api_state(ApiStateInputs{.settings = std::move(settings),
                                           .engine_store = documents,
                                           .trust_store = trust_documents,
                                           .bus = bus::new_local_bus(),
                                           .executor = io.get_executor(),
                                           .engine_clock = engine_clock,
                                           .hub = nullptr,
                                           .stop = {},
                                           .clock = platform_clock})) {
  state.desktop = desktop;
  if (auto* minter = route_world_detail::Minter::get()) {
    const std::string blob = R"({"keys":[)" + core::test::trust_key_json("k1", minter->public_pem()) + "]}";
    auto put = run(trust_documents.put_object(state.settings->trust_file, blob));
    EXPECT_TRUE(put) << put.error().to_string();
    auto loaded = run(auth::reload_trust_blob(*state.trust));
    EXPECT_TRUE(loaded && *loaded) << "the trust blob did not load";
  }
  auto built = build_app({state.settings, desktop, api_route_handlers(state), state.trust, engine_clock,
                          std::make_shared<TrustReloadThrottle>(platform_clock), state.bus, state.engine});
  EXPECT_TRUE(built) << (built ? "" : built.error());
  app = built ? *built : nullptr;
}

inline RouteWorld::~RouteWorld() {
  server_.reset();
  clear_live_runner(state);
}

inline bool RouteWorld::can_mint() { return route_world_detail::Minter::get() != nullptr; }

inline std::vector<std::string> RouteWorld::mint_all(std::vector<core::json::Object> claims) {
  auto* minter = route_world_detail::Minter::get();
  EXPECT_NE(minter, nullptr) << "minting needs node: skip with RouteWorld::can_mint()";
  if (minter == nullptr) return std::vector<std::string>(claims.size());
  std::vector<std::string> payloads;
  for (core::json::Object& claim : claims) {
    if (!claim.find("iat")) claim.insert("iat", route_world_detail::kIssued);
    if (!claim.find("exp")) claim.insert("exp", route_world_detail::kExpires);
    if (!claim.find("jti")) claim.insert("jti", "rw-" + std::to_string(std::hash<std::string>{}(core::json::to_compact(claim))));
    payloads.push_back(core::json::to_compact(claim));
  }
  auto tokens = minter->sign(payloads);
  for (const std::string& token : tokens) EXPECT_FALSE(token.empty()) << "node did not sign";
  return tokens;
}

inline std::string RouteWorld::mint(core::json::Object claims) {
  std::vector<core::json::Object> one;
  one.push_back(std::move(claims));
  return mint_all(std::move(one)).front();
}

inline std::string RouteWorld::mint_person(std::uint64_t user, std::vector<core::Membership> memberships,
                                    std::vector<std::uint64_t> tenants) {
  core::json::Array listed;
  for (const core::Membership& m : memberships) listed.push_back(core::json::write_json_value(m));
  core::json::Array workspaces;
  for (const std::uint64_t t : tenants) workspaces.push_back(t);
  return mint(core::json::Object{{"sub", std::to_string(user)},
                           {"name", "User " + std::to_string(user)},
                           {"tenants", std::move(workspaces)},
                           {"memberships", std::move(listed)}});
}

inline std::string RouteWorld::mint_link(std::uint64_t workspace, std::uint64_t report) {
  return mint(core::json::Object{{"sub", "0"}, {"link", core::json::Object{{"tenantId", workspace}, {"reportId", report}}}});
}

inline std::string RouteWorld::mint_embed(std::uint64_t workspace, std::uint64_t report, std::uint64_t user) {
  // An embed token lives 900 seconds at most.
  return mint(core::json::Object{
      {"typ", "embed"},
      {"exp", route_world_detail::kIssued + 900},
      {"sub", std::to_string(user)},
      {"name", "User " + std::to_string(user)},
      {"memberships", core::json::Array{core::json::write_json_value(member_of(workspace, core::AccountRole::Viewer))}},
      {"embed", core::json::Object{{"tenantId", workspace}, {"reportId", report}, {"clientId", "c"}}}});
}

inline Headers RouteWorld::person(std::uint64_t user, std::vector<core::Membership> memberships,
                           std::vector<std::uint64_t> tenants) {
  return session_cookie(mint_person(user, std::move(memberships), std::move(tenants)));
}

inline Headers RouteWorld::launch_key() { return {{std::string(kLaunchKeyHeader.first), std::string(kLaunchKeyHeader.second)}}; }

inline Headers RouteWorld::local_ask(std::uint64_t workspace, std::uint64_t zororud, std::string_view datasets) {
  Headers out = launch_key();
  out.emplace_back("x-requested-with", "qzd");
  out.emplace_back("x-qvr-ask", core::encode_base64url(R"({"zororudId":)" + std::to_string(zororud) +
                                                      R"(,"tenantId":)" + std::to_string(workspace) +
                                                      R"(,"datasets":)" + std::string(datasets) +
                                                      R"(,"rowsAllowed":true,"sessionId":null})"));
  return out;
}

inline Headers RouteWorld::local_writeback(std::uint64_t workspace, std::uint64_t dataset) {
  Headers out = launch_key();
  out.emplace_back("x-requested-with", "qzd");
  out.emplace_back("x-qvr-writeback",
                   core::encode_base64url(R"({"runId":1,"tenantId":)" + std::to_string(workspace) +
                                          R"(,"datasetId":)" + std::to_string(dataset) +
                                          R"(,"actionId":"0123456789abcdef0123456789abcdef",)"
                                          R"("invokerUserId":1,"invokerEmail":"you@example.test","invokerName":"You"})"));
  return out;
}

inline http::Response RouteWorld::serve(std::string method, std::string target, const Headers& headers, std::string body) {
  http::Request request{std::move(method), std::move(target), 11, {}};
  for (const auto& [name, value] : headers) request.fields.add(name, value);
  return test::serve(*app, request, std::move(body));
}

inline core::test::HttpAnswer RouteWorld::http(std::string method, std::string target, const Headers& headers,
                                        std::string body) {
  core::test::HttpClient client(port());
  auto answer = client.exchange({std::move(method), std::move(target), headers, std::move(body)});
  EXPECT_TRUE(answer) << "no answer over HTTP";
  return answer ? std::move(*answer) : core::test::HttpAnswer{};
}

inline std::optional<std::vector<std::string>> RouteWorld::python(const std::vector<std::string>& requests) {
  return python_exchanges({port()}, requests);
}

inline std::uint16_t RouteWorld::port() {
  const std::lock_guard held(server_lock_);
  if (!server_) server_ = std::make_unique<LoopbackServer>(app);
  return server_->port();
}

inline void RouteWorld::lose_races(std::string path, int count) {
  racing->watched = path;
  racing->after_read = [path](store::ObjectStore& inner) {
    const auto at = store::ObjectPath::parse(path).value();
    auto got = inner.get(at, {});
    ASSERT_TRUE(got) << "a race needs " << path << " stored";
    ASSERT_TRUE(inner.put(at, got->bytes + " ", store::PutMode::overwrite()));
  };
  racing->races = count;
}

inline std::optional<std::string> RouteWorld::file(std::string_view path) const {
  std::ifstream in(folder.path() / path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int RouteWorld::reads() const { return counting->total_reads(); }

inline std::uint64_t Seed::dataset(std::string name, std::vector<std::string> fields, std::vector<std::string> rows) {
  core::DatasetInput input;
  input.name = std::move(name);
  for (const std::string& written : fields) input.fields.push_back(route_world_detail::field_of(written));
  engine::Engine& engine = *world_.state.engine;
  const auto schema = route_world_detail::expect_done(world_.run(engine::create_dataset(engine, workspace_, 0, by_, std::move(input))),
                                  "the dataset");
  if (schema.dataset_id == 0 || rows.empty()) return schema.dataset_id;
  std::vector<core::json::Object> objects;
  for (const std::string& row : rows) {
    auto parsed = core::json::parse_value(row);
    EXPECT_TRUE(parsed && parsed->if_object()) << row;
    if (parsed && parsed->if_object()) objects.push_back(std::move(*parsed->if_object()));
  }
  route_world_detail::expect_done(world_.run(route_world_detail::import_rows(engine, workspace_, schema.dataset_id, by_, std::move(objects))), "the rows");
  return schema.dataset_id;
}

inline void Seed::delete_dataset(std::uint64_t dataset) {
  route_world_detail::expect_done(world_.run(engine::delete_dataset(*world_.state.engine, workspace_, dataset)), "the deletion");
}

inline std::uint64_t Seed::report(std::string name, std::vector<std::uint64_t> datasets, std::optional<std::uint64_t> folder) {
  core::json::Array entries;
  for (const std::uint64_t id : datasets) entries.push_back(core::json::Object{{"datasetId", id}});
  core::json::Value definition = core::json::Object{{"reportName", std::move(name)}, {"datasets", std::move(entries)}};
  const auto saved = world_.run(
      engine::save_report(*world_.state.engine, workspace_, 0, 0, by_, folder, std::move(definition)));
  EXPECT_TRUE(saved) << "the report: " << (saved ? "" : saved.error().to_string());
  return saved ? saved->manifest.report_id : 0;
}

inline std::uint64_t Seed::folder(std::string name, std::optional<std::uint64_t> parent) {
  std::uint64_t id = 0;
  const core::UtcDateTime now = engine::utc_now(*world_.state.engine);
  catalog([&](core::Catalog& c) {
    id = engine::next_catalog_id(c.next_folder_id, c.folders);
    c.next_folder_id = id + 1;
    c.folders.insert_or_assign(id, core::FolderSummary{id, name, parent, by_, now, now, {}, {}});
  });
  return id;
}

inline std::uint64_t Seed::group(std::string name, std::set<std::uint64_t> members) {
  std::uint64_t id = 0;
  const core::UtcDateTime now = engine::utc_now(*world_.state.engine);
  catalog([&](core::Catalog& c) {
    id = engine::next_catalog_id(c.next_group_id, c.groups);
    c.next_group_id = id + 1;
    c.groups.insert_or_assign(id, core::GroupSummary{id, name, members, by_, now, now});
  });
  return id;
}

inline void Seed::grant_report(std::uint64_t report, std::uint64_t user, core::AccessLevel level, bool to_group) {
  catalog([&](core::Catalog& c) {
    auto entry = c.reports.find(report);
    ASSERT_NE(entry, c.reports.end()) << "report " << report;
    (to_group ? entry->second.group_grants : entry->second.grants).insert_or_assign(user, core::Grant{.mode = level, .granted_by = by_, .expires_at = {}, .share = {}});
  });
}

inline void Seed::grant_folder(std::uint64_t folder, std::uint64_t user, core::AccessLevel level, bool to_group) {
  engine::Engine& engine = *world_.state.engine;
  route_world_detail::expect_done(world_.run(to_group ? engine::set_folder_group_grant(engine, workspace_, folder, user, level, by_)
                                  : engine::set_folder_grant(engine, workspace_, folder, user, level, by_)),
              "the folder grant");
}

inline core::RowAccessDoc Seed::row_access(std::uint64_t dataset, engine::RowAccessInput input) {
  engine::Engine& engine = *world_.state.engine;
  const auto stored = world_.run(engine::read_row_access_doc(engine.store(), workspace_, dataset));
  EXPECT_TRUE(stored) << stored.error().to_string();
  if (stored) input.edited_from_version = stored->doc.version;
  return route_world_detail::expect_done(world_.run(engine::save_row_access(engine, workspace_, dataset, std::move(input), by_)),
                     "the row access");
}

inline void Seed::catalog(std::function<void(core::Catalog&)> change) {
  engine::CatalogChange apply = [&change](core::Catalog& c) -> std::expected<void, engine::EngineError> {
    change(c);
    return {};
  };
  route_world_detail::expect_done(world_.run(engine::update_catalog(*world_.state.engine, workspace_, std::move(apply))), "the catalog");
}

inline void Seed::question(std::string record) {
  const auto parsed = core::json::parse_value(record);
  ASSERT_TRUE(parsed) << record;
  const core::json::Value* id_member = parsed->if_object() ? parsed->if_object()->find("zororudId") : nullptr;
  const std::optional<std::uint64_t> id = id_member ? engine::read_record_id(*id_member) : std::nullopt;
  ASSERT_TRUE(id) << "a seeded question names its zororudId: " << record;
  engine::Engine& engine = *world_.state.engine;
  auto put = world_.run(engine.store().put_object(engine::question_record_path(workspace_, *id), std::move(record)));
  ASSERT_TRUE(put) << put.error().to_string();
  const auto entry = engine::parse_question_record(*parsed);
  if (!entry) return;
  for (engine::ZororudIndexKey key : {engine::ZororudIndexKey{engine::ZororudIndexKey::ByUser{entry->user_id}},
                                      engine::ZororudIndexKey{engine::ZororudIndexKey::ByMonth{
                                          engine::month_log_path(entry->created_at)}}})
    route_world_detail::expect_done(world_.run(engine::update_zororud_index(engine, workspace_, *id, std::move(key))),
                                    "a question's index");
}

}  // namespace tabrix::api::test
