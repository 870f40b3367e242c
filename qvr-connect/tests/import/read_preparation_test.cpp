/*
 * Checks two stages of an import: turning a stored read into a `PreparedRead`, and turning the
 * rows that come back into NDJSON chunks. The preparation tests hand `prepare_read` a scripted
 * session and compare the outcome as well as the calls the session recorded, so a refusal can be
 * placed before or after the database is asked. Where a read should succeed, the expected value
 * comes from calling `build_object_read` or `prepare_text_read` directly with the same cap and
 * moment. The forwarding tests join a producer coroutine and `forward_rows` by a bounded channel
 * on one io_context, then look at the counts, the messages and whether the producer was stopped.
 */
#include "qvr-connect/import/read_preparation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/object_read.hpp"
#include "query/text_read.hpp"
#include "platform/sha256.hpp"
#include "qvr-connect/write/text_checks.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect {
namespace read_preparation_test {

using qvr::platform::sha256_hex;

namespace core = tabrix::core;
using connect::ColumnKind;
using core::SourceType;
using tabrix::store::test::run_sync;

using Prepared = std::expected<PreparedRead, ConnectorError>;
using QueryColumns = std::optional<std::vector<connect::ColumnDescription>>;

// Sets just the name, the kind and the matching field type. Integer maps to Number and Date to
// Date; any other kind falls through to Text, so a test needing another field type must extend the
// conditional below.
connect::ColumnDescription column(std::string name, ColumnKind kind) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  c.tabrix_type = kind == ColumnKind::Integer ? core::FieldType::Number
                  : kind == ColumnKind::Date  ? core::FieldType::Date
                                              : core::FieldType::Text;
  return c;
}

// A failed parse is recorded as a test failure, but the caller still gets a default query and runs
// on. The streamed `query.error()` is evaluated on failure alone, so it is not touched when the
// parse succeeded.
core::Query query_of(std::string_view json) {
  auto query = core::json::read_json_text<core::Query>(json);
  EXPECT_TRUE(query) << json << ": " << query.error().to_string();
  return query ? std::move(*query) : core::Query{};
}

// Answers the two descriptions as the test sets them, records every call, and fails all else.
class PreparationSession final : public SourceSession {
 public:
  // Operations in the order they were asked. Tests compare the whole vector, so an extra or a
  // missing call fails them just as a wrong one does.
  std::vector<std::string> calls;
  // Two layers: the outer error is a session that failed, the inner nullopt an object the account
  // cannot see. The default is the second.
  std::expected<std::optional<connect::ObjectDescription>, ConnectorError> object_answer = std::nullopt;
  /// None: answer as a driver that cannot describe a query text.
  std::optional<std::expected<QueryColumns, ConnectorError>> query_answer;
  // This and `described_params` keep the arguments of the last `describe_query`, so that a test
  // can see the statement as it was bound.
  std::string described_sql;
  std::vector<SqlParam> described_params;

  // Operations that preparation has no business calling go through `refused`, which both records
  // the name and returns an error; an unexpected call therefore shows in `calls` even if the error
  // is swallowed.
  SessionResult<std::string> current_user() override { co_return refused("current_user"); }
  SessionResult<std::vector<std::string>> list_databases() override { co_return refused("list_databases"); }
  SessionResult<std::vector<SourceObject>> list_database_objects() override {
    co_return refused("list_database_objects");
  }
  SessionResult<std::optional<connect::ObjectDescription>> describe_object(const core::ObjectRef& object,
                                                                        core::ObjectKind kind) override {
    // The kind is written as its enum number, so expected entries end in 0 for a table, 1 for a
    // view and 2 for a procedure. Renumbering `ObjectKind` would change them.
    calls.push_back(fmt::format("describe_object {} {}", object.name, static_cast<int>(kind)));
    co_return object_answer;
  }
  SessionResult<ReadOutcome> run_read(const PreparedRead&, RowSender) override { co_return refused("run_read"); }
  SessionResult<void> begin_write() override { co_return refused("begin_write"); }
  SessionResult<std::uint64_t> execute_statement(const std::string&, const std::vector<SqlParam>&) override {
    co_return refused("execute_statement");
  }
  SessionResult<void> commit() override { co_return refused("commit"); }
  SessionResult<void> rollback() override { co_return refused("rollback"); }
  SessionResult<QueryColumns> describe_query(const std::string& sql, const std::vector<SqlParam>& params) override {
    // Recorded before the answer is chosen, so a driver that cannot describe still leaves a
    // "describe_query" entry behind.
    calls.push_back("describe_query");
    described_sql = sql;
    described_params = params;
    // Without a set answer the base class's own implementation replies, which is what a driver
    // gets that does not override this method. The Oracle and ODBC cases rely on it.
    if (!query_answer) co_return co_await SourceSession::describe_query(sql, params);
    co_return *query_answer;
  }

 private:
  // Returns a bare `std::unexpected` because it converts to the result of any override above,
  // whatever value type that one carries.
  std::unexpected<ConnectorError> refused(std::string_view operation) {
    calls.emplace_back(operation);
    return std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown));
  }
};

// 23:30 UTC: already the next day in Tokyo, still the same one in New York.
const core::UtcDateTime kPreparationNow(core::NaiveDateTime::from_civil(2024, 5, 15, 23, 30).value());

// Must name the same instant as `kPreparationNow`: the code under test takes its moment from this
// clock, while the expected reads are built from the constant. If the two drifted apart, reads
// with relative dates would stop matching.
platform::ManualClock preparation_clock() {
  using namespace std::chrono;
  return platform::ManualClock(sys_days(year(2024) / 5 / 15) + hours(23) + minutes(30));
}

// Runs the coroutine to its end before returning, so the local connection and clock outlive their
// use in it. The default cap of 5000 is the one the zone test also passes to `build_object_read`.
Prepared prepare(PreparationSession& session, SourceType dialect, std::string connection_zone, const core::Query& read,
                 std::uint64_t max_rows = 5000) {
  core::ConnectionSpec connection;
  connection.source_type = dialect;
  connection.time_zone = std::move(connection_zone);
  const platform::ManualClock clock = preparation_clock();
  return run_sync(prepare_read(session, connection, read, max_rows, clock));
}

// No name gives no zone, which the expected reads take as UTC. A name that cannot be found fails
// the test, so a machine lacking the zone data is noticed here.
std::optional<core::TimeZone> zone_named(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  auto zone = core::TimeZone::find(*name);
  EXPECT_TRUE(zone) << *name;
  return zone;
}

// The Date column matters: the filter on `Day` is what makes the prepared parameters depend on the
// zone.
connect::ObjectDescription sales_description() {
  connect::ObjectDescription d;
  d.name = "dbo.Sales";
  d.type = core::ObjectKind::Table;
  d.columns = {column("Id", ColumnKind::Integer), column("Day", ColumnKind::Date)};
  return d;
}

// The `{}` near the end is a slot that `sales_read` fills. It has to stay the first `{}` in the
// text, because it is found by a plain search.
constexpr std::string_view kSalesToday =
    R"({"object":{"name":"dbo.Sales","type":"table"},"columns":["Id","Day"],)"
    R"("filters":[{"column":"Day","operator":"ge","value":{"kind":"relative","token":"today"}}]{}})";

// Uses a text replacement instead of `fmt::format`, since the JSON's own braces would otherwise
// need doubling. With "Asia/Tokyo" the slot becomes `,"timeZone":"Asia/Tokyo"`. With no zone the
// key is left out, which is not the same as an empty string: that one is written as a blank zone
// and means UTC.
core::Query sales_read(std::optional<std::string_view> zone) {
  std::string json(kSalesToday);
  json.replace(json.find("{}"), 2, zone ? fmt::format(R"(,"timeZone":"{}")", *zone) : std::string());
  return query_of(json);
}

TEST(PrepareRead, TheReadsZoneOrElseTheConnectionsResolvesRelativeDates) {
  struct Case {
    std::optional<std::string_view> read_zone;
    std::string connection_zone;
    std::optional<std::string_view> zone;  // the zone the read must be resolved in; none: UTC
  };
  // The connection's zone counts just where the read names none. Any zone text in the read, even a
  // blank one, settles the matter without looking at the connection.
  const Case cases[] = {
      {std::nullopt, "Asia/Tokyo", "Asia/Tokyo"},
      {"", "Asia/Tokyo", std::nullopt},  // blank: UTC, whatever the connection says
      {"  ", "Asia/Tokyo", std::nullopt},
      {"UTC", "Asia/Tokyo", std::nullopt},
      {"Etc/UTC", "Asia/Tokyo", std::nullopt},
      {"Asia/Tokyo", "America/New_York", "Asia/Tokyo"},
      {"America/New_York", "Asia/Tokyo", "America/New_York"},
      {std::nullopt, "", std::nullopt},
  };
  const connect::ObjectDescription description = sales_description();
  // At 23:30 UTC on 15 May it is 08:30 on 16 May in Tokyo, so "today" yields different filter
  // values for these two builds of the same read.
  const auto in_utc = build_object_read(SourceType::PostgreSql, sales_read(std::nullopt), description, std::nullopt,
                                        5000, kPreparationNow);
  const auto in_tokyo = build_object_read(SourceType::PostgreSql, sales_read(std::nullopt), description,
                                          zone_named("Asia/Tokyo"), 5000, kPreparationNow);
  ASSERT_TRUE(in_utc && in_tokyo);
  // Without this guard the cases below could pass whichever zone was picked, for instance if the
  // fixed moment were moved to noon UTC.
  ASSERT_NE(in_utc->params, in_tokyo->params) << "the case must tell the zones apart";
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("read {} / connection {}", c.read_zone.value_or("(none)"), c.connection_zone));
    PreparationSession session;
    session.object_answer = description;
    const core::Query read = sales_read(c.read_zone);
    EXPECT_EQ(prepare(session, SourceType::PostgreSql, c.connection_zone, read),
              build_object_read(SourceType::PostgreSql, read, description, zone_named(c.zone), 5000, kPreparationNow));
    // Also shows that the object is described once and that nothing else is asked.
    EXPECT_EQ(session.calls, std::vector<std::string>{"describe_object dbo.Sales 0"});
  }
}

TEST(PrepareRead, AnUnknownZoneIsRefusedBeforeTheDatabaseIsAsked) {
  // Besides made-up names, the list holds "utc" and " UTC": the UTC names are matched exactly,
  // with neither letter case nor surrounding blanks forgiven. The second case takes its bad name
  // from the connection, because the read has none.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {"Mars/Olympus", "Asia/Tokyo"}, {std::nullopt, "Mars/Olympus"}, {"utc", ""}, {" UTC", ""}};
  for (const auto& [read_zone, connection_zone] : cases) {
    PreparationSession session;
    // A usable answer is set on purpose. The empty call list then shows that the refusal came from
    // the zone check and not from a failed description.
    session.object_answer = sales_description();
    EXPECT_EQ(prepare(session, SourceType::PostgreSql, connection_zone, sales_read(read_zone)),
              Prepared(std::unexpected(connect_error(ConnectorErrorKind::invalidInput, "The time zone is unknown."))))
        << read_zone.value_or("(none)") << " / " << connection_zone;
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST(PrepareRead, AnObjectIsDescribedAndCheckedAsTheAccountSeesIt) {
  const ConnectorError gone = connect_error(ConnectorErrorKind::timeout, "The database took too long to answer.");
  // One row gives the session's answer and what must follow from it: an error, or a prepared read
  // equal to the one built straight from the description.
  struct Case {
    std::string_view name;
    std::string_view read;
    std::expected<std::optional<connect::ObjectDescription>, ConnectorError> answer;
    std::optional<ConnectorError> error;  // none: the checked read of the description
    std::vector<std::string> calls;
  };
  // The first two rows carry a good description yet expect no calls, so a missing or malformed
  // name is settled before the session is asked. The "not visible" rows pin that the message
  // repeats the object's name as the read writes it, brackets included.
  const Case cases[] = {
      {"nothing to read", R"({"columns":["Id"]})", sales_description(),
       connect_error(ConnectorErrorKind::invalidInput, "The read names no table, view or procedure."),
       {}},
      {"malformed name", R"({"object":{"name":"a.b.c","type":"table"},"columns":["Id"]})", sales_description(),
       connect_error(ConnectorErrorKind::objectNotAllowed, "The object name is malformed."),
       {}},
      {"table not visible", R"({"object":{"name":"dbo.Sales","type":"table"},"columns":["Id"]})", std::nullopt,
       connect_error(ConnectorErrorKind::objectNotAllowed, "This account cannot read dbo.Sales as a Table."),
       {"describe_object dbo.Sales 0"}},
      {"view not visible, named as written", R"({"object":{"name":"[dbo].[Sales View]","type":"view"},"columns":["Id"]})",
       std::nullopt,
       connect_error(ConnectorErrorKind::objectNotAllowed, "This account cannot read [dbo].[Sales View] as a View."),
       {"describe_object [dbo].[Sales View] 1"}},
      {"procedure not visible", R"({"object":{"name":"dbo.load","type":"procedure"},"columns":["Id"]})", std::nullopt,
       connect_error(ConnectorErrorKind::objectNotAllowed, "This account cannot read dbo.load as a Procedure."),
       {"describe_object dbo.load 2"}},
      {"the session's error", R"({"object":{"name":"dbo.Sales","type":"table"},"columns":["Id"]})",
       std::unexpected(gone), gone, {"describe_object dbo.Sales 0"}},
      {"described", R"({"object":{"name":"dbo.Sales","type":"table"},"columns":["Day","Id"]})", sales_description(),
       std::nullopt, {"describe_object dbo.Sales 0"}},
      {"a column gone", R"({"object":{"name":"dbo.Sales","type":"table"},"columns":["Id","Total"]})",
       sales_description(), connect_error(ConnectorErrorKind::shapeChanged, "Missing columns: Total."),
       {"describe_object dbo.Sales 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationSession session;
    session.object_answer = c.answer;
    const core::Query read = query_of(c.read);
    // The cap of 777 differs from the helper's default, so a preparation that ignored the argument
    // would not match the expected read.
    const Prepared prepared = prepare(session, SourceType::SqlServer, "", read, 777);
    if (c.error) {
      EXPECT_EQ(prepared, Prepared(std::unexpected(*c.error)));
    } else {
      ASSERT_TRUE(prepared) << prepared.error().message;
      // Written out literally to pin the SQL itself. The columns follow the read's order, Day then
      // Id, although the description lists Id first, and the cap travels as a parameter.
      EXPECT_EQ(prepared->statement, "SELECT TOP (@rowcap) [Day], [Id] FROM [dbo].[Sales]");
      // The first star unwraps the expected, the second the optional. Both hold a value in a row
      // without an error, as the test could not expect a read otherwise.
      EXPECT_EQ(prepared, build_object_read(SourceType::SqlServer, read, **c.answer, std::nullopt, 777, kPreparationNow));
    }
    EXPECT_EQ(session.calls, c.calls);
  }
}

// Declares nothing itself: `@min` gets its type and its value in `text_read`, and binding renames
// it to `@t0`.
constexpr std::string_view kTextStatement = "SELECT id, name FROM t WHERE id > @min";

std::string upper_hex(std::string hex) {
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return hex;
}

// Keeps the length and the hex alphabet, so the hash differs in value and not in form. The digit
// at index 17 becomes 1 if it was 0 and otherwise 0, which changes it in either case. The text
// must have at least 18 characters; a SHA-256 in hex has 64.
std::string one_digit_off(std::string hex) {
  hex[17] = hex[17] == '0' ? '1' : '0';
  return hex;
}

// `extra` lands right before the closing brace of the JSON, so it must be empty or start with a
// comma. The parameter `@min` is declared as an int and given the fixed value 3.
core::Query text_read(std::string_view statement, std::string_view hash, std::string_view extra = "") {
  core::Query read = query_of(fmt::format(
      R"({{"text":{{"name":"Big ids","statement":"{}","textHash":"{}","parameters":[{{"name":"@min","type":"int"}}]}},)"
      R"("columns":["id","name"],"parameters":[{{"name":"@min","value":{{"kind":"fixed","type":"int","value":3}}}}]{}}})",
      "", hash, extra));
  read.text->statement = std::string(statement);  // kept out of the JSON: it may hold quotes and line feeds
  return read;
}

// Rows with an empty call list are refused on the text, its hash or its parameters alone. The
// others reach `describe_query` once, and their outcome rests on what that returns.
TEST(PrepareRead, AQueryTextIsApprovedCheckedBoundAndDescribed) {
  const std::string hash = sha256_hex(kTextStatement);
  const std::vector<connect::ColumnDescription> described = {column("id", ColumnKind::Integer),
                                                          column("name", ColumnKind::Text)};
  // The line feed puts the `pg_sleep` call on the second line, so the expected message also checks
  // the line number that the scanner reports.
  const std::string refused_text = "SELECT id, name FROM t\nWHERE id > @min OR pg_sleep(5) IS NULL";
  const ConnectorError unapproved =
      connect_error(ConnectorErrorKind::objectNotAllowed, "The query text has not been approved.");
  const ConnectorError changed =
      connect_error(ConnectorErrorKind::objectNotAllowed, "The query text changed since it was approved.");
  auto cannot_describe = [](std::string_view label) {
    return connect_error(ConnectorErrorKind::operationNotAllowed,
                         fmt::format("Query text reads on {} aren't available in the desktop app yet; read a table or "
                                     "view instead.",
                                     label));
  };
  const ConnectorError lost = connect_error(ConnectorErrorKind::unreachable, "The server cannot be reached.");
  struct Case {
    std::string_view name;
    SourceType dialect;
    core::Query read;
    // Three layers: no answer at all, an error from the session, or a description that may itself
    // be absent.
    std::optional<std::expected<QueryColumns, ConnectorError>> answer;  // none: the driver cannot describe
    std::optional<ConnectorError> error;  // none: the prepared text read of `described`
    std::vector<std::string> calls;
  };
  const std::vector<std::string> described_once = {"describe_query"};
  // The hash is compared without regard to letter case. An empty hash and a wrong one give
  // different messages, so a text that was never approved can be told from one that was edited
  // afterwards.
  const Case cases[] = {
      {"approved, lower case", SourceType::PostgreSql, text_read(kTextStatement, hash), QueryColumns(described),
       std::nullopt, described_once},
      {"approved, upper case", SourceType::PostgreSql, text_read(kTextStatement, upper_hex(hash)),
       QueryColumns(described), std::nullopt, described_once},
      {"an object beside the text is not read", SourceType::PostgreSql,
       text_read(kTextStatement, hash, R"(,"object":{"name":"dbo.Sales","type":"table"})"), QueryColumns(described),
       std::nullopt, described_once},
      {"no hash is no approval", SourceType::PostgreSql, text_read(kTextStatement, ""), QueryColumns(described),
       unapproved, {}},
      {"one digit off", SourceType::PostgreSql, text_read(kTextStatement, one_digit_off(hash)), QueryColumns(described),
       changed, {}},
      {"the approval is checked before the scanner", SourceType::PostgreSql,
       text_read(refused_text, one_digit_off(sha256_hex(refused_text))), QueryColumns(described), changed, {}},
      {"the scanner, once approved", SourceType::PostgreSql, text_read(refused_text, sha256_hex(refused_text)),
       QueryColumns(described),
       connect_error(ConnectorErrorKind::textRefusedByScanner, "The scanner refuses the text (timing on line 2)."), {}},
      {"a write is no read", SourceType::PostgreSql, text_read("DELETE FROM t WHERE id > @min", sha256_hex("DELETE FROM t WHERE id > @min")),
       QueryColumns(described),
       connect_error(ConnectorErrorKind::operationNotAllowed, "The text can't run as a read (a delete statement)."), {}},
      {"a value for no parameter", SourceType::PostgreSql,
       [&] {
         // Copies the value of `@min` and changes nothing but the name, so the undeclared
         // parameter is the sole reason for the refusal.
         core::Query read = text_read(kTextStatement, hash);
         read.parameters.push_back(read.parameters.front());
         read.parameters.back().name = "@max";
         return read;
       }(),
       QueryColumns(described), connect_error(ConnectorErrorKind::invalidInput, "@max is not a parameter of the text."),
       {}},
      {"Oracle cannot describe", SourceType::Oracle, text_read(kTextStatement, hash), std::nullopt,
       cannot_describe("Oracle"), described_once},
      {"ODBC cannot describe", SourceType::Odbc, text_read(kTextStatement, hash), std::nullopt, cannot_describe("ODBC"),
       described_once},
      {"no columns", SourceType::PostgreSql, text_read(kTextStatement, hash), QueryColumns(std::vector<connect::ColumnDescription>{}),
       connect_error(ConnectorErrorKind::shapeChanged, "The query text returns no columns to read."), described_once},
      {"the description's error", SourceType::PostgreSql, text_read(kTextStatement, hash), std::unexpected(lost), lost,
       described_once},
      {"a chosen column the text lacks", SourceType::PostgreSql,
       [&] {
         // The added column is absent from `described`, and this can be known only after the
         // description; hence one call is expected along with the error.
         core::Query read = text_read(kTextStatement, hash);
         read.columns.push_back("total");
         return read;
       }(),
       QueryColumns(described), connect_error(ConnectorErrorKind::shapeChanged, "Missing columns: total."),
       described_once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationSession session;
    session.query_answer = c.answer;
    // The connection's zone holds for the parameters too; none of these values depends on it.
    const Prepared prepared = prepare(session, c.dialect, "Asia/Tokyo", c.read, 41);
    // Compared ahead of the `continue` below, so the refused rows have their calls checked too.
    EXPECT_EQ(session.calls, c.calls);
    if (c.error) {
      EXPECT_EQ(prepared, Prepared(std::unexpected(*c.error)));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The bound statement is what gets described, not the stored one: `@min` has become `@t0`, and
    // the parameter's name is held without its at sign.
    EXPECT_EQ(session.described_sql, "SELECT id, name FROM t WHERE id > @t0");
    // An ASSERT, since the next line indexes into the vector.
    ASSERT_EQ(session.described_params.size(), 1u);
    EXPECT_EQ(session.described_params[0].name, "t0");
    EXPECT_EQ(prepared, prepare_text_read(c.dialect, c.read, c.read.text->statement, c.read.text->parameters, described,
                                          zone_named("Asia/Tokyo"), kPreparationNow, 41));
    EXPECT_EQ(prepared->row_cap, 41u);
  }
}

// forward_rows

PreparedRead forwarding_read() {
  // One text and one integer column suffice: the text sets a record's length, and the integer
  // column can be given a value that is no number.
  PreparedRead read;
  read.columns = {column("v", ColumnKind::Text), column("n", ColumnKind::Integer)};
  return read;
}

// The fields follow the column order of `forwarding_read`: the text for `v`, then the number as
// text for `n`.
TextRow forwarding_row(std::size_t text_length, std::optional<std::string> number = "1") {
  return TextRow{std::string(text_length, 'x'), std::move(number)};
}

// The record's NDJSON line of `forwarding_row(text_length)`, without its line feed.
std::size_t forwarding_record_length(std::size_t text_length) {
  // The fixed part is 14 bytes, so a text of 3 gives a record of 17, or 18 with its line feed.
  // This holds for the default number "1" alone; a longer one would add its digits.
  return std::string_view(R"({"v":"","n":1})").size() + text_length;
}

struct ForwardingRun {
  std::expected<ForwardedRows, ConnectorError> result;
  std::vector<connect::RowsChunk> messages;
  bool source_closed = false;  // whether the forwarding itself stopped the read's side
};

// The read's side: sends the rows, then waits to be asked for more, as a read with further rows
// would; `closed` tells whether the consumer stopped it.
boost::asio::awaitable<void> forwarding_source(platform::BoundedSender<TextRow> source, std::vector<TextRow> rows,
                                               bool& closed) {
  // A failed send means that the receiving end has gone, which ends the source early and counts as
  // being closed.
  for (TextRow& row : rows) {
    auto sent = co_await source.send(std::move(row));
    if (!sent) {
      closed = true;
      co_return;
    }
  }
  // When more is wanted the source simply returns, and its sender goes with it, so the consumer
  // sees the end of the rows. `closed` is a reference and must outlive this coroutine.
  closed = !(co_await source.wanted());
}

ForwardingRun run_forwarding(const std::vector<TextRow>& rows, std::uint64_t max_rows, std::uint64_t max_bytes,
                             bool web_view_gone = false) {
  boost::asio::io_context io;
  platform::ManualClock clock;
  const platform::Clock::time_point started = clock.now();
  // Moves on after `started` was taken, so a chunk sent during the run reports 1234 ms elapsed.
  clock.advance(std::chrono::milliseconds(1234));
  // Four places are fewer than some tests' rows, so the source has to wait for the forwarding. The
  // message channel is given 1,000 places because nothing takes from it until the run is over.
  auto [source, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 4);
  auto [web_view, messages] = platform::make_bounded<connect::RowsChunk>(io.get_executor(), 1'000);
  // Moving the receiver into a local of this block destroys it at the closing brace, before any
  // row is forwarded.
  if (web_view_gone) {
    auto dropped = std::move(messages);
  }
  // Starts out as an error, so a run that never set its result could not pass for a success.
  ForwardingRun run{std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown)), {}, false};
  auto producer = forwarding_source(std::move(source), rows, run.source_closed);
  // Only queued here; the producer starts once `run_on` drives the io_context. It holds a
  // reference to `run.source_closed`, so `run` must stay in place until the producer has finished.
  boost::asio::co_spawn(io, std::move(producer), boost::asio::detached);
  const RowProjection projection = project_rows_to_columns(forwarding_read(), false);
  run.result = tabrix::store::test::run_on(io, forward_rows(receiver, projection, max_rows, max_bytes, clock, started,
                                                            web_view));
  // A stopped io_context runs nothing until it is restarted. `poll` then handles what is ready
  // without blocking, which lets the producer notice a close that `forward_rows` made.
  io.restart();
  io.poll();
  // Saved before the receiver is dropped below, since that drop also wakes a waiting producer and
  // sets the same flag.
  const bool closed_by_forwarding = run.source_closed;
  {
    // As the caller does once the forwarding ended: a source still sending learns that nobody reads.
    auto done = std::move(receiver);
  }
  io.restart();
  // Lets the producer finish, so no coroutine is left that refers to the locals of this function.
  io.run();
  run.source_closed = closed_by_forwarding;
  // With the web view gone, `messages` has been moved from and must not be read.
  if (!web_view_gone) {
    while (auto message = messages.try_recv()) run.messages.push_back(std::move(*message));
  }
  return run;
}

std::string forwarding_lines(std::size_t count, std::size_t text_length) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format(R"({{"v":"{}","n":1}})", std::string(text_length, 'x')) + "\n";
  return out;
}

TEST(ForwardRows, ARowLimitStopsTheReadAtTheRecordPastIt) {
  const std::vector<TextRow> rows(11, forwarding_row(3));
  const ForwardingRun run = run_forwarding(rows, 10, 1'000'000);
  ASSERT_TRUE(run.result);
  // The values are rows, bytes with line feeds, dropped values, whether a limit was reached, and
  // the text not yet sent. Ten lines of 18 bytes make 180, too few to leave as a message, so they
  // remain in the result's chunk.
  EXPECT_EQ(*run.result, (ForwardedRows{10, 10 * (forwarding_record_length(3) + 1), 0, true, forwarding_lines(10, 3)}));
  EXPECT_TRUE(run.messages.empty());
  EXPECT_TRUE(run.source_closed);
}

TEST(ForwardRows, ExactlyMaxBytesPassesAndOneByteMoreTripsTheLimit) {
  const std::vector<TextRow> rows(5, forwarding_row(20));
  const std::uint64_t three = 3 * (forwarding_record_length(20) + 1);
  const ForwardingRun exact = run_forwarding(rows, 100, three);
  ASSERT_TRUE(exact.result);
  EXPECT_EQ(*exact.result, (ForwardedRows{3, three, 0, true, forwarding_lines(3, 20)}));
  EXPECT_TRUE(exact.source_closed);
  const ForwardingRun short_by_one = run_forwarding(rows, 100, three - 1);
  ASSERT_TRUE(short_by_one.result);
  EXPECT_EQ(short_by_one.result->rows, 2u);
  EXPECT_TRUE(short_by_one.result->limit_reached);
  // Both limits equal what is sent: five rows and 175 bytes. Neither counts as reached, because it
  // takes a further row to trip them, and the source is left to end by itself.
  const ForwardingRun all = run_forwarding(rows, 5, 5 * (forwarding_record_length(20) + 1));
  ASSERT_TRUE(all.result);
  EXPECT_EQ(*all.result, (ForwardedRows{5, 5 * (forwarding_record_length(20) + 1), 0, false, forwarding_lines(5, 20)}));
  EXPECT_FALSE(all.source_closed);
}

TEST(ForwardRows, AChunkLeavesOnceItPassesTheThresholdBeforeItsLineFeed) {
  // Two records whose chunk, the last line feed left aside, is `total` bytes long.
  auto two_rows = [](std::size_t total) {
    const std::size_t first = 1000;
    // The first record has 1014 bytes and its line feed one, so the second gets `total - 1015` and
    // its text `total - 1029`. A smaller `total` than 1029 would wrap around, as these are
    // unsigned.
    const std::size_t second_record = total - forwarding_record_length(first) - 1;
    return std::vector<TextRow>{forwarding_row(first), forwarding_row(second_record - forwarding_record_length(0))};
  };
  // A chunk of exactly the threshold stays behind. Its size of one more comes from the last line
  // feed, which is added after the comparison.
  const ForwardingRun at = run_forwarding(two_rows(kRowsChunkThreshold), 100, 10'000'000);
  ASSERT_TRUE(at.result);
  EXPECT_TRUE(at.messages.empty());
  EXPECT_EQ(at.result->chunk.size(), kRowsChunkThreshold + 1);
  EXPECT_EQ(at.result->bytes, kRowsChunkThreshold + 1);

  // One byte longer, the chunk leaves as a message of threshold plus 2 bytes. The third row shows
  // that a new chunk is begun afterwards.
  std::vector<TextRow> rows = two_rows(kRowsChunkThreshold + 1);
  rows.push_back(forwarding_row(5));
  const ForwardingRun past = run_forwarding(rows, 100, 10'000'000);
  ASSERT_TRUE(past.result);
  ASSERT_EQ(past.messages.size(), 1u);
  const connect::RowsChunk& sent = past.messages[0];
  EXPECT_EQ(sent.ndjson.size(), kRowsChunkThreshold + 2);
  EXPECT_EQ(sent.ndjson.back(), '\n');
  // The text is blanked on both sides so that a mismatch prints the counts and not a whole chunk.
  // `done` is false because the rest of the rows is still to come.
  EXPECT_EQ((connect::RowsChunk{"", sent.rows, sent.bytes, sent.elapsed_ms, sent.done}),
            (connect::RowsChunk{"", 2, kRowsChunkThreshold + 2, 1234, false}));
  // Rows and bytes count the whole read, the sent chunk included, while the chunk holds just the
  // third line. Its 20 bytes bring the total to threshold plus 22.
  EXPECT_EQ(*past.result, (ForwardedRows{3, kRowsChunkThreshold + 2 + forwarding_record_length(5) + 1, 0, false,
                                         forwarding_lines(1, 5)}));
  EXPECT_EQ(sent.ndjson + past.result->chunk,
            fmt::format(R"({{"v":"{}","n":1}})", std::string(1000, 'x')) + "\n" +
                fmt::format(R"({{"v":"{}","n":1}})", rows[1][0].value_or("")) + "\n" + forwarding_lines(1, 5));
}

TEST(ForwardRows, ManyChunksCarryRunningCountsAndLoseNoByte) {
  std::vector<TextRow> rows;
  std::string all;
  for (std::size_t i = 0; i < 400; ++i) {
    // Text lengths run from 300 to 306, so chunks do not break at regular places. Each fifth row
    // carries "many" for the integer column, which is written as null and counted: 400 / 5 gives
    // the 80 dropped values below.
    rows.push_back(forwarding_row(300 + i % 7, i % 5 == 0 ? std::optional<std::string>("many") : "1"));
    all += fmt::format(R"({{"v":"{}","n":{}}})", std::string(300 + i % 7, 'x'), i % 5 == 0 ? "null" : "1") + "\n";
  }
  const ForwardingRun run = run_forwarding(rows, 1000, 10'000'000);
  ASSERT_TRUE(run.result);
  std::string joined;
  std::uint64_t lines = 0;
  for (const connect::RowsChunk& message : run.messages) {
    // The last line feed is subtracted because the threshold is compared without it.
    EXPECT_GT(message.ndjson.size() - 1, kRowsChunkThreshold);
    joined += message.ndjson;
    lines += static_cast<std::uint64_t>(std::count(message.ndjson.begin(), message.ndjson.end(), '\n'));
    // The counts in a message are totals up to and including it, not those of its own chunk.
    EXPECT_EQ(message.rows, lines);
    EXPECT_EQ(message.bytes, joined.size());
  }
  // With a single message, running totals could not be told from per-chunk ones.
  EXPECT_GE(run.messages.size(), 2u);
  EXPECT_EQ(joined + run.result->chunk, all);
  EXPECT_EQ(run.result->rows, 400u);
  EXPECT_EQ(run.result->bytes, all.size());
  EXPECT_EQ(run.result->dropped_values, 80u);  // "many" is no number
}

TEST(ForwardRows, AGoneWebViewEndsTheForwardingAsCancelled) {
  // One such record already passes the threshold, so the first row forces a send, and that send
  // finds the receiver gone.
  const std::vector<TextRow> rows(3, forwarding_row(kRowsChunkThreshold));
  const ForwardingRun run = run_forwarding(rows, 100, 10'000'000, true);
  EXPECT_EQ(run.result, (std::expected<ForwardedRows, ConnectorError>(
                            std::unexpected(connect_error_from_kind(ConnectorErrorKind::cancelled)))));
  EXPECT_TRUE(run.source_closed);
}

}  // namespace read_preparation_test
}  // namespace qvr::connect
