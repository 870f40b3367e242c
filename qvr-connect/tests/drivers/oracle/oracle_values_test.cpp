// The Oracle driver's pure pieces: the client's errors as the user sees them, the texts values are
// bound as, the placeholder replacement, and the conversions each kind of parameter wraps around
// its placeholder.
#include <gtest/gtest.h>

#include "qvr-connect/drivers/oracle/oracle_session.hpp"

namespace qvr::connect::oracle_test {
namespace {

namespace core = tabrix::core;
using K = ConnectorErrorKind;

TEST(OracleErrors, TheKindFollowsTheNumberAndTheCodeKeepsIt) {
  // The whole sentence is compared, so a change to the driver's wording must be repeated here.
  const std::string install =
      "Oracle Instant Client (19 or later, 64-bit) is not installed. Install it from Oracle's website and restart the app.";
  struct Case {
    OracleClientError error;
    K kind;
    std::optional<std::string> code;
  };
  // The number picks the kind, one by one and not by range: 12541 and 12543 are unreachable, but
  // 12542 between them is unknown. The code is the number padded to at least five digits, so 1
  // gives ORA-00001 and 600000 keeps its six. Zero and negative numbers give no code.
  const Case cases[] = {
      {{"ORA-00904: \"X\": invalid identifier", 904}, K::shapeChanged, "ORA-00904"},
      {{"ORA-00942: table or view does not exist", 942}, K::shapeChanged, "ORA-00942"},
      {{"ORA-01005", 1005}, K::authFailed, "ORA-01005"},
      {{"ORA-01017: invalid username/password; logon denied", 1017}, K::authFailed, "ORA-01017"},
      {{"ORA-28000", 28000}, K::authFailed, "ORA-28000"},
      {{"ORA-28001", 28001}, K::authFailed, "ORA-28001"},
      {{"ORA-01013", 1013}, K::timeout, "ORA-01013"},
      {{"ORA-01031", 1031}, K::permissionDenied, "ORA-01031"},
      {{"ORA-01045", 1045}, K::permissionDenied, "ORA-01045"},
      {{"ORA-12170", 12170}, K::unreachable, "ORA-12170"},
      {{"ORA-12514", 12514}, K::unreachable, "ORA-12514"},
      {{"ORA-12541: TNS:no listener", 12541}, K::unreachable, "ORA-12541"},
      {{"ORA-12542: TNS:address already in use", 12542}, K::unknown, "ORA-12542"},
      {{"ORA-12543", 12543}, K::unreachable, "ORA-12543"},
      {{"ORA-12545", 12545}, K::unreachable, "ORA-12545"},
      {{"ORA-28759: failure to open file", 28759}, K::tlsUntrusted, "ORA-28759"},
      {{"ORA-28860", 28860}, K::tlsUntrusted, "ORA-28860"},
      {{"ORA-29003", 29003}, K::tlsUntrusted, "ORA-29003"},
      {{"ORA-29024: Certificate validation failure", 29024}, K::tlsUntrusted, "ORA-29024"},
      {{"ORA-29039", 29039}, K::tlsUntrusted, "ORA-29039"},
      {{"ORA-00001: unique constraint violated", 1}, K::unknown, "ORA-00001"},
      {{"ORA-600000", 600000}, K::unknown, "ORA-600000"},
      {{"DPI-1010: not connected", 0}, K::unknown, std::nullopt},
      {{"no number", -5}, K::unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    // The expected error is built from the kind and code alone, so the client's own text has no
    // place in it.
    ConnectorError expected = connect_error_from_kind(c.kind);
    expected.code = c.code;
    EXPECT_EQ(oracle_error_to_connect_error(c.error), expected) << c.error.text;
  }
  // The client layer's missing library wins over any number it carries.
  for (const OracleClientError& error : {OracleClientError{"DPI-1047: Cannot locate a 64-bit Oracle Client library", 0},
                                         OracleClientError{"DPI-1072: the Oracle Client library version is unsupported", 0},
                                         OracleClientError{"ORA-01017 and DPI-1047", 1017}}) {
    // The third error carries 1017, which alone would be a refused sign-in, but DPI-1047 in its
    // text decides first. The result has the install advice and no ORA code.
    EXPECT_EQ(oracle_error_to_connect_error(error), connect_error(K::clientMissing, install)) << error.text;
  }
  // The user sees this fixed advice in place of the client's bare code.
  EXPECT_EQ(oracle_error_to_connect_error({"ORA-01017", 1017}).message,
            "The database refused the sign-in. Check the user name and password, or that your Windows account has "
            "access.");
}

// Takes real dates and times only, since value() needs a result to unwrap; the fraction is in
// nanoseconds.
core::NaiveDateTime wall(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return core::NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

// The text has to fit the format 'YYYY-MM-DD HH24:MI:SS' that the TO_DATE wrapper uses, so it has
// no fraction and no offset.
TEST(OracleBindTexts, DatesAreWrittenAsTheSessionReadsThem) {
  // Marks a wall-clock time as UTC without shifting it.
  const auto utc = [](const core::NaiveDateTime& t) { return core::UtcDateTime(t); };
  struct Case {
    SourceValue value;
    std::string text;
  };
  // A fraction is cut, not rounded: 9.75 seconds becomes 09. Offset values are written in UTC, so
  // 23:00 with offset 7200 stays 23:00 on 29 February and does not become 01:00 the next day. The
  // quote in \"it's\" is not doubled because the text is bound, not pasted into the SQL. 3723
  // seconds is 1 hour, 2 minutes and 3 seconds.
  const Case cases[] = {
      {SourceDate{wall(2024, 3, 1, 0, 0, 0)}, "2024-03-01 00:00:00"},
      {wall(2024, 3, 1, 13, 5, 9, 750'000'000), "2024-03-01 13:05:09"},
      {SourceDateTimeOffset{utc(wall(2024, 2, 29, 23, 0, 0)), 7200}, "2024-02-29 23:00:00"},
      {SourceDateTimeOffset{utc(wall(2024, 3, 1, 6, 30, 0, 5)), -19800}, "2024-03-01 06:30:00"},
      {std::string("it's"), "it's"},
      {std::int64_t{-42}, "-42"},
      {Decimal::parse("12.50").value(), "12.5"},
      {2.5, "2.5"},
      {true, "true"},
      {SourceTime{3723, 0}, "01:02:03"},
  };
  for (const Case& c : cases) EXPECT_EQ(parameter_bind_text(c.value), c.text) << c.text;
}

TEST(OracleBindPlaceholder, ReplacesWholePlaceholdersOutsideQuotesOnly) {
  // The replacement contains :p itself, so the result must not be scanned again or the wrapping
  // would repeat.
  const std::string number = "TO_NUMBER(:p)";
  struct Case {
    std::string sql;
    std::string out;
  };
  // Longer names such as :p1 and the upper-case :P are other placeholders. Quoted text, quoted
  // identifiers, comments and q'[...]' literals are copied as they are; the apostrophe in \"--
  // it's\" opens no string, and the one inside the brackets closes none. In \"x::p\" the first
  // colon passes through and the second starts the placeholder. An unclosed quote runs to the end
  // of the text.
  const Case cases[] = {
      {"SELECT * FROM T WHERE A = :p", "SELECT * FROM T WHERE A = TO_NUMBER(:p)"},
      {"f(:p) , :p,:p ", "f(TO_NUMBER(:p)) , TO_NUMBER(:p),TO_NUMBER(:p) "},
      {":p1 :p_x :pa :P", ":p1 :p_x :pa :P"},
      {"':p' \":p\" :p", "':p' \":p\" TO_NUMBER(:p)"},
      {"'it''s :p' :p", "'it''s :p' TO_NUMBER(:p)"},
      {"-- it's :p\n:p /* :p */", "-- it's :p\nTO_NUMBER(:p) /* :p */"},
      {"q'[it's :p]' :p", "q'[it's :p]' TO_NUMBER(:p)"},
      {"x::p", "x:TO_NUMBER(:p)"},
      {"':p", "':p"},
      {"", ""},
  };
  // The name is passed without its colon.
  for (const Case& c : cases) EXPECT_EQ(replace_bind_placeholder(c.sql, "p", number), c.out) << c.sql;
}

// The SQL and its binds are checked together, since a conversion is right only for the text bound
// to it: TO_NUMBER(:b) needs '0' or '1', not 'true'.
TEST(OracleStatementBinds, WrapEachPlaceholderByItsKindAndBindEveryValueAsText) {
  const std::string date = "TO_DATE(:{}, 'YYYY-MM-DD HH24:MI:SS')";
  auto dated = [](std::string name) { return "TO_DATE(:" + name + ", 'YYYY-MM-DD HH24:MI:SS')"; };
  struct Case {
    const char* label;
    // Among these cases the use matters for booleans: a read leaves the placeholder bare and binds
    // 'true', a statement converts it and binds '1' or '0'.
    OracleBindUse use;
    std::vector<SqlParam> params;
    std::string sql;
    OracleStatement out;
  };
  // A parameter used twice is wrapped at both places but bound once, and binds keep the order of
  // the parameters. The 31-digit decimal passes through as text with no digit lost. A NULL has no
  // value to judge by, so its declared kind picks the wrapper: Date gets TO_DATE, a written
  // Boolean gets TO_NUMBER, and Text, Time, Guid and Unsupported stay bare.
  const std::vector<Case> cases = {
      {"an integer, a date and a text", OracleBindUse::Read,
       {{"p", SourceValue{std::int64_t{5}}}, {"d", SourceValue{SourceDate{wall(2024, 3, 1, 0, 0, 0)}}},
        {"s", SourceValue{std::string("x")}}},
       "SELECT :p, :d, :s, :p FROM DUAL WHERE ':p' = :p1",
       {"SELECT TO_NUMBER(:p), " + dated("d") + ", :s, TO_NUMBER(:p) FROM DUAL WHERE ':p' = :p1",
        {{"p", "5"}, {"d", "2024-03-01 00:00:00"}, {"s", "x"}}}},
      {"a boolean read", OracleBindUse::Read, {{"b", SourceValue{true}}}, "SELECT :b", {"SELECT :b", {{"b", "true"}}}},
      {"a boolean written", OracleBindUse::Statement, {{"b", SourceValue{false}}}, "UPDATE T SET F = :b",
       {"UPDATE T SET F = TO_NUMBER(:b)", {{"b", "0"}}}},
      {"a true written", OracleBindUse::Statement, {{"b", SourceValue{true}}}, ":b", {"TO_NUMBER(:b)", {{"b", "1"}}}},
      {"decimals, floats and wide decimals", OracleBindUse::Statement,
       {{"m", SourceValue{Decimal::parse("-0.5").value()}}, {"f", SourceValue{1.25}},
        {"w", DecimalText{"123456789012345678901234567890.5"}}},
       ":m :f :w",
       {"TO_NUMBER(:m) TO_NUMBER(:f) TO_NUMBER(:w)",
        {{"m", "-0.5"}, {"f", "1.25"}, {"w", "123456789012345678901234567890.5"}}}},
      {"date-times with and without offset", OracleBindUse::Statement,
       {{"t", SourceValue{wall(2024, 3, 1, 13, 5, 9, 750'000'000)}},
        {"z", SourceValue{SourceDateTimeOffset{core::UtcDateTime(wall(2024, 2, 29, 23, 0, 0)), 7200}}}},
       ":t :z", {dated("t") + " " + dated("z"), {{"t", "2024-03-01 13:05:09"}, {"z", "2024-02-29 23:00:00"}}}},
      {"times and GUIDs stay as written", OracleBindUse::Statement,
       {{"h", SourceValue{SourceTime{0, 0}}}, {"g", SourceValue{SourceGuid{}}}}, ":h :g",
       {":h :g", {{"h", "00:00:00"}, {"g", "00000000-0000-0000-0000-000000000000"}}}},
      {"NULLs wrapped by their declared kind", OracleBindUse::Statement,
       {{"d", TypedNull{connect::ColumnKind::Date}}, {"b", TypedNull{connect::ColumnKind::Boolean}},
        {"s", TypedNull{connect::ColumnKind::Text}}, {"h", TypedNull{connect::ColumnKind::Time}},
        {"g", TypedNull{connect::ColumnKind::Guid}}, {"u", TypedNull{connect::ColumnKind::Unsupported}}},
       ":d :b :s :h :g :u",
       {dated("d") + " TO_NUMBER(:b) :s :h :g :u",
        {{"d", std::nullopt}, {"b", std::nullopt}, {"s", std::nullopt}, {"h", std::nullopt}, {"g", std::nullopt},
         {"u", std::nullopt}}}},
      {"a NULL boolean read", OracleBindUse::Read, {{"b", TypedNull{connect::ColumnKind::Boolean}}}, ":b",
       {":b", {{"b", std::nullopt}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bound = oracle_statement_binds(c.sql, c.params, c.use);
    // Stops the case before the result is dereferenced, which needs a value.
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(*bound, c.out);
  }
}

TEST(OracleStatementBinds, RefuseAListWherevrItStands) {
  // The list comes second, after a valid number, so a partly built statement must be given up as a
  // whole.
  const std::vector<SqlParam> params = {{"a", SourceValue{std::int64_t{1}}},
                                        {"l", ValueList{{SourceValue{std::int64_t{1}}}, connect::ColumnKind::Integer}}};
  // The refusal and its message are the same for reads and statements, which lets the session
  // tests expect one text for both.
  for (const OracleBindUse use : {OracleBindUse::Read, OracleBindUse::Statement}) {
    auto bound = oracle_statement_binds(":a :l", params, use);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), connect_error(K::invalidInput, "Oracle has no list parameters; send the list delimited."));
  }
}

}  // namespace
}  // namespace qvr::connect::oracle_test
