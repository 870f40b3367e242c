// An open Oracle session against a recording client: the dictionary queries as sent and what the
// driver makes of their rows, reads with their binds, row cap and a consumer that goes, statements
// and the transaction, and a session whose lock a failed call broke.
#include <gtest/gtest.h>

#include "drivers/postgres/postgres_test_session.hpp"
#include "oracle_bed.hpp"

namespace qvr::connect::oracle_test {
namespace {

namespace core = tabrix::core;
using Cells = std::vector<std::vector<std::optional<std::string>>>;

// The recorded call is compared with this text character for character, so any change to the
// driver's wording or spacing has to be made here as well. The subquery drops the accounts Oracle
// maintains itself, and the BIN$ pattern drops tables sitting in the recycle bin.
const std::string kObjects =
    "SELECT o.OWNER, o.OBJECT_NAME, o.OBJECT_TYPE FROM ALL_OBJECTS o WHERE o.OBJECT_TYPE IN ('TABLE', 'VIEW') AND "
    "o.OWNER NOT IN (SELECT u.USERNAME FROM ALL_USERS u WHERE u.ORACLE_MAINTAINED = 'Y') AND o.OBJECT_NAME NOT LIKE "
    "'BIN$%' ORDER BY o.OWNER, o.OBJECT_NAME";
// Owner and name are separate binds compared with plain equality, so the lookup is case-sensitive.
// The answer tells the driver whether the name is a table or a view before it asks for columns.
const std::string kObjectType =
    "SELECT OBJECT_TYPE FROM ALL_OBJECTS WHERE OWNER = :owner AND OBJECT_NAME = :name AND OBJECT_TYPE IN ('TABLE', "
    "'VIEW')";
// The scripted column rows below give their cells in this select order: name, ordinal, type,
// character length, precision, scale, nullable. Reordering the list means reordering those rows
// too.
const std::string kColumns =
    "SELECT COLUMN_NAME, COLUMN_ID, DATA_TYPE, CHAR_LENGTH, DATA_PRECISION, DATA_SCALE, NULLABLE FROM ALL_TAB_COLUMNS "
    "WHERE OWNER = :owner AND TABLE_NAME = :name ORDER BY COLUMN_ID";

// The calls after the opening's: the connect and the six session statements.
std::vector<std::string> calls_after_opening(const RecordingOracle& oracle) {
  // Works on a copy, so the recorder keeps its full list. At least seven calls must have been
  // recorded, since erasing past the end is undefined. It fits read sessions; a write session
  // opens with six calls, and its test trims them itself.
  std::vector<std::string> calls = oracle.calls();
  calls.erase(calls.begin(), calls.begin() + 7);
  return calls;
}

// The bed and the test share the recorder, which lets a test read back the calls after the session
// has used it. Put the script in the bed before opening the session, as the tests here do.
std::shared_ptr<RecordingOracle> scripted(OracleScript script) { return std::make_shared<RecordingOracle>(std::move(script)); }

// A missing row and a NULL user both give an empty name rather than an error, so a caller cannot
// tell the two apart.
TEST(OracleMetadata, TheUserAndTheDatabasesAsTheDictionaryGivesThem) {
  struct Case {
    Cells rows;
    std::string user;
  };
  const Case cases[] = {{{{"SCOTT"}}, "SCOTT"}, {{}, ""}, {{{std::nullopt}}, ""}};
  for (const Case& c : cases) {
    // A new bed for each case starts the recorded calls afresh, which the fixed count removed by
    // calls_after_opening relies on.
    OracleBed bed;
    bed.oracle = scripted({.queries = {{"SELECT USER FROM DUAL", {.rows = c.rows}}}});
    auto session = bed.session();
    EXPECT_EQ(bed.run(session->current_user()), c.user);
    EXPECT_EQ(calls_after_opening(*bed.oracle), (std::vector<std::string>{"query SELECT USER FROM DUAL"}));
  }

  // No database list is asked for, even once a call broke the session.
  OracleBed bed;
  bed.oracle = scripted({.statements = {{"BROKEN", {.throws = true}}}});
  auto session = bed.session();
  // The client's exception does not escape: it comes back as the plain unknown error, with no ORA
  // code because no client error carried a number.
  EXPECT_EQ(bed.run(session->execute_statement("BROKEN", {})), std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown)));
  // The empty list is a success here, on the same broken session that would refuse an operation
  // needing the client.
  EXPECT_EQ(bed.run(session->list_databases()), std::vector<std::string>{});
  EXPECT_EQ(calls_after_opening(*bed.oracle), (std::vector<std::string>{"execute BROKEN"}));
}

// One bad dictionary row must not cost the user the whole list: rows that cannot make a name are
// skipped and the rest keep the query's order.
TEST(OracleMetadata, ListsTablesAndViewsThatMakeValidNamesInTheirOrder) {
  OracleBed bed;
  // Eight rows go in and five come out. The NULL owner, the NULL name and the name holding a
  // control character are dropped.
  bed.oracle = scripted({.queries = {{kObjects,
                                      {.rows = {{"HR", "EMPLOYEES", "TABLE"},
                                                {"HR", "EMP_VIEW", "VIEW"},
                                                {"HR", "Mixed Case", "TABLE"},
                                                {std::nullopt, "NO_OWNER", "TABLE"},
                                                {"HR", std::nullopt, "VIEW"},
                                                {"HR", std::string("BAD\x01"), "TABLE"},
                                                {"SALES", "V2", "view"},
                                                {"SALES", "ORDERS", std::nullopt}}}}}});
  auto session = bed.session();
  auto listed = bed.run(session->list_database_objects());
  ASSERT_TRUE(listed) << listed.error().message;
  // A name with a space and lower-case letters is quoted, so it can be parsed back to the same
  // object. The type is matched exactly: \"VIEW\" gives a view, while \"view\" and NULL both fall
  // to Table.
  EXPECT_EQ(*listed, (std::vector<SourceObject>{{"HR.EMPLOYEES", core::ObjectKind::Table},
                                                {"HR.EMP_VIEW", core::ObjectKind::View},
                                                {"HR.\"Mixed Case\"", core::ObjectKind::Table},
                                                {"SALES.V2", core::ObjectKind::Table},
                                                {"SALES.ORDERS", core::ObjectKind::Table}}));
  EXPECT_EQ(calls_after_opening(*bed.oracle), (std::vector<std::string>{"query " + kObjects}));
}

// The driver works in stages: check the request, look up the type, then read the columns. Each
// case's expected calls show the stage at which it stopped.
TEST(OracleMetadata, DescribesOnlyTheExactObjectOfTheKindAsked) {
  // The recorder appends the binds to the SQL in this form, so the comparison also covers how
  // HR.EMPLOYEES was split into owner and name.
  const std::string binds = " [owner='HR', name='EMPLOYEES']";
  struct Case {
    const char* label;
    std::string name;
    core::ObjectKind kind;
    Cells types;
    // False means a successful answer holding no description, not an error.
    bool described;
    std::vector<std::string> calls;
  };
  // No schema, a procedure or an unparsable name stops before the client is called. A kind that
  // differs from the dictionary's, two rows, a NULL type or no row stops after the first query. In
  // the last case hr.employees is bound in lower case as given, without folding to upper case, and
  // so finds nothing.
  const std::vector<Case> cases = {
      {"a table", "HR.EMPLOYEES", core::ObjectKind::Table, {{"TABLE"}}, true,
       {"query " + kObjectType + binds, "query " + kColumns + binds}},
      {"no schema", "EMPLOYEES", core::ObjectKind::Table, {{"TABLE"}}, false, {}},
      {"a procedure", "HR.EMPLOYEES", core::ObjectKind::Procedure, {{"TABLE"}}, false, {}},
      {"a name that does not parse", "HR.EMP.X", core::ObjectKind::Table, {{"TABLE"}}, false, {}},
      {"a table asked as a view", "HR.EMPLOYEES", core::ObjectKind::View, {{"TABLE"}}, false,
       {"query " + kObjectType + binds}},
      {"a view asked as a table", "HR.EMPLOYEES", core::ObjectKind::Table, {{"VIEW"}}, false,
       {"query " + kObjectType + binds}},
      {"two objects of the name", "HR.EMPLOYEES", core::ObjectKind::Table, {{"TABLE"}, {"VIEW"}}, false,
       {"query " + kObjectType + binds}},
      {"an absent type", "HR.EMPLOYEES", core::ObjectKind::Table, {{std::nullopt}}, false,
       {"query " + kObjectType + binds}},
      {"no such object", "HR.EMPLOYEES", core::ObjectKind::Table, {}, false, {"query " + kObjectType + binds}},
      {"names in another case", "hr.employees", core::ObjectKind::Table, {}, false,
       {"query " + kObjectType + " [owner='hr', name='employees']"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OracleBed bed;

    // The columns are scripted for every case, so an absent description comes from the driver's
    // checks and not from a lack of column rows.
    bed.oracle = scripted({.queries = {{kObjectType, {.rows = c.types}},
                                       {kColumns, {.rows = {{"ID", "1", "NUMBER", "0", "10", "0", "N"}}}}}});
    auto session = bed.session();
    auto described = bed.run(session->describe_object(core::ObjectRef{c.name, c.kind}, c.kind));
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->has_value(), c.described);
    EXPECT_EQ(calls_after_opening(*bed.oracle), c.calls);
  }
}

// Each row tries a different way the dictionary's text cells can be turned into numbers, or fail
// to be. A cell that cannot be read costs its own field, not the column or the whole description.
TEST(OracleMetadata, ColumnsTakeTheirLengthsPrecisionsAndKindsFromTheDictionary) {
  OracleBed bed;
  // The object is a view here, which takes the path of a view asked for as a view; the columns
  // then come from the same query as a table's.
  bed.oracle = scripted({.queries = {{kObjectType, {.rows = {{"VIEW"}}}},
                                     {kColumns,
                                      {.rows = {{"NOTES", "1", "CLOB", "0", std::nullopt, std::nullopt, "Y"},
                                                {"NAME", "2", "VARCHAR2", "30", std::nullopt, std::nullopt, "N"},
                                                {"AMOUNT", "3", "NUMBER", "0", "10", "2", "Y"},
                                                {"ANY_NUMBER", "4", "NUMBER", "0", std::nullopt, std::nullopt, "Y"},
                                                {"ID", "+5", "NUMBER", "0", "9", "0", "N"},
                                                {"BORN", kUnreadableCell, "DATE", "0", std::nullopt, std::nullopt, "y"},
                                                {"LOG", "x7", "LONG", "12", std::nullopt, std::nullopt, "N"},
                                                {std::nullopt, "8", std::nullopt, "-3", "99999999999", "-1", std::nullopt}}}}}});
  auto session = bed.session();
  auto described = bed.run(session->describe_object(core::ObjectRef{"HR.V", core::ObjectKind::View}, core::ObjectKind::View));
  ASSERT_TRUE(described) << described.error().message;
  ASSERT_TRUE(described->has_value());
  const connect::ObjectDescription& d = **described;
  EXPECT_EQ(d.name, "HR.V");
  EXPECT_EQ(d.type, core::ObjectKind::View);
  EXPECT_TRUE(d.parameters.empty());
  EXPECT_EQ(d.not_selectable_reason, std::nullopt);
  // The expected columns go through column_info, which fills in the derived fields. A mistake
  // inside that function would show on both sides of the comparison, hence the literal checks at
  // the end of the test.
  const auto col = [](std::string name, std::int32_t ordinal, std::string type, std::optional<std::int32_t> length,
                      std::optional<std::int32_t> precision, std::optional<std::int32_t> scale, bool nullable) {
    return column_info(core::SourceType::Oracle, std::move(name), ordinal, std::move(type), length, precision, scale,
                       nullable);
  };
  // CLOB and LONG get length -1 whatever CHAR_LENGTH says, here 0 and 12; for the others 0 or -3
  // means no length. Ordinal \"+5\" reads as 5, while the unreadable cell and \"x7\" become 0.
  // Precision 99999999999 does not fit 32 bits and is left out, but scale -1 is kept. Just an
  // exact \"Y\" makes a column nullable, so \"y\" and NULL do not.
  EXPECT_EQ(d.columns, (std::vector<connect::ColumnDescription>{
                           col("NOTES", 1, "CLOB", -1, std::nullopt, std::nullopt, true),
                           col("NAME", 2, "VARCHAR2", 30, std::nullopt, std::nullopt, false),
                           col("AMOUNT", 3, "NUMBER", std::nullopt, 10, 2, true),
                           col("ANY_NUMBER", 4, "NUMBER", std::nullopt, std::nullopt, std::nullopt, true),
                           col("ID", 5, "NUMBER", std::nullopt, 9, 0, false),
                           col("BORN", 0, "DATE", std::nullopt, std::nullopt, std::nullopt, false),
                           col("LOG", 0, "LONG", -1, std::nullopt, std::nullopt, false),
                           col("", 8, "", std::nullopt, std::nullopt, -1, false),
                       }));
  // What the column kinds come to, spelled out for the plain cases.
  EXPECT_EQ(d.columns[1].data_type, "varchar2");
  EXPECT_EQ(d.columns[1].tabrix_type, core::FieldType::Text);
  // AMOUNT has precision 10 and scale 2, so it has a fractional part and counts as decimal.
  EXPECT_EQ(d.columns[2].kind, connect::ColumnKind::Decimal);
  // ID is also a NUMBER, but with precision 9 and scale 0 it holds whole numbers.
  EXPECT_EQ(d.columns[4].kind, connect::ColumnKind::Integer);
  // An Oracle DATE carries a time of day, so it is a date-time and not a plain date.
  EXPECT_EQ(d.columns[5].kind, connect::ColumnKind::DateTime);
}

TEST(OracleMetadata, AFailingDictionaryQueryFailsTheOperationWithTheMappedError) {
  OracleBed bed;
  // Two ways to fail: the object list is refused when the query is sent, while the column query
  // starts well and breaks after one of its two rows.
  bed.oracle = scripted({.queries = {{kObjects, {.error = OracleClientError{"ORA-00942: no table", 942}}},
                                     {kObjectType, {.rows = {{"TABLE"}}}},
                                     {kColumns, {.rows = {{"A"}, {"B"}}, .fetch_fails_after = 1}}}});
  auto session = bed.session();
  ConnectorError changed = connect_error_from_kind(ConnectorErrorKind::shapeChanged);
  // The number 942 is padded to five digits in the code.
  changed.code = "ORA-00942";
  EXPECT_EQ(bed.run(session->list_database_objects()), std::unexpected(changed));
  ConnectorError lost = connect_error_from_kind(ConnectorErrorKind::unknown);
  lost.code = "ORA-03113";
  // The type lookup succeeds and one column row arrives, yet the result is the error and not a
  // description with part of the columns.
  EXPECT_EQ(bed.run(session->describe_object(core::ObjectRef{"HR.T", core::ObjectKind::Table}, core::ObjectKind::Table)),
            std::unexpected(lost));
}

// Fields not set here keep the defaults of PreparedRead.
PreparedRead oracle_read(std::string sql, std::vector<SqlParam> params, std::uint64_t cap) {
  PreparedRead read;
  read.statement = std::move(sql);
  read.params = std::move(params);
  read.row_cap = cap;
  return read;
}

// Rows count from 1, so a test can tell which ones arrived. Each has a NULL and an unreadable cell
// beside its number; a read hands both on as absent values.
Cells numbered_rows(std::size_t count) {
  Cells rows;
  for (std::size_t i = 1; i <= count; ++i) rows.push_back({std::to_string(i), std::nullopt, kUnreadableCell});
  return rows;
}

// The cap limits what is fetched from the client, not just what is handed on, and the outcome
// reports the number of rows handed on.
TEST(OracleReads, HandOnRowsUpToTheCapWithTheirBindsWrapped) {
  const std::string sql = "SELECT A, B, C FROM T";
  struct Case {
    std::size_t rows;
    std::uint64_t cap;
    std::uint64_t handed;
    std::size_t fetched;
    bool queried;
  };
  // With 10 rows and a cap of 3, exactly 3 are fetched: the driver does not fetch a fourth to
  // learn whether more exist. With 2 rows and a cap of 5, the end of the rows adds nothing to the
  // fetch count. A cap of 0 succeeds without sending the query.
  const Case cases[] = {{10, 3, 3, 3, true}, {2, 5, 2, 2, true}, {0, 5, 0, 0, true}, {10, 0, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, cap " << c.cap);
    OracleBed bed;
    bed.oracle = scripted({.queries = {{sql, {.rows = numbered_rows(c.rows)}}}});
    auto session = bed.session();
    const auto read = test::read_through_session(bed.io, *session, oracle_read(sql, {}, c.cap));
    ASSERT_TRUE(read.outcome) << read.outcome.error().message;
    EXPECT_EQ(read.outcome->rows, c.handed);
    Cells expected;
    // Both the NULL and the unreadable cell are expected as absent.
    for (std::size_t i = 1; i <= c.handed; ++i) expected.push_back({std::to_string(i), std::nullopt, std::nullopt});
    EXPECT_EQ(read.rows, expected);
    EXPECT_EQ(bed.oracle->fetches(), c.fetched);
    EXPECT_EQ(calls_after_opening(*bed.oracle),
              c.queried ? std::vector<std::string>{"query " + sql} : std::vector<std::string>{});
  }

  // Nothing is scripted for this read; it succeeds without rows, and the point is the SQL and
  // binds as recorded.
  OracleBed bed;
  auto session = bed.session();
  // One parameter for each treatment: the number and the date get a conversion around their
  // placeholder, the text stays bare, and the boolean stays bare too because this is a read.
  const std::vector<SqlParam> params = {{"p", SourceValue{std::int64_t{7}}},
                                        {"d", SourceValue{SourceDate{core::NaiveDateTime::from_civil(2024, 3, 1).value()}}},
                                        {"s", SourceValue{std::string("x")}},
                                        {"b", SourceValue{true}}};
  const auto read = test::read_through_session(
      bed.io, *session, oracle_read("SELECT * FROM T WHERE A = :p AND D = :d AND S = :s AND B = :b", params, 5));
  ASSERT_TRUE(read.outcome);
  EXPECT_EQ(calls_after_opening(*bed.oracle),
            (std::vector<std::string>{"query SELECT * FROM T WHERE A = TO_NUMBER(:p) AND D = TO_DATE(:d, 'YYYY-MM-DD "
                                      "HH24:MI:SS') AND S = :s AND B = :b [p='7', d='2024-03-01 00:00:00', s='x', "
                                      "b='true']"}));
}

// An error the client reports does not break the session, unlike a call that throws: after the
// first read fails, the second still reaches the client and gets its own error.
TEST(OracleReads, FailuresEndTheReadWithTheMappedErrorAndListsAreRefusedUnsent) {
  const std::string sql = "SELECT A FROM T";
  OracleBed bed;
  // The first query loses its connection after two of five rows; the second is refused as soon as
  // it is sent.
  bed.oracle = scripted({.queries = {{sql, {.rows = numbered_rows(5), .fetch_fails_after = 2}},
                                     {"SELECT X", {.error = OracleClientError{"ORA-00904: invalid identifier", 904}}}}});
  auto session = bed.session();
  const auto broken_off = test::read_through_session(bed.io, *session, oracle_read(sql, {}, 10));
  ConnectorError lost = connect_error_from_kind(ConnectorErrorKind::unknown);
  lost.code = "ORA-03113";
  EXPECT_EQ(broken_off.outcome, std::unexpected(lost));
  EXPECT_EQ(broken_off.rows.size(), 2u);  // what was handed on stays with the consumer

  ConnectorError changed = connect_error_from_kind(ConnectorErrorKind::shapeChanged);
  changed.code = "ORA-00904";
  EXPECT_EQ(test::read_through_session(bed.io, *session, oracle_read("SELECT X", {}, 10)).outcome,
            std::unexpected(changed));

  // A list of even one value is refused. The final check on the calls shows that neither this SQL
  // nor a shortened form of it was sent.
  const std::vector<SqlParam> list = {{"l", ValueList{{SourceValue{std::int64_t{1}}}, connect::ColumnKind::Integer}}};
  EXPECT_EQ(test::read_through_session(bed.io, *session, oracle_read("SELECT :l", list, 10)).outcome,
            std::unexpected(invalid_value_error("Oracle has no list parameters; send the list delimited.")));
  EXPECT_EQ(calls_after_opening(*bed.oracle), (std::vector<std::string>{"query " + sql, "query SELECT X"}));
}

// A consumer that leaves early is a normal end, not an error. The read has to notice it when
// handing on a row and stop fetching, though neither the cap nor the rows have run out.
TEST(OracleReads, AConsumerThatGoesEndsTheReadWithTheRowItWasHanded) {
  const std::string sql = "SELECT A FROM T";
  OracleBed bed;
  bed.oracle = scripted({.queries = {{sql, {.rows = numbered_rows(10)}}}});
  auto session = bed.session();
  // Room for one row makes the driver wait for the consumer, so it cannot push all ten rows before
  // the receiver goes.
  auto [sender, receiver] = platform::make_bounded<TextRow>(bed.io.get_executor(), 1);
  // The first row fills the channel; the second waits, and fails once the receiver is gone.
  std::optional<TextRow> first;
  // The receiver is passed as a parameter, so it lives in the coroutine's frame and is destroyed
  // when the coroutine ends, which closes the channel's reading side. A capture would have been
  // lost with the temporary lambda. The variable first is held by reference and must outlive the
  // coroutine.
  boost::asio::co_spawn(
      bed.io,
      [](RowReceiver r, std::optional<TextRow>& out) -> boost::asio::awaitable<void> { out = co_await r.recv(); }(
          std::move(receiver), first),
      boost::asio::detached);
  const auto outcome = bed.run(session->run_read(oracle_read(sql, {}, 100), std::move(sender)));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The receiver takes one row and goes; the row in the channel or the one refused is the last.
  EXPECT_TRUE(*outcome == ReadOutcome{2} || *outcome == ReadOutcome{3});
  // No row is fetched beyond the last one counted, so the driver stops at the first refusal.
  EXPECT_EQ(bed.oracle->fetches(), outcome->rows);
  EXPECT_EQ(first, (TextRow{"1", std::nullopt, std::nullopt}));
}

// The session leaves the transaction to its caller: a failed statement triggers no rollback of its
// own, and commit and rollback go straight to the client.
TEST(OracleWrites, StatementsBindNumbersAndBooleansAndTheTransactionIsTheClients) {
  ConnectorError unique = connect_error_from_kind(ConnectorErrorKind::unknown);
  unique.code = "ORA-00001";
  OracleBed bed;
  // The script is keyed by the SQL after the driver has wrapped its placeholders, not by the text
  // the test passes in. If the wrapping changes, this key must follow or the count of 3 is not
  // found.
  bed.oracle = scripted({.statements = {{"UPDATE T SET F = TO_NUMBER(:b) WHERE ID = TO_NUMBER(:id)", {.affected = 3}},
                                        {"INSERT INTO T VALUES (1)",
                                         {.error = OracleClientError{"ORA-00001: unique constraint", 1}}}},
                         .commit_error = OracleClientError{"ORA-02091: transaction rolled back", 2091}});
  auto session = bed.session(true);
  // Beginning a write sends nothing, as the call list below shows; Oracle opens a transaction with
  // the first change.
  EXPECT_TRUE(bed.run(session->begin_write()));
  // A boolean in a statement is bound as '1' inside TO_NUMBER, where a read would bind 'true' with
  // no conversion.
  EXPECT_EQ(bed.run(session->execute_statement("UPDATE T SET F = :b WHERE ID = :id",
                                               {{"b", SourceValue{true}}, {"id", SourceValue{std::int64_t{9}}}})),
            3u);
  EXPECT_EQ(bed.run(session->execute_statement("INSERT INTO T VALUES (1)", {})), std::unexpected(unique));
  // The valid scalar comes before the list, so this also shows that nothing is sent for the
  // parameters ahead of the refused one.
  const std::vector<SqlParam> list = {{"a", SourceValue{std::int64_t{1}}},
                                      {"l", ValueList{{SourceValue{std::string("x")}}, connect::ColumnKind::Text}}};
  EXPECT_EQ(bed.run(session->execute_statement("DELETE FROM T WHERE A = :a AND L = :l", list)),
            std::unexpected(invalid_value_error("Oracle has no list parameters; send the list delimited.")));
  EXPECT_TRUE(bed.run(session->rollback()));
  ConnectorError rolled = connect_error_from_kind(ConnectorErrorKind::unknown);
  rolled.code = "ORA-02091";
  // A commit can fail although the earlier calls went through, and its error is mapped like any
  // other: unknown kind, with 2091 padded to ORA-02091.
  EXPECT_EQ(bed.run(session->commit()), std::unexpected(rolled));
  std::vector<std::string> calls = bed.oracle->calls();
  // One connect and five statements make six. Using calls_after_opening here would also remove the
  // UPDATE.
  calls.erase(calls.begin(), calls.begin() + 6);  // a write session runs five statements
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "execute UPDATE T SET F = TO_NUMBER(:b) WHERE ID = TO_NUMBER(:id) [b='1', id='9']",
                       "execute INSERT INTO T VALUES (1)", "rollback", "commit"}));
}

// The rollback is sent even when no statement has run; the session does not track whether there is
// anything to undo.
TEST(OracleWrites, ABeginAndARollbackWithNothingBetweenSucceed) {
  OracleBed bed;
  auto session = bed.session(true);
  EXPECT_TRUE(bed.run(session->begin_write()));
  EXPECT_TRUE(bed.run(session->rollback()));
  EXPECT_EQ(bed.oracle->calls().back(), "rollback");
}

// After an exception the state of the connection is unknown, so the session turns down further
// client calls, commit and rollback included.
TEST(OracleSessionLock, ACallThatEndsAbnormallyLeavesEveryLaterCallRefusedUnsent) {
  OracleBed bed;
  bed.oracle = scripted({.statements = {{"BROKEN", {.throws = true}}}});
  auto session = bed.session(true);
  const auto unknown = std::unexpected(connect_error_from_kind(ConnectorErrorKind::unknown));
  // This error comes from the exception itself, and the ones after it from the refusal. They look
  // the same to a caller, so the recorded calls are what tells them apart.
  EXPECT_EQ(bed.run(session->execute_statement("BROKEN", {})), unknown);
  EXPECT_EQ(bed.run(session->commit()), unknown);
  EXPECT_EQ(bed.run(session->rollback()), unknown);
  EXPECT_EQ(bed.run(session->execute_statement("UPDATE T SET A = 1", {})), unknown);
  EXPECT_EQ(bed.run(session->current_user()), unknown);
  EXPECT_EQ(test::read_through_session(bed.io, *session, oracle_read("SELECT 1 FROM DUAL", {}, 1)).outcome, unknown);
  std::vector<std::string> calls = bed.oracle->calls();
  // Checking the last call is enough: had any later operation reached the client, its call would
  // stand here instead.
  EXPECT_EQ(calls.back(), "execute BROKEN");
  // Operations without a call still answer.
  EXPECT_TRUE(bed.run(session->begin_write()));
}

}  // namespace
}  // namespace qvr::connect::oracle_test
