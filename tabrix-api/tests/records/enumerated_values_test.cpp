// The enumerated values of request bodies and records: every list of names as the API reads it, in
// its order; the one lookup (exact bytes, no trimming, no case folding, no integers) in request
// text, in parsed values and in tag members; and the refusals a request body answers with, their
// status and the path of the member.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "bodies/body_answers.hpp"
#include "bodies/dataset_bodies.hpp"
#include "query/run_bodies.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/storage/rejection.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::enumerated_values_test {
namespace {

namespace json = core::json;
using core::test::parsed;

using Read = std::string (*)(std::string_view);

// A plain enumeration read from request text: "ok <index>", or the refusal with its position.
template <class E>
std::string from_request(std::string_view text) {
  // The enumerator's number is printed as the index, so a list of names in the table below must
  // stand in the order of the enumerators. A refusal from text ends with its line and column.
  auto r = json::read_json_text<E>(text, json::kRequestBodyDialect);
  return r ? fmt::format("ok {}", static_cast<std::size_t>(*r)) : r.error().to_string();
}

// A plain enumeration read from a parsed value.
template <class E>
std::string from_value(std::string_view text) {
  // A parsed value no longer knows where it stood in a text, so these refusals carry no line and
  // column, and the tests compare them whole.
  auto r = json::read_json_value<E>(parsed(text));
  return r ? fmt::format("ok {}", static_cast<std::size_t>(*r)) : r.error().to_string();
}

// A tag: `text` as the value of the tag member of an object holding nothing else. A variant whose
// members are missing shows that the tag matched it ("missing field …"): its index is told.
template <class U>
std::string tag_from_request(std::string_view text, std::string_view tag_key, std::size_t (*index)(const U&)) {
  // Doubled braces are literal ones in a format string: the key `kind` and the text `"daily"` give
  // `{"kind":"daily"}`. The index comes through a function pointer because a rejection tells its
  // reason in another way than a variant does.
  auto r = json::read_json_text<U>(fmt::format(R"({{"{}":{}}})", tag_key, text), json::kRequestBodyDialect);
  return r ? fmt::format("ok {}", index(*r)) : r.error().to_string();
}
template <class U>
std::size_t variant_index(const U& u) {
  // The position of the alternative held, so the names of a tag must be listed in the order of the
  // variant's alternatives.
  return u.index();
}
template <class U>
std::string tag_text(std::string_view text) {
  // The eight bytes of `{"kind":` stand before the text, and columns count them: `"Password"`, ten
  // bytes long, is refused at column 18.
  return tag_from_request<U>(text, "kind", &variant_index<U>);
}
// Needs an optional that holds a rejection, as it is read without a check. tag_from_request calls
// it only after a successful read of an object.
std::size_t rejection_index(const std::optional<core::Rejection>& r) { return static_cast<std::size_t>(r->reason()); }
std::string rejection_tag(std::string_view text) {
  // A rejection is tagged by `reason`, not by `kind`, so tag_text does not serve for it.
  return tag_from_request<std::optional<core::Rejection>>(text, "reason", &rejection_index);
}
template <class U>
std::string tag_value(std::string_view text) {
  // The same one-member object as tag_text builds, but parsed first, so that the reader works on a
  // value and its refusals have no position.
  auto r = json::read_json_value<U>(parsed(fmt::format(R"({{"kind":{}}})", text)));
  return r ? fmt::format("ok {}", r->index()) : r.error().to_string();
}

// One row of the table that the first test walks. A name's place in `names` is the index its
// reader must give back, so the order matters as much as the spelling.
struct Enumeration {
  const char* name;
  std::vector<std::string_view> names;
  Read text;                 ///< from request text (a tag: inside its record)
  Read value = nullptr;      ///< from a parsed value, where the Part reads it from one
  // Set for a variant's tag. The test then leaves out the `{"name":null}` spelling, accepts a
  // missing-member refusal as a match, and expects another message for an integer.
  bool tag = false;
};

const std::vector<Enumeration>& enumerations() {
  // Built once, at the first call. The names are views of string literals, which live as long as
  // the program. A row without a value reader keeps the null default and is tested from text
  // alone.
  static const std::vector<Enumeration> all = {
      {"ColumnType", {"text", "number", "date", "boolean", "any"}, from_request<core::ColumnType>},
      {"StartingAccess", {"noAccess", "allValues"}, from_request<core::StartingAccess>},
      {"FieldValueType", {"text", "number", "date"}, from_request<core::FieldType>},
      {"CollisionAction", {"add", "overwrite"}, from_request<core::CollisionMode>},
      {"FieldPolicy", {"exclude", "allow"}, from_request<core::AiFieldPolicy>},
      {"BindingHome", {"document", "local", "web"}, from_request<core::BindingHome>, from_value<core::BindingHome>},
      {"BindingMode", {"kept", "readThrough"}, from_request<core::BindingMode>},
      {"QueryRefreshMode", {"manual", "onChange", "hourly", "daily"}, from_request<core::QueryRefreshMode>},
      {"QueryFolder", {"mine", "shared"}, from_request<core::SavedQueryFolder>},
      {"ReplayArgKind", {"fixed", "input"}, from_request<core::ReplayArgKind>},
      {"GrantRule", {"nearest", "highest"}, from_request<core::GrantRule>},
      {"ConnectionKind", {"oneToOne", "oneToMany"}, from_request<core::ConnectionKind>,
       from_value<core::ConnectionKind>},
      {"BindingValueSource", {"key", "new", "cleared", "old", "const", "user", "run", "operation", "now", "recordId"},
       from_request<core::BindingValueSource>},
      {"ListMode", {"native", "delimited"}, from_request<core::ListMode>},
      {"WriteOperation", {"update", "insert", "delete"}, from_request<core::WriteOperation>,
       from_value<core::WriteOperation>},
      {"WriteOutcome", {"ok", "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped"},
       from_request<core::WriteOutcome>, from_value<core::WriteOutcome>},
      {"CopyMode", {"copy", "live", "selection"}, from_request<CopyMode>},
      {"Credential", {"integrated", "password", "none"}, tag_text<core::Credential>, tag_value<core::Credential>, true},
      {"ConnectionOwner", {"document", "library"}, tag_text<core::ConnectionOwner>, tag_value<core::ConnectionOwner>,
       true},
      {"ReloadRule", {"replace", "snapshot", "incremental"}, tag_text<core::ReloadRule>, nullptr, true},
      {"BindingSource", {"query", "dataset", "replay", "qvql", "spreadsheet"}, tag_text<core::BindingSource>, nullptr,
       true},
      {"RefreshSchedule", {"interval", "daily", "weekly"}, tag_text<core::RefreshSchedule>, nullptr, true},
      {"ManifestOrigin", {"stored", "liveResult"}, tag_text<core::ManifestOrigin>, nullptr, true},
      {"Schedule", {"manual", "onChange", "every", "daily", "weekly"}, tag_text<core::Schedule>, nullptr, true},
      {"WriteTarget", {"replay", "qvql", "procedure", "table", "text"}, tag_text<core::WriteTarget>, nullptr, true},
      {"Rejection",
       {"generation", "deleted", "notFound", "forbidden", "rowAccess", "invalidValue", "unknownField", "invalidKey",
        "snapshotBlank", "snapshotLocked", "keyField"},
       rejection_tag, nullptr, true},
  };
  return all;
}

// The accepted names as the unrecognised-name message lists them.
std::string listed(const std::vector<std::string_view>& names) {
  // Two names are joined by "or", as in `fixed` or `input`; longer lists read "one of `update`,
  // `insert`, `delete`". No row of the table has fewer than two names.
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

std::string without_position(std::string message) {
  // Searches from the end, so that only the position at the tail is cut, even if the refused word
  // held the same phrase. A message without a position comes back unchanged.
  if (auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return message;
}

// Goes through the table twice over: first each name in its accepted spellings, then, once per
// row, words made from the first name that must be refused.
TEST(EnumeratedValues, EveryNameReadsAtItsPositionAndNothingElseDoes) {
  for (const Enumeration& e : enumerations()) {
    for (std::size_t i = 0; i < e.names.size(); ++i) {
      const std::string_view name = e.names[i];
      std::vector<std::string> spellings = {fmt::format(R"("{}")", name),
                                            fmt::format(R"("\u{:04x}{}")", static_cast<unsigned>(name[0]), name.substr(1))};
      // The object form, a name as sole key with null, is spread over blanks, a line break and a
      // tab, which must not matter. Tags are left out because they accept a string only.
      if (!e.tag) spellings.push_back(fmt::format("{{ \"{}\" :\n null\t}}", name));
      for (const std::string& text : spellings) {
        const std::string read = e.text(text);
        // A tag whose variant carries members of its own matched when those are asked for.
        if (e.tag && read.starts_with("missing field")) continue;
        EXPECT_EQ(read, fmt::format("ok {}", i)) << e.name << " " << text;
      }
      if (e.value != nullptr) {
        const std::string read = e.value(fmt::format(R"("{}")", name));
        // The allowance made for the text reader holds here too: `password` given alone matches
        // its variant and is then refused for want of `user`.
        if (!(e.tag && read.starts_with("missing field"))) {
          EXPECT_EQ(read, fmt::format("ok {}", i)) << e.name;
        }
        if (!e.tag) {
          EXPECT_EQ(e.value(fmt::format(R"({{"{}":null}})", name)), fmt::format("ok {}", i)) << e.name;
        }
      }
    }
    // Case, white space, a prefix and an integer index never stand for a name.
    const std::string first(e.names[0]);
    std::string capital = first;
    // Works because the first name of each row begins with a lower-case ASCII letter: `text`
    // becomes `Text`.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    // For `text` the words are `Text`, ` text`, `text `, `ext` and the empty string. None of them
    // may be a name of the same row, or the refusal expected below would be wrong.
    for (const std::string& word : {capital, " " + first, first + " ", first.substr(1), std::string("")}) {
      const std::string expected = fmt::format("unknown variant `{}`, expected {}", word, listed(e.names));
      // The column depends on the length of the word and on the object around a tag, so it is cut
      // off before the comparison. The wording is the same for plain names and tags.
      EXPECT_EQ(without_position(e.text(fmt::format(R"("{}")", word))), expected) << e.name;
      if (e.value != nullptr) {
        // No position to cut off: the reader was given a parsed value.
        EXPECT_EQ(e.value(fmt::format(R"("{}")", word)), expected) << e.name;
      }
    }
    // A plain enumeration in request text stops at a digit as at a syntax error, while a tag reads
    // the number and refuses its type. The value readers are not asked here; they have a wording
    // of their own, tested in ParsedValueRefusals.
    EXPECT_EQ(without_position(e.text("0")), e.tag ? "invalid type: integer `0`, expected variant identifier"
                                                   : "expected value")
        << e.name;
  }
}

TEST(EnumeratedValues, RequestTextRefusals) {
  using core::StartingAccess;
  // Only printed beside a failed case; it takes no part in the comparison.
  const std::string both = "`noAccess` or `allValues`";
  // The column is that of the last byte consumed. `{"noAccess":null` is 16 bytes long, so a second
  // member is refused at 16, before its comma is taken, and an object in place of null at 12,
  // before its brace. A wrong number is consumed first and refused at 13.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"("noAccess")", "ok 0"},
      {" {\"noAccess\"\n:\tnull } ", "ok 0"},
      {R"("\u006eoAccess")", "ok 0"},
      {R"("NoAccess")", "unknown variant `NoAccess`, expected `noAccess` or `allValues` at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{1:null}", "key must be a string at line 1 column 2"},
      {R"({"noAccess":null,"allValues":null})", "expected value at line 1 column 16"},
      {R"({"noAccess":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"noAccess":{}})", "invalid type: map, expected unit at line 1 column 12"},
      {R"({"noAccess":nul})", "expected ident at line 1 column 16"},
      {R"({"noAccess":)", "EOF while parsing a value at line 1 column 12"},
      {R"({"noAccess" null})", "expected `:` at line 1 column 13"},
      {R"({"noAccess":null)", "EOF while parsing an object at line 1 column 16"},
      {R"({"Noaccess":null})", "unknown variant `Noaccess`, expected `noAccess` or `allValues` at line 1 column 11"},
      {"0", "expected value at line 1 column 1"},
      {"-1", "expected value at line 1 column 1"},
      {"[\"noAccess\"]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_request<StartingAccess>(c.text), c.shown) << c.text << " " << both;
}

TEST(EnumeratedValues, ParsedValueRefusals) {
  // Each row brings its own reader, so plain enumerations and tags share the table. An empty
  // object and one with two members get the same refusal, since the object form needs exactly one
  // key. The tag_text rows end with a position because they read text; the others have none.
  const struct {
    Read read;
    const char* text;
    const char* shown;
  } cases[] = {
      {from_value<core::BindingMode>, R"({"kept":null})", "ok 0"},
      {from_value<core::BindingMode>, R"({})", "invalid value: map, expected map with a single key"},
      {from_value<core::BindingMode>, R"({"kept":null,"readThrough":null})", "invalid value: map, expected map with a single key"},
      {from_value<core::BindingMode>, R"({"kept":true})", "invalid type: boolean `true`, expected unit"},
      {from_value<core::BindingMode>, R"({"kept":{}})", "invalid type: map, expected unit"},
      {from_value<core::BindingMode>, R"({"Kept":null})", "unknown variant `Kept`, expected `kept` or `readThrough`"},
      {from_value<core::BindingMode>, "0", "invalid type: integer `0`, expected string or map"},
      {from_value<core::BindingMode>, "null", "invalid type: null, expected string or map"},
      {from_value<core::BindingMode>, "false", "invalid type: boolean `false`, expected string or map"},
      {from_value<core::BindingMode>, R"(["kept"])", "invalid type: sequence, expected string or map"},
      {from_value<core::BindingMode>, "1.5", "invalid type: floating point `1.5`, expected string or map"},
      // A tag names its variant by a string only, from text and from a parsed value.
      {tag_text<core::Credential>, R"({"password":null})",
       "invalid type: map, expected variant identifier at line 1 column 8"},
      {tag_value<core::Credential>, R"({"password":null})", "invalid type: map, expected variant identifier"},
      {tag_value<core::Credential>, R"("password")", "missing field `user`"},
      {tag_text<core::Credential>, R"("Password")",
       "unknown variant `Password`, expected one of `integrated`, `password`, `none` at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
  // The counterpart of the `missing field` row above: with `user` present, the same tag gives the
  // whole credential.
  auto password = json::read_json_text<core::Credential>(R"({"kind":"password","user":"ann"})");
  // The value is dereferenced below, so a failed read must end the test here and show its error.
  ASSERT_TRUE(password) << password.error().to_string();
  EXPECT_EQ(*password, core::Credential(core::PasswordCredential{"ann"}));
}

// In a request body the refusal names the member; the object form's null-only value is refused
// under the variant's name, every other refusal under the member alone.
TEST(EnumeratedValues, RequestBodiesNameTheMember) {
  using body_answers::answer;
  using body_answers::fits;
  using body_answers::parse;
  // An accepted body is written back with the plain name, even if it came in the object form.
  // Refusals wrapped by `fits` concern a wrong name or type; those wrapped by `parse` stop the
  // reader itself, which includes a number or an empty object where a name belongs, though both
  // are valid JSON. In the first body `"AllValues"` ends at byte 55, the column reported.
  const body_answers::BodyCase cases[] = {
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":{"allValues":null}},"rule":{}})",
       R"({"fieldNames":[],"startingAccess":{"region":"allValues"},"rule":{}})"},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":"AllValues"},"rule":{}})",
       fits("startingAccess.region: unknown variant `AllValues`, expected `noAccess` or `allValues` at line 1 "
            "column 55")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":{"allValues":0}},"rule":{}})",
       fits("startingAccess.region.allValues: invalid type: integer `0`, expected unit at line 1 column 58")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":{"allValues":null,"x":null}},"rule":{}})",
       parse("startingAccess.region: expected value at line 1 column 61")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":{"allValues":nul}},"rule":{}})",
       parse("startingAccess.region.allValues: expected ident at line 1 column 61")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":1},"rule":{}})",
       parse("startingAccess.region: expected value at line 1 column 45")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"region":{}},"rule":{}})",
       parse("startingAccess.region: expected value at line 1 column 46")},
      {answer<core::DatasetInput>, R"({"name":"d","fields":[{"name":"a","type":"Number"}]})",
       fits("fields[0].type: unknown variant `Number`, expected one of `text`, `number`, `date` at line 1 column 49")},
      {answer<QueryDatasetBody>, R"({"storage":{"live":null}})",
       R"({"name":null,"folder":null,"text":null,"resultSet":null,"refresh":null,"storage":"live","columns":null,)"
       R"("selection":null,"replay":null})"},
      {answer<QueryDatasetBody>, R"({"storage":"Live"})",
       fits("storage: unknown variant `Live`, expected one of `copy`, `live`, `selection` at line 1 column 17")},
  };
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::enumerated_values_test
