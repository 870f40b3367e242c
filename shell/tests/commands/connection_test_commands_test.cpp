// The connection test's use of the credential store, through the dispatcher with a store that
// records what it is asked: which credentials read a password, under which entry, and that the
// password read is wiped before the test answers. The connection goes to a loopback port nobody
// listens on, so a test that gets as far as connecting ends in "unreachable".

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/shell_world.hpp"
#include "platform/secret_bytes.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace qvr::shell::test {
namespace {

namespace core = tabrix::core;

constexpr const char* kSpySecret = "spy-s3cret-pw";

/// Answers every read with the same password (or none) and remembers the entries read.
class ReadSpyStore final : public platform::CredentialStore {
 public:
  explicit ReadSpyStore(bool holds_secret) : holds_secret_(holds_secret) {}
  [[nodiscard]] std::optional<platform::SecretBytes> read(std::string_view, std::string_view entry) const override {
    std::lock_guard lock(mutex_);
    reads_.emplace_back(entry);
    if (!holds_secret_) return std::nullopt;
    return platform::SecretBytes(kSpySecret);
  }
  [[nodiscard]] std::expected<void, std::string> write(std::string_view, std::string_view,
                                                       const platform::SecretBytes&) override {
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> remove(std::string_view, std::string_view) override { return {}; }
  [[nodiscard]] std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  bool holds_secret_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> reads_;
};

std::string unreachable_connection(core::Credential credential) {
  core::Connection c;
  c.connection_id = "c9";
  c.name = "Nowhere";
  c.owner = core::LibraryOwner{core::kComputerTenant};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "127.0.0.1";
  c.settings.port = tabrix::core::test::free_loopback_port();
  c.settings.database = "postgres";
  c.settings.tls.mode = "strict";
  c.credential = std::move(credential);
  return R"({"connection":)" + tabrix::core::json::write_json_text(c) + "}";
}

struct SpiedTest {
  std::vector<std::string> reads;
  IpcAnswer answer;
  /// What the release log held when the answer was given.
  std::vector<platform::SecretReleaseLog::Release> released_by_answer;
};

SpiedTest spied_test(ShellWorld& world, core::Credential credential, bool holds_secret) {
  auto store = std::make_shared<ReadSpyStore>(holds_secret);
  auto app = std::make_shared<App>(*world.app());
  app->credentials = store;
  AppRegistry registry;
  registry.register_app(app);

  platform::SecretReleaseLog log({kSpySecret});
  std::promise<SpiedTest> answered;
  IpcCall call = json_call("connection_test", unreachable_connection(std::move(credential)));
  call.resolver = IpcResolver([&](IpcAnswer answer) {
    answered.set_value(SpiedTest{{}, std::move(answer), log.releases()});
  });
  auto first = answered.get_future();
  handle_ipc_call(registry, std::move(call));
  SpiedTest spied = first.get();
  spied.reads = store->reads();
  return spied;
}

TEST(ConnectionTestSecrets, OnlyAPasswordCredentialReadsTheStoreAndItsSecretIsWipedBeforeTheAnswer) {
  ShellWorld world;
  const std::string unreachable = R"({"code":"unreachable","message":"The server could not be reached from this computer."})";

  // PostgreSQL signs in with a password only; the connector says so, and the store is left alone.
  const std::string password_only =
      R"({"code":"operationNotAllowed","message":"PostgreSQL connections sign in with a user name and password."})";
  for (const core::Credential& credential : {core::Credential{core::IntegratedCredential{}}, core::Credential{core::NoCredential{}}}) {
    const SpiedTest spied = spied_test(world, credential, true);
    EXPECT_EQ(spied.answer, failure(password_only));
    EXPECT_TRUE(spied.reads.empty()) << spied.reads.front();
    EXPECT_TRUE(std::ranges::none_of(spied.released_by_answer, [](const auto& r) { return r.held_watched; }));
  }

  const SpiedTest password = spied_test(world, core::PasswordCredential{"reader"}, true);
  EXPECT_EQ(password.answer, failure(unreachable));
  EXPECT_EQ(password.reads, std::vector<std::string>{"connection:c9:0"});
  EXPECT_GE(std::ranges::count_if(password.released_by_answer, [](const auto& r) { return r.held_watched; }), 1)
      << "the password read was let go of before the answer";
  for (const auto& release : password.released_by_answer) {
    EXPECT_EQ(release.after, std::string(release.after.size(), '\0'));
  }

  // No stored password is no reason to stop: the connector is asked all the same, and it is the one
  // that asks for the password.
  const SpiedTest missing = spied_test(world, core::PasswordCredential{"reader"}, false);
  EXPECT_EQ(missing.answer, failure(R"({"code":"authFailed","message":"Enter the password for reader."})"));
  EXPECT_EQ(missing.reads, std::vector<std::string>{"connection:c9:0"});
}

}  // namespace
}  // namespace qvr::shell::test
