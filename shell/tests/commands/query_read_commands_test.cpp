// The read into the web view and the kept password, through the dispatcher: a text that is not
// approved is refused before the password is read, and a read that gets as far as connecting (to
// a loopback port nobody listens on) has read it and wiped it by its answer. Then the read over a
// scripted session: a column the dataset types do not name, and a read that fails after batches.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/query_read_commands.hpp"
#include "commands/scripted_session.hpp"
#include "ipc/shell_world.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace qvr::shell::test {
namespace {

namespace connect = qvr::connect;
namespace core = tabrix::core;

constexpr const char* kReadSecret = "read-s3cret-pw";

/// The read's arguments for a PostgreSQL on a loopback port nobody listens on.
std::string nowhere_read(std::string_view query) {
  return fmt::format(
      R"({{"read":{{"connection":{{"connectionId":"r1","name":"Nowhere","owner":{{"kind":"document"}},)"
      R"("sourceType":"postgresql","host":"127.0.0.1","port":{},"database":"postgres","tls":{{"mode":"strict"}},)"
      R"("credential":{{"kind":"password","user":"reader"}}}},"query":{}}},"onRows":"qvr-channel:2"}})",
      tabrix::core::test::free_loopback_port(), query);
}

std::size_t watched_releases(const platform::SecretReleaseLog& log) {
  const auto releases = log.releases();
  for (const auto& release : releases) EXPECT_EQ(release.after, std::string(release.after.size(), '\0'));
  return static_cast<std::size_t>(std::ranges::count_if(releases, [](const auto& r) { return r.held_watched; }));
}

TEST(QueryReadSecrets, AnUnapprovedTextNeverReadsThePasswordAndAReadWipesItByItsAnswer) {
  ShellWorld world;
  ASSERT_EQ(world.call("secret_set", std::string(R"({"connectionId":"r1","password":")") + kReadSecret + "\"}"),
            success("null"));
  {
    platform::SecretReleaseLog log({kReadSecret});
    const IpcAnswer refused = world.call("query_read", nowhere_read(R"({"text":{"inline":"SELECT 1 AS one"}})"));
    EXPECT_EQ(refused.kind, IpcAnswerKind::Failure);
    EXPECT_TRUE(refused.body.starts_with(R"({"code":"typedTextNotApproved",)")) << refused.body;
    EXPECT_EQ(watched_releases(log), 0u) << "the password was read for a text that cannot run";
  }
  {
    platform::SecretReleaseLog log({kReadSecret});
    EXPECT_EQ(world.call("query_read", nowhere_read(R"({"object":{"name":"public.t","type":"table"}})")),
              failure(R"({"code":"unreachable","message":"The server could not be reached from this computer."})"));
    EXPECT_GE(watched_releases(log), 1u) << "the password read was let go of before the answer";
  }
  EXPECT_TRUE(world.handle().log_of("channel").empty());
}

/// A session that describes one table whose "shape" column has a kind but no dataset type, sends
/// `sent` rows of it with labels of `width` characters, then ends as `ending` says.
ScriptedSession read_session(std::uint64_t sent, std::size_t width, std::optional<connect::ConnectorError> ending) {
  return ScriptedSession(
      {{"id", 1, "integer", std::nullopt, 32, 0, false, connect::ColumnKind::Integer, core::FieldType::Number},
       {"shape", 2, "point", std::nullopt, std::nullopt, std::nullopt, true, connect::ColumnKind::Text, std::nullopt},
       {"label", 3, "text", -1, std::nullopt, std::nullopt, true, connect::ColumnKind::Text, core::FieldType::Text}},
      sent, [width](std::uint64_t i) { return connect::TextRow{std::to_string(i), "(1,2)", std::string(width, 'x')}; },
      std::move(ending));
}

struct ScriptedRead {
  std::expected<connect::ReadSummary, connect::ConnectorError> result;
  /// The messages on the channel, "elapsedMs" written as 0.
  std::vector<std::string> messages;
};

ScriptedRead scripted_read(ScriptedSession& session) {
  boost::asio::io_context io;
  auto handle = std::make_shared<testing::FakeAppHandle>();
  const IpcChannel channel(handle, "main", 4);
  core::ConnectionSpec connection;
  connection.source_type = core::SourceType::PostgreSql;
  core::Query read;
  read.object = core::ObjectRef{"public.t", core::ObjectKind::Table};
  read.columns = {"id", "shape", "label"};
  const auto clock = platform::real_clock();
  auto done = boost::asio::co_spawn(
      io, detail::read_into_view(session, connection, read, desktop::kRefreshReadLimits, *clock, channel),
      boost::asio::use_future);
  io.run();
  ScriptedRead out{done.get(), {}};
  for (const testing::FakeAction& sent : handle->log_of("channel")) {
    const std::size_t at = sent.detail.find(R"(,"elapsedMs":)");
    const std::size_t end = sent.detail.find(',', at + 1);
    out.messages.push_back(sent.detail.substr(0, at) + R"(,"elapsedMs":0)" + sent.detail.substr(end));
  }
  return out;
}

TEST(QueryReadOverASession, KeepsATypelessColumnInTheLinesAndSendsNoLastMessageAfterAFailure) {
  ScriptedSession small = read_session(2, 2, std::nullopt);
  const ScriptedRead read = scripted_read(small);
  ASSERT_TRUE(read.result) << read.result.error().message;
  EXPECT_EQ(read.result->fields,
            (connect::FieldKinds{{"id", core::FieldType::Number}, {"label", core::FieldType::Text}}));
  EXPECT_EQ(read.result->rows, 2u);
  EXPECT_EQ(read.result->bytes, 76u);
  const std::string lines = R"({\"id\":1,\"shape\":\"(1,2)\",\"label\":\"xx\"}\n)"
                            R"({\"id\":2,\"shape\":\"(1,2)\",\"label\":\"xx\"}\n)";
  EXPECT_EQ(read.messages, std::vector<std::string>{fmt::format(
                               R"({{"ndjson":"{}","rows":2,"bytes":76,"elapsedMs":0,"done":true}})", lines)});

  // Lines of about 1,000 bytes: a batch leaves every 61 or so, and the failure comes after several.
  connect::ConnectorError broken = connect::connect_error(connect::ConnectorErrorKind::unknown, "division by zero");
  broken.code = "22012";
  ScriptedSession failing = read_session(500, 1'000, broken);
  const ScriptedRead failed = scripted_read(failing);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), broken);
  EXPECT_GE(failed.messages.size(), 5u);
  for (const std::string& message : failed.messages) EXPECT_TRUE(message.ends_with(R"("done":false})"));
}

}  // namespace
}  // namespace qvr::shell::test
