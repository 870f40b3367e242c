// Reads prepared against a real PostgreSQL server's own descriptions and then run by its session:
// an object read whose relative date is resolved in the connection's zone, and an approved query
// text with a parameter and a filter tested on its rows, forwarded as NDJSON. What they read is
// judged by the rows psql prints for the same SELECT written by hand.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/import/read_preparation.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace read_preparation_postgres_test {

using qvr::platform::sha256_hex;

namespace asio = boost::asio;
namespace core = tabrix::core;
using core::SourceType;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;

constexpr const char* kSalesFixture = R"(
CREATE TABLE sales (id integer, region text, amount numeric(12,2), day date, note text);
INSERT INTO sales
SELECT g,
       CASE g % 4 WHEN 0 THEN 'North' WHEN 1 THEN 'South' WHEN 2 THEN 'O''Brien "East"' ELSE NULL END,
       (g * 7 % 1000) / 4.0,
       DATE '2024-05-10' + (g % 10),
       'n' || chr(128512) || ' ' || g
FROM generate_series(1, 500) AS g;
)";

core::Query sales_query(std::string_view json) {
  auto query = core::json::read_json_text<core::Query>(json);
  EXPECT_TRUE(query) << json << ": " << query.error().to_string();
  return query ? std::move(*query) : core::Query{};
}

// The consuming side of a read shown in the web view; it owns the receiver, which it drops at its
// end, so that a read still sending learns that nobody reads any more.
asio::awaitable<void> forward_into(RowReceiver rows, RowProjection projection, std::uint64_t max_rows,
                                   const platform::Clock& clock, RowsChunkSender web_view,
                                   std::optional<std::expected<ForwardedRows, ConnectorError>>& out) {
  auto forwarded = co_await forward_rows(rows, projection, max_rows, 100'000'000, clock, clock.now(), web_view);
  out = std::move(forwarded);
}

struct SessionRead {
  std::expected<ReadOutcome, ConnectorError> outcome;
  std::vector<TextRow> rows;                               // the rows as the session streamed them
  std::optional<std::expected<ForwardedRows, ConnectorError>> forwarded;  // with `forward`
  std::string ndjson;                                      // every message's NDJSON, then the rest
};

SessionRead read_through_session(asio::io_context& io, SourceSession& session, const PreparedRead& prepared,
                                 bool forward, std::uint64_t max_rows, const platform::Clock& clock) {
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 64);
  auto [web_view, messages] = platform::make_bounded<connect::RowsChunk>(io.get_executor(), 1'000);
  SessionRead read{std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown)), {}, std::nullopt, {}};
  bool consumed = false;
  if (forward) {
    auto consumer = forward_into(std::move(receiver), project_rows_to_columns(prepared, false), max_rows, clock,
                                 web_view, read.forwarded);
    asio::co_spawn(io, std::move(consumer), [&](std::exception_ptr) { consumed = true; });
  } else {
    asio::co_spawn(
        io,
        [](RowReceiver r, std::vector<TextRow>& out) -> asio::awaitable<void> {
          while (std::optional<TextRow> row = co_await r.recv()) out.push_back(std::move(*row));
        }(std::move(receiver), read.rows),
        [&](std::exception_ptr) { consumed = true; });
  }
  read.outcome = run_on(io, session.run_read(prepared, std::move(sender)));
  while (!consumed) io.run_one();
  while (auto message = messages.try_recv()) read.ndjson += message->ndjson;
  if (read.forwarded && *read.forwarded) read.ndjson += (*read.forwarded)->chunk;
  return read;
}

std::vector<core::json::Object> ndjson_records(const std::string& ndjson) {
  std::vector<core::json::Object> records;
  std::istringstream lines(ndjson);
  for (std::string line; std::getline(lines, line);) {
    auto value = core::json::parse_value(line);
    EXPECT_TRUE(value && value->if_object()) << line;
    if (value && value->if_object()) records.push_back(*value->if_object());
  }
  return records;
}

// The record's member names in order, and each value as text: numbers by their value as a double
// (the same for "12.50" from the server and 12.5 in the record), texts as they are, null as "null".
std::string record_text(const core::json::Object& record) {
  std::string out;
  for (const auto& [name, value] : record) {
    out += std::string(name) + "=";
    if (value.is_null()) {
      out += "null";
    } else if (value.is_number()) {
      out += fmt::format("{}", *value.as_f64());
    } else {
      out += std::string(value.if_text().value_or("?"));
    }
    out += "; ";
  }
  return out;
}

std::string row_text(const std::vector<std::string>& names, const std::vector<std::string>& row,
                     const std::vector<bool>& numeric) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += names[i] + "=";
    out += numeric[i] ? fmt::format("{}", std::strtod(row[i].c_str(), nullptr)) : row[i];
    out += "; ";
  }
  return out;
}

TEST(ReadPreparationOnPostgres, PreparedReadsReadWhatTheSameSelectReads) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  server.sql_or_throw("DROP DATABASE IF EXISTS read_preparation;\nCREATE DATABASE read_preparation;\n");
  server.sql_or_throw(kSalesFixture, "read_preparation");

  asio::io_context io;
  core::Connection connection;
  connection.settings.source_type = SourceType::PostgreSql;
  connection.settings.host = "localhost";
  connection.settings.port = server.port();
  connection.settings.database = "read_preparation";
  connection.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  // 23:30 UTC is already the next day in Tokyo: the relative date below tells the zones apart.
  connection.settings.time_zone = "Asia/Tokyo";
  connection.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  platform::ResolvedAddresses addresses{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};
  auto opened = run_on(io, open_postgres_session(connection, secret, false, std::move(addresses)));
  ASSERT_TRUE(opened) << opened.error().message;
  SourceSession& session = **opened;
  using namespace std::chrono;
  const platform::ManualClock clock(sys_days(year(2024) / 5 / 15) + hours(23) + minutes(30));

  // An object read: the statement filters by itself, so the session's rows are the result.
  const core::Query object_read = sales_query(
      R"({"object":{"name":"public.sales","type":"table"},"columns":["id","region","amount","day"],)"
      R"("filters":[{"column":"day","operator":"ge","value":{"kind":"relative","token":"today"}},)"
      R"({"column":"region","operator":"ne","value":{"kind":"fixed","type":"text","value":"North"}}]})");
  auto prepared_object = run_on(io, prepare_read(session, connection.settings, object_read, 1000, clock));
  ASSERT_TRUE(prepared_object) << prepared_object.error().message;
  const SessionRead object_rows = read_through_session(io, session, *prepared_object, false, 1000, clock);
  ASSERT_TRUE(object_rows.outcome) << object_rows.outcome.error().message;
  std::vector<std::vector<std::string>> rows;
  for (const TextRow& row : object_rows.rows) {
    std::vector<std::string> fields;
    for (const std::optional<std::string>& cell : row) fields.push_back(cell.value_or("(null)"));
    rows.push_back(std::move(fields));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::stol(a[0]) < std::stol(b[0]); });
  const auto expected_object = server.rows_or_throw(
      "SELECT id, region, amount, day FROM sales WHERE day >= DATE '2024-05-16' AND region <> 'North' ORDER BY id",
      "read_preparation");
  EXPECT_FALSE(expected_object.empty());
  EXPECT_EQ(rows, expected_object);
  EXPECT_EQ(object_rows.outcome->rows, expected_object.size());

  // An approved text (its hash in upper case) with a parameter, and a filter the rows are tested
  // against after the text ran, forwarded as NDJSON records of the chosen columns.
  const std::string statement = "SELECT id, region, amount, note FROM sales WHERE id <= @last ORDER BY id";
  core::Query text_read = sales_query(
      R"({"text":{"name":"Early sales","statement":"","parameters":[{"name":"@last","type":"int"}]},)"
      R"("columns":["id","note","amount"],)"
      R"("filters":[{"column":"region","operator":"eq","value":{"kind":"fixed","type":"text","value":"O'Brien \"East\""}}],)"
      R"("parameters":[{"name":"@last","value":{"kind":"fixed","type":"int","value":120}}]})");
  text_read.text->statement = statement;
  text_read.text->text_hash = sha256_hex(statement);
  std::transform(text_read.text->text_hash.begin(), text_read.text->text_hash.end(), text_read.text->text_hash.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto prepared_text = run_on(io, prepare_read(session, connection.settings, text_read, 1000, clock));
  ASSERT_TRUE(prepared_text) << prepared_text.error().message;
  const SessionRead text_rows = read_through_session(io, session, *prepared_text, true, 1000, clock);
  ASSERT_TRUE(text_rows.outcome) << text_rows.outcome.error().message;
  ASSERT_TRUE(text_rows.forwarded && *text_rows.forwarded) << text_rows.forwarded->error().message;
  const auto expected_text =
      server.rows_or_throw("SELECT id, note, amount FROM sales WHERE id <= 120 AND region = 'O''Brien \"East\"' ORDER BY id",
                           "read_preparation");
  const std::vector<core::json::Object> records = ndjson_records(text_rows.ndjson);
  ASSERT_EQ(records.size(), expected_text.size());
  EXPECT_EQ((*text_rows.forwarded)->rows, expected_text.size());
  EXPECT_FALSE((*text_rows.forwarded)->limit_reached);
  EXPECT_EQ((*text_rows.forwarded)->bytes, text_rows.ndjson.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(record_text(records[i]), row_text({"id", "note", "amount"}, expected_text[i], {true, false, true}));
  }

  // A row limit stops the same read part-way; the session then reads on as before.
  const SessionRead capped = read_through_session(io, session, *prepared_text, true, 5, clock);
  ASSERT_TRUE(capped.outcome) << capped.outcome.error().message;
  ASSERT_TRUE(capped.forwarded && *capped.forwarded);
  EXPECT_EQ((*capped.forwarded)->rows, 5u);
  EXPECT_TRUE((*capped.forwarded)->limit_reached);
  EXPECT_EQ(ndjson_records(capped.ndjson).size(), 5u);
  const SessionRead again = read_through_session(io, session, *prepared_object, false, 1000, clock);
  ASSERT_TRUE(again.outcome) << again.outcome.error().message;
  EXPECT_EQ(again.rows.size(), expected_object.size());
}

}  // namespace read_preparation_postgres_test
}  // namespace qvr::connect
