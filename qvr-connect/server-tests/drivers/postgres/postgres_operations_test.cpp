// The PostgreSQL session's catalog, statement, write and read operations against a real server,
// over a schema of hostile names and awkward relation kinds.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "values/column_info.hpp"
#include "qvr-connect/values/decimal.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace pg_operations_test {

namespace asio = boost::asio;
namespace core = tabrix::core;
using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;
using CK = connect::ColumnKind;
using K = ConnectorErrorKind;
using OK = core::ObjectKind;

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body
// and not in a helper. It comes before pg_ops_open, which would otherwise ask for a server that is
// not installed. The do/while(false) makes it one statement that takes a semicolon.
#define PG_OPS_NEEDS_SERVER()                                                                \
  do {                                                                                       \
    if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message(); \
  } while (false)

// Twice as long as PostgreSQL's limit of 63 bytes for an identifier, so the server shortens it
// when the table is created. CatalogListings expects the shortened form.
const std::string kLongName(128, 'l');

// The schema every test here reads; made once per process.
PostgreSqlServer& pg_ops_server() {
  // If the script throws, the static stays uninitialised and the next call runs it again, which is
  // why it starts with DROP ... IF EXISTS. PostgreSQL reserves schema names that begin with pg_,
  // so pg_toastx can only be made while allow_system_table_mods is on. Dropping the column `gone`
  // leaves a hole in the numbering of `cols` that DescribeObject relies on. The four rows of
  // `words` are counted by DescribeQueryNeverRuns, so a test that changes them must put them back.
  static PostgreSqlServer& server = [] -> PostgreSqlServer& {
    PostgreSqlServer& s = PostgreSqlServer::tls();
    s.sql_or_throw(
        "DROP SCHEMA IF EXISTS qvr_ops CASCADE; DROP SCHEMA IF EXISTS pg_toastx CASCADE; DROP SCHEMA IF EXISTS "
        "pgxtoast CASCADE;\n"
        "DROP SERVER IF EXISTS qvr_ops_loop CASCADE;\n"
        "CREATE EXTENSION IF NOT EXISTS postgres_fdw;\n"
        "CREATE SERVER qvr_ops_loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'postgres');\n"
        "SET allow_system_table_mods = on; CREATE SCHEMA qvr_ops; CREATE SCHEMA pg_toastx;\n"
        "RESET allow_system_table_mods; CREATE TABLE pg_toastx.t (id int);\n"
        "CREATE SCHEMA pgxtoast; CREATE TABLE pgxtoast.t (id int);\n"
        "CREATE TYPE qvr_ops.mood AS ENUM ('calm', 'tense'); CREATE DOMAIN qvr_ops.posint AS integer CHECK (VALUE > "
        "0);\n"
        "CREATE TABLE qvr_ops.\"a\"\"b\" (id int); CREATE TABLE qvr_ops.\"x y\" (id int);\n"
        "CREATE TABLE qvr_ops.\"é\" (id int); CREATE TABLE qvr_ops.\"" +
        kLongName +
        "\" (id int);\n"
        "CREATE TABLE qvr_ops.\"line\nfeed\" (id int); CREATE TABLE qvr_ops.\"Upper\" (id int);\n"
        "CREATE TABLE qvr_ops.cols (id int NOT NULL, gone int, short varchar(20), free varchar, body text,\n"
        "  amount numeric(12,2), at timestamptz, span interval, tags int[], feel qvr_ops.mood, n qvr_ops.posint, doc "
        "jsonb);\n"
        "ALTER TABLE qvr_ops.cols DROP COLUMN gone;\n"
        "INSERT INTO qvr_ops.cols (id, body, amount, tags, feel, doc) VALUES\n"
        "  (1, 'it''s', 12.50, '{1,NULL,3}', 'tense', '{\"k\": [1, \"two\"]}'), (2, NULL, NULL, NULL, NULL, NULL);\n"
        "CREATE VIEW qvr_ops.v AS SELECT id FROM qvr_ops.cols; CREATE MATERIALIZED VIEW qvr_ops.mv AS SELECT 1 AS "
        "one;\n"
        "CREATE TABLE qvr_ops.parted (id int) PARTITION BY RANGE (id);\n"
        "CREATE TABLE qvr_ops.parted_low PARTITION OF qvr_ops.parted FOR VALUES FROM (0) TO (10);\n"
        "CREATE FOREIGN TABLE qvr_ops.ft (id int) SERVER qvr_ops_loop OPTIONS (schema_name 'qvr_ops', table_name "
        "'cols');\n"
        "CREATE TABLE qvr_ops.words (id int PRIMARY KEY, w text, n bigint);\n"
        "INSERT INTO qvr_ops.words VALUES (1, 'plain', 1), (2, 'a\"quote', 2), (3, 'back\\slash', 3), (4, 'com,ma', "
        "4);\n");
    return s;
  }();
  return server;
}

// A session together with the io_context that drives it. The order of the members matters: they
// are destroyed in reverse, so the session goes while its context still exists. An io_context
// cannot be moved, so the pair is handed around by pointer.
struct PgOpsSession {
  asio::io_context io;
  std::unique_ptr<PostgresSession> session;
};

// Opens a session as the superuser on an io_context of its own; every later operation on the
// session has to be run on that same context. With `writes_allowed` false the server itself
// refuses writes, as WritesInATransaction checks.
std::unique_ptr<PgOpsSession> pg_ops_open(bool writes_allowed) {
  PostgreSqlServer& server = pg_ops_server();
  auto out = std::make_unique<PgOpsSession>();
  core::Connection c;
  c.connection_id = "c1";
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "localhost";
  c.settings.port = server.port();
  c.settings.database = "postgres";
  c.settings.tls.ca_pem = TestCertificates::get().ca().cert_pem;
  c.credential = core::PasswordCredential{server.superuser()};
  const std::string& password = server.password();
  // Only a view of the password's bytes. That is enough because run_on finishes the opening before
  // this function returns, while `password` is still alive.
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  platform::ResolvedAddresses addresses{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};
  auto opened = run_on(out->io, open_postgres_session(c, secret, writes_allowed, std::move(addresses)));
  // An ASSERT_ macro needs a function that returns void, so a failed opening is thrown instead and
  // fails the calling test with the message.
  if (!opened) throw std::runtime_error("open failed: " + opened.error().message);
  out->session = std::move(*opened);
  return out;
}

// Goes through column_info, which also fills in the kind from the type's name. An expected
// description therefore carries whatever kind column_info chose, and the tests that care about a
// kind check it separately.
connect::ColumnDescription pg_col(std::string name, std::int32_t ordinal, std::string type,
                               std::optional<std::int32_t> length = std::nullopt,
                               std::optional<std::int32_t> precision = std::nullopt,
                               std::optional<std::int32_t> scale = std::nullopt, bool nullable = true) {
  return column_info(core::SourceType::PostgreSql, std::move(name), ordinal, std::move(type), length, precision, scale,
                     nullable);
}

TEST(PostgresOperations, CatalogListings) {
  PG_OPS_NEEDS_SERVER();
  auto s = pg_ops_open(false);
  // Comparing the whole result with a text also covers failure: a result that holds an error is
  // unequal to any text.
  EXPECT_EQ(run_on(s->io, s->session->current_user()), "postgres");
  auto databases = run_on(s->io, s->session->list_databases());
  ASSERT_TRUE(databases);
  // Other tests of this program make databases of their own on the same server.
  EXPECT_NE(std::ranges::find(*databases, std::string("postgres")), databases->end());
  EXPECT_TRUE(std::ranges::none_of(*databases, [](const std::string& d) { return d.starts_with("template"); }))
      << "the templates are never listed";
  // The order is part of the contract for databases. For objects, below, both sides are sorted
  // first, so their order is not checked.
  EXPECT_TRUE(std::ranges::is_sorted(*databases));

  auto objects = run_on(s->io, s->session->list_database_objects());
  ASSERT_TRUE(objects) << objects.error().message;
  std::vector<SourceObject> ours;
  for (const SourceObject& o : *objects) {
    // Holds for each object on the server, whoever made it. The dot after pg_toast keeps this
    // check off pg_toastx, which is dealt with by the exact comparison below.
    EXPECT_FALSE(o.name.starts_with("pg_catalog.") || o.name.starts_with("information_schema.") ||
                 o.name.starts_with("pg_toast.") || o.name.starts_with("pg_temp"))
        << o.name;
    // Objects of other tests may be on the server too, so only these three schemas are compared
    // exactly. pg_toastx is collected although `expected` has no entry for it: if the listing let
    // pg_toastx.t through, the comparison would fail.
    if (o.name.starts_with("qvr_ops.") || o.name.starts_with("pg_toastx.") || o.name.starts_with("pgxtoast.")) {
      ours.push_back(o);
    }
  }
  // The pattern's underscore is escaped: a schema named like the system's but for that character
  // is listed, one that merely starts with the system prefix is not. PostgreSQL keeps the first
  // 63 bytes of a longer name; the line feed's table is left out.
  std::vector<SourceObject> expected{{"pgxtoast.t", OK::Table},
                                     {"qvr_ops.\"a\"\"b\"", OK::Table},
                                     {"qvr_ops.cols", OK::Table},
                                     {"qvr_ops.ft", OK::Table},
                                     {"qvr_ops." + kLongName.substr(0, 63), OK::Table},
                                     {"qvr_ops.mv", OK::View},
                                     {"qvr_ops.parted", OK::Table},
                                     {"qvr_ops.parted_low", OK::Table},
                                     {"qvr_ops.Upper", OK::Table},
                                     {"qvr_ops.v", OK::View},
                                     {"qvr_ops.words", OK::Table},
                                     {"qvr_ops.\"x y\"", OK::Table},
                                     {"qvr_ops.\"é\"", OK::Table}};
  // Both lists are put in the same byte order by name, so `expected` can be written in any order.
  auto by_name = [](const SourceObject& a, const SourceObject& b) { return a.name < b.name; };
  std::sort(ours.begin(), ours.end(), by_name);
  std::sort(expected.begin(), expected.end(), by_name);
  // Also fixes how names are written: cols and Upper stand bare, capital included, while a space,
  // a quote or a letter outside ASCII puts the part in double quotes, with an inner quote doubled.
  EXPECT_EQ(ours, expected);
}

TEST(PostgresOperations, DescribeObject) {
  PG_OPS_NEEDS_SERVER();
  auto s = pg_ops_open(false);
  auto cols = run_on(s->io, s->session->describe_object({"qvr_ops.cols", OK::Table}, OK::Table));
  ASSERT_TRUE(cols) << cols.error().message;
  // The result has two levels: the outer one says whether the question could be answered, the
  // inner one whether such an object exists.
  ASSERT_TRUE(*cols);
  // Ordinals are the server's own column numbers, so the dropped second column leaves a gap: `id`
  // is 1 and `short` is 3. A length of -1 stands for character text without a limit, as with
  // `free` and `body`, while varchar(20) gives 20. An integer has precision 32 and scale 0,
  // numeric(12,2) has 12 and 2. The domain posint is described by its base type, integer, but the
  // enum only as user-defined.
  const std::vector<connect::ColumnDescription> expected{pg_col("id", 1, "integer", std::nullopt, 32, 0, false),
                                                      pg_col("short", 3, "character varying", 20),
                                                      pg_col("free", 4, "character varying", -1),
                                                      pg_col("body", 5, "text", -1),
                                                      pg_col("amount", 6, "numeric", std::nullopt, 12, 2),
                                                      pg_col("at", 7, "timestamp with time zone"),
                                                      pg_col("span", 8, "interval"),
                                                      pg_col("tags", 9, "array"),
                                                      pg_col("feel", 10, "user-defined"),
                                                      pg_col("n", 11, "integer", std::nullopt, 32, 0),
                                                      pg_col("doc", 12, "jsonb")};
  EXPECT_EQ((*cols)->columns, expected);
  EXPECT_EQ((*cols)->name, "qvr_ops.cols");
  EXPECT_EQ((*cols)->type, OK::Table);
  // pg_col took these kinds from column_info, so the comparison above cannot show that they are
  // the right ones. Here they are stated outright: an interval counts as Time, and arrays and
  // enums are Unsupported.
  EXPECT_EQ(expected[5].kind, CK::DateTimeOffset);
  EXPECT_EQ(expected[6].kind, CK::Time);
  EXPECT_EQ(expected[7].kind, CK::Unsupported);
  EXPECT_EQ(expected[8].kind, CK::Unsupported);

  // One question to describe_object: a name, the kind it is asked as, and whether an object should
  // be found.
  struct Case {
    std::string name;
    OK kind;
    bool found;
  };
  // The kind must fit as well as the name. A materialized view is found as a View and not as a
  // Table; partitioned and foreign tables are found as Tables. Case counts, so qvr_ops.upper does
  // not find qvr_ops.Upper, and a quoted part is read as the listing writes it.
  const std::vector<Case> cases{
      {"qvr_ops.v", OK::View, true},        {"qvr_ops.v", OK::Table, false},        {"qvr_ops.mv", OK::View, true},
      {"qvr_ops.mv", OK::Table, false},     {"qvr_ops.parted", OK::Table, true},    {"qvr_ops.ft", OK::Table, true},
      {"qvr_ops.cols", OK::View, false},    {"qvr_ops.upper", OK::Table, false},    {"qvr_ops.Upper", OK::Table, true},
      {"qvr_ops.\"x y\"", OK::Table, true}, {"qvr_ops.cols", OK::Procedure, false}, {"qvr_ops.none", OK::Table, false}};
  for (const Case& c : cases) {
    auto d = run_on(s->io, s->session->describe_object({c.name, c.kind}, c.kind));
    ASSERT_TRUE(d) << c.name;
    // A wrong kind or an unknown name is an ordinary answer of none, not an error, hence the
    // ASSERT_TRUE on the outer result first.
    EXPECT_EQ(d->has_value(), c.found) << c.name;
  }
  // Without a schema nothing is asked: the server is gone, and still the answer is none.
  PostgreSqlServer::tls().sql_or_throw(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'Quorvia Desktop';");
  auto bare = run_on(s->io, s->session->describe_object({"cols", OK::Table}, OK::Table));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare);
  // The counterpart that gives the check above its meaning: an operation that does need the server
  // fails, so the connection really was gone when `bare` was answered. The session is of no use
  // after this, so these checks have to stay last.
  EXPECT_FALSE(run_on(s->io, s->session->current_user()));
}

// Needs no server, since prepare_statement_parameters only turns text and values into other text
// and values.
TEST(PostgresOperations, StatementParametersAreRewrittenAndBound) {
  const std::vector<SqlParam> params{{"a", SourceValue(std::string("x"))}, {"id", SourceValue(std::int64_t{7})}};
  // Each use of a marker gets a number and a value of its own: @a stands twice, so it becomes $1
  // and $3 and "x" is sent twice. The first cast has the server take the parameter as text, the
  // second turns that text into the value's type, here int8 for 7.
  EXPECT_EQ(prepare_statement_parameters("UPDATE t SET a = @a WHERE id = @id AND b = @a", params),
            (PostgresStatement{"UPDATE t SET a = $1::text::text WHERE id = $2::text::int8 AND b = $3::text::text",
                               {"x", "7", "x"}}));
  // Markers inside single quotes, double quotes and dollar quotes are left alone. @ID is left too,
  // because names are matched with their case. Only arr[@a] is rewritten, so one value is sent and
  // the unused `id` is not.
  EXPECT_EQ(prepare_statement_parameters("SELECT '@a', \"@a\", $$@a$$, @ID, arr[@a]", params),
            (PostgresStatement{"SELECT '@a', \"@a\", $$@a$$, @ID, arr[$1::text::text]", {"x"}}));
  const std::vector<SqlParam> lists{
      {"n", TypedNull{CK::Integer}},
      {"l", ValueList{{std::string("p"), std::string("q\""), std::string("r\\")}, CK::Text}},
      {"e", ValueList{{}, CK::Integer}}};
  EXPECT_EQ(prepare_statement_parameters("@n @l @e", lists),
            (PostgresStatement{"$1::text::int8 $2::text::text[] $3::text::int8[]",
                               {std::nullopt, R"({"p","q\"","r\\"})", "{}"}}));
}

TEST(PostgresOperations, WritesInATransaction) {
  PG_OPS_NEEDS_SERVER();
  PostgreSqlServer& server = pg_ops_server();
  // Made anew here rather than in the shared schema, so rows from an earlier run cannot disturb
  // the counts and ids below.
  server.sql_or_throw("DROP TABLE IF EXISTS qvr_ops.w; CREATE TABLE qvr_ops.w (id int8, n int8, t text);");
  auto s = pg_ops_open(true);
  PostgresSession& session = *s->session;
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  // @a is used three times and bound each time as an int8, so the ids become 1, 1 + 1 = 2 and 1 +
  // 2 = 3. The first row takes the NULL for n, the other two take the text with the apostrophe.
  const std::string insert = "INSERT INTO qvr_ops.w VALUES (@a, @n, 'x'), (@a + 1, 2, @t), (@a + 2, 3, @t)";
  const std::vector<SqlParam> values{
      {"a", SourceValue(std::int64_t{1})}, {"n", TypedNull{CK::Integer}}, {"t", SourceValue(std::string("it's"))}};
  EXPECT_EQ(run_on(s->io, session.execute_statement(insert, values)), 3u);
  // No row has id 9. A statement that touches nothing succeeds with a count of 0.
  EXPECT_EQ(run_on(s->io, session.execute_statement("UPDATE qvr_ops.w SET n = 0 WHERE id = @a",
                                                    {{"a", SourceValue(std::int64_t{9})}})),
            0u);
  ASSERT_TRUE(run_on(s->io, session.commit()));
  // Read outside the session under test, so it shows what was really committed.
  EXPECT_EQ(server.sql_or_throw("SELECT id, n IS NULL, t FROM qvr_ops.w ORDER BY id;"), "1|t|x\n2|f|it's\n3|f|it's\n");

  // One hash over whole rows in the order of their ids: a change to any column, or a row lost or
  // added, gives another digest.
  const std::string digest = "SELECT md5(string_agg(w::text, ',' ORDER BY id)) FROM qvr_ops.w;";
  const std::string before = server.sql_or_throw(digest);
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  // The count of 3 shows that the DELETE did run inside the transaction, so the equal digest
  // afterwards is the work of the rollback.
  EXPECT_EQ(run_on(s->io, session.execute_statement("DELETE FROM qvr_ops.w", {})), 3u);
  ASSERT_TRUE(run_on(s->io, session.rollback()));
  EXPECT_EQ(server.sql_or_throw(digest), before);

  // Markers in comments and dollar quotes stay as written, an apostrophe in either shields
  // nothing, and each value is bound where the server reads code.
  const std::vector<SqlParam> two{{"y", SourceValue(std::int64_t{5})}, {"t", SourceValue(std::string("v"))}};
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  // The apostrophe in "don't" must not open a string, or the markers after it would be missed.
  // Only the first @y and the last @t are bound, as 5 and v; the dollar-quoted text keeps its own
  // @t, which gives "it's @t" followed by "v".
  EXPECT_EQ(run_on(s->io, session.execute_statement(
                              "INSERT INTO qvr_ops.w (id, t) VALUES (@y -- don't forget\n, $$it's @t$$ || @t) /* @y */",
                              two)),
            1u);
  ASSERT_TRUE(run_on(s->io, session.commit()));
  EXPECT_EQ(server.sql_or_throw("SELECT t FROM qvr_ops.w WHERE id = 5;"), "it's @tv\n");

  // A read-only session has its writes refused by the server.
  auto reader = pg_ops_open(false);
  // The reader logs in as the same superuser, so the refusal comes from the session being
  // read-only and not from a lack of rights on the table.
  auto refused = run_on(reader->io, reader->session->execute_statement("DELETE FROM qvr_ops.w", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::operationNotAllowed);
}

// The parameter is named after the column it writes or matches. `patch` stays unset unless a test
// decides whether a NULL keeps the column (true) or is written to it (false).
core::Binding pg_ops_binding(std::string column, core::BindingValueSource source,
                             std::optional<bool> patch = std::nullopt) {
  core::Binding b;
  b.parameter = std::move(column);
  b.source = source;
  b.patch = patch;
  return b;
}

// The statement's parameters with the row's values, by binding position.
std::vector<SqlParam> pg_ops_values(const WriteStatement& statement, const std::map<std::size_t, ParamValue>& row) {
  std::vector<SqlParam> out;
  // The order follows the statement's parameters, not the bindings. `row` needs an entry for each
  // binding the statement refers to: a missing one makes at() throw.
  for (const StatementParameter& p : statement.parameters) out.push_back({p.name, row.at(p.binding_index)});
  return out;
}

// For literals that are valid decimals; the parsed value is taken without a check.
SourceValue pg_ops_decimal(std::string_view text) { return *Decimal::parse(text); }
// Keeps the instant in UTC together with the offset it was written in: 12:00 at +02:00 becomes
// 10:00 UTC with an offset of 7200 seconds.
SourceValue pg_ops_zoned(std::string_view text) {
  const auto parsed = tabrix::core::parse_rfc3339(text);
  return SourceDateTimeOffset{parsed->to_utc(), parsed->offset_seconds()};
}

TEST(PostgresOperations, GeneratedWritesRunThroughTheSession) {
  PG_OPS_NEEDS_SERVER();
  using S = core::BindingValueSource;
  PostgreSqlServer& server = pg_ops_server();
  // The table is called w "t" and one column a"b: the doubled quotes in this script are SQL's way
  // of writing one quote. The builder below is given the plain names and has to do that quoting
  // itself.
  server.sql_or_throw(
      "DROP TABLE IF EXISTS qvr_ops.\"w \"\"t\"\"\"; CREATE TABLE qvr_ops.\"w \"\"t\"\"\" (id int8 PRIMARY KEY, "
      "\"a\"\"b\" text, n numeric(38,10), at timestamptz, keep text);");
  const ObjectName table{std::string("qvr_ops"), "w \"t\""};
  // The position of a binding in this vector is the key under which a row gives its value: 0 is
  // id, 1 is a"b, 2 is n, 3 is at and 4 is keep. The test gives the values for the Const, Now and
  // User sources as well.
  const auto insert =
      build_write_statement(core::SourceType::PostgreSql, core::WriteOperation::Insert, table,
                            std::vector<core::Binding>{pg_ops_binding("id", S::New), pg_ops_binding("a\"b", S::New),
                                                       pg_ops_binding("n", S::Const), pg_ops_binding("at", S::Now),
                                                       pg_ops_binding("keep", S::User)});
  // a"b is bound twice: position 0 carries its new value and position 2 the marker that clears it.
  // Position 1 is the key that selects the row. n writes a NULL as it is (patch false), keep
  // ignores one (patch true).
  const auto update = build_write_statement(
      core::SourceType::PostgreSql, core::WriteOperation::Update, table,
      std::vector<core::Binding>{pg_ops_binding("a\"b", S::New), pg_ops_binding("id", S::Key),
                                 pg_ops_binding("a\"b", S::Cleared), pg_ops_binding("n", S::New, false),
                                 pg_ops_binding("keep", S::New, true), pg_ops_binding("at", S::Const)});
  const auto remove = build_write_statement(core::SourceType::PostgreSql, core::WriteOperation::Delete, table,
                                            std::vector<core::Binding>{pg_ops_binding("id", S::Key)});
  // All three are dereferenced below, so a statement that could not be built must end the test
  // here.
  ASSERT_TRUE(insert && update && remove);
  auto s = pg_ops_open(true);
  PostgresSession& session = *s->session;
  auto run = [&](const WriteStatement& statement, const std::map<std::size_t, ParamValue>& row) {
    return run_on(s->io, session.execute_statement(statement.text, pg_ops_values(statement, row)));
  };
  // Everything that could upset quoting or rewriting in one value: an apostrophe, double quotes, a
  // character of four bytes in UTF-8, something that looks like a marker, and a backslash at the
  // very end.
  const std::string emoji = "it's \"\xF0\x9F\x98\x80\" @v1 \\";
  const ParamValue no_text = TypedNull{CK::Text};
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  // The decimal has 18 digits before the point and 10 after it, more than a double can hold, so it
  // only comes back whole if it never passes through floating point. The second insert uses the
  // smallest step that numeric(38,10) can store.
  EXPECT_EQ(run(*insert, {{0, SourceValue(std::int64_t{1})},
                          {1, SourceValue(emoji)},
                          {2, pg_ops_decimal("123456789012345678.9012345678")},
                          {3, pg_ops_zoned("2024-05-15T12:00:00.123456+02:00")},
                          {4, SourceValue(std::string("k1"))}}),
            1u);
  EXPECT_EQ(run(*insert, {{0, SourceValue(std::int64_t{2})},
                          {1, SourceValue(std::string("x"))},
                          {2, pg_ops_decimal("-0.0000000001")},
                          {3, TypedNull{CK::DateTimeOffset}},
                          {4, SourceValue(std::string("k2"))}}),
            1u);
  ASSERT_TRUE(run_on(s->io, session.commit()));
  // The readers of this query set the time zone to UTC first, because a timestamptz is printed in
  // the zone of the connection that reads it. A NULL shows as nothing between two bars.
  const std::string rows = "SELECT id, \"a\"\"b\", n, at, keep FROM qvr_ops.\"w \"\"t\"\"\" ORDER BY id;";
  EXPECT_EQ(server.sql_or_throw("SET TimeZone = 'UTC'; " + rows),
            "1|" + emoji + "|123456789012345678.9012345678|2024-05-15 10:00:00.123456+00|k1\n2|x|-0.0000000001||k2\n");

  // Row 1: NULL for the patching binding keeps its column, the plain one is written NULL. Row 2:
  // the clear marker empties its column whatever the new value.
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  // With the marker at 0, the NULL for a"b leaves its text in place even though that binding sets
  // no patch. n is emptied, keep stays k1, and at takes the constant.
  EXPECT_EQ(run(*update, {{0, no_text},
                          {1, SourceValue(std::int64_t{1})},
                          {2, SourceValue(std::int64_t{0})},
                          {3, TypedNull{CK::Decimal}},
                          {4, no_text},
                          {5, pg_ops_zoned("2000-01-01T00:00:00Z")}}),
            1u);
  // With the marker at 1, a"b ends as NULL and "gone" is not written. Since n has a scale of 10,
  // the 1.5 is read back as 1.5000000000.
  EXPECT_EQ(run(*update, {{0, SourceValue(std::string("gone"))},
                          {1, SourceValue(std::int64_t{2})},
                          {2, SourceValue(std::int64_t{1})},
                          {3, pg_ops_decimal("1.5")},
                          {4, SourceValue(std::string("k2 new"))},
                          {5, pg_ops_zoned("2001-02-03T04:05:06Z")}}),
            1u);
  ASSERT_TRUE(run_on(s->io, session.commit()));
  const std::string updated =
      "1|" + emoji + "||2000-01-01 00:00:00+00|k1\n2||1.5000000000|2001-02-03 04:05:06+00|k2 new\n";
  EXPECT_EQ(server.sql_or_throw("SET TimeZone = 'UTC'; " + rows), updated);

  const std::string digest = "SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM qvr_ops.\"w \"\"t\"\"\" t;";
  const std::string before = server.sql_or_throw(digest);
  ASSERT_TRUE(run_on(s->io, session.begin_write()));
  EXPECT_EQ(run(*remove, {{0, SourceValue(std::int64_t{1})}}), 1u);
  ASSERT_TRUE(run_on(s->io, session.rollback()));
  EXPECT_EQ(server.sql_or_throw(digest), before);
  // Runs after the rollback without a begin_write: the session still takes statements, and a key
  // that matches no row gives 0.
  EXPECT_EQ(run(*remove, {{0, SourceValue(std::int64_t{7})}}), 0u);
}

// What a read reported, beside the rows its consumer took. The two can differ: a consumer that
// leaves early has fewer rows than were read.
struct PgOpsRead {
  std::expected<ReadOutcome, ConnectorError> outcome;
  std::vector<TextRow> rows;
};

// Runs `read` with a consumer that takes at most `keep` rows and then drops its receiver.
PgOpsRead pg_ops_read(PgOpsSession& s, const PreparedRead& read, std::size_t keep = SIZE_MAX) {
  // The channel is far smaller than most results here, so the read depends on the consumer making
  // room, and it can notice while rows are still to come that the consumer has left.
  auto [sender, receiver] = platform::make_bounded<TextRow>(s.io.get_executor(), 4);
  PgOpsRead out;
  bool consumed = false;
  // Only queued here; it starts once run_on drives the context. The lambda captures nothing and
  // takes all it needs as parameters, because a coroutine keeps its parameters but not the closure
  // it was called on, which is gone after this statement. The references stay valid since the
  // function does not return before `consumed` is set.
  asio::co_spawn(
      s.io,
      [](RowReceiver r, std::vector<TextRow>& rows, std::size_t keep, bool& done) -> asio::awaitable<void> {
        // Ends in one of two ways: no row comes any more because the sender is gone, or `keep`
        // rows are taken. In the second case the coroutine finishes and destroys `r`, which is how
        // the read learns that its receiver has left.
        while (rows.size() < keep) {
          std::optional<TextRow> row = co_await r.recv();
          if (!row) break;
          rows.push_back(std::move(*row));
        }
        done = true;
      }(std::move(receiver), out.rows, keep, consumed),
      asio::detached);
  // The read can end while the last rows still wait in the channel, so the context is run on until
  // the consumer is done; otherwise `out.rows` could be returned incomplete.
  out.outcome = run_on(s.io, s.session->run_read(read, std::move(sender)));
  while (!consumed) s.io.run_one();
  return out;
}

PreparedRead pg_ops_prepared(std::string statement, std::vector<std::string> columns, std::uint64_t cap = 1000,
                             std::vector<SqlParam> params = {}) {
  PreparedRead read;
  read.statement = std::move(statement);
  // Each column gets the same ordinal and the type text: the tests using this compare the texts
  // delivered and choose columns by name.
  for (std::string& c : columns) read.columns.push_back(pg_col(std::move(c), 1, "text"));
  read.row_cap = cap;
  read.params = std::move(params);
  return read;
}

TEST(PostgresOperations, ReadsStreamAndStopEarly) {
  PG_OPS_NEEDS_SERVER();
  auto s = pg_ops_open(false);
  struct Case {
    std::uint64_t rows;
    std::uint64_t cap;
    std::uint64_t sent;
  };
  // The cap and the result's own size each get their turn as the limit: 250 rows under a cap of
  // 100 send 100, 40 rows send all 40, and a cap of 0 sends none without being an error. All cases
  // share one session, so a read cut short must leave it ready for the next.
  for (const Case& c : std::vector<Case>{{250, 100, 100}, {40, 100, 40}, {2500, 2001, 2001}, {3, 0, 0}}) {
    PgOpsRead r = pg_ops_read(
        *s, pg_ops_prepared("SELECT g FROM generate_series(1, " + std::to_string(c.rows) + ") g", {"g"}, c.cap));
    ASSERT_TRUE(r.outcome) << r.outcome.error().message;
    EXPECT_EQ(r.outcome->rows, c.sent);
    ASSERT_EQ(r.rows.size(), c.sent);
    if (c.sent > 0) {
      // The rows count up from 1, so with the size already checked, a last row equal to the count
      // speaks for the first rows having come in order: 100 rows end with "100".
      EXPECT_EQ(r.rows.back(), TextRow{std::to_string(c.sent)});
    }
  }
  // A consumer that leaves after one row of a huge result: the read ends quietly, and the session
  // is ready at once, outside any transaction.
  PgOpsRead dropped =
      pg_ops_read(*s, pg_ops_prepared("SELECT generate_series(1, 100000000) AS g", {"g"}, UINT64_MAX), 1);
  // Leaving early is no failure: the outcome must be a success although nearly all of the result
  // was never taken.
  ASSERT_TRUE(dropped.outcome) << dropped.outcome.error().message;
  EXPECT_EQ(dropped.rows, std::vector<TextRow>{TextRow{"1"}});
  EXPECT_FALSE(s->session->client().in_transaction());
  auto one = run_on(s->io, query_text_rows(s->session->client(), "SELECT 1::text", {}));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<TextRow>{TextRow{"1"}});
}

TEST(PostgresOperations, ReadsDeliverTheServersTexts) {
  PG_OPS_NEEDS_SERVER();
  auto s = pg_ops_open(false);
  // The statement ends in a semicolon and a comment, and both must be dealt with before it can
  // stand inside another query. The columns are asked for in another order than the table's, and
  // the rows must follow the request.
  PgOpsRead r = pg_ops_read(*s, pg_ops_prepared("SELECT * FROM qvr_ops.cols ORDER BY id ; -- c",
                                                {"id", "doc", "tags", "feel", "amount", "body"}));
  ASSERT_TRUE(r.outcome) << r.outcome.error().message;
  EXPECT_EQ(r.rows,
            (std::vector<TextRow>{{"1", R"({"k": [1, "two"]})", "{1,NULL,3}", "tense", "12.50", "it's"},
                                  {"2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));

  // A text ending in a line comment keeps the closing parenthesis of the wrapping query.
  EXPECT_EQ(pg_ops_read(*s, pg_ops_prepared("SELECT id FROM qvr_ops.cols WHERE id = 1 -- last", {"id"})).rows,
            (std::vector<TextRow>{{"1"}}));

  // Result columns beyond the chosen ones are read when the shape says so.
  PreparedRead shaped = pg_ops_prepared("SELECT id, body, amount FROM qvr_ops.cols WHERE id = 1", {"amount"});
  // `columns` names amount alone, but with this shape `result_columns` decides what a row holds,
  // so all three come back.
  shaped.result_shape = ResultShape::ResultColumns;
  shaped.result_columns = {pg_col("id", 1, "integer"), pg_col("body", 2, "text"), pg_col("amount", 3, "numeric")};
  EXPECT_EQ(pg_ops_read(*s, shaped).rows, (std::vector<TextRow>{{"1", "it's", "12.50"}}));

  // Lists bind as arrays; texts with a quote, a backslash and a comma come back whole.
  PgOpsRead ints =
      pg_ops_read(*s, pg_ops_prepared("SELECT id FROM qvr_ops.words WHERE id = ANY(@ids) ORDER BY id", {"id"}, 100,
                                      {{"ids", ValueList{{std::int64_t{1}, std::int64_t{3}}, CK::Integer}}}));
  EXPECT_EQ(ints.rows, (std::vector<TextRow>{{"1"}, {"3"}}));
  PgOpsRead texts = pg_ops_read(
      *s,
      pg_ops_prepared(
          "SELECT id FROM qvr_ops.words WHERE w = ANY(@ws) ORDER BY id", {"id"}, 100,
          {{"ws", ValueList{{std::string("a\"quote"), std::string("back\\slash"), std::string("com,ma")}, CK::Text}}}));
  EXPECT_EQ(texts.rows, (std::vector<TextRow>{{"2"}, {"3"}, {"4"}}));
  PgOpsRead null =
      pg_ops_read(*s, pg_ops_prepared("SELECT @n IS NULL AS isnull", {"isnull"}, 100, {{"n", TypedNull{CK::Integer}}}));
  // "true" is the result of casting a boolean to text; PostgreSQL's plain output would be "t".
  EXPECT_EQ(null.rows, (std::vector<TextRow>{{"true"}}));

  // A column name no identifier can be fails before the server is asked (which would answer
  // that the table does not exist).
  PgOpsRead refused = pg_ops_read(*s, pg_ops_prepared("SELECT * FROM qvr_ops.no_such_table", {std::string(129, 'c')}));
  EXPECT_EQ(refused.outcome, std::unexpected(connect_error(K::objectNotAllowed, "An identifier is malformed.")));
  EXPECT_TRUE(refused.rows.empty());
  // The same missing table with a usable column name gets as far as the server, whose answer is
  // reported as shapeChanged. The different error above therefore shows that the malformed name
  // was caught first.
  PgOpsRead missing = pg_ops_read(*s, pg_ops_prepared("SELECT * FROM qvr_ops.no_such_table", {"c"}));
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().kind, K::shapeChanged);
  // A failed read must not leave its transaction open, or the session's next operation would run
  // into it.
  EXPECT_FALSE(s->session->client().in_transaction());
}

TEST(PostgresOperations, DescribeQueryNeverRuns) {
  PG_OPS_NEEDS_SERVER();
  PostgreSqlServer& server = pg_ops_server();
  // Writes are allowed on purpose: in a read-only session the server would refuse the UPDATE and
  // DELETE below, and that could hide a description that runs its statement.
  auto s = pg_ops_open(true);
  using Described = std::expected<std::optional<std::vector<connect::ColumnDescription>>, ConnectorError>;
  EXPECT_EQ(run_on(s->io, s->session->describe_query("SELECT 1 AS x;", {})),
            Described(std::vector<connect::ColumnDescription>{pg_col("x", 1, "integer")}));
  EXPECT_EQ(pg_col("x", 1, "integer").kind, CK::Integer);
  // A statement without a result is described by an empty list of columns, which is not the same
  // as the optional holding nothing.
  EXPECT_EQ(run_on(s->io, s->session->describe_query("UPDATE qvr_ops.words SET n = n + 1", {})),
            Described(std::vector<connect::ColumnDescription>{}));
  // Run, this would divide by zero and delete every word.
  const std::vector<SqlParam> two{{"a", SourceValue(std::int64_t{0})}, {"b", TypedNull{CK::Text}}};
  // The types show the effect of the parameter casts: @a is bound as int8, so 1 / @a is a bigint,
  // and the typed NULL makes @b text. An array appears here under PostgreSQL's internal name
  // _int4, whereas describe_object says "array".
  EXPECT_EQ(run_on(s->io, s->session->describe_query(
                              "WITH d AS (DELETE FROM qvr_ops.words RETURNING id) SELECT 1 / @a AS q, @b AS r, "
                              "'{1}'::int4[] AS arr, now() AS at, (SELECT count(*) FROM d) AS k",
                              two)),
            Described(std::vector<connect::ColumnDescription>{
                pg_col("q", 1, "bigint"), pg_col("r", 2, "text"), pg_col("arr", 3, "_int4"),
                pg_col("at", 4, "timestamp with time zone"), pg_col("k", 5, "bigint")}));
  // The table was filled with four words, and a DELETE that had run would have left none.
  EXPECT_EQ(server.sql_or_throw("SELECT count(*) FROM qvr_ops.words;"), "4\n");
}

}  // namespace pg_operations_test
}  // namespace qvr::connect
