// The server state's opening in process: what a start leaves behind (the empty trust blob, no log
// record, the bound port, the launch key and no principal yet),
// a trust folder's blob read at the start and again at each refresh, the clean-up of leftover
// staging tenants, the instance lock, each failure of the start releasing
// what it took, and a shutdown after which the runtime has no work left.
#include "tabrix-api/server/server_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-auth/trust.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/token_signer.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::trace::test::CaptureEvents;
using Opened = std::expected<std::shared_ptr<ServerState>, ServerStartError>;

struct ServerFixture {
  ServerStartOptions options() const { return options_at(data); }
  static ServerStartOptions options_at(fs::path folder) {
    ServerStartOptions options;
    options.data_folder = std::move(folder);
    return options;
  }

  Opened open(ServerStartOptions start) {
    return store::test::run_on(io, open_server_state(std::move(start), ServerRuntime{io.get_executor(), pool, clock}));
  }
  Opened open() { return open(options()); }

  /// Shuts `state` down and runs the runtime until nothing is left to do, then lets the record go.
  void close(std::shared_ptr<ServerState>& state) {
    state->shutdown();
    drain();
    state.reset();
  }
  /// Runs the runtime until it has no work: returns only once every task has ended.
  void drain() {
    io.restart();
    io.run();
  }

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  core::test::TempFolder folder;
  fs::path data = folder.path() / "data" / "user";
};

TEST(OpenServerState, AStartLeavesAnEmptyTrustBlobNoRecordAndNoPrincipalYet) {
  ServerFixture f;
  CaptureEvents capture;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto state = std::move(*opened);

  // The listening record and the desktop principal are the local API's, once its record exists.
  const auto events = capture.events();
  std::string messages;
  for (const auto& e : events) messages += e.target + ": " + e.message + "\n";
  EXPECT_TRUE(events.empty()) << messages;
  EXPECT_NE(state->port(), 0);

  auto blob = store::test::run_on(f.io, state->trust_store().get_object(std::string(core::kTrustBlobFileName)));
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ(auth::parse_trust_blob((*blob)->bytes), core::TrustBlob{});
  EXPECT_TRUE(state->api().trust->etag()) << "the empty blob was installed";
  EXPECT_TRUE(state->api().trust->key_ids(auth::KeyUse::Report).empty());
  EXPECT_EQ(state->api().connector_revocations->state(), auth::ConnectorRevocationState{});
  EXPECT_FALSE(state->api().bus_queue_receiver->take()) << "the forwarder took the queue";

  const ServerSettings& settings = *state->api().settings;
  EXPECT_FALSE(settings.allowed_origins) << "no origin given: the setting stays absent";
  EXPECT_FALSE(settings.report_session_from_header);
  EXPECT_FALSE(state->api().bus.redis());
  EXPECT_TRUE(fs::is_directory(f.data / "documents"));

  const std::string key = state->launch_key();
  EXPECT_EQ(key.size(), 43u);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
      << key;
  EXPECT_TRUE(state->api().desktop->has_launch_key());
  EXPECT_FALSE(state->api().desktop->match_desktop_launch_key(key)) << "no principal is published here";

  // After the shutdown the runtime ran out of work (every task ended) and the lock is free again.
  f.close(state);
  auto again = f.open();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE((*again)->launch_key(), key) << "a new key at every start";
  f.close(*again);
}

TEST(OpenServerState, ATrustFolderIsReadAtTheStartAndAgainAtEachRefreshAndNoEmptyBlobIsWrittenThere) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node makes the keys";
  constexpr std::string_view kKeys[] = {"a", "b"};
  const auto keys = core::test::sign_with_node(kKeys, {});
  ASSERT_TRUE(keys);
  const auto blob_of = [&](std::vector<std::string_view> kids) {
    std::string listed;
    for (const std::string_view kid : kids)
      listed += (listed.empty() ? "" : ",") + core::test::trust_key_json(kid, keys->pems.at(kid == "k1" ? "a" : "b"));
    return R"({"keys":[)" + listed + "]}";
  };
  ServerFixture f;
  const fs::path trust = f.folder.path() / "trust" / "keys";
  auto options = f.options();
  options.trust_folder = trust;
  fs::create_directories(trust);
  std::ofstream(trust / core::kTrustBlobFileName) << blob_of({"k1"});

  auto opened = f.open(options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto state = std::move(*opened);
  const auto& verifier = *state->api().trust;
  EXPECT_EQ(verifier.key_ids(auth::KeyUse::Report), std::vector<std::string>{"k1"});
  std::ifstream kept(trust / core::kTrustBlobFileName);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), blob_of({"k1"})) << "the folder's blob is only read";

  // The writer of the folder adds a key: the next refresh, a period later, takes it.
  std::ofstream(trust / core::kTrustBlobFileName) << blob_of({"k1", "k9"});
  const std::vector<std::string> both{"k1", "k9"};
  for (int period = 0; period < 3 && verifier.key_ids(auth::KeyUse::Report) != both; ++period) {
    f.clock->advance(state->api().settings->trust_refresh_period);
    f.io.restart();
    for (int i = 0; i < 400 && verifier.key_ids(auth::KeyUse::Report) != both; ++i)
      f.io.run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(verifier.key_ids(auth::KeyUse::Report), both);
  f.close(state);

  // Without the folder nothing of it is read: the empty blob of the memory store.
  auto plain = f.open();
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_TRUE((*plain)->api().trust->key_ids(auth::KeyUse::Report).empty());
  f.close(*plain);
}

TEST(OpenServerState, LeftoverStagingTenantsAreRemovedAndEveryOtherNameIsLeftAlone) {
  const std::pair<std::string_view, bool> entries[] = {
      {"u9000000000001", true},
      {"u+9000000000002", true},
      {"u09000000000003", true},
      {"u18446744073709551615", true},
      {"u9000000000000", false},
      {"u42", false},
      {"u", false},
      {"u+", false},
      {"u-9000000000004", false},
      {"u9000000000005x", false},
      {"U9000000000006", false},
      {"x9000000000007", false},
      {"u18446744073709551616", false},
  };
  ServerFixture f;
  for (const auto& [name, removed] : entries) {
    fs::create_directories(f.data / "documents" / name / "datasets");
    std::ofstream(f.data / "documents" / name / "datasets" / "schema.json") << "{}";
  }
  std::ofstream(f.data / "documents" / "u9000000000008") << "a file of a staging tenant's name";
  auto state = f.open();
  ASSERT_TRUE(state) << state.error().to_string();
  for (const auto& [name, removed] : entries) EXPECT_EQ(fs::exists(f.data / "documents" / name), !removed) << name;
  EXPECT_FALSE(fs::exists(f.data / "documents" / "u9000000000008"));
  f.close(*state);
}

TEST(OpenServerState, ASecondStartOnTheSameFolderIsRefusedAndTouchesNothing) {
  ServerFixture f;
  auto first = f.open();
  ASSERT_TRUE(first) << first.error().to_string();
  // A staging tenant of the running copy, and a lock file with content: both must survive.
  fs::create_directories(f.data / "documents" / "u9000000000001");
  std::ofstream(f.data / "instance.lock") << "content";

  auto second = f.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (ServerStartError{std::string(kAlreadyRunning), std::nullopt}));
  EXPECT_TRUE(fs::exists(f.data / "documents" / "u9000000000001"));
  std::ifstream lock_file(f.data / "instance.lock");
  std::string content;
  std::getline(lock_file, content);
  EXPECT_EQ(content, "content");

  f.close(*first);
  auto third = f.open();
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_FALSE(fs::exists(f.data / "documents" / "u9000000000001")) << "the next start cleans up";
  f.close(*third);
}

TEST(OpenServerState, EachRunKeepsItsTagInTheLockAndTheNextGivesBackTheLeasesItLeftHeld) {
  ServerFixture f;
  const auto lock_content = [&f] {
    std::ifstream in(f.data / "instance.lock");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto first = f.open();
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string tag = lock_content();
  ASSERT_TRUE(tag.ends_with('\n')) << tag;
  EXPECT_TRUE(store::is_run_tag(tag.substr(0, tag.size() - 1))) << tag;
  {
    auto lease = store::test::run_on(f.io, engine::acquire_dataset_lease(*(*first)->api().engine, kComputerTenant, 5));
    ASSERT_TRUE(lease) << lease.error().to_string();
    EXPECT_TRUE(lease->holder().starts_with(tag.substr(0, tag.size() - 1))) << lease->holder();
  }  // dropped unreleased, as a killed run leaves it
  f.close(*first);

  auto second = f.open();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(lock_content(), tag);
  EXPECT_TRUE(store::is_run_tag(lock_content().substr(0, tag.size() - 1))) << lock_content();
  {
    auto taken =
        store::test::run_on(f.io, engine::try_acquire_dataset_lease(*(*second)->api().engine, kComputerTenant, 5));
    EXPECT_TRUE(taken) << "given back by the start, 30 s before it would expire: " << taken.error().to_string();
  }  // dropped: a held lease renews, and the runtime would never run out of work
  f.close(*second);
}

TEST(OpenServerState, AFailedStartSaysWhyAndReleasesWhatItTook) {
  ServerFixture f;
  // A port already taken on the loopback interface.
  asio::ip::tcp::acceptor taken(f.io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t taken_port = taken.local_endpoint().port();

  struct Case {
    std::string_view name;
    std::function<ServerStartOptions(ServerFixture&)> setup;
    std::string message;
    bool has_cause;
  };
  const fs::path blocked = f.folder.path() / "blocked";
  const Case cases[] = {
      {"the data folder is a file",
       [&](ServerFixture&) {
         std::ofstream(blocked) << "x";
         return ServerFixture::options_at(blocked);
       },
       "could not create " + (blocked / "documents").string(), true},
      {"the lock file is a folder",
       [](ServerFixture& fx) {
         fs::create_directories(fx.data / "instance.lock");
         return fx.options();
       },
       "could not open the instance lock", true},
      {"the port is taken",
       [&](ServerFixture& fx) {
         fs::remove_all(fx.data / "instance.lock");
         auto options = fx.options();
         options.port = taken_port;
         return options;
       },
       "could not open a local port", true},
      {"an allowed origin \"*\"",
       [](ServerFixture& fx) {
         auto options = fx.options();
         options.allowed_origins = std::vector<std::string>{"http://127.0.0.1:5173", "*"};
         return options;
       },
       "allowed_origins may not hold \"*\": credentials are allowed, so every allowed origin must be named", false},
      {"a Redis URL that does not read",
       [](ServerFixture& fx) {
         auto options = fx.options();
         options.redis_url = "http://127.0.0.1:6379";
         return options;
       },
       "invalid redis url", false},
  };
  for (const Case& c : cases) {
    auto failed = f.open(c.setup(f));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message.substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(failed.error().cause.has_value(), c.has_cause) << c.name;
    f.drain();  // returns: whatever the start had begun has stopped
  }
  auto state = f.open();
  ASSERT_TRUE(state) << "no failed start kept the lock: " << state.error().to_string();
  f.close(*state);
}

}  // namespace
}  // namespace tabrix::api
