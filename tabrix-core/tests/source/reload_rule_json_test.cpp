#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::fixed_input;
using test::relative_input;

using Names = std::vector<std::string>;

// The three ways a record is read: from text, from a parsed value, and from content held aside
// while the tagged rule around it is read (repeated keys kept).
enum class Path { Text, Value, Buffered };

template <class T>
std::expected<T, json::Error> read_as(Path path, std::string_view text) {
  if (path == Path::Text) return json::read_json_text<T>(text);
  json::Scanner scanner(text);
  auto held = path == Path::Value ? json::parse_value(text) : json::read_buffered_value(scanner);
  if (!held) return std::unexpected(held.error());
  json::ValueSource s(*held, path == Path::Value ? json::Source::Kind::Value : json::Source::Kind::Buffered);
  T out{};
  if (auto r = json::read_json(s, out); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
std::string error_of(Path path, std::string_view text) {
  auto r = read_as<T>(path, text);
  return r ? "ok" : r.error().to_string();
}

// Written byte for byte, and read back to the same value along every path.
template <class T>
void expect_form_on_every_path(const T& value, std::string_view text) {
  EXPECT_EQ(json::write_json_text(value), text);
  for (Path path : {Path::Text, Path::Value, Path::Buffered}) {
    auto back = read_as<T>(path, text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, value) << text << " path " << static_cast<int>(path);
  }
}

ReloadWindow full_window() {
  ReloadWindow w;
  w.field = "day";
  w.from = relative_input(RelativeToken::StartOfMonth);
  w.to = fixed_input("2024-12-31");
  w.parameters = WindowParameters{"@from", "@to"};
  w.drop_older_than = Span{3, SpanUnit::Weeks};
  return w;
}

TEST(ReloadRuleJson, WrittenTagFirstWithOnlyPresentMembers) {
  expect_form_on_every_path(ReloadRule(ReplaceRule{}), R"({"kind":"replace"})");
  expect_form_on_every_path(ReloadRule(SnapshotOptions{}), R"({"kind":"snapshot"})");
  expect_form_on_every_path(ReloadRule(SnapshotOptions{{}, {}, {}, {}, CollisionMode::Overwrite}),
              R"({"kind":"snapshot","onCollision":"overwrite"})");
  expect_form_on_every_path(ReloadRule(SnapshotOptions{"2024-06-30", "discard", "SnapshotDate", " ", CollisionMode::Add}),
              R"({"kind":"snapshot","fill":"2024-06-30","blanks":"discard","snapshotField":"SnapshotDate",)"
              R"("existingFill":" ","onCollision":"add"})");
  expect_form_on_every_path(ReloadRule(IncrementalRule{}), R"({"kind":"incremental"})");

  ReloadWindow open_ended;
  open_ended.field = "day";
  open_ended.from = relative_input(RelativeToken::StartOfMonth);
  expect_form_on_every_path(ReloadRule(IncrementalRule{open_ended, {}, {}}),
              R"({"kind":"incremental","window":{"field":"day","from":{"kind":"relative","token":"startOfMonth"}}})");
  expect_form_on_every_path(ReloadRule(IncrementalRule{full_window(), ReloadKeys{{"id", "line"}},
                                         DeletedFlag{"gone", DeletedWhen::NotBlank}}),
              R"({"kind":"incremental","window":{"field":"day","from":{"kind":"relative","token":"startOfMonth"},)"
              R"("to":{"kind":"fixed","value":"2024-12-31"},"parameters":{"from":"@from","to":"@to"},)"
              R"("dropOlderThan":{"count":3,"unit":"weeks"}},"keys":{"fields":["id","line"]},)"
              R"("deleted":{"field":"gone","when":"notBlank"}})");
  expect_form_on_every_path(ReloadRule(IncrementalRule{{}, ReloadKeys{}, DeletedFlag{"x", DeletedWhen::True}}),
              R"({"kind":"incremental","keys":{"fields":[]},"deleted":{"field":"x","when":"true"}})");
}

TEST(ReloadRuleJson, ReadingSpellings) {
  const IncrementalRule keyed{{}, ReloadKeys{{"id"}}, {}};
  struct Case {
    const char* text;
    ReloadRule expected;
  };
  const Case cases[] = {
      // Keys beside a replace tag are ignored, and so are keys a variant does not know.
      {R"({"kind":"replace","window":{"field":7},"x":[1,{}]})", ReplaceRule{}},
      {R"({"keys":{"fields":["id"]},"kind":"incremental"})", keyed},
      {R"({"kind":"incremental","keys":{"fields":["id"]},"note":null})", keyed},
      {R"({"kind":"incremental","window":null,"keys":{"fields":["id"]},"deleted":null})", keyed},
      {R"({"kind":"snapshot","fill":null,"blanks":null,"snapshotField":null,"existingFill":null,"onCollision":null})",
       SnapshotOptions{}},
      {R"({"kind":"snapshot","onCollision":{"overwrite":null}})", SnapshotOptions{{}, {}, {}, {}, CollisionMode::Overwrite}},
      {R"({"kind":"snapshot","onCollision":{"add":{}}})", SnapshotOptions{{}, {}, {}, {}, CollisionMode::Add}},
      // The positional forms, tag first; trailing optional members may be left out.
      {R"(["replace"])", ReplaceRule{}},
      {R"(["snapshot","2024-06-30"])", SnapshotOptions{"2024-06-30", {}, {}, {}, {}}},
      {R"(["incremental",null,[["id"]]])", keyed},
      {R"(["incremental",null,{"fields":["id"]},null])", keyed},
      {R"({"kind":"incremental","deleted":["gone",{"notBlank":null}],"keys":[["id"]]})",
       IncrementalRule{{}, ReloadKeys{{"id"}}, DeletedFlag{"gone", DeletedWhen::NotBlank}}},
      {R"({"kind":"incremental","window":["day",{"kind":"relative","token":"startOfMonth"},)"
       R"({"kind":"fixed","value":"2024-12-31"},["@from","@to"],[3,"weeks"]]})",
       IncrementalRule{full_window(), {}, {}}},
  };
  for (const Case& c : cases) {
    for (Path path : {Path::Text, Path::Value}) {
      auto read = read_as<ReloadRule>(path, c.text);
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, c.expected) << c.text;
    }
  }
  EXPECT_EQ(json::write_json_text(json::read_json_text<ReloadRule>(R"({"kind":"replace","a":1})").value()),
            R"({"kind":"replace"})");
}

TEST(ReloadRuleJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Members are held aside until the tag is known, so refusals among them point past the rule.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum ReloadRule at line 1 column 1"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"replace","kind":"replace"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"kind":"append"})",
       "unknown variant `append`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 16"},
      {R"({"kind":"Replace"})",
       "unknown variant `Replace`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 17"},
      {R"({"kind":"snapshot","fill":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"kind":"snapshot","fill":"a","fill":"b"})", "duplicate field `fill` at line 1 column 41"},
      {R"({"kind":"snapshot","onCollision":"replace"})",
       "unknown variant `replace`, expected `add` or `overwrite` at line 1 column 43"},
      {R"({"kind":"incremental","window":{"field":"day"}})", "missing field `from` at line 1 column 47"},
      {R"({"kind":"incremental","window":{"from":{"kind":"fixed"}}})", "missing field `field` at line 1 column 57"},
      {R"({"kind":"incremental","window":"day"})",
       "invalid type: string \"day\", expected struct ReloadWindow at line 1 column 37"},
      {R"({"kind":"incremental","window":["day"]})",
       "invalid length 1, expected struct ReloadWindow with 5 elements at line 1 column 39"},
      {R"({"kind":"incremental","keys":{"fields":"id"}})",
       "invalid type: string \"id\", expected a sequence at line 1 column 45"},
      {R"({"kind":"incremental","keys":[]})",
       "invalid length 0, expected struct ReloadKeys with 1 element at line 1 column 32"},
      {R"({"kind":"incremental","deleted":{"field":"gone","when":"notblank"}})",
       "unknown variant `notblank`, expected `true` or `notBlank` at line 1 column 67"},
      {R"({"kind":"incremental","deleted":["gone"]})",
       "invalid length 1, expected struct DeletedFlag with 2 elements at line 1 column 41"},
      {R"({"kind":"incremental","window":{"field":"day","field":"d","from":{"kind":"fixed"}}})",
       "duplicate field `field` at line 1 column 83"},
      {R"(["snapshot",5])", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"kind":"snapshot"} {})", "trailing characters at line 1 column 21"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<ReloadRule>(Path::Text, c.text), c.error) << c.text;

  // Records without a required member name themselves without a length.
  EXPECT_EQ(error_of<SnapshotOptions>(Path::Buffered, "true"), "invalid type: boolean `true`, expected struct SnapshotOptions");
  EXPECT_EQ(error_of<IncrementalRule>(Path::Buffered, "1"), "invalid type: integer `1`, expected struct IncrementalRule");
  EXPECT_EQ(error_of<ReloadRule>(Path::Value, R"({"kind":"incremental","keys":{}})"), "missing field `fields`");
}

// The member records as the readers of a buffered rule see them.
TEST(ReloadMemberJson, WindowParameters) {
  const WindowParameters none{};
  struct Case {
    const char* text;
    WindowParameters expected;
  };
  const Case cases[] = {
      {"{}", none},
      {"[]", none},
      {R"({"from":null})", none},
      {R"({"to":"@end","other":[1]})", WindowParameters{{}, "@end"}},
      {R"(["@start"])", WindowParameters{"@start", {}}},
      {R"([null,"@end"])", WindowParameters{{}, "@end"}},
  };
  for (const Case& c : cases)
    for (Path path : {Path::Text, Path::Value, Path::Buffered})
      EXPECT_EQ(read_as<WindowParameters>(path, c.text).value(), c.expected) << c.text;
  expect_form_on_every_path(none, "{}");
  expect_form_on_every_path(WindowParameters{"@start", {}}, R"({"from":"@start"})");

  EXPECT_EQ(error_of<WindowParameters>(Path::Buffered, R"(["a","b","c"])"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(error_of<WindowParameters>(Path::Buffered, R"("a")"),
            "invalid type: string \"a\", expected struct WindowParameters");
  EXPECT_EQ(error_of<WindowParameters>(Path::Buffered, R"({"from":"a","from":"b"})"), "duplicate field `from`");
  EXPECT_EQ(error_of<WindowParameters>(Path::Buffered, R"({"from":1})"),
            "invalid type: integer `1`, expected a string");
}

TEST(ReloadMemberJson, ReloadKeys) {
  expect_form_on_every_path(ReloadKeys{}, R"({"fields":[]})");
  expect_form_on_every_path(ReloadKeys{{"id", "line"}}, R"({"fields":["id","line"]})");
  EXPECT_EQ(read_as<ReloadKeys>(Path::Buffered, R"([["id"]])").value(), ReloadKeys{{"id"}});
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `fields`"},
      {"[]", "invalid length 0, expected struct ReloadKeys with 1 element"},
      {R"({"fields":"id"})", "invalid type: string \"id\", expected a sequence"},
      {R"({"fields":null})", "invalid type: null, expected a sequence"},
      {R"({"fields":{}})", "invalid type: map, expected a sequence"},
      {R"({"fields":["id",2]})", "invalid type: integer `2`, expected a string"},
      {R"([["id"],["x"]])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<ReloadKeys>(Path::Buffered, c.text), c.error) << c.text;
}

TEST(ReloadMemberJson, DeletedFlag) {
  expect_form_on_every_path(DeletedFlag{"gone", DeletedWhen::NotBlank}, R"({"field":"gone","when":"notBlank"})");
  struct Case {
    const char* text;
    const char* error;  // "ok" for a flag on "gone" when true
  };
  const Case cases[] = {
      {R"({"field":"gone","when":"true"})", "ok"},
      {R"({"field":"gone","when":{"true":null}})", "ok"},
      {R"({"field":"gone","when":{"true":{}}})", "ok"},
      {R"({"when":"true","field":"gone"})", "ok"},
      {R"(["gone","true"])", "ok"},
      {R"({"field":"gone","when":"false"})", "unknown variant `false`, expected `true` or `notBlank`"},
      {R"({"field":"gone","when":"notblank"})", "unknown variant `notblank`, expected `true` or `notBlank`"},
      {R"({"field":"gone","when":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"field":"gone","when":{}})", "invalid value: map, expected map with a single key"},
      {R"({"field":"gone","when":{"true":null,"notBlank":null}})", "invalid value: map, expected map with a single key"},
      {R"({"field":"gone","when":{"true":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"when":"true"})", "missing field `field`"},
      {R"({"field":"gone"})", "missing field `when`"},
      {R"(["gone"])", "invalid length 1, expected struct DeletedFlag with 2 elements"},
      {R"("gone")", "invalid type: string \"gone\", expected struct DeletedFlag"},
  };
  for (const Case& c : cases) {
    auto r = read_as<DeletedFlag>(Path::Buffered, c.text);
    if (r) {
      EXPECT_EQ(*r, (DeletedFlag{"gone", DeletedWhen::True})) << c.text;
    }
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.text;
  }
}

TEST(ReloadMemberJson, Span) {
  expect_form_on_every_path(Span{3, SpanUnit::Weeks}, R"({"count":3,"unit":"weeks"})");
  expect_form_on_every_path(Span{4294967295, SpanUnit::Years}, R"({"count":4294967295,"unit":"years"})");
  for (Path path : {Path::Text, Path::Value, Path::Buffered}) {
    EXPECT_EQ(read_as<Span>(path, R"([3,"weeks"])").value(), (Span{3, SpanUnit::Weeks}));
    EXPECT_EQ(read_as<Span>(path, R"({"unit":{"days":null},"count":0})").value(), (Span{0, SpanUnit::Days}));
  }
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"count":-1,"unit":"days"})", "invalid value: integer `-1`, expected u32"},
      {R"({"count":4294967296,"unit":"days"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"count":1.5,"unit":"days"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"count":2e0,"unit":"days"})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"count":"3","unit":"days"})", "invalid type: string \"3\", expected u32"},
      {R"({"count":3,"unit":"fortnights"})",
       "unknown variant `fortnights`, expected one of `days`, `weeks`, `months`, `years`"},
      {R"({"count":3,"unit":"Days"})", "unknown variant `Days`, expected one of `days`, `weeks`, `months`, `years`"},
      {R"({"count":3})", "missing field `unit`"},
      {R"(["weeks",3])", "invalid type: string \"weeks\", expected u32"},
      {"[3]", "invalid length 1, expected struct Span with 2 elements"},
      {R"([3,"weeks",1])", "invalid length 3, expected 2 elements in sequence"},
      {"null", "invalid type: null, expected struct Span"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Span>(Path::Buffered, c.text), c.error) << c.text;
  // On the text path the same refusals carry their position.
  EXPECT_EQ(error_of<Span>(Path::Text, R"({"count":-1,"unit":"days"})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 11");
}

TEST(ReloadMemberJson, ReloadWindowNeedsFieldAndFrom) {
  expect_form_on_every_path(full_window(), R"({"field":"day","from":{"kind":"relative","token":"startOfMonth"},)"
                             R"("to":{"kind":"fixed","value":"2024-12-31"},"parameters":{"from":"@from","to":"@to"},)"
                             R"("dropOlderThan":{"count":3,"unit":"weeks"}})");
  ReloadWindow open_ended;
  open_ended.field = "day";
  open_ended.from = fixed_input("2024-01-01");
  EXPECT_EQ(read_as<ReloadWindow>(Path::Buffered,
                                  R"({"field":"day","from":{"kind":"fixed","value":"2024-01-01"},"to":null,)"
                                  R"("parameters":null,"dropOlderThan":null})")
                .value(),
            open_ended);
  EXPECT_EQ(error_of<ReloadWindow>(Path::Buffered, R"({"field":"day"})"), "missing field `from`");
  EXPECT_EQ(error_of<ReloadWindow>(Path::Buffered, R"({"field":"day","from":null})"),
            "invalid type: null, expected struct InputValue");
  EXPECT_EQ(error_of<ReloadWindow>(Path::Buffered, R"({"field":"day","from":{"kind":"fixed"},"dropOlderThan":{"count":1}})"),
            "missing field `unit`");
}

// The settings records as the readers of buffered content take them (a stored connection's
// flattened settings, a tagged reload rule, the rows-policy body): what an empty or short form
// reads as, and the refusals. Plain enumerations here are never read from an index, though some
// buffered readers of other documents take one: an index would let a stale client pick a word by
// its position.
TEST(ReloadMemberJson, SettingsReadersFromBufferedContent) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* read_as;
  };
  const Case cases[] = {
      {test::from_buffered<TlsSettings>, "{}", "{\"mode\":\"strict\"}"},
      {test::from_buffered<TlsSettings>, "[]", "{\"mode\":\"strict\"}"},
      {test::from_buffered<TlsSettings>, R"({"other":[1,{"x":2}]})", "{\"mode\":\"strict\"}"},
      {test::from_buffered<TlsSettings>, R"({"caPem":null})", "{\"mode\":\"strict\"}"},
      {test::from_buffered<TlsSettings>, R"({"mode":null})", "invalid type: null, expected a string"},
      {test::from_buffered<TlsSettings>, R"({"trustServerCertificate":null})", "invalid type: null, expected a boolean"},
      {test::from_buffered<TlsSettings>, R"(["strict",null,null,null,false,7])",
       "invalid length 6, expected 5 elements in sequence"},
      {test::from_buffered<TlsSettings>, "null", "invalid type: null, expected struct TlsSettings"},
      {test::from_buffered<OdbcSettings>, R"({"dsn":"a","dsn":"a"})", "duplicate field `dsn`"},
      {test::from_buffered<DeletedFlag>, R"({"field":"gone"})", "missing field `when`"},
      {test::from_buffered<DeletedFlag>, "{}", "missing field `field`"},
      {test::from_buffered<DeletedFlag>, R"(["gone"])", "invalid length 1, expected struct DeletedFlag with 2 elements"},
      {test::from_buffered<DeletedFlag>, R"({"field":"gone","when":"notBlank"})",
       "{\"field\":\"gone\",\"when\":\"notBlank\"}"},
      {test::from_buffered<DeletedFlag>, R"({"field":"gone","when":true})",
       "invalid type: boolean `true`, expected string or map"},
      {test::from_buffered<ReloadWindow>, R"(["day",{"kind":"fixed","value":"2024-01-01"}])",
       "{\"field\":\"day\",\"from\":{\"kind\":\"fixed\",\"value\":\"2024-01-01\"}}"},
      {test::from_buffered<ReloadWindow>, "[]", "invalid length 0, expected struct ReloadWindow with 5 elements"},
      {test::from_buffered<CollisionMode>, R"("add")", "\"add\""},
      {test::from_buffered<CollisionMode>, R"({"add":null})", "\"add\""},
      {test::from_buffered<CollisionMode>, R"({"overwrite":{}})", "\"overwrite\""},
      {test::from_buffered<CollisionMode>, R"({"add":1})", "invalid type: integer `1`, expected unit"},
      {test::from_buffered<CollisionMode>, "{}", "invalid value: map, expected map with a single key"},
      {test::from_buffered<CollisionMode>, R"({"add":null,"overwrite":null})",
       "invalid value: map, expected map with a single key"},
      {test::from_buffered<CollisionMode>, "1", "invalid type: integer `1`, expected string or map"},
      {test::from_buffered<SnapshotOptions>, R"({"onCollision":0})", "invalid type: integer `0`, expected string or map"},
      {test::from_buffered<SourceType>, R"("SQLServer")",
       "unknown variant `SQLServer`, expected one of `sqlserver`, `postgresql`, `mysql`, `oracle`, `odbc`"},
      {test::from_buffered<SourceType>, "0", "invalid type: integer `0`, expected string or map"},
      {test::from_buffered<DateTimeMode>, R"("zoned")", "\"zoned\""},
      {test::from_buffered<DateTimeMode>, R"("Zoned")", "unknown variant `Zoned`, expected `wallClock` or `zoned`"},
      {test::from_buffered<DateTimeMode>, "1", "invalid type: integer `1`, expected string or map"},
      {test::from_buffered<RowsPolicy>, R"({"dateTimeMode":1})", "invalid type: integer `1`, expected string or map"},
      {test::from_buffered<IncrementalRule>, "{}", "{}"},
      {test::from_buffered<IncrementalRule>, R"({"window":null})", "{}"},
      {test::from_buffered<IncrementalRule>, R"({"window":"day"})",
       "invalid type: string \"day\", expected struct ReloadWindow"},
      {test::from_buffered<SnapshotSettings>, "[]", "{\"field\":\"\",\"stamped\":false,\"lockOlder\":false}"},
      {test::from_buffered<SnapshotSettings>, R"({"field":null})", "invalid type: null, expected a string"},
      {test::from_buffered<InputKeys>, R"({"keyFields":"id","sourceDatasetName":"s"})",
       "invalid type: string \"id\", expected a sequence"},
      {test::from_buffered<InputKeys>, R"({"keyFields":[],"sourceDatasetName":"s"})",
       "{\"keyFields\":[],\"sourceDatasetName\":\"s\"}"},
      {test::from_buffered<ThenKeep>, R"({"weekdays":null})", "{}"},
      {test::from_buffered<ThenKeep>, R"({"weekdays":[1,256]})", "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.read_as) << c.text;
}

}  // namespace
}  // namespace tabrix::core
