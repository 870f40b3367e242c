// A PostgreSQL read streams its statement row by row: the row cap must stop the server itself (a
// row past the cap is never computed), and a read whose receiver leaves cancels its query without
// the cancel reaching anything the session runs afterwards, also inside the caller's transaction.
// A read without parameters comes over through COPY, one with them row by row through libpq: both
// must hand over the same texts, fail the same way and stop the same way.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace pg_read_stream_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::store::test::run_on;

struct StreamSession {
  asio::io_context io;
  std::unique_ptr<PostgresSession> session;
};

std::unique_ptr<StreamSession> stream_open(bool writes_allowed) {
  auto out = std::make_unique<StreamSession>();
  out->session = test::open_test_postgres_session(out->io, PostgreSqlServer::tls(), "postgres", writes_allowed);
  return out;
}

PreparedRead stream_prepared_read(std::string statement, std::vector<std::string> columns, std::uint64_t cap) {
  return test::text_columns_read(std::move(statement), columns, cap);
}

// Runs `read` beside a consumer that takes `keep` rows and then drops its end of the channel.
std::expected<ReadOutcome, ConnectorError> stream_read_leaving_after(StreamSession& s, const PreparedRead& read,
                                                                     std::size_t keep, std::vector<TextRow>& taken) {
  test::TestSessionRead r = test::read_through_session(s.io, *s.session, read, 4, keep);
  taken = std::move(r.rows);
  return std::move(r.outcome);
}

// Streams `sql` through the client itself with `params` beside a consumer that takes up to `keep`
// rows and then drops its end of the channel. A read with parameters takes libpq's row-by-row
// path; one without takes COPY's.
test::TestSessionRead client_stream(StreamSession& s, std::string sql, std::vector<std::optional<std::string>> params,
                                    std::size_t keep = SIZE_MAX) {
  auto [sender, receiver] = platform::make_bounded<TextRow>(s.io.get_executor(), 16);
  test::TestSessionRead out;
  bool left = false;
  test::take_rows(s.io, std::move(receiver), keep, out.rows, left);
  std::optional<RowSender> rows(std::move(sender));
  auto streamed = run_on(s.io, s.session->client().stream_prepared(std::move(sql), std::move(params), *rows));
  rows.reset();
  while (!left) s.io.run_one();
  if (streamed) {
    out.outcome = ReadOutcome{*streamed};
  } else {
    out.outcome = std::unexpected(std::move(streamed.error()));
  }
  return out;
}

// A query that keeps the server busy long enough for a stray cancel to land in it. (The huge
// results below are made in the select list, which streams; one in FROM is made whole first.)
void expect_stream_session_uncancelled(StreamSession& s) {
  auto counted = run_on(s.io, query_text_rows(s.session->client(),
                                              "SELECT count(*)::text FROM generate_series(1, 3000000)", {}));
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(*counted, std::vector<TextRow>{TextRow{"3000000"}});
}

TEST(PostgresReadStream, TheCapStopsTheServerBeforeTheFirstRowPastIt) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(false);
  constexpr std::uint64_t kLargestLimit = std::numeric_limits<std::int64_t>::max();
  // Row 101 divides by zero: a read capped at 100 must never make it.
  const std::string failing = "SELECT g, 1 / (101 - g) AS q FROM generate_series(1, 250) g";
  const struct {
    std::string statement;
    std::uint64_t cap;
    std::optional<std::size_t> rows;  // none: the division fails
  } cases[] = {{failing, 100, 100},
               {failing, 0, 0},
               {failing, 101, std::nullopt},
               {failing, UINT64_MAX, std::nullopt},
               {"SELECT g, 1 AS q FROM generate_series(1, 3) g", kLargestLimit, 3},
               {"SELECT g, 1 AS q FROM generate_series(1, 3) g", kLargestLimit + 1, 3},
               // At the edges of the bursts the rows are handed over in.
               {"SELECT g, 1 AS q FROM generate_series(1, 1000) g", 256, 256},
               {"SELECT g, 1 AS q FROM generate_series(1, 512) g", 512, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement + ", cap " + std::to_string(c.cap));
    test::TestSessionRead r =
        test::read_through_session(s->io, *s->session, stream_prepared_read(c.statement, {"g", "q"}, c.cap));
    if (c.rows) {
      ASSERT_TRUE(r.outcome) << r.outcome.error().message;
      EXPECT_EQ(r.outcome->rows, *c.rows);
      ASSERT_EQ(r.rows.size(), *c.rows);
      for (std::size_t i = 0; i < r.rows.size(); ++i) ASSERT_EQ(r.rows[i].front(), std::to_string(i + 1));
    } else {
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error().code, "22012") << r.outcome.error().message;
      EXPECT_EQ(r.rows.size(), 100u);
    }
  }
}

TEST(PostgresReadStream, AGoneReceiversCancelReachesNothingAfterTheRead) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(false);
  // The receiver leaves at once, after a few rows and after many, each time before the result's end.
  for (const std::size_t keep : {0u, 1u, 5000u}) {
    SCOPED_TRACE(keep);
    std::vector<TextRow> taken;
    const PreparedRead huge = stream_prepared_read(
        "SELECT g, g AS q FROM (SELECT generate_series(1, 100000000) AS g) AS t", {"g", "q"}, UINT64_MAX);
    auto outcome = stream_read_leaving_after(*s, huge, keep, taken);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(taken.size(), keep);
    for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i].front(), std::to_string(i + 1));
    EXPECT_FALSE(s->session->client().in_transaction());
    expect_stream_session_uncancelled(*s);
  }
}

TEST(PostgresReadStream, AStoppedReadLeavesTheCallersTransactionUsable) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->begin_write()));
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement("CREATE TEMP TABLE qvr_stream_kept (id int)", {})));
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement("INSERT INTO qvr_stream_kept VALUES (7)", {})));
  std::vector<TextRow> taken;
  auto outcome = stream_read_leaving_after(
      *s, stream_prepared_read("SELECT generate_series(1, 100000000) AS g", {"g"}, UINT64_MAX), 2, taken);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(taken, (std::vector<TextRow>{TextRow{"1"}, TextRow{"2"}}));
  // The transaction is open and not failed: what it did before the read is there and commits.
  EXPECT_TRUE(s->session->client().in_transaction());
  EXPECT_FALSE(s->session->client().in_failed_transaction());
  test::TestSessionRead kept =
      test::read_through_session(s->io, *s->session, stream_prepared_read("SELECT id FROM qvr_stream_kept", {"id"},
                                                                          UINT64_MAX));
  ASSERT_TRUE(kept.outcome) << kept.outcome.error().message;
  EXPECT_EQ(kept.rows, std::vector<TextRow>{TextRow{"7"}});
  ASSERT_TRUE(run_on(s->io, s->session->commit()));
  EXPECT_FALSE(s->session->client().in_transaction());
  expect_stream_session_uncancelled(*s);
}

TEST(PostgresReadStream, AReadRefusedBeforeItRunsLeavesNoSavepointInTheCallersTransaction) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->begin_write()));
  // The server expects a value the read does not bind: refused after the prepare, before the run.
  test::TestSessionRead refused =
      test::read_through_session(s->io, *s->session, stream_prepared_read("SELECT $1::int AS g", {"g"}, UINT64_MAX));
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message, "The statement's parameters do not match its text.");
  EXPECT_FALSE(s->session->client().in_failed_transaction());
  auto released = run_on(s->io, s->session->execute_statement("RELEASE SAVEPOINT qvr_read", {}));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().code, "3B001") << released.error().message;
  ASSERT_TRUE(run_on(s->io, s->session->rollback()));
}

TEST(PostgresReadStream, CopiedRowsAreTheTextsTheRowByRowReadGives) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(false);
  // Every byte COPY escapes, the escapes' own look-alikes, NULL beside the text "\N" and the empty
  // text, and types whose texts follow the session's settings (time zone, float digits, bytea).
  const std::string values =
      "SELECT t, n::text AS n, c FROM (VALUES "
      "(E'a\\tb\\\\c', 1, E'tab\\there'), (E'\\\\N', 2, '\\N'), (NULL, 3, ''), "
      "(E'line\\nbreak\\r\\b\\f\\x0b\\x01\\x7f', 4, '\\'), ('\u00fc \u20ac \U0001F600', 5, NULL), "
      "('1999-01-08 04:05:06+02'::timestamptz::text, 6, 0.1::float8::text), "
      "(E'\\\\x00ff'::bytea::text, 7, ARRAY['a\"b', NULL, E'c\\\\d']::text), "
      "('{\"k\": \"v\\\\n\"}'::json::text, 8, repeat(E'\\\\', 300))) AS v(t, n, c)";
  // The parameter changes nothing but the path.
  test::TestSessionRead by_row = client_stream(*s, values + " WHERE $1::int = 1", {"1"});
  test::TestSessionRead copied = client_stream(*s, values, {});
  ASSERT_TRUE(by_row.outcome) << by_row.outcome.error().message;
  ASSERT_TRUE(copied.outcome) << copied.outcome.error().message;
  ASSERT_EQ(by_row.rows.size(), 8u);
  EXPECT_EQ(copied.outcome->rows, 8u);
  EXPECT_EQ(copied.rows, by_row.rows);
  EXPECT_EQ(by_row.rows[1], (TextRow{"\\N", "2", "\\N"}));
  EXPECT_EQ(by_row.rows[2], (TextRow{std::nullopt, "3", ""}));
  // A column of a type other than text is none on both paths.
  test::TestSessionRead typed_by_row = client_stream(*s, "SELECT 1 AS i, 'x'::text AS t WHERE $1::int = 1", {"1"});
  test::TestSessionRead typed = client_stream(*s, "SELECT 1 AS i, 'x'::text AS t", {});
  ASSERT_TRUE(typed.outcome) << typed.outcome.error().message;
  EXPECT_EQ(typed.rows, (std::vector<TextRow>{TextRow{std::nullopt, "x"}}));
  EXPECT_EQ(typed.rows, typed_by_row.rows);
  // Whole numbers written into COPY's text mean what bound ones do; other values stay bound.
  for (const std::optional<std::string>& value : std::vector<std::optional<std::string>>{
           "12", "-7", "00", std::nullopt, "it's \\ a 'quote' $1 E'\\\\'", "", "\u00fc"}) {
    SCOPED_TRACE(value.value_or("NULL"));
    const std::string sql = "SELECT $1::text AS v, ($1::text IS NULL)::text AS n, length($1::text)::text AS l";
    test::TestSessionRead written = client_stream(*s, sql, {value});
    test::TestSessionRead bound = client_stream(*s, sql + " WHERE $2::int = 1", {value, "1"});
    ASSERT_TRUE(written.outcome) << written.outcome.error().message;
    ASSERT_EQ(written.rows.size(), 1u);
    EXPECT_EQ(written.rows[0][0], value);
    EXPECT_EQ(written.rows, bound.rows);
  }
}

// A read gives each column as its cast to text gives it, whether the server casts it or, where a
// type's output is that text, the column is read as it is. The settings that shape the texts differ
// from their defaults, and standard_conforming_strings off sends the second round row by row.
TEST(PostgresReadStream, EveryColumnIsTheTextOfItsCast) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  const auto run = [&](const std::string& sql) {
    auto done = run_on(s->io, s->session->execute_statement(sql, {}));
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  };
  run("CREATE DOMAIN pg_temp.qvr_flag AS boolean");
  run("CREATE DOMAIN pg_temp.qvr_count AS integer");
  run("CREATE TYPE pg_temp.qvr_mood AS ENUM ('sad', 'ok')");
  run("CREATE TEMP TABLE qvr_cast_texts (k int, i2 smallint, i4 integer, i8 bigint, n numeric, f4 real, "
      "f8 double precision, d date, t time, tt timetz, ts timestamp, tz timestamptz, iv interval, u uuid, j json, "
      "jb jsonb, by bytea, o oid, tx text, vc varchar(10), b boolean, bp char(5), nm name, ip inet, ci cidr, "
      "ch \"char\", ar int[], ba boolean[], fl pg_temp.qvr_flag, co pg_temp.qvr_count, mo pg_temp.qvr_mood, x xml)");
  run("INSERT INTO qvr_cast_texts VALUES "
      "(1, -32768, -2147483648, 9223372036854775807, 'NaN', '-0', 'NaN', 'infinity', '24:00', '12:00+05:45', "
      "'-infinity', '1999-01-08 04:05:06+02', '1 year -2 days 03:04:05.6', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', "
      "'{\"a\" : [1, \"\\n\"]}', '{\"b\": 1, \"a\": [1.50]}', '\\x00ff5c0a', 4294967295, 'a\tb\\c\nd', "
      "'ab ', true, 'ab', 'ab', '10.0.0.1', '10.0.0.0/8', 'x', '{1,NULL}', '{t,f}', false, 7, 'sad', '<a> b </a>'), "
      "(2, 0, 0, -1, -0.000100, 'Infinity', '1e-320', '4713-01-01 BC', '12:34:56.789', '00:00:01-00:30', "
      "'1999-01-08 04:05:06.123456', '2026-02-28 23:59:59.999999-12', '-3 mons 0.000001 sec', "
      "'00000000-0000-0000-0000-000000000000', '[]', 'null', '', 0, '', '', false, '', '', '::ffff:1.2.3.4/120', "
      "'::/0', '', '{}', '{}', NULL, -2147483648, 'ok', '<b/>'), "
      "(3, NULL, NULL, NULL, 1e30, 1.1, 0.1, '2026-02-28', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  for (const char* setting : {"extra_float_digits TO 0", "TimeZone TO 'Asia/Kathmandu'",
                              "IntervalStyle TO 'postgres_verbose'", "DateStyle TO 'SQL, DMY'",
                              "bytea_output TO 'escape'"}) {
    run(std::string("SET ") + setting);
  }
  const std::vector<std::string> given = {"i2", "i4", "i8", "n",  "f4", "f8", "d",  "t",  "tt", "ts",
                                          "tz", "iv", "u",  "j",  "jb", "by", "o",  "tx", "vc"};
  const std::vector<std::string> cast = {"b", "bp", "nm", "ip", "ci", "ch", "ar", "ba", "fl", "co", "mo", "x"};
  std::vector<std::vector<std::string>> reads;
  for (const auto* names : {&given, &cast}) {
    for (const std::string& name : *names) reads.push_back({name});
  }
  reads.push_back(given);
  reads.push_back({"i4", "b", "tx"});
  for (const bool copied : {true, false}) {
    SCOPED_TRACE(copied ? "COPY" : "row by row");
    if (!copied) run("SET standard_conforming_strings TO off");
    for (const std::vector<std::string>& names : reads) {
      const std::string list = fmt::format("{}", fmt::join(names, ", "));
      SCOPED_TRACE(list);
      std::vector<std::string> casts;
      for (const std::string& name : names) casts.push_back(name + "::text");
      auto expected = run_on(s->io, query_text_rows(s->session->client(),
                                                    fmt::format("SELECT {} FROM qvr_cast_texts ORDER BY k",
                                                                fmt::join(casts, ", ")),
                                                    {}));
      ASSERT_TRUE(expected) << expected.error().message;
      ASSERT_EQ(expected->size(), 3u);
      test::TestSessionRead r = test::read_through_session(
          s->io, *s->session,
          stream_prepared_read(fmt::format("SELECT {} FROM qvr_cast_texts ORDER BY k", list), names, UINT64_MAX));
      ASSERT_TRUE(r.outcome) << r.outcome.error().message;
      EXPECT_EQ(r.rows, *expected);
    }
  }
  // The cast keeps boolean's word and drops character's padding and a single address's mask.
  test::TestSessionRead kept =
      test::read_through_session(s->io, *s->session,
                                 stream_prepared_read("SELECT b, bp, ip FROM qvr_cast_texts WHERE k = 1", {"b", "bp", "ip"}, 5));
  EXPECT_EQ(kept.rows, std::vector<TextRow>{(TextRow{"true", "ab", "10.0.0.1/32"})});
}

// The types read as they are must have no cast of their own to text, whose text could differ from
// their output; the server's catalog says which have one.
TEST(PostgresReadStream, TypesReadAsGivenHaveNoCastToTextOfTheirOwn) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(false);
  auto types = run_on(
      s->io, query_text_rows(s->session->client(),
                             "SELECT t.oid::text, t.typname::text, (EXISTS (SELECT 1 FROM pg_cast c WHERE c.castsource = "
                             "t.oid AND c.casttarget = 'text'::regtype AND c.castmethod <> 'b'))::text FROM pg_type t "
                             "WHERE t.oid < 16384 ORDER BY t.oid",
                             {}));
  ASSERT_TRUE(types) << types.error().message;
  std::size_t given = 0;
  for (const TextRow& type : *types) {
    if (!postgres_output_is_cast_text(static_cast<std::uint32_t>(std::stoul(*type[0])))) continue;
    ++given;
    EXPECT_EQ(type[2], "false") << *type[1];
  }
  EXPECT_EQ(given, 19u);
  EXPECT_FALSE(postgres_output_is_cast_text(16384));
}

// In SJIS the byte of a backslash ends the character 0x95 0x5C, and a quote may follow it: a read
// in such a client encoding must neither take COPY's backslashes as escapes nor let a value's quote
// out of its literal.
TEST(PostgresReadStream, AClientEncodingThatHidesBackslashesInCharactersIsReadRowByRow) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement("SET client_encoding TO 'SJIS'", {})));
  const std::string sjis = "\x95\x5c";
  test::TestSessionRead plain = client_stream(*s, "SELECT E'\\u8868n'::text AS v", {});
  ASSERT_TRUE(plain.outcome) << plain.outcome.error().message;
  EXPECT_EQ(plain.rows, std::vector<TextRow>{TextRow{sjis + "n"}});
  const std::string value = sjis + "') AS v, (current_user";
  test::TestSessionRead bound = client_stream(*s, "SELECT $1::text AS v", {value});
  ASSERT_TRUE(bound.outcome) << bound.outcome.error().message;
  EXPECT_EQ(bound.rows, std::vector<TextRow>{TextRow{value}});
}

// Where the server would read a statement's text otherwise than the lexer that finds its
// placeholders, a number in a placeholder the lexer takes for code but the server for part of a
// string must stay out of the text: the read goes row by row.
TEST(PostgresReadStream, TextTheServerReadsOtherwiseThanTheLexerKeepsItsPlaceholdersBound) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  // Every byte from 0x80 is a letter of a dollar-quote tag to the server.
  test::TestSessionRead tagged = client_stream(*s, "SELECT $\u20ac$ $1 $\u20ac$ AS c1, $1::text AS c2", {"7"});
  ASSERT_TRUE(tagged.outcome) << tagged.outcome.error().message;
  EXPECT_EQ(tagged.rows, std::vector<TextRow>{(TextRow{" $1 ", "7"})});
  // Without standard_conforming_strings a backslash escapes a quote in a plain string.
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement("SET standard_conforming_strings TO off", {})));
  test::TestSessionRead escaped = client_stream(*s, "SELECT 'a\\' $1 \\'' AS c1, $1::text AS c2", {"7"});
  ASSERT_TRUE(escaped.outcome) << escaped.outcome.error().message;
  EXPECT_EQ(escaped.rows, std::vector<TextRow>{(TextRow{"a' $1 '", "7"})});
}

TEST(PostgresReadStream, StatementsCopyCannotRunAreReadRowByRow) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement("CREATE TEMP TABLE qvr_stream_rows (id int)", {})));
  const struct {
    std::string sql;
    std::vector<TextRow> rows;
  } cases[] = {{"VALUES ('a'::text), ('b')", {TextRow{"a"}, TextRow{"b"}}},
               {"SHOW client_encoding", {TextRow{"UTF8"}}},
               {"INSERT INTO qvr_stream_rows VALUES (1), (2) RETURNING id::text", {TextRow{"1"}, TextRow{"2"}}},
               {"WITH w AS (DELETE FROM qvr_stream_rows WHERE id = 1 RETURNING id) SELECT id::text FROM w",
                {TextRow{"1"}}},
               {"SELECT 'x'::text AS t;", {TextRow{"x"}}},
               {"SELECT 'y'::text AS t -- the end", {TextRow{"y"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    test::TestSessionRead r = client_stream(*s, c.sql, {});
    ASSERT_TRUE(r.outcome) << r.outcome.error().message;
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_FALSE(s->session->client().in_transaction());
  }
  test::TestSessionRead left = client_stream(*s, "SELECT id::text FROM qvr_stream_rows", {});
  EXPECT_EQ(left.rows, std::vector<TextRow>{TextRow{"2"}});
  expect_stream_session_uncancelled(*s);
}

// A server that speaks the protocol without taking `COPY (query)` refuses it before any row, as
// PostgreSQL itself refuses `COPY (SELECT ... INTO ...)`: the read goes again row by row, and its
// statement then runs once. A refusal raised inside a function the query calls is the read's
// failure: the planner may have run the function already, so it is not run again.
TEST(PostgresReadStream, ACopyRefusedBeforeItsRowsIsReadRowByRow) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(true);
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement(
                                "CREATE SEQUENCE pg_temp.qvr_copy_guard_calls", {})));
  ASSERT_TRUE(run_on(s->io, s->session->execute_statement(
                                "CREATE FUNCTION pg_temp.qvr_copy_guard(code text, at int, g int) RETURNS int AS $$ "
                                "BEGIN PERFORM nextval('pg_temp.qvr_copy_guard_calls'); "
                                "IF current_query() LIKE 'COPY%' AND g >= at THEN "
                                "RAISE EXCEPTION 'no COPY here' USING ERRCODE = code; END IF; RETURN g; END "
                                "$$ LANGUAGE plpgsql IMMUTABLE",
                                {})));
  const std::vector<TextRow> all = {TextRow{"1", "12"}, TextRow{"2", "12"}, TextRow{"3", "12"}};
  const struct {
    std::string code;
    int at;
    bool in_transaction;
    std::optional<std::string> error;  ///< none: every row
    std::size_t rows;
    long guard_calls;
  } cases[] = {{"0A000", 1, false, "0A000", 0, 1}, {"42601", 1, false, "42601", 0, 1},
               {"42883", 1, false, "42883", 0, 1}, {"22012", 1, false, "22012", 0, 1},
               {"0A000", 2, false, "0A000", 1, 2}, {"0A000", 1, true, "0A000", 0, 1}};
  const auto guard_calls = [&] {
    test::TestSessionRead calls = client_stream(*s, "SELECT last_value::text FROM pg_temp.qvr_copy_guard_calls", {});
    EXPECT_TRUE(calls.outcome) << calls.outcome.error().message;
    return calls.rows.size() == 1 && calls.rows[0][0] ? std::stol(*calls.rows[0][0]) : -1;
  };
  ASSERT_TRUE(client_stream(*s, "SELECT nextval('pg_temp.qvr_copy_guard_calls')::text", {}).outcome);
  for (const auto& c : cases) {
    const long calls_before = guard_calls();
    SCOPED_TRACE(c.code + " at " + std::to_string(c.at) + (c.in_transaction ? " in a transaction" : ""));
    if (c.in_transaction) {
      ASSERT_TRUE(run_on(s->io, s->session->begin_write()));
    }
    test::TestSessionRead r = client_stream(
        *s,
        fmt::format("SELECT g::text AS v, $1::text AS p FROM generate_series(1, 3) AS g "
                    "WHERE pg_temp.qvr_copy_guard('{}', {}, {}) > 0",
                    c.code, c.at, c.at == 1 ? "1" : "g"),
        {"12"});
    if (c.error) {
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error().code, *c.error) << r.outcome.error().message;
    } else {
      ASSERT_TRUE(r.outcome) << r.outcome.error().message;
      EXPECT_EQ(r.outcome->rows, c.rows);
    }
    EXPECT_EQ(r.rows, std::vector<TextRow>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.rows)));
    // A refusal fails the caller's transaction, as a failed statement does; its end is the caller's.
    EXPECT_EQ(s->session->client().in_failed_transaction(), c.in_transaction);
    if (c.in_transaction) {
      ASSERT_TRUE(run_on(s->io, s->session->rollback()));
    }
    EXPECT_EQ(guard_calls() - calls_before, c.guard_calls) << "the guard's statement ran again";
  }

  // Refused by COPY with no function involved: read row by row, the statement running once.
  test::TestSessionRead into =
      client_stream(*s, "SELECT g AS v INTO TEMP qvr_copy_into FROM generate_series(1, 3) AS g", {});
  ASSERT_TRUE(into.outcome) << into.outcome.error().message;
  EXPECT_TRUE(into.rows.empty());
  test::TestSessionRead made = client_stream(*s, "SELECT count(*)::text FROM qvr_copy_into", {});
  ASSERT_TRUE(made.outcome) << made.outcome.error().message;
  EXPECT_EQ(made.rows, std::vector<TextRow>{TextRow{"3"}});
  expect_stream_session_uncancelled(*s);
}

TEST(PostgresReadStream, BothPathsFailLateAndStopEarlyAlike) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  auto s = stream_open(false);
  // Row 100001 divides by zero, long after the first rows went over.
  const std::string failing = "SELECT g::text, (1 / (100001 - g))::text FROM generate_series(1, 200000) g";
  std::optional<ConnectorError> first;
  for (const bool with_param : {false, true}) {
    SCOPED_TRACE(with_param);
    test::TestSessionRead r = with_param ? client_stream(*s, failing + " WHERE $1::int = 1", {"1"})
                                         : client_stream(*s, failing, {});
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().code, "22012") << r.outcome.error().message;
    ASSERT_EQ(r.rows.size(), 100000u);
    EXPECT_EQ(r.rows.back().front(), "100000");
    if (first) {
      EXPECT_EQ(r.outcome.error(), *first);
    } else {
      first = r.outcome.error();
    }
    expect_stream_session_uncancelled(*s);
  }
  // A consumer that leaves in the middle of a burst, on either path; the connection is used again.
  const std::string huge = "SELECT g::text FROM (SELECT generate_series(1, 100000000) AS g) AS t";
  for (const bool with_param : {false, true}) {
    SCOPED_TRACE(with_param);
    test::TestSessionRead r = with_param ? client_stream(*s, huge + " WHERE $1::int = 1", {"1"}, 300)
                                         : client_stream(*s, huge, {}, 300);
    ASSERT_TRUE(r.outcome) << r.outcome.error().message;
    ASSERT_EQ(r.rows.size(), 300u);
    EXPECT_EQ(r.rows.back().front(), "300");
    EXPECT_FALSE(s->session->client().in_transaction());
    expect_stream_session_uncancelled(*s);
  }
}

}  // namespace pg_read_stream_test
}  // namespace qvr::connect
