// The tagged settings of a report file's documents (binding sources, reload rules, refresh
// schedules, write targets, source connections and what they nest) and the binding's words, read
// by both of the file's paths: straight from a member's text ("schema.json") and from a member
// parsed into a value first ("manifest.json"). Each case gives what both paths make of one text.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "json_forms.hpp"
#include "member_text.hpp"

namespace tabrix::qvrr::tagged_settings_test {
namespace {

namespace json = core::json;

// What a path made of the text: the setting written back compact, or the refusal as shown.
template <class T>
std::string shown(const std::expected<T, json::Error>& r) {
  // A refusal's text ends in a line and column where the error has a position. Errors from reading
  // a parsed value have none in these cases, as the value no longer knows where it stood in the
  // text.
  return r ? json::write_json_text(*r) : r.error().to_string();
}

template <class T>
std::string via_text(std::string_view text) {
  return shown(read_member_text<T>(text));
}

template <class T>
std::string via_value(std::string_view text) {
  auto value = json::parse_value(text);
  // The prefix tells a text that is not valid JSON from a value that parsed but does not fit T.
  // These errors come from the parser and so still carry a position.
  if (!value) return "parse: " + value.error().to_string();
  return shown(read_member_value<T>(*value));
}

// A result is either the setting written back or a refusal, so cases that should pass and cases
// that should fail are written alike. Texts are compared whole: a refusal needs its own from_value
// even when just the position differs.
struct Case {
  Case(const char* text, std::string from_text, std::string from_value = {})
      : text(text), from_text(std::move(from_text)), from_value(std::move(from_value)) {}
  // Not owned: it must outlive the case, which the string literals used here do.
  const char* text;
  std::string from_text;
  std::string from_value;  // empty: the same as from the text
};

// The two reads are independent, and a mismatch is recorded without ending the loop, so one run
// shows each case that is off on either path.
template <class T>
void check(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(via_text<T>(c.text), c.from_text) << "text: " << c.text;
    // An empty from_value stands for from_text here, so a case cannot ask for an empty text from
    // the value path alone.
    EXPECT_EQ(via_value<T>(c.text), c.from_value.empty() ? c.from_text : c.from_value) << "value: " << c.text;
  }
}

constexpr const char* kReplace = R"({"kind":"replace"})";

TEST(TaggedSettings, ReloadRule) {
  // A setting may be an object with its tag anywhere, or an array with the tag first and the
  // members in order. It is written back as an object with kind first; members the variant does
  // not use, such as window on replace, are dropped without complaint. A plain word such as
  // overwrite may also be the key of a map whose value is null or, here inside a tagged setting,
  // an empty map.
  const Case cases[] = {
      {R"({"kind": "replace"})", kReplace},
      {R"({"kind": "replace", "window": {"field": "d"}})", kReplace},
      {R"(["replace"])", kReplace},
      {R"({"keys": {"fields": ["id"]}, "kind": "incremental"})", R"({"kind":"incremental","keys":{"fields":["id"]}})"},
      {R"({"kind": "incremental"})", R"({"kind":"incremental"})"},
      {R"({"kind": "snapshot"})", R"({"kind":"snapshot"})"},
      {R"({"kind": "snapshot", "fill": null, "onCollision": {"overwrite": null}})", R"({"kind":"snapshot","onCollision":"overwrite"})"},
      {R"({"kind": "snapshot", "onCollision": {"overwrite": {}}})", R"({"kind":"snapshot","onCollision":"overwrite"})"},
      {R"({"kind": "snapshot", "onCollision": "Add"})", "unknown variant `Add`, expected `add` or `overwrite` at line 1 column 42",
       "unknown variant `Add`, expected `add` or `overwrite`"},
      {R"({"kind": "snapshot", "onCollision": {}})", "invalid value: map, expected map with a single key at line 1 column 39",
       "invalid value: map, expected map with a single key"},
      {R"({"kind": "snapshot", "onCollision": {"add": 1}})", "invalid type: integer `1`, expected unit at line 1 column 47",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind": "snapshot", "onCollision": 0})", "invalid type: integer `0`, expected string or map at line 1 column 38",
       "invalid type: integer `0`, expected string or map"},
      {R"(["replace", 1])", "invalid length 1, expected 0 elements in sequence at line 1 column 14",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind": "Replace"})",
       "unknown variant `Replace`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 18",
       "unknown variant `Replace`, expected one of `replace`, `snapshot`, `incremental`"},
      {R"({"Kind": "replace"})", "missing field `kind` at line 1 column 19", "missing field `kind`"},
      {"{}", "missing field `kind` at line 1 column 2", "missing field `kind`"},
      {"[]", "missing field `kind` at line 1 column 2", "missing field `kind`"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10",
       "invalid type: integer `1`, expected variant identifier"},
      // Given twice: refused in text; the parsed value has already kept the later one.
      {R"({"kind": "replace", "kind": "replace"})", "duplicate field `kind` at line 1 column 26", kReplace},
      {R"("replace")", R"(invalid type: string "replace", expected internally tagged enum ReloadRule at line 1 column 9)",
       R"(invalid type: string "replace", expected internally tagged enum ReloadRule)"},
      {"nul", "EOF while parsing a value at line 1 column 3", "parse: EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4", "parse: expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1", "parse: expected value at line 1 column 1"},
      // The window and its parts.
      {R"({"kind": "incremental", "window": ["d", {"kind": "lastRun"}]})",
       R"({"kind":"incremental","window":{"field":"d","from":{"kind":"lastRun"}}})"},
      {R"({"kind": "incremental", "window": {"field": "d", "from": ["fixed"], "parameters": {}}})",
       R"({"kind":"incremental","window":{"field":"d","from":{"kind":"fixed"},"parameters":{}}})"},
      {R"({"kind": "incremental", "window": {"field": "d", "from": ["fixed"], "parameters": []}})",
       R"({"kind":"incremental","window":{"field":"d","from":{"kind":"fixed"},"parameters":{}}})"},
      {R"({"kind": "incremental", "window": ["d"]})",
       "invalid length 1, expected struct ReloadWindow with 5 elements at line 1 column 40",
       "invalid length 1, expected struct ReloadWindow with 5 elements"},
      {R"({"kind": "incremental", "window": {"field": "d", "from": ["fixed"], "parameters": 1}})",
       "invalid type: integer `1`, expected struct WindowParameters at line 1 column 85",
       "invalid type: integer `1`, expected struct WindowParameters"},
      {R"({"kind": "incremental", "deleted": {"field": "gone", "when": "notBlank"}, "keys": ["id"]})",
       "invalid type: string \"id\", expected a sequence at line 1 column 89",
       "invalid type: string \"id\", expected a sequence"},
      {R"({"kind": "incremental", "deleted": ["gone", "false"]})",
       "unknown variant `false`, expected `true` or `notBlank` at line 1 column 53",
       "unknown variant `false`, expected `true` or `notBlank`"},
  };
  // In the text results a bad member is placed at the end of the whole setting, not where it
  // stands, because members are held until the tag is known and read after that. With "Add" the
  // column is 42, the closing brace. The tag itself is judged at once: "Replace" is refused at
  // column 18, right after its closing quote and before the brace at 19.
  check<core::ReloadRule>(cases);
}

TEST(TaggedSettings, BindingSource) {
  // The tag is not counted among an array's elements, so ["dataset", 4] has length 1. Too few
  // elements are refused with the variant's name, too many with "elements in sequence". Numbers
  // are not converted: 4.0 is refused as u64 although it is whole, while -4 is an integer out of
  // range, hence "invalid value" rather than "invalid type".
  const Case cases[] = {
      {R"(["dataset", 4, 9])", R"({"kind":"dataset","workspaceId":4,"datasetId":9})"},
      {R"(["dataset", 4])", "invalid length 1, expected struct variant BindingSource::Dataset with 2 elements at line 1 column 14",
       "invalid length 1, expected struct variant BindingSource::Dataset with 2 elements"},
      {R"(["dataset", 4, 9, 1])", "invalid length 3, expected 2 elements in sequence at line 1 column 20",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind": "dataset", "workspaceId": "4", "datasetId": 9})",
       R"(invalid type: string "4", expected u64 at line 1 column 55)", R"(invalid type: string "4", expected u64)"},
      {R"({"kind": "dataset", "workspaceId": -4, "datasetId": 9})",
       "invalid value: integer `-4`, expected u64 at line 1 column 54", "invalid value: integer `-4`, expected u64"},
      {R"({"kind": "dataset", "workspaceId": 4.0, "datasetId": 9})",
       "invalid type: floating point `4.0`, expected u64 at line 1 column 55", "invalid type: floating point `4.0`, expected u64"},
      {R"({"kind": "dataset"})", "missing field `workspaceId` at line 1 column 19", "missing field `workspaceId`"},
      {R"({"kind": "qvql"})", R"({"kind":"qvql"})"},
      {R"({"kind": "qvql", "frozen": true})", R"({"kind":"qvql","frozen":true})"},
      {R"({"kind": "qvql", "frozen": null})", "invalid type: null, expected a boolean at line 1 column 32",
       "invalid type: null, expected a boolean"},
      {R"({"kind": "spreadsheet"})", "missing field `fileName` at line 1 column 23", "missing field `fileName`"},
      {R"({"kind": "replay", "replayQueryId": 12, "note": "x"})", R"({"kind":"replay","replayQueryId":12})"},
      {R"(["spreadsheet"])", "invalid length 0, expected struct variant BindingSource::Spreadsheet with 1 element at line 1 column 15",
       "invalid length 0, expected struct variant BindingSource::Spreadsheet with 1 element"},
      // A query source: its connection tag may also be the variant's place; its query's lists
      // must be arrays.
      {R"({"kind": "query", "connection": {"kind": "local", "connectionId": "c", "connection": null}, "query": {}})",
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},"query":{"columns":[],"filters":[],"parameters":[]}})"},
      {R"({"kind": "query", "connection": {"kind": 1, "dataSourceId": 3}, "query": []})",
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},"query":{"columns":[],"filters":[],"parameters":[]}})"},
      {R"({"kind": "query", "connection": {"kind": 2, "dataSourceId": 3}, "query": []})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 76",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind": "query", "connection": ["gateway", 3, null], "query": []})",
       "invalid type: null, expected a boolean at line 1 column 66", "invalid type: null, expected a boolean"},
      {R"({"kind": "query", "connection": {"kind": "gateway", "dataSourceId": 3}, "query": {"filters": {}}})",
       "invalid type: map, expected a sequence at line 1 column 97", "invalid type: map, expected a sequence"},
      {R"({"kind": "query", "connection": ["gateway", 3], "query": null})",
       "invalid type: null, expected struct Query at line 1 column 62", "invalid type: null, expected struct Query"},
      {R"({"kind": "query", "connection": ["gateway", 3], "query": {"columns": null}})",
       "invalid type: null, expected a sequence at line 1 column 75", "invalid type: null, expected a sequence"},
      {R"({"kind": "query", "connection": ["gateway", 3], "query": {"object": {"name": "Sales", "type": {"view": {}}}}})",
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},"query":{"object":{"name":"Sales","type":"view"},"columns":[],"filters":[],"parameters":[]}})"},
      {R"({"kind": "query", "connection": ["gateway", 3], "query": {"object": {"name": "Sales"}}})",
       "missing field `type` at line 1 column 87", "missing field `type`"},
      {R"({"kind": "query", "connection": ["gateway", 3], "query": {"object": ["Sales"]}})",
       "invalid length 1, expected struct ObjectRef with 2 elements at line 1 column 79",
       "invalid length 1, expected struct ObjectRef with 2 elements"},
      // A connection's refusals never quote a text they found: it may be a secret.
      {R"({"kind": "query", "connection": "local", "query": []})",
       "invalid type: string, expected internally tagged enum SourceConnection at line 1 column 53",
       "invalid type: string, expected internally tagged enum SourceConnection"},
  };
  // Null is not the same as leaving a member out: frozen, query and columns refuse it, whereas the
  // local connection's own connection member takes null as absent and is not written. An empty
  // object and an empty array give the same query, whose three lists are written even when empty.
  // As a number, tag 1 means gateway and 2 is past the end, since places count from 0.
  check<core::BindingSource>(cases);
}

TEST(TaggedSettings, ScheduleTargetAndConnection) {
  // The value 4294967296 is 2^32, one more than a u32 can hold.
  const Case schedules[] = {
      {R"({"kind": "interval", "minutes": 5})", R"({"kind":"interval","minutes":5})"},
      {R"(["weekly", "06:00", ["mon"]])", R"({"kind":"weekly","at":"06:00","days":["mon"]})"},
      {R"({"kind": "hourly"})", "unknown variant `hourly`, expected one of `interval`, `daily`, `weekly` at line 1 column 17",
       "unknown variant `hourly`, expected one of `interval`, `daily`, `weekly`"},
      {R"({"kind": "interval", "minutes": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43", "invalid value: integer `4294967296`, expected u32"},
  };
  // Nothing but the type named here ties a table to its setting, and the same tag can belong to
  // more than one type: replay is both a binding source and a write target.
  check<core::RefreshSchedule>(schedules);
  // An array of two is refused where three are expected, even though the object form may name
  // object alone. Members such as name and textHash are written although they were not given,
  // while an optional one that is null, such as folder, is left out.
  const Case targets[] = {
      {R"(["table", 5, "c1"])", "invalid length 2, expected struct variant WriteTarget::Table with 3 elements at line 1 column 18",
       "invalid length 2, expected struct variant WriteTarget::Table with 3 elements"},
      {R"({"kind": "table", "object": {"name": "orders", "type": "table"}})",
       R"({"kind":"table","object":{"name":"orders","type":"table"}})"},
      {R"({"kind": "replay", "replayQueryId": 3, "folder": null})", R"({"kind":"replay","replayQueryId":3,"name":""})"},
      {R"({"kind": "text", "queryTextId": 2})", R"({"kind":"text","queryTextId":2,"textHash":""})"},
      {R"(["qvql"])", "invalid length 0, expected struct variant WriteTarget::Qvql with 1 element at line 1 column 8",
       "invalid length 0, expected struct variant WriteTarget::Qvql with 1 element"},
  };
  check<core::WriteTarget>(targets);
  // What is written back can be fuller than what was read: the nested connection gains port,
  // database, tls, odbc and timeZone with default values. The connectionId has no default and must
  // be given; allowPublicReports may be left out but may not be null.
  const Case connections[] = {
      {R"(["local", "c1"])", R"({"kind":"local","connectionId":"c1"})"},
      {R"({"kind": "gateway", "dataSourceId": 3})", R"({"kind":"gateway","dataSourceId":3})"},
      {R"({"kind": "gateway", "dataSourceId": 3, "allowPublicReports": null})",
       "invalid type: null, expected a boolean at line 1 column 66", "invalid type: null, expected a boolean"},
      {R"({"kind": "local"})", "missing field `connectionId` at line 1 column 17", "missing field `connectionId`"},
      // Outside a query source its tag is a word only.
      {R"({"kind": 0, "connectionId": "c1"})", "invalid type: integer `0`, expected variant identifier at line 1 column 10",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind": "local", "connectionId": "c1", "connection": {"connectionId": "c1", "name": "N", "sourceType": "postgresql", "host": "db"}})",
       R"({"kind":"local","connectionId":"c1","connection":{"connectionId":"c1","name":"N","sourceType":"postgresql","host":"db","port":0,"database":"","tls":{"mode":""},"odbc":{},"timeZone":""}})"},
      {R"({"kind": "local", "connectionId": "c1", "connection": 1})",
       "invalid type: integer `1`, expected struct PortableConnection at line 1 column 56",
       "invalid type: integer `1`, expected struct PortableConnection"},
  };
  check<core::SourceConnection>(connections);
}

// The binding's words: from text a number is no value at all; from a value it is the wrong kind.
TEST(TaggedSettings, BindingWords) {
  // These words are read from the text as it comes, not held aside, so the column is where reading
  // stopped: 13 in the two-key map is the end of the first null, after which a closing brace was
  // needed. The value after the key must be null here, so {"kept": {}} is refused although an
  // empty map passes for overwrite inside a reload rule.
  const Case modes[] = {
      {R"("readThrough")", R"("readThrough")"},
      {R"({"kept": null})", R"("kept")"},
      {"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"("ReadThrough")", "unknown variant `ReadThrough`, expected `kept` or `readThrough` at line 1 column 13",
       "unknown variant `ReadThrough`, expected `kept` or `readThrough`"},
      {R"({"kept": {}})", "invalid type: map, expected unit at line 1 column 9", "invalid type: map, expected unit"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"kept": null)", "EOF while parsing an object at line 1 column 13",
       "parse: EOF while parsing an object at line 1 column 13"},
      {R"({"kept": null, "readThrough": null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
  };
  // The value path sees the finished map and can count its keys, so no key and two keys get the
  // same message there, while the text path just meets a character it cannot use. An unclosed map
  // never becomes a value, so both paths then give an end-of-input error.
  check<core::BindingMode>(modes);
  // Words match by exact case. With three known words the message says "expected one of"; with
  // two, as for the mode, it joins them with "or".
  const Case homes[] = {
      {R"("Web")", "unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 5",
       "unknown variant `Web`, expected one of `document`, `local`, `web`"},
  };
  check<core::BindingHome>(homes);
  // The manifest's reference to a dataset outside the document.
  const Case references[] = {
      {R"({"home": "web", "workspaceId": 1, "datasetId": 2, "x": [[[]]]})", R"({"home":"web","workspaceId":1,"datasetId":2})"},
      {R"(["local", 1, 18446744073709551615])", R"({"home":"local","workspaceId":1,"datasetId":18446744073709551615})"},
      {R"({"home": "web", "workspaceId": 1, "datasetId": 2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 50", "invalid type: floating point `2.5`, expected u64"},
      {R"({"home": "web", "workspaceId": -1, "datasetId": 2})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33", "invalid value: integer `-1`, expected u64"},
      {R"({"home": "cloud", "workspaceId": 1, "datasetId": 2})",
       "unknown variant `cloud`, expected one of `document`, `local`, `web` at line 1 column 16",
       "unknown variant `cloud`, expected one of `document`, `local`, `web`"},
      {R"({"home": {}, "workspaceId": 1, "datasetId": 2})", "expected value at line 1 column 11",
       "invalid value: map, expected map with a single key"},
      {R"({"workspaceId": 1, "datasetId": 2})", "missing field `home` at line 1 column 34", "missing field `home`"},
      {R"({"home": "web", "workspaceId": 1, "datasetId": 2, "datasetId": 3})",
       "duplicate field `datasetId` at line 1 column 61", R"({"home":"web","workspaceId":1,"datasetId":3})"},
  };
  // The reference has no tag to wait for, so a bad member is placed where it ends: 2.5 at column
  // 50, one before the closing brace. The largest u64, 18446744073709551615, must come through
  // without rounding. Unknown members are skipped whatever they nest, and a repeated datasetId is
  // refused in text but leaves the later 3 in the value.
  check<core::DatasetRef>(references);
}

TEST(TaggedSettings, BindingReadAndWritten) {
  // The ids and source are written even when not given, as 0 and null. False flags and a reload of
  // replace are left out, so the third case shrinks to the same text as the first. A null source
  // is accepted, but a null reload is refused: leaving it out is the way to get the default.
  const Case cases[] = {
      {R"({"mode": "kept", "home": "document"})",
       R"({"mode":"kept","home":"document","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode": "kept", "home": "document", "reload": null})",
       "invalid type: null, expected internally tagged enum ReloadRule at line 1 column 51",
       "invalid type: null, expected internally tagged enum ReloadRule"},
      {R"({"mode": "kept", "home": "document", "source": null, "overwriteOnRefresh": false, "refreshOnOpen": false, "reload": ["replace"]})",
       R"({"mode":"kept","home":"document","workspaceId":0,"datasetId":0,"source":null})"},
      {R"({"mode": "kept", "home": "local", "source": {"kind": "qvql"}, "refreshOnOpen": true, "reload": {"kind": "snapshot"}})",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":{"kind":"qvql"},"refreshOnOpen":true,"reload":{"kind":"snapshot"}})"},
      {R"({"mode": "kept", "home": "local", "mode": "kept"})", "duplicate field `mode` at line 1 column 40",
       R"({"mode":"kept","home":"local","workspaceId":0,"datasetId":0,"source":null})"},
  };
  check<core::DatasetBinding>(cases);
  // In the document's own layout.
  auto binding = read_member_text<core::DatasetBinding>(
      R"({"mode": "readThrough", "home": "web", "source": {"kind": "dataset", "workspaceId": 4, "datasetId": 9}})");
  // The binding is dereferenced next, so a refusal has to end the test here.
  ASSERT_TRUE(binding);
  // Two blanks per level, members in the same order as in the compact form, and no newline after
  // the last brace. The binding's own ids are 0; the 4 and 9 belong to its source.
  EXPECT_EQ(to_pretty_json(*binding),
            "{\n  \"mode\": \"readThrough\",\n  \"home\": \"web\",\n  \"workspaceId\": 0,\n  \"datasetId\": 0,\n"
            "  \"source\": {\n    \"kind\": \"dataset\",\n    \"workspaceId\": 4,\n    \"datasetId\": 9\n  }\n}");
}

// 127 levels are read; the 128th is refused by either path (the value path refuses it while the
// member is parsed).
TEST(TaggedSettings, NestingLimitInsideAnyValue) {
  // The enclosing object is a level too, so a depth of 126 makes 127 levels and a depth of 127
  // makes 128.
  auto binding = [](std::size_t depth) {
    return R"({"parameter": "@p", "source": "const", "value": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(via_text<core::Binding>(binding(126)), via_value<core::Binding>(binding(126)));
  auto read = read_member_text<core::Binding>(binding(126));
  // The streamed part is evaluated just when the check fails, which matters because error() must
  // not be called on a result that holds a value.
  EXPECT_TRUE(read) << read.error().to_string();
  auto text_refusal = read_member_text<core::Binding>(binding(127));
  ASSERT_FALSE(text_refusal);
  EXPECT_EQ(text_refusal.error().message, "recursion limit exceeded");
  // The text before the first bracket is 48 characters long, so column 175 is the 127th bracket,
  // the one that opens level 128.
  EXPECT_EQ(via_value<core::Binding>(binding(127)), "parse: recursion limit exceeded at line 1 column 175");
  // Inside a tagged setting's members, held aside while the tag is looked for, the same budget.
  auto rule = [](std::size_t depth) {
    // Three objects stand around the brackets here, the rule, its window and from, so 124 brackets
    // reach level 127 and 125 go one too far.
    return R"({"kind": "incremental", "window": {"field": "d", "from": {"kind": "fixed", "value": )" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  // Holding members aside must neither restart the count nor add to it: a restart would let
  // rule(125) through, and an extra level would refuse rule(124).
  EXPECT_TRUE(read_member_text<core::ReloadRule>(rule(124)));
  auto deep = read_member_text<core::ReloadRule>(rule(125));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tabrix::qvrr::tagged_settings_test
