#include "tabrix-core/source/source_connection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// From content held aside, the way an enclosing tagged binding source hands its connection on.
using test::from_buffered;
using test::from_text;

ConnectionSpec postgres() {
  ConnectionSpec s;
  s.source_type = SourceType::PostgreSql;
  s.host = "db.local";
  s.port = 5432;
  s.database = "sales";
  s.tls.mode = "strict";
  s.time_zone = "Europe/Paris";
  return s;
}

TEST(SourceConnectionForm, WritesKeysInOrderLeavingOutWhatIsAbsent) {
  ConnectionSpec full = postgres();
  full.source_type = SourceType::Odbc;
  full.instance = "SQLEXPRESS";
  full.tls = TlsSettings{"verify", "CA", "AB:CD", "PIN", true};
  full.odbc = OdbcSettings{"Sales DSN", "Driver=x;Server=y"};
  struct Case {
    SourceConnection value;
    const char* text;
  } cases[] = {
      {LocalConnection{"c1", PortableConnection{"c1", "Sales DB", postgres()}},
       R"({"kind":"local","connectionId":"c1","connection":{"connectionId":"c1","name":"Sales DB",)"
       R"("sourceType":"postgresql","host":"db.local","port":5432,"database":"sales","tls":{"mode":"strict"},)"
       R"("odbc":{},"timeZone":"Europe/Paris"}})"},
      {LocalConnection{"c2", PortableConnection{"c2", "All", full}},
       R"({"kind":"local","connectionId":"c2","connection":{"connectionId":"c2","name":"All","sourceType":"odbc",)"
       R"("host":"db.local","port":5432,"database":"sales","instance":"SQLEXPRESS","tls":{"mode":"verify",)"
       R"("caPem":"CA","pinnedThumbprint":"AB:CD","pinnedPem":"PIN","trustServerCertificate":true},)"
       R"("odbc":{"dsn":"Sales DSN","connectionString":"Driver=x;Server=y"},"timeZone":"Europe/Paris"}})"},
      {LocalConnection{"c3", std::nullopt}, R"({"kind":"local","connectionId":"c3"})"},
      {GatewayConnection{7, false}, R"({"kind":"gateway","dataSourceId":7})"},
      {GatewayConnection{std::numeric_limits<std::uint64_t>::max(), true},
       R"({"kind":"gateway","dataSourceId":18446744073709551615,"allowPublicReports":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    EXPECT_EQ(json::read_json_text<SourceConnection>(c.text).value(), c.value) << c.text;
    const json::Value parsed = json::parse_value(c.text).value();
    EXPECT_EQ(json::write_json_value(c.value), parsed) << c.text;
    EXPECT_EQ(json::read_json_value<SourceConnection>(parsed).value(), c.value) << c.text;
  }
}

TEST(SourceConnectionForm, ReadsWhatWritersNeverProduce) {
  const std::string portable_head = R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","name":"n",)";
  auto portable = [&](std::string members) { return portable_head + members + "}}"; };
  auto written = [&](std::string settings) {
    return R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","name":"n",)" + settings + "}}";
  };
  const std::string bare_mysql =
      written(R"("sourceType":"mysql","host":"","port":0,"database":"","tls":{"mode":""},"odbc":{},"timeZone":"")");
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"connectionId":"c","kind":"local"})", R"({"kind":"local","connectionId":"c"})"},
      {R"({"connectionId":"c","connection":null,"kind":"local"})", R"({"kind":"local","connectionId":"c"})"},
      {R"({"kind":"gateway","dataSourceId":0,"allowPublicReports":false})", R"({"kind":"gateway","dataSourceId":0})"},
      {R"({"allowPublicReports":true,"x":{"y":[1]},"dataSourceId":3,"kind":"gateway"})",
       R"({"kind":"gateway","dataSourceId":3,"allowPublicReports":true})"},
      {R"(["local","c"])", R"({"kind":"local","connectionId":"c"})"},
      {R"(["local","c",null])", R"({"kind":"local","connectionId":"c"})"},
      {R"(["gateway",5])", R"({"kind":"gateway","dataSourceId":5})"},
      {R"(["gateway",5,true])", R"({"kind":"gateway","dataSourceId":5,"allowPublicReports":true})"},
      // Only id, name and source type: every other settings key defaulted, the TLS mode empty.
      {portable(R"("sourceType":"mysql")"), bare_mysql},
      {portable(R"("sourceType":{"mysql":null})"), bare_mysql},
      {portable(R"("sourceType":{"mysql":{}})"), bare_mysql},
      {portable(R"("sourceType":"mysql","instance":null,"extra":1,"odbc":{"x":2},"tls":{"y":3})"),
       written(R"("sourceType":"mysql","host":"","port":0,"database":"","tls":{"mode":"strict"},"odbc":{},"timeZone":"")")},
      {portable(R"("timeZone":"UTC","port":65535,"sourceType":"oracle","host":"h")"),
       written(R"("sourceType":"oracle","host":"h","port":65535,"database":"","tls":{"mode":""},"odbc":{},"timeZone":"UTC")")},
      {portable(R"("sourceType":"sqlserver","tls":{"trustServerCertificate":false,"caPem":null,"mode":"m"})"),
       written(R"("sourceType":"sqlserver","host":"","port":0,"database":"","tls":{"mode":"m"},"odbc":{},"timeZone":"")")},
      // Array forms of the TLS and ODBC settings; a TLS array without its mode gets "strict".
      {portable(R"("sourceType":"odbc","tls":[],"odbc":[])"),
       written(R"("sourceType":"odbc","host":"","port":0,"database":"","tls":{"mode":"strict"},"odbc":{},"timeZone":"")")},
      {portable(R"("sourceType":"odbc","tls":["m",null,"T",null,true],"odbc":[null,"Driver=d"])"),
       written(R"("sourceType":"odbc","host":"","port":0,"database":"","tls":{"mode":"m","pinnedThumbprint":"T",)"
               R"("trustServerCertificate":true},"odbc":{"connectionString":"Driver=d"},"timeZone":"")")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<SourceConnection>(c.in), c.out) << c.in;
    EXPECT_EQ(from_buffered<SourceConnection>(c.in), c.out) << c.in;
  }
}

TEST(SourceConnectionForm, TagIsAnIndexOnlyInHeldContent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"kind":1,"dataSourceId":3})", R"({"kind":"gateway","dataSourceId":3})"},
      {R"({"connectionId":"c","kind":0})", R"({"kind":"local","connectionId":"c"})"},
      {R"([1,3])", R"({"kind":"gateway","dataSourceId":3})"},
      {R"({"kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":0.5})", "invalid type: floating point `0.5`, expected variant identifier"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_buffered<SourceConnection>(c.in), c.out) << c.in;
  EXPECT_EQ(from_text<SourceConnection>(R"({"kind":1,"dataSourceId":3})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
}

// Members are held aside until the tag is known, so refusals among them point at the end of the
// object that held them.
TEST(SourceConnectionForm, Refusals) {
  const std::string head = R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","name":"n",)";
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum SourceConnection at line 1 column 7"},
      {R"({"connectionId":"c"})", "missing field `kind` at line 1 column 20"},
      {R"({"kind":"local","kind":"local"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"remote"})", "unknown variant `remote`, expected `local` or `gateway` at line 1 column 16"},
      {R"({"kind":"Local","connectionId":"c"})", "unknown variant `Local`, expected `local` or `gateway` at line 1 column 15"},
      {R"({"kind":"local"})", "missing field `connectionId` at line 1 column 16"},
      {R"({"kind":"local","connectionId":"a","connectionId":"b"})", "duplicate field `connectionId` at line 1 column 54"},
      {R"({"kind":"gateway"})", "missing field `dataSourceId` at line 1 column 18"},
      {R"({"kind":"gateway","dataSourceId":1,"allowPublicReports":null})",
       "invalid type: null, expected a boolean at line 1 column 61"},
      {R"({"kind":"gateway","dataSourceId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"kind":"gateway","dataSourceId":7.0})", "invalid type: floating point `7.0`, expected u64 at line 1 column 37"},
      {R"({"kind":"gateway","dataSourceId":7e0})", "invalid type: floating point `7.0`, expected u64 at line 1 column 37"},
      {R"({"kind":"gateway","dataSourceId":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 37"},
      {R"({"kind":"gateway","dataSourceId":null})", "invalid type: null, expected u64 at line 1 column 38"},
      {R"({"kind":"gateway","dataSourceId":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 54"},
      {R"(["local"])", "invalid length 0, expected struct variant SourceConnection::Local with 2 elements at line 1 column 9"},
      {R"(["gateway"])",
       "invalid length 0, expected struct variant SourceConnection::Gateway with 2 elements at line 1 column 11"},
      {R"(["gateway",1,false,2])", "invalid length 3, expected 2 elements in sequence at line 1 column 21"},
      {R"({"kind":"local","connectionId":"c","connection":["c","n","mysql"]})",
       "invalid type: sequence, expected struct PortableConnection at line 1 column 66"},
      {head + R"("host":"h"}})", "missing field `sourceType` at line 1 column 91"},
      {R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","sourceType":"mysql"}})",
       "missing field `name` at line 1 column 90"},
      {head + R"("name":"m","sourceType":"mysql"}})", "duplicate field `name` at line 1 column 112"},
      {head + R"("sourceType":"mysql","host":"a","host":"b"}})", "duplicate field `host` at line 1 column 123"},
      {head + R"("sourceType":"MySQL"}})",
       "unknown variant `MySQL`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc` at line 1 column 101"},
      {head + R"("sourceType":{}}})", "invalid value: map, expected map with a single key at line 1 column 96"},
      {head + R"("sourceType":{"mysql":null,"odbc":null}}})",
       "invalid value: map, expected map with a single key at line 1 column 120"},
      {head + R"("sourceType":3}})", "invalid type: integer `3`, expected string or map at line 1 column 95"},
      {head + R"("sourceType":"mysql","port":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 114"},
      {head + R"("sourceType":"mysql","port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 111"},
      {head + R"("sourceType":"mysql","port":443.0}})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 114"},
      {head + R"("sourceType":"mysql","tls":null}})", "invalid type: null, expected struct TlsSettings at line 1 column 112"},
      {head + R"("sourceType":"mysql","odbc":null}})", "invalid type: null, expected struct OdbcSettings at line 1 column 113"},
      {head + R"("sourceType":"mysql","tls":{"trustServerCertificate":null}}})",
       "invalid type: null, expected a boolean at line 1 column 139"},
      {head + R"("sourceType":"mysql","tls":["a",null,null,null,false,1]}})",
       "invalid length 6, expected 5 elements in sequence at line 1 column 136"},
      {head + R"("sourceType":"mysql","odbc":[null,null,null]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 125"},
      {head + R"("sourceType":"mysql","host":5}})", "invalid type: integer `5`, expected a string at line 1 column 110"},
      {R"({"kind":"local","connectionId":"c"} x)", "trailing characters at line 1 column 37"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text<SourceConnection>(c.in), c.error) << c.in;
}

// A connection string may carry a password and a PEM text a pasted private key; the forms write
// neither, and their refusals do not quote what they found.
TEST(SourceConnectionForm, SecretsAreNeitherWrittenNorQuoted) {
  ConnectionSpec odbc;
  odbc.source_type = SourceType::Odbc;
  odbc.odbc.connection_string = "Driver={PostgreSQL};Server=db; pwd = {se;cr}}et} ;Database=d;Password=x";
  odbc.tls.ca_pem =
      "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\nKEY\n-----END RSA PRIVATE KEY-----\n";
  odbc.tls.pinned_pem = "-----BEGIN PRIVATE KEY-----\nKEY";
  const std::string text = json::write_json_text(SourceConnection(LocalConnection{"c", PortableConnection{"c", "n", odbc}}));
  EXPECT_EQ(text, R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","name":"n","sourceType":"odbc",)"
                  R"("host":"","port":0,"database":"","tls":{"mode":"","caPem":"-----BEGIN CERTIFICATE-----\nCA\n)"
                  R"(-----END CERTIFICATE-----\n","pinnedPem":""},"odbc":{"connectionString":"Driver={PostgreSQL};)"
                  R"(Server=db;Database=d;"},"timeZone":""}})");

  const std::string head = R"({"kind":"local","connectionId":"c","connection":{"connectionId":"c","name":"n","sourceType":"odbc",)";
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {head + R"("odbc":"Driver=d;PWD=hunter2"}})", "invalid type: string, expected struct OdbcSettings at line 1 column 130"},
      {head + R"("tls":"-----BEGIN PRIVATE KEY-----\nK\"EY"}})",
       "invalid type: string, expected struct TlsSettings at line 1 column 143"},
      {head + R"("tls":{"trustServerCertificate":"hunter2"}}})", "invalid type: string, expected a boolean at line 1 column 143"},
      {head + R"("port":"hunter2"}})", "invalid type: string, expected u16 at line 1 column 117"},
      {R"({"kind":"local","connectionId":"c","connection":"Driver=d;PWD=hunter2"})",
       "invalid type: string, expected struct PortableConnection at line 1 column 71"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text<SourceConnection>(c.in), c.error) << c.in;
}

TEST(ConnectionStringPasswords, MaskedForPeopleDroppedForStorage) {
  struct Case {
    const char* in;
    const char* masked;
    const char* dropped;
  } cases[] = {
      {"Driver=x;PWD=secret;Server=s", "Driver=x;PWD=***;Server=s", "Driver=x;Server=s"},
      {"PWD=secret", "PWD=***", ""},
      {"Server=s;password={a;b}}c}", "Server=s;password=***", "Server=s;"},
      {" Pwd = {x} ;UID=u", " Pwd =***;UID=u", "UID=u"},
      {"Server=s;;flag;PWDX=keep", "Server=s;;flag;PWDX=keep", "Server=s;;flag;PWDX=keep"},
      {"PWD={never closed;Server=s", "PWD=***", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_connection_string_passwords(c.in), c.masked) << c.in;
    EXPECT_EQ(drop_connection_string_passwords(c.in), c.dropped) << c.in;
  }
}

TEST(PemPrivateKeys, DroppedWithTheirEndLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"},
      {"-----BEGIN EC PRIVATE KEY-----\r\nK\r\n-----END EC PRIVATE KEY-----\r\n-----BEGIN CERTIFICATE-----\nA",
       "-----BEGIN CERTIFICATE-----\nA"},
      {"x\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nK\n-----END ENCRYPTED PRIVATE KEY-----", "x\n"},
      {"-----BEGIN PRIVATE KEY-----\nK", ""},
      {"-----BEGIN PRIVATE KEY\nK", ""},
      {"-----BEGIN CERT", "-----BEGIN CERT"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_private_keys(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tabrix::core
