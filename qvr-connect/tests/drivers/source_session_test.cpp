// The source types' ports and labels, and the interface's own answer to a query description.
#include "qvr-connect/drivers/source_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qvr::connect {
namespace {

using tabrix::core::SourceType;

TEST(SourceTypes, EachHasItsStandardPortAndLabel) {
  struct Case {
    SourceType type;
    std::optional<std::uint16_t> port;
    std::string_view label;
  };
  // ODBC is the case without a port: default_port answers nullopt for it, so a caller must be
  // ready for a source type that has none.
  const Case cases[] = {
      {SourceType::SqlServer, 1433, "SQL Server"}, {SourceType::PostgreSql, 5432, "PostgreSQL"},
      {SourceType::MySql, 3306, "MySQL / MariaDB"}, {SourceType::Oracle, 1521, "Oracle"},
      {SourceType::Odbc, std::nullopt, "ODBC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_port(c.type), c.port) << c.label;
    EXPECT_EQ(display_label(c.type), c.label);
  }
}

// A session that fails every operation it must supply, so that only the default answers.
class SessionWithoutDescription final : public SourceSession {
 public:
  SessionResult<std::string> current_user() override { co_return refused(); }
  SessionResult<std::vector<std::string>> list_databases() override { co_return refused(); }
  SessionResult<std::vector<SourceObject>> list_database_objects() override { co_return refused(); }
  SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(const tabrix::core::ObjectRef&,
                                                                                tabrix::core::ObjectKind) override {
    co_return refused();
  }
  SessionResult<ReadOutcome> run_read(const PreparedRead&, RowSender) override { co_return refused(); }
  SessionResult<void> begin_write() override { co_return refused(); }
  SessionResult<std::uint64_t> execute_statement(const std::string&, const std::vector<SqlParam>&) override {
    co_return refused();
  }
  SessionResult<void> commit() override { co_return refused(); }
  SessionResult<void> rollback() override { co_return refused(); }

 private:
  // One helper serves all the overrides because std::unexpected converts to a result of any value
  // type. The co_return in each override makes it a coroutine that ends at once with this error.
  static std::unexpected<ConnectorError> refused() {
    return std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown));
  }
};

TEST(SourceSessionDefault, DescribingAQueryAnswersNoColumnsWithoutWaiting) {
  boost::asio::io_context io;
  SessionWithoutDescription session;
  const std::string sql = "SELECT @a";
  const std::vector<SqlParam> params;
  // Three layers, from the outside in: whether the completion handler ran, whether the call
  // succeeded, and whether a description is known at all.
  std::optional<std::expected<std::optional<std::vector<qvr::connect::ColumnDescription>>, ConnectorError>> answer;
  // The coroutine does not start here, as no thread is running io yet; it first runs inside
  // io.poll().
  boost::asio::co_spawn(io, session.describe_query(sql, params), [&](std::exception_ptr, auto result) {
    answer.emplace(std::move(result));
  });
  // Only what is ready runs: an answer that waited on anything would not be there yet.
  io.poll();
  ASSERT_TRUE(answer.has_value());
  // Had the default answer gone through one of the refusing overrides, their error would show up
  // here. Each layer is asserted before the next one is opened, because reading the value of an
  // empty one would throw or be undefined.
  ASSERT_TRUE(answer->has_value());
  // No description is a success with an absent list, which differs from an error and from an empty
  // list of columns.
  EXPECT_FALSE(answer->value().has_value());
}

}  // namespace
}  // namespace qvr::connect
