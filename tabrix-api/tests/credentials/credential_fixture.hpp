#pragma once
// What the authentication tests share: tokens that Node signs once per test program (fresh P-256
// keys: "a" is trusted as key "k1", "b" signs as "k9", which the first blob does not know), a
// trust store over a document store that counts its reads and can refuse them, the clocks at a
// fixed instant, and the application built over them with probe handlers that answer which
// credential and reader reached them.

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/app_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "routes/route_check.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/token_signer.hpp"

namespace tabrix::api::test {

/// The wall time of every request: tokens are issued a minute before.
inline constexpr std::int64_t kTokenTime = 1'900'000'000;

/// The tokens, by name.
inline std::vector<core::test::TokenToSign> credential_token_orders() {
  const std::string times = R"("iat":)" + std::to_string(kTokenTime - 60) + R"(,"exp":)" + std::to_string(kTokenTime + 600);
  const std::string expired =
      R"("iat":)" + std::to_string(kTokenTime - 700) + R"(,"exp":)" + std::to_string(kTokenTime - 60);
  const std::string ann = R"("sub":"42","name":"Ann","memberships":[{"tenantId":7,"role":"editor"}])";
  const std::string embed = R"("typ":"embed","jti":"e-1",)" + ann + R"(,"embed":{"tenantId":7,"reportId":9,"clientId":"c"})";
  const std::string k1 = R"({"alg":"ES256","kid":"k1"})";
  const std::string k9 = R"({"alg":"ES256","kid":"k9"})";
  return {
      {"person", "a", k1, "{" + ann + "," + times + "}"},
      {"person expired", "a", k1, "{" + ann + "," + expired + "}"},
      {"link", "a", k1, R"({"sub":"0","link":{"tenantId":7,"reportId":9},)" + times + "}"},
      {"embed", "a", k1, "{" + embed + "," + times + "}"},
      {"embed by k9", "b", k9, "{" + embed + "," + times + "}"},
      {"embed by k8", "b", R"({"alg":"ES256","kid":"k8"})", "{" + embed + "," + times + "}"},
      {"service", "a", k1, R"({"typ":"service","sub":"1",)" + times + "}"},
      {"ask delegation", "a", k1, R"({"typ":"zororud-delegation","sub":"1",)" + times + "}"},
      {"writeback delegation", "a", k1, R"({"typ":"writeback-delegation","sub":"1",)" + times + "}"},
  };
}

/// The signed tokens and keys of this program; null when node is missing, an empty optional when
/// it failed.
inline const std::optional<core::test::SignedTokens>* credential_tokens() {
  return core::test::signed_once_with_node<&credential_token_orders>();
}

/// The "x-qvr-ask" value of a local Ask in workspace 7.
inline std::string ask_header_of_7() {
  return core::encode_base64url(
      R"({"zororudId":11,"tenantId":7,"datasets":{},"rowsAllowed":true,"sessionId":null})");
}

/// The "x-qvr-writeback" value of a local write-back run on dataset 7 of workspace 7.
inline std::string writeback_header_of_7() {
  return core::encode_base64url(
      R"({"runId":1,"tenantId":7,"datasetId":7,"actionId":"0123456789abcdef0123456789abcdef",)"
      R"("invokerUserId":1,"invokerEmail":"you@example.test","invokerName":"You"})");
}

/// An object store that counts its reads and refuses them while told to.
class CountingStore final : public store::ForwardingStore {
 public:
  explicit CountingStore(std::shared_ptr<store::ObjectStore> inner) : ForwardingStore("CountingStore", std::move(inner)) {}
  using ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    ++reads;
    if (fail_reads) return std::unexpected(store::ObjectStoreError::generic("CountingStore", "read refused"));
    return ForwardingStore::get(path, options);
  }
  std::atomic<int> reads = 0;
  std::atomic<bool> fail_reads = false;
};

/// Probes for every route of the table: 200 "reached kind=<kind or none> reader=<user id in the
/// request's reader cell, or none>".
inline RouteHandlers credential_probes() {
  RouteHandlers out;
  for (const RouteSpec& entry : route_table())
    out.emplace(RouteKey{entry.method, std::string(entry.path)},
                [](RouteRequest& request) -> boost::asio::awaitable<http::Response> {
                  const auto reader = request.scope.reader->get();
                  std::string answer = "reached kind=";
                  answer += request.credential ? std::to_string(request.credential->index()) : "none";
                  answer += " reader=";
                  answer += reader ? std::to_string(reader->user_id) : "none";
                  co_return http::text_response(200, http::kPlainText, std::move(answer));
                });
  return out;
}

/// A response as the tests compare it: the probe's text, or the status and the JSON body.
inline std::string shown(const http::Response& r) {
  if (r.status == 200) return r.body;
  return std::to_string(r.status) + " " + r.body;
}

/// The trust store, the clocks, the bus and the desktop of one application under test.
class CredentialWorld {
 public:
  CredentialWorld() {
    // The blob trusts key "a" as k1.
    write_blob({"k1"});
    store::test::run_on(io, reload_blob());
  }

  [[nodiscard]] static const core::test::SignedTokens& tokens() { return **credential_tokens(); }
  [[nodiscard]] static const std::string& token(const std::string& name) { return tokens().tokens.at(name); }

  /// Stores a blob that trusts the named keys ("k1": key a, "k9": key b).
  void write_blob(std::vector<std::string_view> kids) {
    std::string keys;
    for (const std::string_view kid : kids) {
      if (!keys.empty()) keys += ",";
      keys += core::test::trust_key_json(kid, tokens().pems.at(kid == "k1" ? "a" : "b"));
    }
    auto put = store::test::run_on(io, documents.put_object(std::string(core::kTrustBlobFileName),
                                                            R"({"keys":[)" + keys + "]}"));
    ASSERT_TRUE(put) << put.error().to_string();
  }

  boost::asio::awaitable<void> reload_blob() {
    auto reloaded = co_await auth::reload_trust_blob(*trust);
    EXPECT_TRUE(reloaded && *reloaded);
  }

  /// The application over this world, with `credential_probes` unless other handlers are given.
  std::shared_ptr<const App> app(ServerSettings settings = default_server_settings(),
                                 std::optional<RouteHandlers> handlers = std::nullopt) {
    auto built = build_app({std::make_shared<const ServerSettings>(std::move(settings)), desktop,
                            handlers ? std::move(*handlers) : credential_probes(), trust, wall_clock, throttle, bus});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : nullptr;
  }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<CountingStore> objects = std::make_shared<CountingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore documents = store::DocumentStore::memory_over(objects, pool);
  std::shared_ptr<auth::TrustStore> trust = std::make_shared<auth::TrustStore>(documents);
  std::shared_ptr<qvr::platform::ManualClock> wall_clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kTokenTime)));
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<TrustReloadThrottle> throttle = std::make_shared<TrustReloadThrottle>(clock);
  bus::Bus bus = bus::new_local_bus();
  std::shared_ptr<DesktopState> desktop = keyed_desktop();
};

/// The base of the tests that need the signed tokens: skipped without node, failed when node did
/// not sign, and given a fresh world otherwise.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (credential_tokens() == nullptr) GTEST_SKIP() << "node is needed to sign the tokens";
    ASSERT_TRUE(*credential_tokens()) << "node did not sign the tokens";
    world.emplace();
  }
  [[nodiscard]] static const std::string& token(const std::string& name) { return CredentialWorld::token(name); }

  std::optional<CredentialWorld> world;
};

}  // namespace tabrix::api::test
