// Reading the connection settings that stand among a stored connection's own keys, and a dataset's
// write-back settings. The settings are read from the keys that the connection's own reader kept,
// after it has checked its own required keys, so their refusals point past the whole object.

#include <gtest/gtest.h>

#include <string>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {
namespace {

using test::parsed;
using test::read_error;

const std::string kOwner = R"("owner":{"kind":"document"})";
const std::string kSettingsHead = R"({"connectionId":"c","name":"n",)" + kOwner;

TEST(ConnectionSettingsRead, KeysStandAnywhereAmongTheRecordsOwn) {
  ConnectionSpec expected;
  expected.source_type = SourceType::Odbc;
  expected.host = "h";
  expected.port = 65535;
  expected.time_zone = "UTC";
  const std::string text = R"({"sourceType":"odbc","port":65535,"connectionId":"c","host":"h","name":"n",)" + kOwner +
                           R"(,"timeZone":"UTC","instance":null,"SourceType":"mysql"})";
  for (const auto& read : {json::read_json_text<Connection>(text), json::read_json_value<Connection>(parsed(text))}) {
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->settings, expected);
    EXPECT_EQ(read->connection_id, "c");
  }
  auto portable = json::read_json_text<PortableConnection>(
      R"({"port":65535,"name":"n","timeZone":"UTC","sourceType":"odbc","connectionId":"c","host":"h"})");
  ASSERT_TRUE(portable) << portable.error().to_string();
  EXPECT_EQ(*portable, (PortableConnection{"c", "n", expected}));
}

TEST(ConnectionSettingsRead, RefusalsComeAfterTheRecordsOwnKeys) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      // A key differing only in case is passed over like any unknown key.
      {kSettingsHead + R"(,"SourceType":"mysql"})", "missing field `sourceType` at line 1 column 80"},
      {kSettingsHead + R"(,"sourceType":"mysql","host":"a","host":"b"})", "duplicate field `host` at line 1 column 102"},
      {kSettingsHead + R"(,"instance":null,"sourceType":"mysql","instance":"x"})",
       "duplicate field `instance` at line 1 column 111"},
      // The settings' refusal is found at the end of the object, not at its key.
      {R"({"port":-1,"connectionId":"c","name":"n",)" + kOwner + R"(,"sourceType":"mysql"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 90"},
      // The record's own missing key comes first, before anything wrong in the settings.
      {R"({"port":-1,"connectionId":"c",)" + kOwner + "}", "missing field `name` at line 1 column 58"},
      {kSettingsHead + R"(,"sourceType":"mysql","port":1433.0})",
       "invalid type: floating point `1433.0`, expected u16 at line 1 column 94"},
      {kSettingsHead + R"(,"sourceType":"mysql","host":null})", "invalid type: null, expected a string at line 1 column 92"},
      {kSettingsHead + R"(,"sourceType":"mysql","odbc":null})",
       "invalid type: null, expected struct OdbcSettings at line 1 column 92"},
      {kSettingsHead + R"(,"sourceType":"mysql","tls":null})",
       "invalid type: null, expected struct TlsSettings at line 1 column 91"},
      {kSettingsHead + R"(,"sourceType":"mysql","tls":"strict"})",
       "invalid type: string, expected struct TlsSettings at line 1 column 95"},
      {kSettingsHead + R"(,"sourceType":"mysql","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 93"},
      {kSettingsHead + R"(,"sourceType":"mysql","port":"1433"})", "invalid type: string, expected u16 at line 1 column 94"},
      {kSettingsHead + R"(,"sourceType":"mysql","port":null})", "invalid type: null, expected u16 at line 1 column 92"},
      {kSettingsHead + R"(,"sourceType":"mysql","instance":3})",
       "invalid type: integer `3`, expected a string at line 1 column 93"},
      {kSettingsHead + R"(,"sourceType":"MySQL"})",
       "unknown variant `MySQL`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc` at line 1 column 80"},
      {kSettingsHead + R"(,"sourceType":{"Odbc":null}})",
       "unknown variant `Odbc`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc` at line 1 column 86"},
      {kSettingsHead + R"(,"sourceType":{"odbc":null,"mysql":null}})",
       "invalid value: map, expected map with a single key at line 1 column 99"},
      {kSettingsHead + R"(,"sourceType":{}})", "invalid value: map, expected map with a single key at line 1 column 75"},
      {kSettingsHead + R"(,"sourceType":{"odbc":1}})", "invalid type: integer `1`, expected unit at line 1 column 83"},
      {kSettingsHead + R"(,"sourceType":null})", "invalid type: null, expected string or map at line 1 column 77"},
      {kSettingsHead + R"(,"sourceType":"mysql","tls":["m",null,null,null,false,1]})",
       "invalid length 6, expected 5 elements in sequence at line 1 column 115"},
      {kSettingsHead + R"(,"sourceType":"mysql","odbc":["d","c",1]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 99"},
      {kSettingsHead + R"(,"sourceType":"mysql","tls":{"trustServerCertificate":null}})",
       "invalid type: null, expected a boolean at line 1 column 118"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<Connection>(c.text), c.error) << c.text;
    // From a parsed value the same refusal has no position; a repeated key is no refusal there.
    const std::string_view message(c.error);
    if (message.starts_with("duplicate")) continue;
    auto from_value = json::read_json_value<Connection>(parsed(c.text));
    ASSERT_FALSE(from_value) << c.text;
    EXPECT_EQ(from_value.error().to_string(), message.substr(0, message.find(" at line "))) << c.text;
  }
  EXPECT_EQ(read_error<PortableConnection>(R"({"connectionId":"c","sourceType":"mysql","host":"a","host":"b","name":"n"})"),
            "duplicate field `host` at line 1 column 74");
  EXPECT_EQ(read_error<PortableConnection>(R"({"connectionId":"c","port":-1})"), "missing field `name` at line 1 column 30");
}

// What each settings key reads as when absent, and the other spellings of a present one.
TEST(ConnectionSettingsRead, AbsentKeysAndAcceptedSpellings) {
  const auto spec = [](SourceType type, void (*change)(ConnectionSpec&)) {
    ConnectionSpec s;
    s.source_type = type;
    change(s);
    return s;
  };
  const auto same = [](ConnectionSpec&) {};
  struct Case {
    std::string settings;
    ConnectionSpec expected;
  };
  const Case cases[] = {
      // Without `tls` the mode is empty; a `tls` object without `mode` is strict.
      {R"("sourceType":"postgresql")", spec(SourceType::PostgreSql, same)},
      {R"("sourceType":"postgresql","tls":{})",
       spec(SourceType::PostgreSql, [](ConnectionSpec& s) { s.tls.mode = "strict"; })},
      {R"("sourceType":"postgresql","tls":{"caPem":null,"pinnedPem":null},"odbc":{"dsn":null})",
       spec(SourceType::PostgreSql, [](ConnectionSpec& s) { s.tls.mode = "strict"; })},
      {R"("sourceType":"postgresql","tls":["verify"],"odbc":["d"])", spec(SourceType::PostgreSql,
                                                                       [](ConnectionSpec& s) {
                                                                         s.tls.mode = "verify";
                                                                         s.odbc.dsn = "d";
                                                                       })},
      {R"("sourceType":"mysql","instance":null,"port":65535)",
       spec(SourceType::MySql, [](ConnectionSpec& s) { s.port = 65535; })},
      {R"("sourceType":{"odbc":null})", spec(SourceType::Odbc, same)},
      {R"("sourceType":{"oracle":{}})", spec(SourceType::Oracle, same)},
  };
  for (const Case& c : cases) {
    const std::string text = kSettingsHead + "," + c.settings + "}";
    for (const auto& read : {json::read_json_text<Connection>(text), json::read_json_value<Connection>(parsed(text))}) {
      ASSERT_TRUE(read) << text << ": " << read.error().to_string();
      EXPECT_EQ(read->settings, c.expected) << text;
    }
  }
}

TEST(ConnectionSettingsRead, ParsedValueTakesTheLaterOfRepeatedKeys) {
  auto read = json::read_json_value<Connection>(parsed(kSettingsHead + R"(,"sourceType":"mysql","host":"a","host":"b"})"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->settings.host, "b");
}

TEST(WritebackSettingsRead, BothListsMayBeAbsent) {
  using Case = test::ReadCase<WritebackSettings>;
  const Case cases[] = {
      {R"({"actions":[]})", nullptr, WritebackSettings{}},
      {R"([["id","id"]])", nullptr, WritebackSettings{{"id", "id"}, {}}},
      {R"({"keyFields":[],"actions":[],"keyFields":[]})", "duplicate field `keyFields` at line 1 column 40"},
      {R"({"actions":[null]})", "invalid type: null, expected struct WriteAction at line 1 column 16"},
      {"{}", nullptr, WritebackSettings{}},
      {"[]", nullptr, WritebackSettings{}},
      {R"({"keyFields":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"keyFields":["id"],"other":[{"x":null}]})", nullptr, WritebackSettings{{"id"}, {}}},
      // A failing action fails the settings, with the action's own refusal.
      {R"({"actions":[{"name":"n","operation":"update"}]})", "missing field `target` at line 1 column 45"},
      {R"([[],[],1])", "trailing characters at line 1 column 8"},
      {"1", "invalid type: integer `1`, expected struct Writeback at line 1 column 1"},
  };
  test::expect_reads<WritebackSettings>(cases);
}

}  // namespace
}  // namespace tabrix::core
