/*
 * Checks how a connection record and a secret become the SQL Server client's settings, and how a
 * statement with named parameters becomes numbered placeholders with typed values. Both tests of
 * settings start from one shared record and change only what a case is about. Results are
 * flattened into one line of text, so a case states its whole outcome as a string and an
 * unexpected change in a printed item shows up as a difference. Refusals are compared as errors.
 * No server is contacted.
 */
#include "qvr-connect/drivers/sqlserver/sqlserver_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvr::connect {
namespace sqlserver_session_test {

namespace core = tabrix::core;
using tesmark::ColumnValue;

// The host carries outer spaces and a trailing dot on purpose, so each accepted case also proves
// that both are removed while the capitals stay.
core::Connection session_record(core::Credential credential) {
  core::Connection connection;
  connection.settings.source_type = core::SourceType::SqlServer;
  connection.settings.host = " Db.Example. ";
  connection.credential = std::move(credential);
  return connection;
}

// The span borrows the text's bytes without copying, so the text must outlive the span's use. The
// callers pass a literal or a string held by the case table.
std::span<const std::uint8_t> session_secret(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The configuration's items in the order they are set, as one text.
std::string config_text(const tesmark::Config& c) {
  std::string ca;
  for (const auto& source : c.tls.ca_sources) ca += tesmark::describe_ca_source(source) + ";";
  // A missing sign-in, or one of another kind than a SQL Server login, leaves the pointer null and
  // prints as "-" for both user and password.
  const auto* login = c.sign_in ? std::get_if<tesmark::SqlServerLogin>(&*c.sign_in) : nullptr;
  return fmt::format("host={}|port={}|db={}|app={}|enc={}|ro={}|trust={}|pin={}|ca={}|user={}|pw={}",
                     c.host.value_or("-"), c.port ? std::to_string(*c.port) : "-", c.database.value_or("-"),
                     c.app_name.value_or("-"), static_cast<int>(c.encryption), c.read_only_intent, c.tls.trust_cert,
                     c.tls.pinned_sha256.value_or("-"), ca, login ? login->user_name : "-",
                     login ? std::string(login->password.view()) : "-");
}

TEST(SqlServerConfig, BuildsTheClientsSettingsFromTheRecord) {
  // 64 lowercase hex digits, the 32 bytes of a SHA-256. The case with colons and capitals must be
  // reduced to exactly this text.
  const std::string pin_hex = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const int required = static_cast<int>(tesmark::EncryptionMode::Required);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string database;
    core::TlsSettings tls;
    bool writes;
    std::string expected;
  };
  // The host as it is resolved and as the certificate is checked against: no spaces, no trailing dot.
  const std::string base = fmt::format("host=Db.Example|port={{}}|db={{}}|app=Quorvia Desktop|enc={}|", required);
  // The base is formatted twice. The first pass fills in the encryption mode and turns each
  // doubled brace pair into a plain one, which this pass fills with port and database. The format
  // is built at run time, so it needs fmt::runtime.
  const auto head = [&](std::uint16_t port, const std::string& db) {
    return fmt::format(fmt::runtime(base), port, db);
  };
  // The password holds a two-byte UTF-8 character, so the cases also show that non-ASCII bytes
  // arrive unchanged.
  const std::string user = "|user=sa|pw=p\xC3\xA4ss";
  // The order of precedence is trust, then pin, then CA: with trust on, neither of the others
  // reaches the settings, and a pin leaves the CA out although the record has both. Text of
  // nothing but white space counts as not given, so a blank pin lets the CA through. Port 0
  // becomes 1433.
  const std::vector<Case> cases = {
      {"defaults", 0, "", {}, false, head(1433, "-") + "ro=true|trust=false|pin=-|ca=" + user},
      {"own port, database, writes", 14330, "Sales", {}, true,
       head(14330, "Sales") + "ro=false|trust=false|pin=-|ca=" + user},
      {"trust wins over pin and CA", 0, "", {.mode = "", .ca_pem = pem, .pinned_thumbprint = pin_hex, .pinned_pem = {},
                                              .trust_server_certificate = true},
       false, head(1433, "-") + "ro=true|trust=true|pin=-|ca=" + user},
      {"pin with colons and capitals", 0, "",
       {.mode = "", .ca_pem = pem, .pinned_thumbprint = " AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12:"
                                                         "CD:34:EF:56:AB:12:CD:34:EF:56:AB:12 ",
        .pinned_pem = {}, .trust_server_certificate = false},
       false, head(1433, "-") + "ro=true|trust=false|pin=" + pin_hex + "|ca=" + user},
      {"blank pin falls through to the CA", 0, "",
       {.mode = "", .ca_pem = pem, .pinned_thumbprint = " \t", .pinned_pem = {}, .trust_server_certificate = false},
       false,
       head(1433, "-") + fmt::format("ro=true|trust=false|pin=-|ca=in-memory CA bundle ({} bytes);", pem.size()) + user},
      {"blank CA is the system roots", 0, "",
       {.mode = "", .ca_pem = "  \n", .pinned_thumbprint = {}, .pinned_pem = {}, .trust_server_certificate = false},
       false, head(1433, "-") + "ro=true|trust=false|pin=-|ca=" + user},
  };
  for (const Case& c : cases) {
    core::Connection record = session_record(core::PasswordCredential{"sa"});
    record.settings.port = c.port;
    record.settings.database = c.database;
    record.settings.instance = "SQLEXPRESS";  // never read: the port alone picks the instance
    record.settings.tls = c.tls;
    auto config = sqlserver_config(record, session_secret("p\xC3\xA4ss"), c.writes);
    // Stops the test on an error, because the next lines dereference the result.
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config_text(*config), c.expected) << c.name;
    // Checked on its own because config_text doesn't print the instance name.
    EXPECT_EQ(config->instance_name, std::nullopt) << c.name;
  }
}

TEST(SqlServerConfig, RefusesSignInsItCannotMake) {
  struct Case {
    core::Credential credential;
    std::optional<std::string> secret;
    ConnectorError expected;
  };
  // The first two cases do supply a secret, so the kind of credential alone causes their refusal.
  // In the last, 0xFF is a byte that never occurs in valid UTF-8.
  const std::vector<Case> cases = {
      {core::NoCredential{}, "x", connect_error(ConnectorErrorKind::invalidInput, "SQL Server needs a sign-in.")},
      {core::IntegratedCredential{}, "x",
       connect_error(ConnectorErrorKind::operationNotAllowed,
                     "Integrated sign-in to SQL Server needs Windows; sign in with a user name and password.")},
      {core::PasswordCredential{"sa"}, std::nullopt,
       connect_error(ConnectorErrorKind::authFailed, "Enter the password for sa.")},
      {core::PasswordCredential{"sa"}, "\xFF\xFE",
       connect_error(ConnectorErrorKind::invalidInput,
                     "The stored password is not valid UTF-8 text; enter the password again in the sign-in step.")},
  };
  for (const Case& c : cases) {
    const core::Connection record = session_record(c.credential);
    // No value means that no secret was given at all. Otherwise the span points into the case's
    // own string, which lives as long as the loop.
    std::optional<std::span<const std::uint8_t>> secret;
    if (c.secret) secret = session_secret(*c.secret);
    auto config = sqlserver_config(record, secret, false);
    ASSERT_FALSE(config) << c.expected.message;
    EXPECT_EQ(config.error(), c.expected);
  }
}

// An error is reduced to its message, so a test that cares about the kind or the code must look at
// those itself.
std::string statement_text(const std::expected<tesmark::Query, ConnectorError>& query) {
  if (!query) return "error: " + query.error().message;
  std::string out = query->text;
  for (const ColumnValue& value : query->values) out += fmt::format(" | {}", value);
  return out;
}

TEST(SqlServerStatement, NamesBecomeNumberedPlaceholdersAndValuesTheirTypes) {
  struct Case {
    std::string sql;
    std::vector<SqlParam> params;
    std::string expected;
  };
  // Numbers follow the places in the text, not the parameter list: @a gets @P1 although k is
  // listed first, and a name used twice gets two placeholders and two values. Names in literals
  // and comments, and names without a parameter, stay as written. Of two parameters with one name,
  // the last counts. The limit for decimals is 38 digits, after trailing zeros are dropped: 29
  // digits with ten zeros behind the point pass, while 1e-39 would need 39 decimal places.
  const std::vector<Case> cases = {
      {"UPDATE t SET a = @a WHERE k = @k",
       {{"k", SourceValue(std::int64_t{1})}, {"a", SourceValue(std::string("x"))}},
       "UPDATE t SET a = @P1 WHERE k = @P2 | String(Some(\"x\")) | I64(Some(1))"},
      {"SELECT @a + @a", {{"a", SourceValue(std::int64_t{2})}}, "SELECT @P1 + @P2 | I64(Some(2)) | I64(Some(2))"},
      {"SELECT '@a', @b /* @a */", {{"a", SourceValue(std::int64_t{2})}}, "SELECT '@a', @b /* @a */"},
      {"SET v = @a -- don't\nWHERE k = @b", {{"a", SourceValue(std::int64_t{2})}, {"b", SourceValue(std::int64_t{3})}},
       "SET v = @P1 -- don't\nWHERE k = @P2 | I64(Some(2)) | I64(Some(3))"},
      {"SELECT @a", {{"a", SourceValue(std::int64_t{1})}, {"a", SourceValue(std::int64_t{9})}},
       "SELECT @P1 | I64(Some(9))"},
      {"SELECT @d, @t, @n, @g, @x, @u",
       {{"d", TypedNull{connect::ColumnKind::Date}}, {"t", TypedNull{connect::ColumnKind::Text}},
        {"n", TypedNull{connect::ColumnKind::Decimal}}, {"g", TypedNull{connect::ColumnKind::Guid}},
        {"x", TypedNull{connect::ColumnKind::DateTimeOffset}}, {"u", TypedNull{connect::ColumnKind::Unsupported}}},
       "SELECT @P1, @P2, @P3, @P4, @P5, @P6 | Date(None) | String(None) | Numeric(None) | Guid(None) | "
       "DateTimeOffset(None) | String(None)"},
      {"SELECT @i, @f, @b, @dt, @tm",
       {{"i", TypedNull{connect::ColumnKind::Integer}}, {"f", TypedNull{connect::ColumnKind::Float}},
        {"b", TypedNull{connect::ColumnKind::Boolean}}, {"dt", TypedNull{connect::ColumnKind::DateTime}},
        {"tm", TypedNull{connect::ColumnKind::Time}}},
       "SELECT @P1, @P2, @P3, @P4, @P5 | I64(None) | F64(None) | Bit(None) | DateTime2(None) | Time(None)"},
      {"SELECT @w", {{"w", DecimalText{"-12345678901234567890123456789012.345678"}}},
       "SELECT @P1 | Numeric(Some(Numeric { value: -12345678901234567890123456789012345678, scale: 6 }))"},
      {"SELECT @w", {{"w", DecimalText{"1.5E+30"}}},
       "SELECT @P1 | Numeric(Some(Numeric { value: 1500000000000000000000000000000, scale: 0 }))"},
      {"SELECT @w", {{"w", DecimalText{"12345678901234567890123456789.0000000000e-3"}}},
       "SELECT @P1 | Numeric(Some(Numeric { value: 12345678901234567890123456789, scale: 3 }))"},
      {"SELECT @w", {{"w", DecimalText{"123456789012345678901234567890123456789"}}},
       "error: The number has more than 38 digits."},
      {"SELECT @w", {{"w", DecimalText{"1e-39"}}}, "error: The number has more than 38 digits."},
      {"SELECT @l",
       {{"l", ValueList{{SourceValue(std::int64_t{1})}, connect::ColumnKind::Integer}}},
       "error: SQL Server has no list parameters; send the list delimited."},
  };
  // The loop uses EXPECT, so one wrong statement doesn't hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(statement_text(sqlserver_statement(c.sql, c.params)), c.expected) << c.sql;
  // The refusal is an invalid value, without a code.
  auto refused = sqlserver_statement("SELECT @l", cases.back().params);
  // This relies on the list parameter being the last case. With another case at the end, @l would
  // have no parameter, stay in the text as written and cause no refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectorErrorKind::invalidInput);
  EXPECT_EQ(refused.error().code, std::nullopt);
}

}  // namespace sqlserver_session_test
}  // namespace qvr::connect
