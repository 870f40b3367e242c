// The catalog answers of a SQL Server session against the scripted peer, whose decoder shares no
// code with the client: the peer answers only the catalog statements it is given word for word
// (anything else gets an empty answer), and its log shows each statement and its bound values as
// they went over the wire.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drivers/sqlserver/sqlserver_catalog.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/client/connection.hpp"

namespace qvr::connect {
namespace sqlserver_catalog_peer_test {
namespace asio = boost::asio;
namespace core = tabrix::core;
using connect::ColumnDescription;
using connect::ColumnKind;
using core::FieldType;
using connect::ObjectDescription;
using core::ObjectKind;
using connect::ParameterDescription;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TempFolder;

// The statements as the catalog must send them, character for character.
constexpr const char* kCurrentUser = "SELECT SUSER_SNAME();";
// Keeps only databases that are online and that the login may enter. HAS_DBACCESS gives null for a
// name it does not know, and the comparison with 1 drops that too.
constexpr const char* kDatabases =
    "SELECT name FROM sys.databases WHERE state = 0 AND HAS_DBACCESS(name) = 1 ORDER BY name;";
// The permission asked for depends on the kind: EXECUTE for a procedure, SELECT for a table or
// view. QUOTENAME keeps a name holding a dot or bracket from being read as several parts.
// sys.objects.type is char(2), so a table's type arrives as "U " with a trailing space.
constexpr const char* kObjects =
    "SELECT s.name, o.name, o.type FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.type IN "
    "('U', 'V', 'P') AND o.is_ms_shipped = 0 AND HAS_PERMS_BY_NAME(QUOTENAME(s.name) + '.' + QUOTENAME(o.name), "
    "'OBJECT', CASE o.type WHEN 'P' THEN 'EXECUTE' ELSE 'SELECT' END) = 1 ORDER BY s.name, o.name;";
// @P1 is the statement to describe and @P2 the declarations of its parameters, both as text, so
// the server describes the call without running it.
constexpr const char* kDescribe =
    "SELECT name, column_ordinal, system_type_name, is_nullable FROM sys.dm_exec_describe_first_result_set(@P1, @P2, "
    "0) WHERE is_hidden = 0 ORDER BY column_ordinal;";
// Schema and name are bound, never spliced into the text. The type comes back next to the id so
// that the caller can compare it with the kind it was asked for.
constexpr const char* kFind =
    "SELECT o.object_id, o.type FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE s.name = @P1 "
    "AND o.name = @P2 AND o.type IN ('U', 'V', 'P') AND o.is_ms_shipped = 0 AND HAS_PERMS_BY_NAME(QUOTENAME(s.name) + "
    "'.' + QUOTENAME(o.name), 'OBJECT', CASE o.type WHEN 'P' THEN 'EXECUTE' ELSE 'SELECT' END) = 1;";
// The casts turn the catalog's smaller integer types into int, so one column type covers all three
// numbers. TYPE_NAME over system_type_id names the base type of a column declared with an alias
// type.
constexpr const char* kColumns =
    "SELECT c.name, c.column_id, TYPE_NAME(c.system_type_id), CAST(c.max_length AS int), CAST(c.precision AS int), "
    "CAST(c.scale AS int), c.is_nullable FROM sys.columns c WHERE c.object_id = @P1 ORDER BY c.column_id;";
// A table type has no name by its system type, hence the ISNULL fallback. The join goes over
// user_type_id because is_table_type is a property of the user type. Parameters count from 1; id 0
// would be a return value.
constexpr const char* kParameters =
    "SELECT p.name, p.parameter_id, ISNULL(TYPE_NAME(p.system_type_id), 'table type'), CAST(p.max_length AS int), "
    "CAST(p.precision AS int), CAST(p.scale AS int), p.is_output, p.is_readonly, p.has_default_value, t.is_table_type "
    "FROM sys.parameters p JOIN sys.types t ON t.user_type_id = p.user_type_id WHERE p.object_id = @P1 AND "
    "p.parameter_id > 0 ORDER BY p.parameter_id;";
// Takes the object id that kFind returned. The server answers null when it has no text to show the
// account, for example for an encrypted module, so null is a normal answer here.
constexpr const char* kDefinition = "SELECT OBJECT_DEFINITION(@P1);";

/// One statement the peer answers: its exact text and the answer's tokens (a JSON list).
struct Scripted {
  // Goes between JSON quotes without escaping, so it must hold no double quote or backslash.
  const char* text;
  // Is pasted in raw as the last key of the statement's JSON object, so it may go on after the
  // token list with further keys, as the lost-connection test does with "delivery".
  std::string answer;
};

/// A result set of `columns` (JSON column objects) and `rows` (JSON value lists), then DONE.
std::string catalog_result(const std::string& columns, const std::vector<std::string>& rows) {
  // The column objects are pasted between the list's brackets, so callers pass them joined by
  // commas but without brackets of their own. With no rows, COLMETADATA is followed directly by a
  // DONE with a count of 0: an empty result, not a missing one.
  std::string tokens = R"j([{"token": "COLMETADATA", "columns": [)j" + columns + "]}";
  for (const std::string& row : rows) tokens += R"j(, {"token": "ROW", "values": [)j" + row + "]}";
  return tokens + fmt::format(R"j(, {{"token": "DONE", "status": 16, "rows": {}}}])j", rows.size());
}

// The answer has no COLMETADATA, so the statement fails before any result begins. The tests
// compare the kind and the code made from `number`; "refused" is only filler text.
std::string catalog_server_error(int number) {
  return fmt::format(R"j([{{"token": "ERROR", "number": {}, "class": 16, "message": "refused"}}, )j"
                     R"j({{"token": "DONE", "status": 2}}])j",
                     number);
}

// A bare column object without list brackets, so it can be handed to catalog_result or pasted into
// a hand-written token list.
const std::string kNameColumn = R"j({"name": "name", "type": "nvarchar", "length": 128})j";
// The type is char of length 2, which is why the rows below give "U ", "V " and "P " with their
// padding.
const std::string kFindColumns = R"j({"name": "object_id", "type": "int"}, {"name": "type", "type": "char", "length": 2})j";
// One entry for each expression kColumns selects, in the same order. A scripted row therefore
// needs seven values, and a change to the select list has to be made here too.
const std::string kColumnColumns =
    R"j({"name": "name", "type": "nvarchar", "length": 128}, {"name": "column_id", "type": "int"},
       {"name": "t", "type": "nvarchar", "length": 128}, {"name": "l", "type": "int"}, {"name": "p", "type": "int"},
       {"name": "s", "type": "int"}, {"name": "is_nullable", "type": "bit"})j";
// Ten entries in the order of kParameters' select list; catalog_parameter writes its values in
// this same order.
const std::string kParameterColumns =
    R"j({"name": "name", "type": "nvarchar", "length": 128}, {"name": "parameter_id", "type": "int"},
       {"name": "t", "type": "nvarchar", "length": 128}, {"name": "l", "type": "int"}, {"name": "p", "type": "int"},
       {"name": "s", "type": "int"}, {"name": "is_output", "type": "bit"}, {"name": "is_readonly", "type": "bit"},
       {"name": "has_default_value", "type": "bit"}, {"name": "is_table_type", "type": "bit"})j";
// OBJECT_DEFINITION returns nvarchar(max), so the column is declared with "max" and not with a
// number.
const std::string kDefinitionColumns = R"j({"name": "d", "type": "nvarchar", "length": "max"})j";
// Four values to a row, in the order kDescribe selects them. system_type_name carries the full
// type with its length, such as "nvarchar(50)".
const std::string kDescribeColumns =
    R"j({"name": "name", "type": "nvarchar", "length": 128}, {"name": "column_ordinal", "type": "int"},
       {"name": "system_type_name", "type": "nvarchar", "length": 256}, {"name": "is_nullable", "type": "bit"})j";

/// A peer that answers `script`, and a connection signed in to it.
class CatalogPeer {
 public:
  // Writes the script to a file, starts the peer on it, connects and signs in, so a test begins
  // with a session that is ready for catalog calls. A failed sign-in throws, because the ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit CatalogPeer(const std::vector<Scripted>& script) {
    std::string statements;
    for (const Scripted& s : script) {
      if (!statements.empty()) statements += ",\n";
      // "rpc" is set for every statement, including those without bound values, since the catalog
      // sends them all as RPCs; requests() reads only such events.
      statements += fmt::format(R"j({{"text": "{}", "rpc": true, "answer": {}}})j", s.text, s.answer);
    }
    // The peer is started here and not in an initializer list because it needs the path of the
    // finished script file.
    peer_.emplace(folder_.write("catalog.json", R"j({"version": 1, "encryption": "NotSupported", "statements": [)j" +
                                                      statements + "]}"));
    asio::ip::tcp::socket socket(io_);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(peer_->host()), peer_->port()));
    tesmark::Config config;
    config.host = "localhost";
    config.port = peer_->port();
    // Has to agree with the "encryption" value written to the script above; with both sides at
    // NotSupported the session stays in plain text.
    config.encryption = tesmark::EncryptionMode::NotSupported;
    config.sign_in = tesmark::SqlServerLogin{"reader", platform::SecretBytes(std::string_view("secret"))};
    // A connection is no default value, as the runner's results must be: it comes back wrapped.
    using Established = std::optional<std::expected<tesmark::Connection, tesmark::TdsError>>;
    // The coroutine reads its captures through the lambda, which is a temporary. That holds only
    // because run_on finishes the coroutine and returns its result before this full expression
    // ends.
    Established connection = tabrix::store::test::run_on(io_, [&]() -> asio::awaitable<Established> {
      co_return co_await tesmark::establish_connection(std::move(config), std::move(socket));
    }());
    // Two layers are unwrapped: the first star opens the optional, and the test then asks the
    // expected inside it whether sign-in worked.
    if (!*connection) throw std::runtime_error((*connection).error().display());
    connection_.emplace(std::move(**connection));
  }

  // Drives one operation to its end on the io_context the socket belongs to, so the tests can call
  // the catalog's coroutines like plain functions. T has to be default-constructible, as every
  // result of the runner must be.
  template <typename T>
  T run(asio::awaitable<T> op) {
    return tabrix::store::test::run_on(io_, std::move(op));
  }
  // Valid only until requests() is called. That call empties the optional, and dereferencing it
  // afterwards is undefined behaviour.
  tesmark::Connection& connection() { return *connection_; }

  /// Each RPC the peer received, as [statement, [[parameter, value]…]] after "stmt": the
  /// declaration text and the bound values.
  std::string requests() {
    connection_.reset();  // the close ends the session, so the log holds every request
    // Closing on this side returns before the peer has noticed it, so the log is read only once
    // the peer has recorded the close.
    EXPECT_TRUE(peer_->wait_for("close"));
    // The first parameter of each RPC is the statement text, so it is taken by value alone and the
    // rest become pairs. A statement without bound values still shows its empty declarations, as
    // ["params",""]. Sign-in and other events are filtered out.
    return peer_->select(
        "[[e['params'][0]['value'], [[p['name'], p['value']] for p in e['params'][1:]]] for e in events if "
        "e['event'] == 'rpc']");
  }

 private:
  // Members are destroyed in reverse order, so the folder with the script file outlives the peer
  // that was started on it.
  TempFolder folder_;
  std::optional<TdsPeer> peer_;
  // Declared before connection_, so the connection and its socket are destroyed while the
  // io_context they use still exists.
  asio::io_context io_;
  std::optional<tesmark::Connection> connection_;
};

/// `text` as a JSON string (the statements hold no character that needs escaping but quotes).
std::string catalog_json(const char* text) { return fmt::format("\"{}\"", text); }

// Runs the three listings one after another on a single session, so each answer must be read to
// its end before the next statement goes out. The rows mix good values with nulls and bad names to
// show which rows are dropped and which are mapped.
TEST(SqlServerCatalogPeer, ListingsSendTheirStatementsAndMapTheirRows) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  CatalogPeer peer({
      {kCurrentUser, catalog_result(R"j({"name": "", "type": "nvarchar", "length": 128})j", {"null"})},
      {kDatabases, catalog_result(kNameColumn, {R"j("master")j", "null", R"j("Sales 2024")j"})},
      {kObjects, catalog_result(R"j({"name": "s", "type": "nvarchar", "length": 128},
                                     {"name": "o", "type": "nvarchar", "length": 128},
                                     {"name": "type", "type": "char", "length": 2})j",
                                  {R"j("dbo", "Order Lines", "U ")j", R"j("dbo", "Orders", "V ")j",
                                   R"j("dbo", "GetOrders", "P ")j", R"j("dbo", "Odd", "UU")j", R"j(null, "NoSchema", "U ")j",
                                   R"j("dbo", "bad\u0001name", "U ")j", R"j("dbo", "NoType", null)j",
                                   R"j("sales", "2024", "U ")j"})},
  });
  const auto user = peer.run(sqlserver_current_user(peer.connection()));
  ASSERT_TRUE(user) << user.error().message;
  // A null name is an empty user, not an error.
  EXPECT_EQ(*user, "");
  const auto databases = peer.run(sqlserver_list_databases(peer.connection()));
  ASSERT_TRUE(databases) << databases.error().message;
  // Three rows give two names: the row with the null name is dropped and the others keep the
  // server's order.
  EXPECT_EQ(*databases, (std::vector<std::string>{"master", "Sales 2024"}));
  const auto objects = peer.run(sqlserver_list_database_objects(peer.connection()));
  ASSERT_TRUE(objects) << objects.error().message;
  // Eight rows give five objects. The null schema, the name with a control character and the null
  // type are dropped. The type "UU", which is neither a table's nor a view's, counts as a
  // procedure. Names are quoted only where needed: "Order Lines" for its space and "2024" for its
  // leading digit, while Orders stays bare.
  EXPECT_EQ(*objects, (std::vector<SourceObject>{{"dbo.\"Order Lines\"", ObjectKind::Table},
                                                 {"dbo.Orders", ObjectKind::View},
                                                 {"dbo.GetOrders", ObjectKind::Procedure},
                                                 {"dbo.Odd", ObjectKind::Procedure},
                                                 {"sales.\"2024\"", ObjectKind::Table}}));
  // Proves the order as well as the text: one request for each listing, with no declarations and
  // nothing bound.
  EXPECT_EQ(peer.requests(), fmt::format(R"j([[{0},[["params",""]]],[{1},[["params",""]]],[{2},[["params",""]]]])j",
                                         catalog_json(kCurrentUser), catalog_json(kDatabases),
                                         catalog_json(kObjects)));
}

// Together with the null row in the listing test this covers all three ways the answer can look:
// no row, a null and a name. The first two both give an empty string.
TEST(SqlServerCatalogPeer, CurrentUserIsEmptyWithoutARowAndTheNameOtherwise) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // Each case pairs the rows the peer returns with the user expected from them.
  const std::pair<std::vector<std::string>, const char*> cases[] = {{{}, ""}, {{R"j("sa")j"}, "sa"}};
  for (const auto& [rows, expected] : cases) {
    CatalogPeer peer({{kCurrentUser, catalog_result(R"j({"name": "", "type": "nvarchar", "length": 128})j", rows)}});
    const auto user = peer.run(sqlserver_current_user(peer.connection()));
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, expected);
  }
}

// The error arrives in the middle of a result that has already delivered "master", so the listing
// must read on to the end before it may report success.
TEST(SqlServerCatalogPeer, AServerErrorEndsAListingWithItsKindAndNumber) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // The error after a row: nothing partial comes back.
  CatalogPeer peer({{kDatabases, R"j([{"token": "COLMETADATA", "columns": [)j" + kNameColumn +
                                       R"j(]}, {"token": "ROW", "values": ["master"]},)j"
                                       R"j({"token": "ERROR", "number": 916, "class": 16, "message": "no"},)j"
                                       R"j({"token": "DONE", "status": 2}])j"}});
  const auto databases = peer.run(sqlserver_list_databases(peer.connection()));
  ASSERT_FALSE(databases);
  EXPECT_EQ(databases.error().kind, ConnectorErrorKind::permissionDenied);
  // The text is the client's own wording for this kind of error; the server's message, "no", does
  // not show through.
  EXPECT_EQ(databases.error().message, "The account cannot read that object.");
  // The server's number is kept as text, so callers can still tell errors of the same kind apart.
  EXPECT_EQ(databases.error().code, "916");
}

// The query and its declarations travel as the two bound strings of kDescribe. A parameter's kind
// decides its declaration: a 64-bit integer becomes "@id bigint" and a typed null of kind Date
// becomes "@day date".
TEST(SqlServerCatalogPeer, DescribeQueryDeclaresEachParameterByItsKind) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const std::string query = "SELECT id, name, notes FROM dbo.t WHERE id = @id AND day = @day";
  struct Case {
    std::vector<SqlParam> params;
    const char* declarations;
  };
  // The second case passes no parameters although the query still names @id and @day: the
  // declarations come from the list given, not from the query's text.
  const Case cases[] = {
      {{{"id", SourceValue(std::int64_t{5})}, {"day", TypedNull{ColumnKind::Date}}}, "@id bigint, @day date"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations);
    CatalogPeer peer({{kDescribe, catalog_result(kDescribeColumns, {R"j("id", 1, "int", false)j",
                                                                        R"j("name", 2, "nvarchar(50)", true)j",
                                                                        R"j("notes", 3, "varchar(max)", null)j",
                                                                        R"j(null, null, null, true)j"})}});
    const auto columns = peer.run(sqlserver_describe_query(peer.connection(), query, c.params));
    ASSERT_TRUE(columns) << columns.error().message;
    // There are two layers to check: the outer one reports a failure, the inner one whether there
    // is a description at all.
    ASSERT_TRUE(columns->has_value());
    // The type name is cut at its parenthesis, so "nvarchar(50)" gives "nvarchar" and its length
    // is left unset. An unknown nullability reads as false. A row of nulls is kept, with an empty
    // name, ordinal 0 and an unsupported kind, so the number of columns still matches the result.
    EXPECT_EQ(**columns,
              (std::vector<ColumnDescription>{
                  {"id", 1, "int", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Integer, FieldType::Number},
                  {"name", 2, "nvarchar", std::nullopt, std::nullopt, std::nullopt, true, ColumnKind::Text, FieldType::Text},
                  {"notes", 3, "varchar", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Text, FieldType::Text},
                  {"", 0, "", std::nullopt, std::nullopt, std::nullopt, true, ColumnKind::Unsupported, std::nullopt}}));
    // The value 5 and the null date appear nowhere in the request: describing needs only the
    // types. With no parameters @P2 is still sent, as an empty string.
    EXPECT_EQ(peer.requests(), fmt::format(R"j([[{},[["params","@P1 nvarchar(4000),@P2 nvarchar(4000)"],["@P1","{}"],)j"
                                           R"j(["@P2","{}"]]]])j",
                                           catalog_json(kDescribe), query, c.declarations));
  }
}

// A direct describe passes the server's error on. Describing a procedure treats a refused
// prediction differently; see the last case of the procedure test.
TEST(SqlServerCatalogPeer, DescribeQueryFailsWithTheServersError) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  CatalogPeer peer({{kDescribe, catalog_server_error(11501)}});
  const auto columns = peer.run(sqlserver_describe_query(peer.connection(), "EXEC x", {}));
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().kind, ConnectorErrorKind::unknown);
  // A number that maps to no more specific kind becomes unknown, yet its code survives.
  EXPECT_EQ(columns.error().code, "11501");
}

/// A table or view's catalog rows: the find's answer (id 42, `type`) and its columns.
std::vector<Scripted> catalog_table_script(const char* type) {
  // `type` must be the padded two-character form, such as "U ". The id 42 is what the columns
  // request must then carry.
  return {{kFind, catalog_result(kFindColumns, {fmt::format(R"j(42, "{}")j", type)})},
          {kColumns, catalog_result(kColumnColumns, {R"j("id", 1, "int", 4, 10, 0, false)j",
                                                       R"j("name", 2, "nvarchar", 100, 0, 0, true)j",
                                                       R"j("notes", 3, "nvarchar", -1, 0, 0, true)j",
                                                       R"j("amount", 4, "decimal", 9, 10, 2, true)j",
                                                       R"j("at", 5, "datetime2", 7, 23, 3, false)j"})}};
}

// What catalog_table_script's rows must become. Lengths come in bytes and nvarchar takes two for
// each character, so 100 becomes 50, while -1, the mark for max, stays as it is. Each type keeps
// only the numbers that matter to it: decimal its precision 10 and scale 2, datetime2 its scale 3
// but not its precision 23, int none.
const std::vector<ColumnDescription> kTableColumns{
    {"id", 1, "int", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Integer, FieldType::Number},
    {"name", 2, "nvarchar", 50, std::nullopt, std::nullopt, true, ColumnKind::Text, FieldType::Text},
    {"notes", 3, "nvarchar", -1, std::nullopt, std::nullopt, true, ColumnKind::Text, FieldType::Text},
    {"amount", 4, "decimal", std::nullopt, 10, 2, true, ColumnKind::Decimal, FieldType::Number},
    {"at", 5, "datetime2", std::nullopt, std::nullopt, 3, false, ColumnKind::DateTime, FieldType::Date},
};

// Describing takes two steps, the find and then the columns, and the second is sent only when the
// first gave exactly one row of the kind asked for. Anything else is an empty description.
TEST(SqlServerCatalogPeer, TablesAndViewsAreFoundOnlyAsTheKindAsked) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // The name is bound without quotes or brackets, so dbo."Order Lines" and [dbo].[Order Lines]
  // lead to the same request.
  const std::string find = fmt::format(R"j([{},[["params","@P1 nvarchar(4000),@P2 nvarchar(4000)"],)j"
                                       R"j(["@P1","dbo"],["@P2","Order Lines"]]])j",
                                       catalog_json(kFind));
  // The id is bound as a number, so it stands here without quotes.
  const std::string columns = fmt::format(R"j([{},[["params","@P1 bigint"],["@P1",42]]])j", catalog_json(kColumns));
  struct Case {
    std::vector<Scripted> script;
    const char* object;
    ObjectKind kind;
    std::optional<ObjectDescription> described;
    std::string requests;
  };
  // The first two cases succeed. The others end with no description: a name without a schema, a
  // view asked for as a table, a table asked for as a procedure, two rows for one name, no row,
  // and a null type. All but the first of these send the find and stop there.
  const Case cases[] = {
      {catalog_table_script("U "), "dbo.\"Order Lines\"", ObjectKind::Table,
       ObjectDescription{"dbo.\"Order Lines\"", ObjectKind::Table, kTableColumns, {}, std::nullopt},
       "[" + find + "," + columns + "]"},
      {catalog_table_script("V "), "[dbo].[Order Lines]", ObjectKind::View,
       ObjectDescription{"dbo.\"Order Lines\"", ObjectKind::View, kTableColumns, {}, std::nullopt},
       "[" + find + "," + columns + "]"},
      // The catalog needs the schema: nothing is asked without one.
      {catalog_table_script("U "), "Order Lines", ObjectKind::Table, std::nullopt, "[]"},
      {catalog_table_script("V "), "dbo.[Order Lines]", ObjectKind::Table, std::nullopt, "[" + find + "]"},
      {catalog_table_script("U "), "dbo.[Order Lines]", ObjectKind::Procedure, std::nullopt, "[" + find + "]"},
      {{{kFind, catalog_result(kFindColumns, {R"j(42, "U ")j", R"j(43, "U ")j"})}}, "dbo.[Order Lines]",
       ObjectKind::Table, std::nullopt, "[" + find + "]"},
      {{{kFind, catalog_result(kFindColumns, {})}}, "dbo.[Order Lines]", ObjectKind::Table, std::nullopt,
       "[" + find + "]"},
      {{{kFind, catalog_result(kFindColumns, {R"j(42, null)j"})}}, "dbo.[Order Lines]", ObjectKind::Table,
       std::nullopt, "[" + find + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // Each case needs a peer of its own, because requests() closes the session.
    CatalogPeer peer(c.script);
    const core::ObjectRef object{c.object, c.kind};
    const auto described = peer.run(sqlserver_describe_object(peer.connection(), object, c.kind));
    // Not finding the object is still a success, with an empty optional inside; an error is kept
    // for a statement that failed.
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(*described, c.described);
    EXPECT_EQ(peer.requests(), c.requests);
  }
}

// Each script lets the description get one step further before the server refuses: at the find,
// the columns, the parameters and the definition. An error at any of them fails the whole
// description, so no half-filled one is returned.
TEST(SqlServerCatalogPeer, AFailingCatalogStatementFailsTheDescription) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const std::vector<std::vector<Scripted>> scripts{
      {{kFind, catalog_server_error(229)}},
      {{kFind, catalog_result(kFindColumns, {R"j(42, "U ")j"})}, {kColumns, catalog_server_error(229)}},
      {{kFind, catalog_result(kFindColumns, {R"j(42, "P ")j"})}, {kParameters, catalog_server_error(229)}},
      {{kFind, catalog_result(kFindColumns, {R"j(42, "P ")j"})}, {kParameters, catalog_result(kParameterColumns, {})},
       {kDefinition, catalog_server_error(229)}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    CatalogPeer peer(scripts[i]);
    // The kind has to match the type in the script's find row. Otherwise the description would end
    // as not found, and the failing statement after it would never be sent.
    const ObjectKind kind = i < 2 ? ObjectKind::Table : ObjectKind::Procedure;
    const core::ObjectRef object{"dbo.x", kind};
    const auto described = peer.run(sqlserver_describe_object(peer.connection(), object, kind));
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().kind, ConnectorErrorKind::permissionDenied);
    EXPECT_EQ(described.error().code, "229");
  }
}

// A server error on the prediction only means that no result is known, but a lost connection says
// nothing about the procedure, so here the whole description must fail.
TEST(SqlServerCatalogPeer, AConnectionLostWhileTheResultIsPredictedFailsTheDescription) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  // The peer closes the socket instead of answering the prediction: no answer about the procedure.
  CatalogPeer peer({{kFind, catalog_result(kFindColumns, {R"j(42, "P ")j"})},
                      {kParameters, catalog_result(kParameterColumns, {})},
                      {kDefinition, catalog_result(kDefinitionColumns, {"null"})},
                      {kDescribe, R"j([], "delivery": {"close_after": 0})j"}});
  const core::ObjectRef object{"dbo.x", ObjectKind::Procedure};
  const auto described = peer.run(sqlserver_describe_object(peer.connection(), object, ObjectKind::Procedure));
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind, ConnectorErrorKind::unreachable);
  // No server answer arrived, so there is no number to report.
  EXPECT_EQ(described.error().code, std::nullopt);
}

/// A parameter row as the catalog gives it.
std::string catalog_parameter(const char* name, int id, const char* type, int bytes, int precision, int scale,
                                bool output, bool readonly, bool has_default, bool table_type) {
  // Booleans are formatted as true and false, which is also their JSON form. `bytes` is the
  // catalog's length in bytes, so an nvarchar(20) is given as 40.
  return fmt::format(R"j("{}", {}, "{}", {}, {}, {}, {}, {}, {}, {})j", name, id, type, bytes, precision, scale, output,
                     readonly, has_default, table_type);
}

// The flags come in another order than in catalog_parameter: the default first, then OUTPUT, then
// table-valued. Precision and scale are left unset, so this suits only parameters whose type has
// neither.
ParameterDescription catalog_described_parameter(const char* name, int ordinal, const char* type,
                                                   std::optional<std::int32_t> length, ColumnKind kind,
                                                   bool has_default = false, bool output = false,
                                                   bool table_valued = false) {
  return ParameterDescription{name,        ordinal, type,         length, std::nullopt, std::nullopt, has_default,
                              output, table_valued, kind};
}

// A procedure takes up to four statements in a fixed order: find, parameters, definition and
// prediction. The last is skipped when a parameter rules out a call, and the description then
// carries a reason instead of columns.
TEST(SqlServerCatalogPeer, ProceduresAreDescribedByParametersAndThePredictedResult) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const std::string predicted = catalog_result(kDescribeColumns, {R"j("id", 1, "int", false)j",
                                                                    R"j("total", 2, "decimal(18,2)", true)j"});
  const std::vector<ColumnDescription> predicted_columns{
      {"id", 1, "int", std::nullopt, std::nullopt, std::nullopt, false, ColumnKind::Integer, FieldType::Number},
      {"total", 2, "decimal", std::nullopt, std::nullopt, std::nullopt, true, ColumnKind::Decimal, FieldType::Number},
  };
  // Both rows say that there is no default, so a default in the description can only have come
  // from the definition's text.
  const std::string two_parameters = catalog_result(
      kParameterColumns, {catalog_parameter("@From", 1, "date", 3, 10, 0, false, false, false, false),
                          catalog_parameter("@name", 2, "nvarchar", 40, 0, 0, false, false, false, false)});
  // @From has a default although its row denies it, and the 40 bytes of @name have become 20
  // characters.
  const std::vector<ParameterDescription> two_described{
      catalog_described_parameter("@From", 1, "date", std::nullopt, ColumnKind::Date, true),
      catalog_described_parameter("@name", 2, "nvarchar", 20, ColumnKind::Text)};
  // The server fills has_default_value only for CLR procedures, so for Transact-SQL the default
  // must be read from the text. The text spells the parameter @from and the catalog @From, so the
  // two have to be matched without regard to case.
  const std::string definition = catalog_result(
      kDefinitionColumns, {R"j("CREATE PROCEDURE [sales].[Get Orders] @from date = NULL, @name nvarchar(20) AS SELECT 1")j"});
  const auto find = [](const char* schema, const char* name) {
    return fmt::format(R"j([{},[["params","@P1 nvarchar(4000),@P2 nvarchar(4000)"],["@P1","{}"],["@P2","{}"]]])j",
                       catalog_json(kFind), schema, name);
  };
  // The id 7 is the one `found` returns below; the two must change together.
  const auto by_id = [](const char* statement) {
    return fmt::format(R"j([{},[["params","@P1 bigint"],["@P1",7]]])j", catalog_json(statement));
  };
  // The call passes each parameter by name to a variable of the same name, and the declarations
  // give those variables their types.
  const auto predict = [](const char* call, const char* declarations) {
    return fmt::format(R"j([{},[["params","@P1 nvarchar(4000),@P2 nvarchar(4000)"],["@P1","{}"],["@P2","{}"]]])j",
                       catalog_json(kDescribe), call, declarations);
  };
  const std::string found = catalog_result(kFindColumns, {R"j(7, "P ")j"});
  const std::string none = catalog_result(kParameterColumns, {});
  // A null definition is no failure: the description goes on with the catalog's own flags.
  const std::string no_definition = catalog_result(kDefinitionColumns, {"null"});
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    const char* object;
    ObjectDescription described;
    // The statements expected in order. A list without a prediction proves that none was sent,
    // even where the script has an answer ready for it.
    std::vector<std::string> requests;
  };
  // The name [Get]]All] is read as Get]All, bound in that form, and escaped again in the EXEC
  // call. Where @total is OUTPUT and a later @rows is table-valued, the reason is
  // tableValuedParameter, so that check outranks the order of the parameters. The varbinary length
  // stays 16, as its bytes are its units. An empty prediction and the server error 11529 both end
  // as noResultSet.
  const Case cases[] = {
      {"defaults found in the definition, the call predicted",
       {{kFind, found}, {kParameters, two_parameters}, {kDefinition, definition}, {kDescribe, predicted}},
       "sales.[Get Orders]",
       {"sales.\"Get Orders\"", ObjectKind::Procedure, predicted_columns, two_described, std::nullopt},
       {find("sales", "Get Orders"), by_id(kParameters), by_id(kDefinition),
        predict("EXEC [sales].[Get Orders] @From = @From, @name = @name;", "@From date, @name nvarchar(20)")}},
      {"no parameters",
       {{kFind, found}, {kParameters, none}, {kDefinition, no_definition}, {kDescribe, predicted}},
       "dbo.[Get]]All]",
       {"dbo.\"Get]All\"", ObjectKind::Procedure, predicted_columns, {}, std::nullopt},
       {find("dbo", "Get]All"), by_id(kParameters), by_id(kDefinition), predict("EXEC [dbo].[Get]]All];", "")}},
      {"no definition: the catalog's flags alone",
       {{kFind, found}, {kParameters, two_parameters}, {kDefinition, no_definition}, {kDescribe, predicted}},
       "dbo.p",
       {"dbo.p",
        ObjectKind::Procedure,
        predicted_columns,
        {catalog_described_parameter("@From", 1, "date", std::nullopt, ColumnKind::Date),
         catalog_described_parameter("@name", 2, "nvarchar", 20, ColumnKind::Text)},
        std::nullopt},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition),
        predict("EXEC [dbo].[p] @From = @From, @name = @name;", "@From date, @name nvarchar(20)")}},
      {"a table-valued parameter comes before an OUTPUT one, and nothing is predicted",
       {{kFind, found},
        {kParameters, catalog_result(kParameterColumns,
                                       {catalog_parameter("@total", 1, "int", 4, 10, 0, true, false, false, false),
                                        catalog_parameter("@rows", 2, "table type", -1, 0, 0, false, true, false,
                                                            true)})},
        {kDefinition, no_definition},
        {kDescribe, predicted}},
       "dbo.p",
       {"dbo.p",
        ObjectKind::Procedure,
        {},
        {catalog_described_parameter("@total", 1, "int", std::nullopt, ColumnKind::Integer, false, true),
         catalog_described_parameter("@rows", 2, "table type", std::nullopt, ColumnKind::Unsupported, false, false,
                                       true)},
        "tableValuedParameter"},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition)}},
      {"an OUTPUT parameter",
       {{kFind, found},
        {kParameters, catalog_result(kParameterColumns, {catalog_parameter("@total", 1, "int", 4, 10, 0, true,
                                                                               false, false, false)})},
        {kDefinition, no_definition}},
       "dbo.p",
       {"dbo.p",
        ObjectKind::Procedure,
        {},
        {catalog_described_parameter("@total", 1, "int", std::nullopt, ColumnKind::Integer, false, true)},
        "outputParameter"},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition)}},
      {"a parameter of a type no value has",
       {{kFind, found},
        {kParameters, catalog_result(kParameterColumns, {catalog_parameter("@raw", 1, "varbinary", 16, 0, 0, false,
                                                                               false, false, false)})},
        {kDefinition, no_definition}},
       "dbo.p",
       {"dbo.p",
        ObjectKind::Procedure,
        {},
        {catalog_described_parameter("@raw", 1, "varbinary", 16, ColumnKind::Unsupported)},
        "unsupportedParameter"},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition)}},
      {"a call the server predicts no result for",
       {{kFind, found}, {kParameters, none}, {kDefinition, no_definition},
        {kDescribe, catalog_result(kDescribeColumns, {})}},
       "dbo.p",
       {"dbo.p", ObjectKind::Procedure, {}, {}, "noResultSet"},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition), predict("EXEC [dbo].[p];", "")}},
      {"a call the server cannot describe",
       {{kFind, found}, {kParameters, none}, {kDefinition, no_definition}, {kDescribe, catalog_server_error(11529)}},
       "dbo.p",
       {"dbo.p", ObjectKind::Procedure, {}, {}, "noResultSet"},
       {find("dbo", "p"), by_id(kParameters), by_id(kDefinition), predict("EXEC [dbo].[p];", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogPeer peer(c.script);
    const core::ObjectRef object{c.object, ObjectKind::Procedure};
    const auto described = peer.run(sqlserver_describe_object(peer.connection(), object, ObjectKind::Procedure));
    ASSERT_TRUE(described) << described.error().message;
    // Compares the whole description, so the reason and the empty column list are checked along
    // with the parameters.
    EXPECT_EQ(*described, c.described);
    std::string requests;
    // The comma goes in only once something has been written, so the joined text matches the log's
    // list form exactly.
    for (const std::string& r : c.requests) requests += (requests.empty() ? "" : ",") + r;
    EXPECT_EQ(peer.requests(), "[" + requests + "]");
  }
}

}  // namespace sqlserver_catalog_peer_test
}  // namespace qvr::connect
