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
  };
  test::expect_reads<WritebackSettings>(cases);
}

}  // namespace
}  // namespace tabrix::core
