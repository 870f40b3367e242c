#include "tabrix-core/source/connection.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// A stored document or request body reads from text; a command argument arrives as a parsed value.
using test::from_parsed;
using test::from_text;

Connection sales_connection() {
  Connection c;
  c.connection_id = "c1";
  c.name = "Sales";
  c.owner = LibraryOwner{7};
  c.settings.source_type = SourceType::PostgreSql;
  c.settings.host = "db";
  c.settings.port = 5432;
  c.settings.database = "sales";
  c.settings.tls.mode = "strict";
  c.credential = PasswordCredential{"ann"};
  return c;
}

TEST(ConnectionForm, WritesOneFlatObject) {
  Connection document_owned = sales_connection();
  document_owned.owner = DocumentOwner{};
  document_owned.credential = NoCredential{};
  document_owned.settings.instance = "SQLEXPRESS";
  document_owned.settings.time_zone = "UTC";
  Connection integrated = sales_connection();
  integrated.credential = IntegratedCredential{};
  struct Case {
    Connection value;
    const char* text;
  } cases[] = {
      {sales_connection(),
       R"({"connectionId":"c1","name":"Sales","owner":{"kind":"library","workspaceId":7},"sourceType":"postgresql",)"
       R"("host":"db","port":5432,"database":"sales","tls":{"mode":"strict"},"odbc":{},"timeZone":"",)"
       R"("credential":{"kind":"password","user":"ann"}})"},
      {document_owned,
       R"({"connectionId":"c1","name":"Sales","owner":{"kind":"document"},"sourceType":"postgresql","host":"db",)"
       R"("port":5432,"database":"sales","instance":"SQLEXPRESS","tls":{"mode":"strict"},"odbc":{},"timeZone":"UTC",)"
       R"("credential":{"kind":"none"}})"},
      {integrated,
       R"({"connectionId":"c1","name":"Sales","owner":{"kind":"library","workspaceId":7},"sourceType":"postgresql",)"
       R"("host":"db","port":5432,"database":"sales","tls":{"mode":"strict"},"odbc":{},"timeZone":"",)"
       R"("credential":{"kind":"integrated"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    EXPECT_EQ(json::read_json_text<Connection>(c.text).value(), c.value) << c.text;
    const json::Value parsed = json::parse_value(c.text).value();
    EXPECT_EQ(json::write_json_value(c.value), parsed) << c.text;  // the routes' answers
    EXPECT_EQ(json::read_json_value<Connection>(parsed).value(), c.value) << c.text;
  }
}

TEST(ConnectionForm, ReadsWhatWritersNeverProduce) {
  const std::string head = R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"mysql")";
  const std::string out = R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"mysql",)";
  auto written = [&](std::string tls, std::string credential) {
    return out + R"("host":"","port":0,"database":"","tls":)" + tls + R"(,"odbc":{},"timeZone":"","credential":)" +
           credential + "}";
  };
  const std::string integrated = R"({"kind":"integrated"})";
  const std::string bare = written(R"({"mode":""})", integrated);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {head + "}", bare},
      {head + R"(,"instance":null,"odbc":{},"unknown":{"a":[1]}})", bare},
      {head + R"(,"tls":{}})", written(R"({"mode":"strict"})", integrated)},
      {head + R"(,"tls":["m"]})", written(R"({"mode":"m"})", integrated)},
      {head + R"(,"tls":{"trustServerCertificate":true}})",
       written(R"({"mode":"strict","trustServerCertificate":true})", integrated)},
      {R"({"sourceType":"mysql","owner":{"workspaceId":3,"kind":"document"},"name":"n","connectionId":"c"})", bare},
      {head + R"(,"credential":{"user":"ann","kind":"password"}})", written(R"({"mode":""})", R"({"kind":"password","user":"ann"})")},
      {head + R"(,"credential":["password","ann"]})", written(R"({"mode":""})", R"({"kind":"password","user":"ann"})")},
      {head + R"(,"credential":["none"]})", written(R"({"mode":""})", R"({"kind":"none"})")},
      {head + R"(,"credential":{"kind":"none","user":"ann"}})", written(R"({"mode":""})", R"({"kind":"none"})")},
      {R"({"connectionId":"c","name":"n","owner":["library",3],"sourceType":"mysql"})",
       R"({"connectionId":"c","name":"n","owner":{"kind":"library","workspaceId":3},"sourceType":"mysql",)"
       R"("host":"","port":0,"database":"","tls":{"mode":""},"odbc":{},"timeZone":"","credential":{"kind":"integrated"}})"},
      // A password given anyway is an unknown member: skipped, never written.
      {head + R"(,"password":"hunter2","credential":{"kind":"password","user":"ann","password":"hunter2"}})",
       written(R"({"mode":""})", R"({"kind":"password","user":"ann"})")},
      {head + "} \n", bare},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<Connection>(c.in), c.out) << c.in;
    EXPECT_EQ(from_parsed<Connection>(c.in), c.out) << c.in;
  }
}

TEST(ConnectionForm, Refusals) {
  const std::string head = R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"mysql")";
  struct Case {
    std::string in;
    const char* error;  // from text; a parsed value's refusal is the same without the position
  } cases[] = {
      {R"(["c","n",{"kind":"document"},"mysql"])", "invalid type: sequence, expected struct Connection at line 1 column 0"},
      {R"({"name":"n","sourceType":"mysql"})", "missing field `connectionId` at line 1 column 33"},
      {R"({"connectionId":"c","owner":{"kind":"document"}})", "missing field `name` at line 1 column 48"},
      {R"({"connectionId":"c","name":"n","sourceType":"mysql"})", "missing field `owner` at line 1 column 52"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"document"}})", "missing field `sourceType` at line 1 column 59"},
      {head + R"(,"owner":{"kind":"document"}})", "duplicate field `owner` at line 1 column 87"},
      {head + R"(,"credential":{"kind":"none"},"credential":{"kind":"none"}})", "duplicate field `credential` at line 1 column 121"},
      {head + R"(,"port":1,"port":2})", "duplicate field `port` at line 1 column 98"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"PostgreSQL"})",
       "unknown variant `PostgreSQL`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc` at line 1 column 85"},
      {head + R"(,"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 93"},
      {head + R"(,"tls":null})", "invalid type: null, expected struct TlsSettings at line 1 column 91"},
      {head + R"(,"odbc":true})", "invalid type: boolean `true`, expected struct OdbcSettings at line 1 column 92"},
      {head + R"(,"tls":["a",null,null,null,false,1]})", "invalid length 6, expected 5 elements in sequence at line 1 column 115"},
      {R"({"connectionId":"c","name":"n","owner":null,"sourceType":"mysql"})",
       "invalid type: null, expected internally tagged enum ConnectionOwner at line 1 column 43"},
      {head + R"(,"credential":null})", "invalid type: null, expected internally tagged enum Credential at line 1 column 97"},
      {head + R"(,"credential":["none",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 103"},
      {head + R"(,"credential":[]})", "missing field `kind` at line 1 column 95"},
      {head + R"(,"credential":["password"]})",
       "invalid length 0, expected struct variant Credential::Password with 1 element at line 1 column 105"},
      {head + R"(,"credential":["password","a","b"]})", "invalid length 2, expected 1 element in sequence at line 1 column 113"},
      {head + R"(,"credential":{"kind":"password"}})", "missing field `user` at line 1 column 112"},
      {head + R"(,"credential":{"kind":"Password","user":"a"}})",
       "unknown variant `Password`, expected one of `integrated`, `password`, `none` at line 1 column 111"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"library"},"sourceType":"mysql"})",
       "missing field `workspaceId` at line 1 column 57"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"library","workspaceId":-3},"sourceType":"mysql"})",
       "invalid value: integer `-3`, expected u64 at line 1 column 74"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"library","workspaceId":1.5},"sourceType":"mysql"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 75"},
      {R"({"connectionId":"c","name":"n","owner":{"kind":"shared"},"sourceType":"mysql"})",
       "unknown variant `shared`, expected `document` or `library` at line 1 column 55"},
      {R"({"connectionId":"c","name":5,"owner":{"kind":"document"},"sourceType":"mysql"})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {head + R"(,"tls":{"trustServerCertificate":null}})", "invalid type: null, expected a boolean at line 1 column 118"},
      {head + "} x", "trailing characters at line 1 column 82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<Connection>(c.in), c.error) << c.in;
    const std::string_view message(c.error);
    // A parsed value holds each key once, and has nothing after it.
    if (message.starts_with("duplicate") || message.starts_with("trailing")) continue;
    EXPECT_EQ(from_parsed<Connection>(c.in), message.substr(0, message.find(" at line "))) << c.in;
  }
}

// The owner and credential also stand alone (the routes read them on their own), and the words of
// their tags and of the source type match exactly, case included.
TEST(ConnectionForm, TagsAndWordsOnTheirOwn) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* in;
    const char* out;  // written back, or the refusal
  } cases[] = {
      {&from_text<Credential>, R"({"user":"ann","kind":"password"})", R"({"kind":"password","user":"ann"})"},
      {&from_parsed<Credential>, R"(["password","ann"])", R"({"kind":"password","user":"ann"})"},
      {&from_text<Credential>, R"("password")",
       R"(invalid type: string "password", expected internally tagged enum Credential at line 1 column 10)"},
      {&from_parsed<Credential>, R"("password")",
       R"(invalid type: string "password", expected internally tagged enum Credential)"},
      {&from_parsed<Credential>, R"({"kind":"Password","user":"a"})",
       "unknown variant `Password`, expected one of `integrated`, `password`, `none`"},
      {&from_text<Credential>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {&from_parsed<Credential>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {&from_parsed<Credential>, R"({"kind":"password"})", "missing field `user`"},
      {&from_text<ConnectionOwner>, R"({"workspaceId":9,"kind":"library"})", R"({"kind":"library","workspaceId":9})"},
      {&from_parsed<ConnectionOwner>, R"(["document"])", R"({"kind":"document"})"},
      {&from_parsed<ConnectionOwner>, "7", "invalid type: integer `7`, expected internally tagged enum ConnectionOwner"},
      {&from_parsed<ConnectionOwner>, R"({"kind":"library"})", "missing field `workspaceId`"},
      {&from_text<SourceType>, R"("sqlserver")", R"("sqlserver")"},
      {&from_parsed<SourceType>, R"("SqlServer")",
       "unknown variant `SqlServer`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc`"},
      // A member of no known name, the empty one included, goes to the settings, which skip it.
      {&from_text<Connection>, R"({"":1,"connectionId":"c","name":"n","owner":["document"],"sourceType":"odbc"})",
       R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"odbc","host":"","port":0,)"
       R"("database":"","tls":{"mode":""},"odbc":{},"timeZone":"","credential":{"kind":"integrated"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// A connection string typed with its password, or a PEM text pasted with its private key, may
// reach a connection record; the record's forms drop them and its refusals quote no found text.
TEST(ConnectionForm, SecretsAreNeitherWrittenNorQuoted) {
  Connection c = sales_connection();
  c.settings.source_type = SourceType::Odbc;
  c.settings.odbc.connection_string = "Driver={x};PWD=hunter2;Server=s";
  c.settings.tls.pinned_pem = "-----BEGIN PRIVATE KEY-----\nhunter2\n-----END PRIVATE KEY-----\n";
  for (const std::string& text : {json::write_json_text(c), json::write_json_pretty(c),
                                   json::write_json_text(json::write_json_value(c))})
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(json::read_json_text<Connection>(json::write_json_text(c))->settings.odbc.connection_string,
            "Driver={x};Server=s");

  const std::string head = R"({"connectionId":"c","name":"n","owner":{"kind":"document"},"sourceType":"odbc")";
  const std::string cases[] = {
      R"("Driver={x};PWD=hunter2")",
      head + R"(,"odbc":"Driver={x};PWD=hunter2"})",
      head + R"(,"odbc":["dsn","Driver={x};PWD=hunter2",1]})",
      head + R"(,"tls":"-----BEGIN PRIVATE KEY-----\nhunter2"})",
      head + R"(,"tls":["strict",null,null,null,"hunter2"]})",
      head + R"(,"credential":"hunter2"})",
      head + R"(,"credential":{"kind":"password","user":{"password":"hunter2"}}})",
      head + R"(,"port":"hunter2"})",
      R"({"connectionId":"c","name":"n","owner":"hunter2","sourceType":"odbc"})",
      R"({"connectionId":"c","name":"n","owner":{"kind":"library","workspaceId":"hunter2"},"sourceType":"odbc"})",
  };
  for (const std::string& in : cases) {
    for (const std::string& error : {from_text<Connection>(in), from_parsed<Connection>(in)}) {
      EXPECT_TRUE(error.starts_with("invalid")) << in << ": " << error;
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << in << ": " << error;
    }
  }
  EXPECT_EQ(from_text<Connection>(head + R"(,"odbc":"Driver={x};PWD=hunter2"})"),
            "invalid type: string, expected struct OdbcSettings at line 1 column 111");
}

TEST(ConnectionBuilders, CopyTheCarriedRecord) {
  const Connection stored = sales_connection();
  const PortableConnection carried = portable_connection(stored);
  EXPECT_EQ(carried, (PortableConnection{"c1", "Sales", stored.settings}));
  const Connection merged = merge_dataset_settings(carried, LibraryOwner{9}, IntegratedCredential{});
  EXPECT_EQ(merged, (Connection{"c1", "Sales", LibraryOwner{9}, stored.settings, IntegratedCredential{}}));
  EXPECT_EQ(json::write_json_text(merged),
            R"({"connectionId":"c1","name":"Sales","owner":{"kind":"library","workspaceId":9},"sourceType":"postgresql",)"
            R"("host":"db","port":5432,"database":"sales","tls":{"mode":"strict"},"odbc":{},"timeZone":"",)"
            R"("credential":{"kind":"integrated"}})");
}

}  // namespace
}  // namespace tabrix::core
