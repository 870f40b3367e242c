// The reading rules every stored document keeps, checked on the stored types themselves: the
// whole-document reader (whitespace, outer forms, member names, absent, null, repeated and unknown
// members, nesting and the error texts with their positions), the member-value readers, the keyed
// maps of pins, dataset settings, link recipients and records, and the reading of records from an
// already parsed value.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/source/schedule.hpp"

namespace tabrix::core {
namespace {

// The document read back in compact text, or the refusal as printed.
template <class T>
std::string text(std::string_view in) {
  // Every type takes the same path here, so the tables below can check reading and writing with
  // one expected string.
  auto r = parse_document<T>(in);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// The same from an already parsed value: refusals carry no position.
template <class T>
std::string value(std::string_view in) {
  // Reading takes two steps: the text becomes a free JSON value first, and the record is read from
  // that value. Positions are lost between the two, and so are repeated names, which the parser
  // has already merged.
  auto parsed = json::parse_value(in);
  // The prefix keeps a syntax error apart from a refusal by the record reader, so a mistyped input
  // cannot pass for an expected refusal.
  if (!parsed) return "unparsed: " + parsed.error().to_string();
  auto r = json::read_json_value<T>(*parsed);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// A row carries its reader as a plain function pointer, such as text<Pins>, so rows for different
// types fit in one table.
struct StoredCase {
  std::string (*read)(std::string_view);
  // A string that owns its characters, since some inputs are joined at run time and one holds a
  // zero byte that must count as part of the text.
  std::string input;
  std::string expected;
};

// A mismatch does not stop the loop, so one run shows all the rows that fail.
void check_stored_reads(std::span<const StoredCase> cases) {
  for (const StoredCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// Arrays opened and then closed again: nested(2) is [[]]. Zero levels give an empty text, which is
// not a JSON document.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Stand-ins for record shapes that no stored type has: three required members, and a defaulted
// member before a required one.
struct Limits {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seconds = 0;
};
// The order of this table gives the places in the array form and the order in which members are
// written: [1,2,3] reads as rows 1, bytes 2 and seconds 3. None is marked as defaulted, so all
// three are required.
constexpr json::FieldForm kLimitsFields[] = {
    json::field<&Limits::rows>("rows"),
    json::field<&Limits::bytes>("bytes"),
    json::field<&Limits::seconds>("seconds"),
};
// The name is what refusals print after "expected", so the expected texts below depend on this
// exact spelling.
constexpr json::RecordForm kLimits{"struct Limits", kLimitsFields};
// The overload is picked by the type tag alone, without needing a Limits object. It must be
// declared before the tests that read the type, and the constant it refers to lasts for the whole
// program.
const json::RecordForm& json_form(std::type_identity<Limits>) { return kLimits; }

// Only the name is required. The defaulted id stands before it on purpose, as that order decides
// which length a short array is refused with.
struct Named {
  std::uint64_t id = 0;
  std::string name;
  std::optional<json::Value> extra;
  std::optional<AccountRole> role;
};
// The mark concerns reading only. When written, an absent id appears as 0, and an empty extra or
// role as null, so the output always shows all four members.
constexpr json::FieldForm kNamedFields[] = {
    json::field<&Named::id>("id").defaulted(),
    json::field<&Named::name>("name"),
    json::field<&Named::extra>("extra").defaulted(),
    json::field<&Named::role>("role").defaulted(),
};
constexpr json::RecordForm kNamed{"struct Named", kNamedFields};
const json::RecordForm& json_form(std::type_identity<Named>) { return kNamed; }

TEST(StoredReadingRules, WholeDocumentsAndRecordForms) {
  // The unknown member is nested 100000 levels deep, far beyond the 127 allowed for a value that
  // is kept, and "manifest" follows it. The document reads only if the skipping neither applies
  // that limit nor loses its place.
  const std::string deep_unknown = R"({"x":)" + nested(100000) + R"(,"manifest":1})";
  const StoredCase cases[] = {
      {text<Pointer>, "", "EOF while parsing a value at line 1 column 0"},
      {text<Pointer>, "   ", "EOF while parsing a value at line 1 column 3"},
      {text<Pointer>, " \n\r\n", "EOF while parsing a value at line 3 column 0"},
      {text<Pointer>, "\xEF\xBB\xBF{\"manifest\":5}", "expected value at line 1 column 1"},
      {text<Pointer>, "\f{\"manifest\":5}", "expected value at line 1 column 1"},
      {text<Pointer>, "{\"manifest\":5}\r\n", R"({"manifest":5})"},
      {text<Pointer>, R"({"manifest":5}x)", "trailing characters at line 1 column 15"},
      {text<Pointer>, std::string("{\"manifest\":5}\0", 15), "trailing characters at line 1 column 15"},

      // The object form and the array form read the same record.
      {text<Pointer>, "[5]", R"({"manifest":5})"},
      {text<Pointer>, R"({"manifest":5})", R"({"manifest":5})"},
      {text<Pointer>, "{}", "missing field `manifest` at line 1 column 2"},
      {text<Pointer>, "[]", "invalid length 0, expected struct Pointer with 1 element at line 1 column 2"},
      {text<Pointer>, "[5,6]", "trailing characters at line 1 column 4"},
      {text<Pointer>, "[5,]", "trailing comma at line 1 column 4"},
      {text<Pointer>, "null", "invalid type: null, expected struct Pointer at line 1 column 4"},
      {text<Pointer>, R"("5")", "invalid type: string \"5\", expected struct Pointer at line 1 column 3"},

      // Names: unescaped, then exact; unknown members skipped; a repeat refused whatever its value.
      {text<Pointer>, R"({"\u006danifest":5})", R"({"manifest":5})"},
      {text<Pointer>, R"({"Manifest":5})", "missing field `manifest` at line 1 column 14"},
      {text<Pointer>, R"({"manifest":5,"manifest":5})", "duplicate field `manifest` at line 1 column 24"},
      {text<Pointer>, R"({"x":1,"x":2,"manifest":5})", R"({"manifest":5})"},
      {text<Pointer>, R"({"x":[1,,2],"manifest":5})", "expected value at line 1 column 9"},
      {text<Pointer>, R"({"manifest":null})", "invalid type: null, expected u64 at line 1 column 16"},
      {text<Pointer>, R"({"manifest":5,})", "trailing comma at line 1 column 15"},
      {text<Pointer>, R"({"manifest" 5})", "expected `:` at line 1 column 13"},
      {text<Pointer>, R"({"manifest":5 "x":1})", "expected `,` or `}` at line 1 column 15"},
      {text<Pointer>, R"({"manifest":5)", "EOF while parsing an object at line 1 column 13"},

      // Nesting: 127 levels are open at most; a skipped value is not counted.
      {text<json::Value>, nested(127), nested(127)},
      {text<json::Value>, nested(128), "recursion limit exceeded at line 1 column 128"},
      {text<Pointer>, deep_unknown, R"({"manifest":1})"},

      // Optional members: null is none, as is absence; in the array form it takes its element.
      {text<Pins>, R"({"current":3,"latest":null})",
       R"({"current":3,"nextVersion":2,"nextGeneration":1})"},
      {text<Pins>, R"({"current":3,"latest":4})",
       R"({"current":3,"latest":4,"nextVersion":2,"nextGeneration":1})"},
      {text<Pins>, R"({"current":null})", "invalid type: null, expected u64 at line 1 column 15"},
  };
  // The inputs belong to the table, which outlives this call, so handing them over as a span is
  // enough.
  check_stored_reads(cases);
}

// A plain enum value is written as a text but also read from an object with one member whose value
// is null. A tagged record instead keeps its variant's name in the member "kind".
TEST(StoredReadingRules, UnitEnumsAndTaggedValues) {
  using Policies = std::map<std::string, AiFieldPolicy>;
  // In {"a":null} the value starts at column 6 and is refused there, as it opens neither a text
  // nor an object. An unknown name is refused only after its closing quote, at column 12 for
  // "Allow", so upper and lower case matter. The message joins two names with "or" and lists a
  // longer choice after "one of".
  const StoredCase cases[] = {
      {text<Policies>, R"({"a":"allow","b":{"allow":null}})", R"({"a":"allow","b":"allow"})"},
      {text<Policies>, R"({"a":{"allow":1}})", "invalid type: integer `1`, expected unit at line 1 column 15"},
      {text<Policies>, R"({"a":null})", "expected value at line 1 column 6"},
      {text<Policies>, R"({"a":"Allow"})",
       "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 12"},
      {text<Policies>, R"({"a":"deny"})", "unknown variant `deny`, expected `exclude` or `allow` at line 1 column 11"},
      {text<Policies>, R"({"a":{}})", "expected value at line 1 column 7"},
      {text<Policies>, R"({"a":{"allow":null,"exclude":null}})", "expected value at line 1 column 18"},
      {text<Policies>, R"({"a":1})", "expected value at line 1 column 6"},

      // Internally tagged: the tag anywhere in the object, or first in the array form.
      {text<ReloadRule>, R"({"kind":"replace"})", R"({"kind":"replace"})"},
      {text<ReloadRule>, R"({"x":1,"kind":"replace"})", R"({"kind":"replace"})"},
      {text<ReloadRule>, R"(["replace"])", R"({"kind":"replace"})"},
      {text<ReloadRule>, R"({"x":1})", "missing field `kind` at line 1 column 7"},
      {text<ReloadRule>, R"({"kind":"replace","kind":"replace"})", "duplicate field `kind` at line 1 column 24"},
      {text<ReloadRule>, "null", "invalid type: null, expected internally tagged enum ReloadRule at line 1 column 4"},
      {text<Schedule>, R"({"kind":"Manual"})",
       "unknown variant `Manual`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly` at line 1 "
       "column 16"},
  };
  check_stored_reads(cases);
}

// The element types have no names of their own in the error texts, so a refusal describes what the
// innermost reader expected, such as u64 or a string.
TEST(StoredReadingRules, MemberValueKinds) {
  using Texts = std::vector<std::string>;
  using Times = std::vector<UtcDateTime>;
  using Unsigned = std::vector<std::uint64_t>;
  using Signed = std::vector<std::int64_t>;
  using Booleans = std::map<std::string, bool>;
  using Optionals = std::vector<std::optional<std::uint64_t>>;
  using OptionalTexts = std::vector<std::optional<std::string>>;
  using ById = std::map<std::uint64_t, std::string>;
  using Ids = std::set<std::uint64_t>;
  // Whole numbers outside the range are an invalid value, but fractions, exponents, -0 and numbers
  // beyond 64 bits count as floating point and so are an invalid type: 18446744073709551616 is one
  // more than u64 holds and prints as 1.8446744073709552e19. Times are moved to UTC, so 10:30 at
  // +02:00 becomes 08:30. One input writes its offset with the Unicode minus sign, given as bytes.
  // The first expected text is split before "b", which would otherwise be read as another hex
  // digit of the escape.
  const StoredCase cases[] = {
      {text<Texts>, R"(["a\u00e9b","\ud83d\ude00",""])", "[\"a\xC3\xA9" "b\",\"\xF0\x9F\x98\x80\",\"\"]"},
      {text<Texts>, R"(["\ud83d"])", "unexpected end of hex escape at line 1 column 9"},
      {text<Texts>, "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {text<Texts>, "[5]", "invalid type: integer `5`, expected a string at line 1 column 2"},

      // Date-times: any offset, the lenient forms, all held in UTC.
      {text<Times>,
       R"(["2024-05-01T10:30:00+02:00","2024-05-01 08:30:00Z","2024-05-01t08:30:00z","2024-05-01T08:30:00 UTC",)"
       R"("2024-5-1T8:30:0+0000","2024-05-01T08:30:00utc","2024-05-01T06:30:00)" "\xE2\x88\x92" R"(02:00"])",
       R"(["2024-05-01T08:30:00Z","2024-05-01T08:30:00Z","2024-05-01T08:30:00Z","2024-05-01T08:30:00Z",)"
       R"("2024-05-01T08:30:00Z","2024-05-01T08:30:00Z","2024-05-01T08:30:00Z"])"},
      {text<Times>, R"(["2024-05-01T08:30:00.5Z","2024-05-01T08:30:00Z "])",
       R"(["2024-05-01T08:30:00.500Z","2024-05-01T08:30:00Z"])"},
      {text<Times>, R"(["2024-05-01T08:30Z"])", "input contains invalid characters at line 1 column 20"},
      {text<Times>, R"(["2024-02-30T08:30:00Z"])", "input is out of range at line 1 column 23"},
      {text<Times>, R"(["2024-05-01T08:30:00"])", "premature end of input at line 1 column 22"},
      {text<Times>, R"(["2024-05-01T08:30:00Zx"])", "trailing input at line 1 column 24"},
      {text<Times>, R"(["2024-05-01T08:30:00+02"])", "premature end of input at line 1 column 25"},
      {text<Times>, "[5]",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 2"},

      {text<Unsigned>, "[0,18446744073709551615]", "[0,18446744073709551615]"},
      {text<Unsigned>, "[-1]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {text<Unsigned>, "[1.0]", "invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {text<Unsigned>, "[1e2]", "invalid type: floating point `100.0`, expected u64 at line 1 column 4"},
      {text<Unsigned>, "[-0]", "invalid type: floating point `-0.0`, expected u64 at line 1 column 3"},
      {text<Unsigned>, "[18446744073709551616]",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 21"},
      {text<Unsigned>, R"(["1"])", "invalid type: string \"1\", expected u64 at line 1 column 4"},
      {text<Unsigned>, "[01]", "invalid number at line 1 column 3"},
      {text<Signed>, "[-9223372036854775808]", "[-9223372036854775808]"},
      {text<Signed>, "[9223372036854775808]",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
      {text<Booleans>, R"({"a":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 11"},
      {text<Booleans>, R"({"a":True})", "expected value at line 1 column 6"},
      {text<Booleans>, R"({"a":ture})", "expected ident at line 1 column 7"},
      {text<Optionals>, "[null,1]", "[null,1]"},
      {text<Optionals>, R"(["null"])", "invalid type: string \"null\", expected u64 at line 1 column 7"},
      {text<OptionalTexts>, R"(["null"])", R"(["null"])"},
      {text<Texts>, "null", "invalid type: null, expected a sequence at line 1 column 4"},

      // Maps keyed by id: plain quoted decimals, the later of two equal keys kept, in key order.
      {text<ById>, R"({"2":"a","1":"b"})", R"({"1":"b","2":"a"})"},
      {text<ById>, R"({"1":"a","1":"b"})", R"({"1":"b"})"},
      {text<ById>, R"({"01":"a"})", "invalid number at line 1 column 4"},
      {text<ById>, R"({" 1":"a"})", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {text<ById>, R"({"1 ":"a"})", "expected `\"` at line 1 column 4"},
      {text<ById>, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {text<Ids>, "[3,1,3]", "[1,3]"},
      {text<Ids>, "null", "invalid type: null, expected a sequence at line 1 column 4"},

      // Free JSON: a repeated name keeps its first place and its last value.
      {text<json::Value>, R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
  };
  // Rows are compared after rewriting, so several spellings of one time or one key order share a
  // single expected text.
  check_stored_reads(cases);
}

// The nine keyed maps of pins, dataset settings, link recipients and records.
TEST(StoredReadingRules, KeyedMemberMaps) {
  // An open object to which each row adds its own members and the closing brace. Its 13 characters
  // count in the columns: the null of "runs":null ends at 24.
  const std::string pins = R"({"current":1,)";
  // These 26 characters put the first digit of the first "fields" key at column 38, so the ten
  // digits of 4294967296 end at column 47, where that key is refused.
  const std::string record = R"({"recordId":1,"version":1,)";
  // Text keys are sorted by their bytes, giving "B", "a", "ab", and number keys by value, so "2"
  // comes before "18446744073709551615". Lists inside a map keep their order and repeats, as
  // [3,1,3] shows. An empty map of pins is left out when written, while a record writes its empty
  // "fields". A key too large for u64 turns into a floating point number and is refused for its
  // type, but one too large only for u32 is refused for its value.
  const StoredCase cases[] = {
      {text<Pins>, pins + R"("runs":{"b":3,"a":4,"b":5}})",
       R"({"current":1,"runs":{"a":4,"b":5},"nextVersion":2,"nextGeneration":1})"},
      {text<Pins>, pins + R"("runs":{"B":1,"ab":2,"a":3}})",
       R"({"current":1,"runs":{"B":1,"a":3,"ab":2},"nextVersion":2,"nextGeneration":1})"},
      {text<Pins>, pins + R"("awaiting":{"r":[],"s":[3,1,3]}})",
       R"({"current":1,"awaiting":{"r":[],"s":[3,1,3]},"nextVersion":2,"nextGeneration":1})"},
      {text<Pins>, pins + R"("awaiting":{"r":null}})", "invalid type: null, expected a sequence at line 1 column 33"},
      {text<Pins>, pins + R"("saved":{"18446744073709551615":[1],"2":[]},"shares":{"7":2}})",
       R"({"current":1,"shares":{"7":2},"saved":{"2":[],"18446744073709551615":[1]},"nextVersion":2,)"
       R"("nextGeneration":1})"},
      {text<Pins>, pins + R"("saved":{"18446744073709551616":[1]}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 43"},
      {text<Pins>, pins + R"("runs":null})", "invalid type: null, expected a map at line 1 column 24"},
      {text<Pins>, pins + R"("saved":[]})", "invalid type: sequence, expected a map at line 1 column 21"},
      {text<Pins>, pins + R"("runs":{}})", R"({"current":1,"nextVersion":2,"nextGeneration":1})"},

      {text<AskSettings>, R"({"fieldPolicy":{"b":"allow","a":{"exclude":null}}})",
       R"({"fieldPolicy":{"a":"exclude","b":"allow"}})"},
      {text<AskSettings>, R"({"fieldPolicy":{"a":"deny"}})",
       "unknown variant `deny`, expected `exclude` or `allow` at line 1 column 26"},
      {text<AskSettings>, R"({"fieldPolicy":{"a":null}})", "expected value at line 1 column 21"},
      {text<AskSettings>, R"({"fieldPolicy":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {text<AiNotes>, R"({"fields":{"b":{"unit":"kg","description":"w"},"":{"unit":"m"}}})",
       R"({"rowGrain":"","fields":{"":{"description":"","unit":"m"},"b":{"description":"w","unit":"kg"}},)"
       R"("rules":""})"},
      {text<AiNotes>, R"({"fields":{"b":null}})", "invalid type: null, expected struct AiFieldNote at line 1 column 19"},

      {text<Record>, record + R"("fields":{"2":[1,{"a":null}],"1":null,"4294967295":"t"},"fieldVersions":{"1":3}})",
       R"({"recordId":1,"version":1,"fields":{"1":null,"2":[1,{"a":null}],"4294967295":"t"},)"
       R"("fieldVersions":{"1":3}})"},
      // A key refused for its value points just past its last digit.
      {text<Record>, record + R"("fields":{"4294967296":1},"fieldVersions":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {text<Record>, record + R"("fields":{"-1":1},"fieldVersions":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {text<Record>, record + R"("fields":{"1":1,"1":2},"fieldVersions":{}})",
       R"({"recordId":1,"version":1,"fields":{"1":2},"fieldVersions":{}})"},
      {text<Record>, record + R"("fields":{},"fieldVersions":{"1":null}})",
       "invalid type: null, expected u64 at line 1 column 63"},
  };
  // A single comparison covers key order, merged repeats and omitted empty maps, because all of
  // them show in the rewritten text.
  check_stored_reads(cases);
}

// Several rules differ from reading the text directly. A repeated "rows" is not refused, since
// parsing has already kept its last value, 4. A fourth array element is reported by the array's
// length instead of as trailing characters.
TEST(StoredReadingRules, RecordsFromParsedValues) {
  // For Named an empty array is refused with length 1: the id takes its default as the first
  // element, and the name is missing as the second. [1,"n"] is enough, because what follows has
  // defaults. An enum object without exactly one member has its own message here, where the text
  // reader only says that it expected a value.
  const StoredCase cases[] = {
      {value<Limits>, "[1,2,3]", R"({"rows":1,"bytes":2,"seconds":3})"},
      {value<Limits>, "[1,2]", "invalid length 2, expected struct Limits with 3 elements"},
      {value<Limits>, "[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {value<Limits>, "5", "invalid type: integer `5`, expected struct Limits"},
      {value<Limits>, R"({"rows":1,"bytes":2,"seconds":3,"rows":4})", R"({"rows":4,"bytes":2,"seconds":3})"},
      {value<Limits>, R"({"x":{"deep":[1,null]},"rows":1,"bytes":2,"seconds":3})",
       R"({"rows":1,"bytes":2,"seconds":3})"},
      {value<Limits>, R"({"rows":5.0,"bytes":2,"seconds":3})", "invalid type: floating point `5.0`, expected u64"},
      {value<Limits>, R"({"rows":-1,"bytes":2,"seconds":3})", "invalid value: integer `-1`, expected u64"},
      {value<Limits>, R"({"rows":null,"bytes":2,"seconds":3})", "invalid type: null, expected u64"},
      {value<Limits>, R"({"bytes":2,"seconds":3})", "missing field `rows`"},

      // The first member defaulted: an empty array is reported at the first required one.
      {value<Named>, "[]", "invalid length 1, expected struct Named with 4 elements"},
      {value<Named>, R"([1,"n"])", R"({"id":1,"name":"n","extra":null,"role":null})"},
      {value<Named>, R"({"name":"n","extra":null})", R"({"id":0,"name":"n","extra":null,"role":null})"},
      {value<Named>, R"({"name":"n","extra":{"a":null}})", R"({"id":0,"name":"n","extra":{"a":null},"role":null})"},

      // Enum values: a text or a one-member object, never an index.
      {value<Named>, R"({"name":"n","role":"viewer"})", R"({"id":0,"name":"n","extra":null,"role":"viewer"})"},
      {value<Named>, R"({"name":"n","role":{"viewer":null}})", R"({"id":0,"name":"n","extra":null,"role":"viewer"})"},
      {value<Named>, R"({"name":"n","role":null})", R"({"id":0,"name":"n","extra":null,"role":null})"},
      {value<Named>, R"({"name":"n","role":{}})", "invalid value: map, expected map with a single key"},
      {value<Named>, R"({"name":"n","role":{"viewer":null,"editor":null}})",
       "invalid value: map, expected map with a single key"},
      {value<Named>, R"({"name":"n","role":3})", "invalid type: integer `3`, expected string or map"},
      {value<Named>, R"({"name":"n","role":{"viewer":1}})", "invalid type: integer `1`, expected unit"},

      // Internally tagged records: an empty array has no tag.
      {value<ReloadRule>, "[]", "missing field `kind`"},
      {value<ReloadRule>, R"(["replace"])", R"({"kind":"replace"})"},
      {value<ReloadRule>, "5", "invalid type: integer `5`, expected internally tagged enum ReloadRule"},
      {value<std::vector<std::uint64_t>>, "null", "invalid type: null, expected a sequence"},
      {value<std::vector<std::uint64_t>>, "[]", "[]"},
      {value<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {value<std::uint64_t>, "4294967296", "4294967296"},
  };
  // The expected refusals end without a line and column, so a position slipping into this path
  // would fail the rows.
  check_stored_reads(cases);
}

// The history list is written as one frame of newline-terminated compact entries.
TEST(StoredReadingRules, HistoryFrame) {
  HistoryEntry first;
  first.replaced_by = "op-1";
  // The second entry also sets who, so the two lines differ in more than one member and a swapped
  // or doubled entry would be noticed.
  HistoryEntry second;
  second.replaced_by = "op-2";
  second.who = 3;
  const std::vector<HistoryEntry> entries{first, second};
  auto frame = encode_entries_frame(FrameKind::History, entries);
  // The frame is dereferenced on the next line, so a failed encoding has to stop the test here.
  ASSERT_TRUE(frame);
  // Decoding is given the same kind as encoding, along with the bytes and the checksum that
  // encoding returned.
  auto payload = decode_frame(FrameKind::History, frame->bytes, frame->checksum);
  ASSERT_TRUE(payload);
  // The last entry ends with a newline too. Treating the newline as a separator instead would make
  // the payload one character too short.
  EXPECT_EQ(*payload, json::write_json_text(first) + "\n" + json::write_json_text(second) + "\n");

  // The element type has to be spelled out, because there are no entries to deduce it from. An
  // empty list still gives a valid frame, not an error.
  auto empty = encode_entries_frame(FrameKind::History, std::span<const HistoryEntry>{});
  ASSERT_TRUE(empty);
  // The fallback "?" keeps a failed decoding from looking like an empty payload. This call leaves
  // out the checksum, which the one above passes.
  EXPECT_EQ(decode_frame(FrameKind::History, empty->bytes).value_or("?"), "");
}

}  // namespace
}  // namespace tabrix::core
