// The import preview through the dispatcher up to its sign-in (a text that may not run is refused
// before the password is read or a connection tried), and its read over a scripted session: every
// row the source sent, in order, past the room of the row channel, and a read that fails after
// some rows answering the failure alone.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "commands/import_preview_commands.hpp"
#include "commands/scripted_session.hpp"
#include "ipc/shell_world.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace qvr::shell::test {
namespace {

namespace connect = qvr::connect;
namespace core = tabrix::core;
namespace json = tabrix::core::json;

constexpr const char* kPreviewSecret = "preview-s3cret-pw";

/// The preview's arguments for a PostgreSQL on a loopback port nobody listens on.
std::string preview_args(std::string_view query) {
  return fmt::format(
      R"({{"connection":{{"connectionId":"pv","name":"Nowhere","owner":{{"kind":"document"}},)"
      R"("sourceType":"postgresql","host":"127.0.0.1","port":{},"database":"postgres","tls":{{"mode":"strict"}},)"
      R"("credential":{{"kind":"password","user":"reader"}}}},"query":{}}})",
      tabrix::core::test::free_loopback_port(), query);
}

struct PreviewAnswer {
  IpcAnswer answer;
  /// Whether a buffer that held the password had been let go of by the time of the answer.
  bool secret_released = false;
};

PreviewAnswer preview_answer(ShellWorld& world, std::string_view query) {
  platform::SecretReleaseLog log({kPreviewSecret});
  std::promise<PreviewAnswer> answered;
  IpcCall call = json_call("import_preview", preview_args(query));
  call.resolver = IpcResolver([&](IpcAnswer answer) {
    const auto releases = log.releases();
    answered.set_value(
        {std::move(answer), std::ranges::any_of(releases, [](const auto& r) { return r.held_watched; })});
  });
  auto first = answered.get_future();
  handle_ipc_call(world.registry(), std::move(call));
  return first.get();
}

TEST(ImportPreviewCommand, RefusesATextBeforeTheSecretAndWipesTheSecretOfAFailedSignIn) {
  ShellWorld world;
  ASSERT_EQ(world.call("secret_set", R"({"connectionId":"pv","password":")" + std::string(kPreviewSecret) + "\"}"),
            success("null"));

  const PreviewAnswer refused = preview_answer(world, R"({"text":{"name":"Typed","inline":"   "}})");
  EXPECT_EQ(refused.answer,
            failure(R"({"code":"invalidText","message":"A typed query text has 1 to 100,000 characters."})"));
  EXPECT_FALSE(refused.secret_released) << "the password was read for a text that may not run";

  const PreviewAnswer unreachable = preview_answer(world, R"({"object":{"name":"public.t","type":"table"}})");
  EXPECT_EQ(unreachable.answer,
            failure(R"({"code":"unreachable","message":"The server could not be reached from this computer."})"));
  EXPECT_TRUE(unreachable.secret_released) << "the password was read and wiped before the answer";
}

/// A session that describes one table of two columns and sends `sent` rows of it, then ends as
/// `ending` says.
ScriptedSession preview_session(std::uint64_t sent, std::optional<connect::ConnectorError> ending) {
  return ScriptedSession(
      {{"id", 1, "integer", std::nullopt, 32, 0, false, connect::ColumnKind::Integer, core::FieldType::Number},
       {"label", 2, "text", -1, std::nullopt, std::nullopt, true, connect::ColumnKind::Text, core::FieldType::Text}},
      sent,
      [](std::uint64_t i) {
        connect::TextRow row(2);
        row[0] = std::to_string(i);
        if (i % 2 == 1) row[1] = "r" + std::to_string(i);
        return row;
      },
      std::move(ending));
}

using PreviewRead = std::expected<connect::ImportPreview, connect::ConnectorError>;

PreviewRead scripted_preview(ScriptedSession& session, std::uint64_t rows) {
  boost::asio::io_context io;
  core::ConnectionSpec connection;
  connection.source_type = core::SourceType::PostgreSql;
  core::Query read;
  read.object = core::ObjectRef{"public.t", core::ObjectKind::Table};
  read.columns = {"id", "label"};
  const auto clock = platform::real_clock();
  auto done = boost::asio::co_spawn(io, detail::read_import_preview(session, connection, read, rows, *clock),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ImportPreviewRead, GivesEveryRowSentInOrderAndNothingOfAReadThatFailed) {
  // More rows than the channel holds, so that the reader waits on the collector.
  constexpr std::uint64_t kMany = detail::kPreviewRowChannelCapacity + 44;
  ScriptedSession whole = preview_session(kMany, std::nullopt);
  const PreviewRead read = scripted_preview(whole, 1000);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(whole.asked_cap, 1000u);
  EXPECT_EQ(read->columns, whole.columns());
  ASSERT_EQ(read->rows.size(), kMany);
  for (std::uint64_t i = 0; i < kMany; ++i) {
    const json::Value label = i % 2 ? json::Value() : json::Value("r" + std::to_string(i + 1));
    ASSERT_EQ(read->rows[i], (json::Object{{"id", json::Value(i + 1)}, {"label", label}})) << i;
  }

  connect::ConnectorError broken = connect::connect_error(connect::ConnectorErrorKind::unknown, "division by zero");
  broken.code = "22012";
  for (const std::uint64_t sent : {std::uint64_t{0}, std::uint64_t{3}, kMany}) {
    ScriptedSession failing = preview_session(sent, broken);
    const PreviewRead failed = scripted_preview(failing, 1000);
    ASSERT_FALSE(failed) << sent << " rows came as a preview";
    EXPECT_EQ(failed.error(), broken) << sent;
  }
}

}  // namespace
}  // namespace qvr::shell::test
