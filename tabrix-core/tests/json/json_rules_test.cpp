// The generic reading and writing rules that every JSON form keeps, pinned on small stand-in types:
// what each source accepts, the exact refusal texts and where text refusals point.

#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {
namespace {

// --- Word sets of no, one, two, three, four and five words, and one with a catch-all word.

enum class Policy : std::uint8_t { Exclude, Allow };
// A word's place in the list is its enumerator's value, so "exclude" stands for 0 and "allow" for
// 1. The dialect rows rely on this when held content gives the policy as 1 and "allow" is written
// back. Reordering either the words or the enumerators alone would change what a word means.
constexpr std::string_view kPolicyWords[] = {"exclude", "allow"};
constexpr EnumForm kPolicy = enum_form<Policy>(kPolicyWords);
// The overload takes an empty std::type_identity, so a form is chosen by type alone, before any
// value of that type exists. Argument-dependent lookup finds it through the template argument's
// namespace, which lets readers declared in headers reach types declared here. It returns a
// reference to a constant that lives for the whole program.
const EnumForm& json_form(std::type_identity<Policy>) { return kPolicy; }

enum class Outcome : std::uint8_t { Ok, Failed, Refused };
// With three words the refusal lists them as "expected one of `ok`, `failed`, `refused`", while
// the two-word set above gives "expected `exclude` or `allow`". The size of each word set
// therefore picks which wording is pinned.
constexpr std::string_view kOutcomeWords[] = {"ok", "failed", "refused"};
constexpr EnumForm kOutcome = enum_form<Outcome>(kOutcomeWords);
const EnumForm& json_form(std::type_identity<Outcome>) { return kOutcome; }

enum class Only : std::uint8_t { Only };
// A set of one word is the case where the refusal names that word with neither "one of" nor "or":
// "x" gives "unknown variant `x`, expected `only`".
constexpr std::string_view kOnlyWords[] = {"only"};
constexpr EnumForm kOnly = enum_form<Only>(kOnlyWords);
const EnumForm& json_form(std::type_identity<Only>) { return kOnly; }

enum class Nothing : std::uint8_t {};
// An enumeration without enumerators gets an empty word list, so no text can match and the refusal
// ends in "there are no variants" instead of a list of expected words.
constexpr EnumForm kNothing = enum_form<Nothing>({});
const EnumForm& json_form(std::type_identity<Nothing>) { return kNothing; }

enum class Engine : std::uint8_t { SqlServer, Postgres, MySql, Oracle, Odbc };
// The second word is "postgresql" although the enumerator is Postgres: the JSON word comes from
// this list and not from the C++ name. Five words give the valid indexes 0 to 4, so index 4 reads
// as "odbc" and index 5 is refused with "0 <= i < 5" where the dialect permits indexes.
constexpr std::string_view kEngineWords[] = {"sqlserver", "postgresql", "mysql", "oracle", "odbc"};
constexpr EnumForm kEngine = enum_form<Engine>(kEngineWords);
const EnumForm& json_form(std::type_identity<Engine>) { return kEngine; }

// A key's use: words other than the two known ones read as "unknown" and are kept as such.
enum class KeyUse : std::uint8_t { Report, Connector, Unknown };
constexpr std::string_view kKeyUseWords[] = {"report", "connector", "unknown"};
// The second argument is the catch-all's place in the word list, here 2, and must stay in step
// with both the list and the enumeration. The word that was read is not stored: "signing" becomes
// Unknown and is written back as "unknown".
constexpr EnumForm kKeyUse = enum_form<KeyUse>(kKeyUseWords, static_cast<int>(KeyUse::Unknown));
const EnumForm& json_form(std::type_identity<KeyUse>) { return kKeyUse; }

enum class SpanUnit : std::uint8_t { Days, Weeks, Months, Years };
constexpr std::string_view kSpanUnitWords[] = {"days", "weeks", "months", "years"};
constexpr EnumForm kSpanUnit = enum_form<SpanUnit>(kSpanUnitWords);
const EnumForm& json_form(std::type_identity<SpanUnit>) { return kSpanUnit; }

// --- Records.

// One member "v" of any kind: the value kinds are tried through it.
template <class T>
struct One {
  // The braces value-initialise the member, so numbers start at zero and enumerations at their
  // first value, whatever T is. The member has no default in its form, so this start value does
  // not make "v" optional in the JSON.
  T v{};
};
// One template overload serves every One<T>. The tables sit inside the function because the member
// pointer depends on T, and being static they give each instantiation its own form, which outlives
// the call and can be returned by reference. All instantiations share the record name "struct
// One".
template <class T>
const RecordForm& json_form(std::type_identity<One<T>>) {
  static constexpr FieldForm kFields[] = {field<&One<T>::v>("v")};
  static constexpr RecordForm kForm{"struct One", kFields};
  return kForm;
}

// A report's pointer to its current manifest: one required member.
struct Head {
  // The initialiser is no JSON default: the field below is not marked defaulted, so an object
  // without the key is refused with "missing field `manifest`" instead of reading as 0.
  std::uint64_t manifest = 0;
};
constexpr FieldForm kHeadFields[] = {field<&Head::manifest>("manifest")};
constexpr RecordForm kHead{"struct Head", kHeadFields};
const RecordForm& json_form(std::type_identity<Head>) { return kHead; }

// Fourteen members: the third defaulted, the fourth required, the rest of every other presence.
struct Ledger {
  std::uint64_t ledger_id = 0;
  std::string name;
  // On writing, 1 counts as the default and is left out, while 2 is written. The long array row
  // gives 1 for this member, and its expected output accordingly has no "version".
  std::uint32_t version = 1;
  // The first member after the defaulted version that must be given, at index 3. It has no skip
  // rule either, so an empty list is still written as "fields":[].
  std::vector<std::string> fields;
  std::optional<std::string> note;
  bool enabled = false;
  Policy policy = Policy::Exclude;
  std::optional<Outcome> outcome;
  // For numbers, skip_if_empty treats zero as empty: a ledger with weekday 0 and offset 0 is
  // written without either member, just as false leaves out "enabled". A weekday of 3 or an offset
  // of -4 is written.
  std::uint8_t weekday = 0;
  std::int64_t offset = 0;
  // JSON keys are texts, so the ids are written in quotes, but the map orders them as numbers. Ids
  // 10, 9 and 2 come out as "2", "9", "10", where an order by text would put "10" first.
  std::map<std::uint64_t, std::string> by_id;
  // Text keys are ordered by std::string comparison, so capitals come before small letters: the
  // keys "b", "a" and "B" are written as "B", "a", "b".
  std::map<std::string, std::uint64_t> by_name;
  std::set<std::uint64_t> ids;
  std::optional<UtcDateTime> updated_at;
};
// The order of this table is a rule of the form. It is the order of elements in the array form,
// the order of members on writing, and the order in which missing members are looked for:
// {"fields":[]} is refused for `ledgerId`, the first required one. An alias shares its member's
// slot, so "ver" followed by "version" is a repeat, reported under the main name `version`.
constexpr FieldForm kLedgerFields[] = {
    field<&Ledger::ledger_id>("ledgerId"),
    field<&Ledger::name>("name"),
    field<&Ledger::version>("version").defaulted().alias("ver").skip_if_default(),
    field<&Ledger::fields>("fields"),
    field<&Ledger::note>("note").skip_if_empty(),
    field<&Ledger::enabled>("enabled").defaulted().skip_if_empty(),
    field<&Ledger::policy>("policy").defaulted().skip_if_default(),
    field<&Ledger::outcome>("outcome").skip_if_empty(),
    field<&Ledger::weekday>("weekday").defaulted().skip_if_empty(),
    field<&Ledger::offset>("offset").defaulted().skip_if_empty(),
    field<&Ledger::by_id>("byId").defaulted().skip_if_empty(),
    field<&Ledger::by_name>("byName").defaulted().skip_if_empty(),
    field<&Ledger::ids>("ids").defaulted().skip_if_empty(),
    field<&Ledger::updated_at>("updatedAt").skip_if_empty(),
};
constexpr RecordForm kLedger{"struct Ledger", kLedgerFields};
const RecordForm& json_form(std::type_identity<Ledger>) { return kLedger; }

// The array form of optional members: `loose` may be left out, `needed` must be given (as null).
struct Pair {
  // Having a default, this member may be absent in both forms: {} reads it as 0 and [] passes over
  // it. That is why the refusal of [] names a later place.
  std::uint64_t first = 0;
  std::optional<std::uint64_t> loose;
  // The two forms differ for this member. An object may leave it out, so {} reads it as none, but
  // an array must hold an element for it. The array [] is refused with length 2, which is this
  // member's index, and [1,2,null] is accepted.
  std::optional<std::uint64_t> needed;
};
// No member here has a skip rule, so every one is written even when it holds none: {} comes back
// as {"first":0,"loose":null,"needed":null}.
constexpr FieldForm kPairFields[] = {
    field<&Pair::first>("first").defaulted(),
    field<&Pair::loose>("loose"),
    field<&Pair::needed>("needed").element_needed(),
};
constexpr RecordForm kPair{"struct Pair", kPairFields};
const RecordForm& json_form(std::type_identity<Pair>) { return kPair; }

// A record held by a defaulted member: absent, it holds its own initialisers.
struct Level {
  std::uint32_t level = 1;
};
// The level has a default but no skip rule, so its value stays visible when written. The Holder
// row depends on this to show which value an absent inner record received.
constexpr FieldForm kLevelFields[] = {field<&Level::level>("level").defaulted()};
constexpr RecordForm kLevel{"struct Level", kLevelFields};
const RecordForm& json_form(std::type_identity<Level>) { return kLevel; }
struct Holder {
  Level inner;
};
// The default applies at two depths: {} lacks "inner", and the record made in its place lacks
// "level". The row for it expects {"inner":{"level":1}}, with both filled in.
constexpr FieldForm kHolderFields[] = {field<&Holder::inner>("inner").defaulted()};
constexpr RecordForm kHolder{"struct Holder", kHolderFields};
const RecordForm& json_form(std::type_identity<Holder>) { return kHolder; }

// Retention rules: lists left out when absent, spans written as null when absent.
struct Span {
  std::uint32_t count = 0;
  SpanUnit unit = SpanUnit::Days;
};
// Both members are required and both are written, the unit as its word, so a count of 3 in weeks
// becomes {"count":3,"unit":"weeks"}.
constexpr FieldForm kSpanFields[] = {field<&Span::count>("count"), field<&Span::unit>("unit")};
constexpr RecordForm kSpan{"struct Span", kSpanFields};
const RecordForm& json_form(std::type_identity<Span>) { return kSpan; }

// A struct of its own, instead of an alias of std::variant, gives the union a distinct type that
// its json_form overload can be chosen by. The using line inherits the variant's constructors,
// which the writer rows need to build a value straight from 1u or a std::string.
struct RuleMonthDay : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
// The entries stand in the order of the variant's alternatives, and for an untagged union that is
// also the order in which they are tried. The number comes first, yet "7" in quotes stays a text
// because the whole-number reader does not accept texts. The entries carry no words, since nothing
// in the JSON names the variant.
constexpr VariantForm kRuleMonthDayVariants[] = {newtype_variant<std::uint32_t>(), newtype_variant<std::string>()};
// The name given here is the one that refusals show, so they speak of "untagged enum MonthDay" and
// not of the C++ type. The tag argument is empty because this style has no tag.
constexpr UnionForm kRuleMonthDay = union_form<RuleMonthDay>("MonthDay", UnionStyle::Untagged, {}, kRuleMonthDayVariants);
const UnionForm& json_form(std::type_identity<RuleMonthDay>) { return kRuleMonthDay; }

struct ThenKeep {
  std::optional<std::vector<std::uint8_t>> weekdays;
  std::optional<std::vector<RuleMonthDay>> month_days;
};
// Here an optional that holds nothing is left out altogether, so a ThenKeep without lists is
// written as {}. The Retention table below sets no such rule, and its empty optionals are written
// as null.
constexpr FieldForm kThenKeepFields[] = {
    field<&ThenKeep::weekdays>("weekdays").skip_if_empty(),
    field<&ThenKeep::month_days>("monthDays").skip_if_empty(),
};
constexpr RecordForm kThenKeep{"struct ThenKeep", kThenKeepFields};
const RecordForm& json_form(std::type_identity<ThenKeep>) { return kThenKeep; }

struct Retention {
  std::optional<Span> keep_all;
  std::optional<ThenKeep> then_keep;
  std::optional<Span> drop_older_than;
};
// Without a skip rule each member is written even when empty, so a default Retention gives
// {"keepAll":null,"thenKeep":null,"dropOlderThan":null}. Being optional, the members may still be
// absent when an object is read.
constexpr FieldForm kRetentionFields[] = {
    field<&Retention::keep_all>("keepAll"),
    field<&Retention::then_keep>("thenKeep"),
    field<&Retention::drop_older_than>("dropOlderThan"),
};
constexpr RecordForm kRetention{"struct Retention", kRetentionFields};
const RecordForm& json_form(std::type_identity<Retention>) { return kRetention; }

// --- Unions.

// Internally tagged, with a unit variant, a variant with members and one that holds another
// internally tagged union (whose tag, held aside, may be given by index).
struct StepA {};
struct StepB {
  std::uint64_t n = 0;
};
constexpr FieldForm kStepBFields[] = {field<&StepB::n>("n")};
constexpr RecordForm kStepB{"struct variant Step::B", kStepBFields};
// This union is both read alone and held inside Plan. Held there, its tag comes from buffered
// content, and that is what lets {"n":3,"kind":1} name the second variant by number.
struct Step : std::variant<StepA, StepB> {
  using variant::variant;
};
// Positions matter twice here: they match the variant's alternatives, and they are the indexes
// accepted from held content. Index 1 is "b", and index 2 is refused with "0 <= i < 2".
constexpr VariantForm kStepVariants[] = {unit_variant("a", "A"), variant("b", "B", kStepB)};
constexpr UnionForm kStep = union_form<Step>("Step", UnionStyle::Internal, "kind", kStepVariants);
const UnionForm& json_form(std::type_identity<Step>) { return kStep; }

// An empty struct marks a variant that carries no data. Plan and Trigger both use it, which shows
// the same unit variant under two styles: {"kind":"manual"} when tagged internally and the bare
// word "manual" when tagged externally.
struct Manual {};
struct Every {
  std::uint32_t seconds = 0;
  Policy policy = Policy::Exclude;
};
// In Plan's array form the tag is the first element and these members follow in this order, so
// ["every",5,"allow"] fills both. The tag is not counted in lengths: ["every",5,"allow",1] is
// refused with length 3 against 2 expected elements.
constexpr FieldForm kEveryFields[] = {
    field<&Every::seconds>("seconds"),
    field<&Every::policy>("policy").defaulted().skip_if_default(),
};
constexpr RecordForm kEvery{"struct variant Plan::Every", kEveryFields};
struct Nested {
  Step step;
};
// The member's value was set aside together with the rest of the object before the variant is
// read, so the inner union sees held content even though the document came as text.
constexpr FieldForm kNestedFields[] = {field<&Nested::step>("step")};
constexpr RecordForm kNested{"struct variant Plan::Nested", kNestedFields};
struct Plan : std::variant<Manual, Every, Nested> {
  using variant::variant;
};
// The indexes follow this order: manual 0, every 1, nested 2. Held content with "kind":1 therefore
// reads as "every", and "kind":3 is refused with "0 <= i < 3". Top-level text and parsed values
// refuse a numeric tag with "expected variant identifier".
constexpr VariantForm kPlanVariants[] = {
    unit_variant("manual", "Manual"),
    variant("every", "Every", kEvery),
    variant("nested", "Nested", kNested),
};
constexpr UnionForm kPlan = union_form<Plan>("Plan", UnionStyle::Internal, "kind", kPlanVariants);
const UnionForm& json_form(std::type_identity<Plan>) { return kPlan; }

// Adjacently tagged: a reason word and, for some reasons, a detail.
struct Generation {};
struct Deleted {};
// Two alternatives have the same type, so the index alone tells them apart. A bare std::string
// cannot select one of them; such a value has to be built with std::in_place_index, as the writer
// row does for index 3.
struct Refusal : std::variant<Generation, Deleted, std::string, std::string> {
  using variant::variant;
};
constexpr VariantForm kRefusalVariants[] = {
    unit_variant("generation", "Generation"),
    unit_variant("deleted", "Deleted"),
    newtype_variant<std::string>("invalidValue", "InvalidValue"),
    newtype_variant<std::string>("keyField", "KeyField"),
};
// The last argument names the member that holds the variant's value. The two members may come in
// either order when read, but the tag is written first: {"detail":"region","reason":"keyField"}
// comes back with "reason" in front. A unit variant accepts a null detail and writes none.
constexpr UnionForm kRefusal =
    union_form<Refusal>("Refusal", UnionStyle::Adjacent, "reason", kRefusalVariants, "detail");
const UnionForm& json_form(std::type_identity<Refusal>) { return kRefusal; }

// Externally tagged.
struct Trigger : std::variant<Manual, std::uint32_t> {
  using variant::variant;
};
// In this style the variant's word is itself the key of a single-member object, as in {"every":5}.
// The unit variant is written as a bare word but is also read from {"manual":null}.
constexpr VariantForm kTriggerVariants[] = {
    unit_variant("manual", "Manual"),
    newtype_variant<std::uint32_t>("every", "Every"),
};
constexpr UnionForm kTrigger = union_form<Trigger>("Trigger", UnionStyle::External, {}, kTriggerVariants);
const UnionForm& json_form(std::type_identity<Trigger>) { return kTrigger; }

// --- Reading helpers: each gives the value written back in compact text, or the refusal.

template <class T>
std::string shown(const std::expected<T, Error>& r) {
  // Success and refusal both become plain text, so one table can hold either. A success shows the
  // value written back and not the input, so anything the form skips disappears: a ledger given
  // version 1 and one given no version look the same here.
  return r ? write_json_text(*r) : r.error().to_string();
}

template <class T>
std::string from_text(std::string_view in, const Dialect& dialect) {
  return shown(read_json_text<T>(in, dialect));
}
// This is an overload and not a default argument because the tables store function pointers, and a
// default argument is not part of a function's type. The target pointer type picks the version:
// Reader takes this one, DialectReader the one with a dialect.
template <class T>
std::string from_text(std::string_view in) {
  return from_text<T>(in, {});
}

// Reads in two steps, first the text into a general value and then that value into T. Refusals
// from the second step carry no line or column. A repeated key has already been merged by then, so
// {"manifest":5,"manifest":6} reads as 6 here, while the direct text reader refuses it.
template <class T>
std::string from_value(std::string_view in, const Dialect& dialect) {
  auto parsed = parse_value(in);
  // The prefix keeps a grammar fault in the input apart from a refusal by T's form, so a row that
  // expects the latter cannot match the former by accident.
  if (!parsed) return "unparsed: " + parsed.error().to_string();
  return shown(read_json_value<T>(*parsed, dialect));
}
template <class T>
std::string from_value(std::string_view in) {
  return from_value<T>(in, {});
}

// As a union or a flattened record hands its held members on: repeated keys kept, no positions.
template <class T>
std::string from_buffered(std::string_view in, const Dialect& dialect) {
  Scanner scanner(in);
  auto held = read_buffered_value(scanner);
  if (!held) return "unparsed: " + held.error().to_string();
  // The Buffered kind is what separates this path from a parsed value. With it a repeated
  // `manifest` is refused, a union's tag may be an index, and a word's object form takes {} as its
  // unit value.
  ValueSource s(*held, Source::Kind::Buffered, dialect);
  // The reader fills an existing object and reports success separately, so `out` starts
  // value-initialised and is written back only when the read succeeded.
  T out{};
  auto r = read_json(s, out);
  return r ? write_json_text(out) : r.error().to_string();
}
template <class T>
std::string from_buffered(std::string_view in) {
  return from_buffered<T>(in, {});
}

// The member `v` of `{"v":<value>}`, so that text refusals point 5 bytes into the value's line.
template <class T>
std::string member(std::string_view value) {
  // The prefix {"v": takes 5 bytes, so the value's first byte is column 6. For the value -1 the
  // digit stands in column 7, which is the column its refusal as u64 names. On success the inner
  // value alone is written, so the expected texts need no wrapper.
  auto r = read_json_text<One<T>>("{\"v\":" + std::string(value) + "}");
  return r ? write_json_text(r->v) : r.error().to_string();
}

using Reader = std::string (*)(std::string_view);

// Storing the reader as a function pointer lets one table mix target types and input paths. The
// texts are C strings, so an input ends at its first zero byte and a row cannot carry one inside.
struct Case {
  Reader read;
  const char* input;
  const char* expected;
};

void check(std::span<const Case> cases) {
  // EXPECT_EQ records a failure and goes on, so one bad row does not hide the ones after it. The
  // input is added to the message because the rows share this one source line.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(JsonRules, DocumentsAndRecordsFromText) {
  const Case cases[] = {
      // Only space, tab, line feed and carriage return are white space; a byte-order mark is not.
      {from_text<Head>, "", "EOF while parsing a value at line 1 column 0"},
      {from_text<Head>, "   ", "EOF while parsing a value at line 1 column 3"},
      {from_text<Head>, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {from_text<Head>, " \t{\"manifest\":5}\r\n  \n", R"({"manifest":5})"},
      {from_text<Head>, R"({"manifest":5} x)", "trailing characters at line 1 column 16"},
      {from_text<Head>, R"({"manifest":5}{"manifest":5})", "trailing characters at line 1 column 15"},
      {from_text<Head>, "x", "expected value at line 1 column 1"},
      {from_text<Head>, "null", "invalid type: null, expected struct Head at line 1 column 4"},
      {from_text<Head>, "5", "invalid type: integer `5`, expected struct Head at line 1 column 1"},

      // The object form's syntax.
      {from_text<Head>, R"({manifest:5})", "key must be a string at line 1 column 2"},
      {from_text<Head>, R"({"manifest" 5})", "expected `:` at line 1 column 13"},
      {from_text<Head>, R"({"manifest":5 "x":1})", "expected `,` or `}` at line 1 column 15"},
      {from_text<Head>, R"({"manifest":5,})", "trailing comma at line 1 column 15"},
      {from_text<Head>, R"({"manifest":5,1:2})", "key must be a string at line 1 column 15"},
      {from_text<Head>, R"({"manifest")", "EOF while parsing an object at line 1 column 11"},
      {from_text<Head>, R"({"manifest":)", "EOF while parsing a value at line 1 column 12"},
      {from_text<Head>, R"({"manifest":5)", "EOF while parsing an object at line 1 column 13"},
      {from_text<Head>, R"({"manifest":5,)", "EOF while parsing a value at line 1 column 14"},

      // Keys: unescaped, then compared exactly; unknown ones skipped, as often as they come.
      {from_text<Head>, R"({"\u006danifest":5})", R"({"manifest":5})"},
      {from_text<Head>, R"({"Manifest":5})", "missing field `manifest` at line 1 column 14"},
      {from_text<Head>, R"({"manifest ":5})", "missing field `manifest` at line 1 column 15"},
      {from_text<Head>, R"({"x":1,"manifest":5,"x":[2,{"y":null}]})", R"({"manifest":5})"},
      {from_text<Head>, R"({"manifest":5,"manifest":5})", "duplicate field `manifest` at line 1 column 24"},
      // A repeated key is refused at once, before its value.
      {from_text<Head>, R"({"manifest":5,"manifest")", "duplicate field `manifest` at line 1 column 24"},
      // The blanks after a repeated key were read before it is refused.
      {from_text<Head>, R"({"manifest":5,"manifest" :5})", "duplicate field `manifest` at line 1 column 25"},

      // A skipped value is still checked, but only against the grammar.
      {from_text<Head>, R"({"x":tru,"manifest":5})", "expected ident at line 1 column 9"},
      {from_text<Head>, R"({"x":[1 2],"manifest":5})", "expected `,` or `]` at line 1 column 9"},
      {from_text<Head>, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {from_text<Head>, R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {from_text<Head>, R"({"x":01})", "invalid number at line 1 column 7"},
      {from_text<Head>, R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {from_text<Head>, R"({"x":1e400,"manifest":5})", R"({"manifest":5})"},

      // Lines count line feeds only; columns count bytes.
      {from_text<Head>, "{\r\"manifest\":5,\r\n\"manifest\":6}", "duplicate field `manifest` at line 2 column 10"},
      {from_text<Head>, "{\"x\":\"\xC3\xA9\xC3\xA9\",\"manifest\":5,\"manifest\":6}",
       "duplicate field `manifest` at line 1 column 35"},

      // The array form: the members in order; it may end early only before defaulted members.
      {from_text<Head>, "[5]", R"({"manifest":5})"},
      {from_text<Head>, "[]", "invalid length 0, expected struct Head with 1 element at line 1 column 2"},
      {from_text<Head>, "[5,6]", "trailing characters at line 1 column 4"},
      {from_text<Head>, "[5 6]", "trailing characters at line 1 column 4"},
      {from_text<Head>, "[5,]", "trailing comma at line 1 column 4"},
      {from_text<Head>, "[5,", "trailing characters at line 1 column 3"},
      {from_text<Head>, "[5", "EOF while parsing a list at line 1 column 2"},
      {from_text<Ledger>, "[", "EOF while parsing a list at line 1 column 1"},
      {from_text<Ledger>, "[1", "EOF while parsing a list at line 1 column 2"},
      {from_text<Ledger>, "[1,", "EOF while parsing a value at line 1 column 3"},
      {from_text<Ledger>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {from_text<Ledger>, "[1,]", "trailing comma at line 1 column 4"},
      // The count is the place of the first member that must be given, not the elements present.
      {from_text<Ledger>, R"([1,"a"])", "invalid length 3, expected struct Ledger with 14 elements at line 1 column 7"},
      {from_text<Ledger>, R"([1,"a",2,[]])", R"({"ledgerId":1,"name":"a","version":2,"fields":[]})"},
      {from_text<Ledger>,
       R"([1,"a",1,["f"],"n",true,"allow","ok",3,-4,{"2":"b"},{"k":1},[2],"2024-05-01T08:30:00Z"])",
       R"({"ledgerId":1,"name":"a","fields":["f"],"note":"n","enabled":true,"policy":"allow","outcome":"ok",)"
       R"("weekday":3,"offset":-4,"byId":{"2":"b"},"byName":{"k":1},"ids":[2],"updatedAt":"2024-05-01T08:30:00Z"})"},
      {from_text<Ledger>, R"([1,"a",1,[],null,false,"exclude",null,0,0,{},{},[],null,0])",
       "trailing characters at line 1 column 57"},
      // An optional member may be left out of the array form unless its element is needed.
      {from_text<Pair>, "[]", "invalid length 2, expected struct Pair with 3 elements at line 1 column 2"},
      {from_text<Pair>, "[1,2,null]", R"({"first":1,"loose":2,"needed":null})"},
      {from_text<Pair>, R"({})", R"({"first":0,"loose":null,"needed":null})"},

      // Absent, null and repeated members of the object form.
      {from_text<Ledger>, "{}", "missing field `ledgerId` at line 1 column 2"},
      {from_text<Ledger>, R"({"fields":[]})", "missing field `ledgerId` at line 1 column 13"},
      {from_text<Ledger>, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {from_text<Ledger>, R"({"ver":2,"version":2})", "duplicate field `version` at line 1 column 18"},
      {from_text<Ledger>, R"({"ledgerId":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 15"},
      {from_text<Ledger>, R"({"ledgerId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {from_text<Ledger>, R"({"ledgerId":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
      {from_text<Ledger>, R"({"ledgerId":1,"name":"a","fields":[],"ver":2,"note":null,"outcome":null})",
       R"({"ledgerId":1,"name":"a","version":2,"fields":[]})"},
      // Null never selects a default.
      {from_text<Ledger>, R"({"ledgerId":1,"name":"a","fields":[],"version":null})",
       "invalid type: null, expected u32 at line 1 column 51"},
      {from_text<Ledger>, R"({"ledgerId":1,"name":"a","fields":[],"enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {from_text<Ledger>, R"({"ledgerId":1,"name":"a","fields":[],"ids":null})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {from_text<Ledger>, R"({"ledgerId":1,"name":"a","fields":[],"policy":null})",
       "expected value at line 1 column 47"},
      {member<Value>, "null", "null"},
      // A record-valued member left to its default holds the record with each member at its own
      // form default, whatever the C++ initialisers say.
      {from_text<Holder>, "{}", R"({"inner":{"level":1}})"},
  };
  check(cases);
}

TEST(JsonRules, ValueKindsFromText) {
  const Case cases[] = {
      // Whole numbers: integer literals within the width; everything else by kind.
      {member<std::uint64_t>, "0", "0"},
      {member<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {member<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {member<std::uint64_t>, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {member<std::uint64_t>, "1e2", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {member<std::uint64_t>, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {member<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {member<std::uint64_t>, "1e300", "invalid type: floating point `1e300`, expected u64 at line 1 column 10"},
      {member<std::uint64_t>, "1.5e-7", "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 11"},
      {member<std::uint64_t>, R"("7")", "invalid type: string \"7\", expected u64 at line 1 column 8"},
      {member<std::uint64_t>, "true", "invalid type: boolean `true`, expected u64 at line 1 column 9"},
      // A list or object given instead is not entered: the point is just before its bracket.
      {member<std::uint64_t>, "[1]", "invalid type: sequence, expected u64 at line 1 column 5"},
      {member<std::uint64_t>, "{}", "invalid type: map, expected u64 at line 1 column 5"},
      {member<std::uint64_t>, "01", "invalid number at line 1 column 7"},
      {member<std::uint64_t>, "1.", "invalid number at line 1 column 8"},
      {member<std::uint64_t>, "-", "invalid number at line 1 column 7"},
      {member<std::uint64_t>, "1e400", "number out of range at line 1 column 10"},
      {from_text<std::uint64_t>, "1.", "EOF while parsing a value at line 1 column 2"},
      {member<std::uint32_t>, "4294967295", "4294967295"},
      {member<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {member<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 10"},
      {member<std::uint8_t>, "255", "255"},
      {member<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {member<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {member<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {member<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},

      // How a refused text is shown.
      {member<std::uint64_t>, R"("q\"b\\s\t\r\n\u0001\u007f")",
       R"(invalid type: string "q\"b\\s\t\r\n\u{1}\u{7f}", expected u64 at line 1 column 32)"},
      // Characters that print as nothing are shown by their code.
      {member<std::uint64_t>, R"("\u0085\u200b")", "invalid type: string \"\\u{85}\\u{200b}\", expected u64 at line 1 column 19"},

      // Booleans.
      {member<bool>, "true", "true"},
      {member<bool>, R"("true")", "invalid type: string \"true\", expected a boolean at line 1 column 11"},
      {member<bool>, "True", "expected value at line 1 column 6"},
      {member<bool>, "tru", "expected ident at line 1 column 9"},
      {member<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 6"},

      // Texts.
      {member<std::string>, R"("a\u00e9b")", "\"a\xC3\xA9" "b\""},
      {member<std::string>, R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {member<std::string>, R"("\/")", R"("/")"},
      {member<std::string>, R"("")", R"("")"},
      {member<std::string>, "5", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {member<std::string>, R"("\ud83d")", "unexpected end of hex escape at line 1 column 13"},
      {member<std::string>, R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 18"},
      {member<std::string>, R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 12"},
      {member<std::string>, "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {member<std::string>, R"("\q")", "invalid escape at line 1 column 8"},
      {member<std::string>, R"("\u12")", "invalid escape at line 1 column 11"},
      {member<std::string>, "\"\xFF\"", "invalid unicode code point at line 1 column 7"},
      {member<std::string>, R"("abc)", "EOF while parsing a string at line 1 column 10"},

      // Optional values: null is none; the text "null" is a text.
      {member<std::optional<std::uint64_t>>, "null", "null"},
      {member<std::optional<std::uint64_t>>, R"("null")",
       "invalid type: string \"null\", expected u64 at line 1 column 11"},
      {member<std::optional<std::uint64_t>>, "nul", "expected ident at line 1 column 9"},
      {member<std::optional<std::string>>, R"("null")", R"("null")"},

      // Lists keep order and repeats; sets keep each id once, ascending.
      {member<std::vector<std::uint64_t>>, "[3,1,3]", "[3,1,3]"},
      {member<std::vector<std::uint64_t>>, "null", "invalid type: null, expected a sequence at line 1 column 9"},
      {member<std::vector<std::uint64_t>>, "{}", "invalid type: map, expected a sequence at line 1 column 5"},
      {member<std::vector<std::uint64_t>>, R"([1,"a"])", "invalid type: string \"a\", expected u64 at line 1 column 11"},
      {member<std::vector<std::uint64_t>>, "[1 2]", "expected `,` or `]` at line 1 column 9"},
      {member<std::vector<std::uint64_t>>, "[1,]", "trailing comma at line 1 column 9"},
      {member<std::set<std::uint64_t>>, "[3,1,3]", "[1,3]"},
      {member<std::set<std::uint64_t>>, "null", "invalid type: null, expected a sequence at line 1 column 9"},

      // Maps: one entry per key, the later value kept, in key order.
      {member<std::map<std::string, std::uint64_t>>, R"({"b":1,"a":2,"b":3,"":4})", R"({"":4,"a":2,"b":3})"},
      {member<std::map<std::string, std::uint64_t>>, "null", "invalid type: null, expected a map at line 1 column 9"},
      {member<std::map<std::uint64_t, std::string>>, R"({"3":"c","1":"a","2":"b","1":"z"})",
       R"({"1":"z","2":"b","3":"c"})"},
      {member<std::map<std::uint64_t, std::string>>, R"({"1.5":"a"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {member<std::map<std::uint64_t, std::string>>, R"({"+1":"a"})",
       "invalid value: expected key to be a number in quotes at line 1 column 7"},
      {member<std::map<std::uint64_t, std::string>>, R"({"\u0031":"a"})",
       "invalid value: expected key to be a number in quotes at line 1 column 7"},

      // Any JSON value: held as read, a repeated key in its first place with its last value.
      {member<Value>, R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {member<Value>, "-0", "-0.0"},
      {member<Value>, "1.0", "1.0"},
      {member<Value>, "18446744073709551616", "1.8446744073709552e+19"},
      {member<Value>, "1e400", "number out of range at line 1 column 10"},

      // Date-times: any offset, held and written in UTC.
      {member<UtcDateTime>, R"("2024-05-01T10:30:00+02:00")", R"("2024-05-01T08:30:00Z")"},
      {member<UtcDateTime>, R"("2024-05-01 08:30:00Z")", R"("2024-05-01T08:30:00Z")"},
      {member<UtcDateTime>, R"("2024-05-01t08:30:00z")", R"("2024-05-01T08:30:00Z")"},
      {member<UtcDateTime>, R"("2024-05-01T08:30:00 UTC")", R"("2024-05-01T08:30:00Z")"},
      {member<UtcDateTime>, R"("2024-5-1T8:30:0+0000")", R"("2024-05-01T08:30:00Z")"},
      {member<UtcDateTime>, R"("2024-05-01T08:30:00")", "premature end of input at line 1 column 26"},
      {member<UtcDateTime>, R"("2024-05-01T08:30Z")", "input contains invalid characters at line 1 column 24"},
      {member<UtcDateTime>, R"("2024-05-01T08:30:00Zx")", "trailing input at line 1 column 28"},
      {member<UtcDateTime>, R"("2024-02-30T08:30:00Z")", "input is out of range at line 1 column 27"},
      {member<UtcDateTime>, "5",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 6"},
  };
  check(cases);
}

TEST(JsonRules, WordsFromText) {
  // The column tells how far the reader went. For {"allow":1} under "v", 5 bytes of prefix and 9
  // of {"allow": put the 1 in column 15, where it is refused. For {"allow":{}} the brace is not
  // entered, so the column stays at 14. A catch-all loosens the choice of word but not the unit
  // value: {"signing":1} is still refused.
  const Case cases[] = {
      {member<Policy>, R"("allow")", R"("allow")"},
      {member<Policy>, R"({"allow":null})", R"("allow")"},
      {member<Policy>, R"({ "allow" : null })", R"("allow")"},
      {member<Policy>, R"("\u0061llow")", R"("allow")"},
      {member<Policy>, R"({"allow":1})", "invalid type: integer `1`, expected unit at line 1 column 15"},
      {member<Policy>, R"({"allow":{}})", "invalid type: map, expected unit at line 1 column 14"},
      // A word is never given by its index, nor by any value other than a text or an object.
      {member<Policy>, "null", "expected value at line 1 column 6"},
      {member<Policy>, "1", "expected value at line 1 column 6"},
      {member<Policy>, "true", "expected value at line 1 column 6"},
      {member<Policy>, "[]", "expected value at line 1 column 6"},
      {member<Policy>, "{}", "expected value at line 1 column 7"},
      // A second member: refused at the cursor, just before the comma.
      {member<Policy>, R"({"allow":null,"exclude":null})", "expected value at line 1 column 18"},
      {member<Policy>, R"({1:null})", "key must be a string at line 1 column 7"},
      {member<Policy>, R"({"allow" null})", "expected `:` at line 1 column 15"},
      {member<Policy>, R"({"Allow":null})", "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 13"},
      {member<Policy>, R"("Allow")", "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 12"},
      {member<Policy>, R"(" allow")", "unknown variant ` allow`, expected `exclude` or `allow` at line 1 column 13"},
      // An unknown word as the object form's key stands just past its closing quote, blanks or not.
      {from_text<Policy>, R"({"Allow" :null})", "unknown variant `Allow`, expected `exclude` or `allow` at line 1 column 8"},
      {member<std::optional<Policy>>, "null", "null"},
      {from_text<Policy>, "", "EOF while parsing a value at line 1 column 0"},
      {from_text<Policy>, "{", "EOF while parsing an object at line 1 column 1"},
      {from_text<Policy>, R"({"allow")", "EOF while parsing an object at line 1 column 8"},
      {from_text<Policy>, R"({"allow":null)", "EOF while parsing an object at line 1 column 13"},
      {member<Outcome>, R"("running")",
       "unknown variant `running`, expected one of `ok`, `failed`, `refused` at line 1 column 14"},
      {member<Only>, R"("x")", "unknown variant `x`, expected `only` at line 1 column 8"},
      {member<Nothing>, R"("x")", "unknown variant `x`, there are no variants at line 1 column 8"},
      // A catch-all word takes every other word, as a text or as the object form's key.
      {member<KeyUse>, R"("connector")", R"("connector")"},
      {member<KeyUse>, R"("signing")", R"("unknown")"},
      {member<KeyUse>, R"({"signing":null})", R"("unknown")"},
      {member<KeyUse>, R"({"signing":1})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {member<KeyUse>, "0", "expected value at line 1 column 6"},
  };
  check(cases);
}

TEST(JsonRules, UnionsFromText) {
  // An internally tagged object is read to its end before its variant's members are checked. In
  // {"seconds":-1,"kind":"every"} the bad number ends at column 13, yet the refusal names column
  // 29, the closing brace. Syntax faults are found while members are being set aside, so they
  // point at their own place. The same holds for untagged unions: [1,] is refused as a trailing
  // comma before any variant is tried.
  const Case cases[] = {
      // Internally tagged: the tag anywhere; the other members held until it is known.
      {from_text<Plan>, R"({"kind":"every","seconds":5})", R"({"kind":"every","seconds":5})"},
      {from_text<Plan>, R"({"seconds":5,"x":[1],"x":2,"kind":"every"})", R"({"kind":"every","seconds":5})"},
      {from_text<Plan>, R"({"kind":"manual","seconds":"anything"})", R"({"kind":"manual"})"},
      {from_text<Plan>, R"(["every",5,"allow"])", R"({"kind":"every","seconds":5,"policy":"allow"})"},
      {from_text<Plan>, R"(["manual"])", R"({"kind":"manual"})"},
      {from_text<Plan>, "[]", "missing field `kind` at line 1 column 2"},
      {from_text<Plan>, R"({"seconds":5})", "missing field `kind` at line 1 column 13"},
      {from_text<Plan>, R"({"kind":"every","kind":"every"})", "duplicate field `kind` at line 1 column 22"},
      {from_text<Plan>, R"({"kind":"Every"})",
       "unknown variant `Every`, expected one of `manual`, `every`, `nested` at line 1 column 15"},
      {from_text<Plan>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {from_text<Plan>, R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {from_text<Plan>, R"("every")",
       "invalid type: string \"every\", expected internally tagged enum Plan at line 1 column 7"},
      {from_text<Plan>, "null", "invalid type: null, expected internally tagged enum Plan at line 1 column 4"},
      // The variant's members are read once the object has ended, so refusals point at its end.
      {from_text<Plan>, R"({"kind":"every"})", "missing field `seconds` at line 1 column 16"},
      {from_text<Plan>, R"({"kind":"every","Seconds":5})", "missing field `seconds` at line 1 column 28"},
      {from_text<Plan>, R"({"kind":"every","seconds":5,"seconds":6})", "duplicate field `seconds` at line 1 column 40"},
      {from_text<Plan>, R"({"seconds":-1,"kind":"every"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {from_text<Plan>, R"(["every",5,"allow",1])", "invalid length 3, expected 2 elements in sequence at line 1 column 21"},
      {from_text<Plan>, R"({"kind":"manual","x":[1 2]})", "expected `,` or `]` at line 1 column 25"},
      // Inside another union the tag may be given by its index.
      {from_text<Plan>, R"({"kind":"nested","step":{"n":3,"kind":1}})",
       R"({"kind":"nested","step":{"kind":"b","n":3}})"},
      {from_text<Plan>, R"({"kind":"nested","step":{"kind":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 35"},

      // Adjacently tagged.
      {from_text<Refusal>, R"({"detail":"region","reason":"keyField"})", R"({"reason":"keyField","detail":"region"})"},
      {from_text<Refusal>, R"({"reason":"deleted","detail":null})", R"({"reason":"deleted"})"},
      {from_text<Refusal>, R"({"reason":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {from_text<Refusal>, R"({"reason":"Deleted"})",
       "unknown variant `Deleted`, expected one of `generation`, `deleted`, `invalidValue`, `keyField` at line 1 "
       "column 19"},

      // Externally tagged: one member, and at once the closing brace.
      {from_text<Trigger>, R"({"every":5})", R"({"every":5})"},
      {from_text<Trigger>, R"({"manual":null})", R"("manual")"},
      {from_text<Trigger>, R"({"every":5,"manual":null})", "expected value at line 1 column 10"},
      {from_text<Trigger>, R"({"every":5)", "EOF while parsing an object at line 1 column 10"},
      {from_text<Trigger>, "5", "expected value at line 1 column 1"},

      // Untagged: each variant tried in order on the held value.
      {from_text<RuleMonthDay>, "31", "31"},
      {from_text<RuleMonthDay>, R"("last")", R"("last")"},
      {from_text<RuleMonthDay>, R"("7")", R"("7")"},
      {from_text<RuleMonthDay>, "-1", "data did not match any variant of untagged enum MonthDay at line 1 column 2"},
      {from_text<RuleMonthDay>, "4294967296",
       "data did not match any variant of untagged enum MonthDay at line 1 column 10"},
      {from_text<RuleMonthDay>, "1.5", "data did not match any variant of untagged enum MonthDay at line 1 column 3"},
      {from_text<RuleMonthDay>, "null", "data did not match any variant of untagged enum MonthDay at line 1 column 4"},
      {from_text<RuleMonthDay>, "[1,]", "trailing comma at line 1 column 4"},
  };
  check(cases);
}

// Parsed values hold each key once and give no positions; held content keeps repeated keys.
TEST(JsonRules, ParsedValuesAndHeldContent) {
  // Several rows give the same input to both paths to pin where they differ. For [5,6] read as
  // Head, a parsed value says "expected fewer elements in array" and held content says "expected 1
  // element in sequence". No refusal from either path ends in a line and column.
  const Case cases[] = {
      {from_value<Head>, R"({"x":{"deep":[1]},"manifest":5})", R"({"manifest":5})"},
      {from_value<Head>, R"({"manifest":5,"manifest":6})", R"({"manifest":6})"},
      {from_buffered<Head>, R"({"manifest":5,"manifest":6})", "duplicate field `manifest`"},
      {from_value<Head>, R"({"Manifest":5})", "missing field `manifest`"},
      {from_value<Head>, "[5,6]", "invalid length 2, expected fewer elements in array"},
      {from_buffered<Head>, "[5,6]", "invalid length 2, expected 1 element in sequence"},
      {from_value<Head>, "true", "invalid type: boolean `true`, expected struct Head"},
      {from_value<Pair>, "[]", "invalid length 2, expected struct Pair with 3 elements"},

      // Words: a text, or an object of exactly one member; never an index.
      {from_value<One<Policy>>, R"({"v":{"allow":null}})", R"({"v":"allow"})"},
      {from_value<One<Policy>>, R"({"v":1})", "invalid type: integer `1`, expected string or map"},
      {from_value<One<Policy>>, R"({"v":null})", "invalid type: null, expected string or map"},
      {from_value<One<Policy>>, R"({"v":{}})", "invalid value: map, expected map with a single key"},
      {from_value<One<Policy>>, R"({"v":{"allow":null,"exclude":null}})",
       "invalid value: map, expected map with a single key"},
      {from_value<One<Policy>>, R"({"v":{"allow":1}})", "invalid type: integer `1`, expected unit"},
      {from_value<One<Policy>>, R"({"v":"Allow"})", "unknown variant `Allow`, expected `exclude` or `allow`"},
      {from_buffered<One<Policy>>, R"({"v":{"allow":{}}})", R"({"v":"allow"})"},
      {from_buffered<One<Policy>>, R"({"v":true})", "invalid type: boolean `true`, expected string or map"},
      {from_buffered<One<Policy>>, R"({"v":{"allow":[]}})", "invalid type: sequence, expected unit"},

      // Tags: a text from a parsed value; held content may also give the index.
      {from_value<Plan>, R"({"kind":"Every"})",
       "unknown variant `Every`, expected one of `manual`, `every`, `nested`"},
      {from_value<Plan>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {from_buffered<Plan>, R"({"kind":1,"seconds":5})", R"({"kind":"every","seconds":5})"},
      {from_buffered<Plan>, R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {from_value<Refusal>, R"({"reason":1})", "invalid type: integer `1`, expected variant identifier"},
      {from_buffered<Refusal>, R"({"reason":1})", R"({"reason":"deleted"})"},
      {from_value<Trigger>, "5", "invalid type: integer `5`, expected string or map"},
      {from_value<Trigger>, R"({"every":5,"manual":null})", "invalid value: map, expected map with a single key"},

      {from_buffered<RuleMonthDay>, "31", "31"},
      {from_buffered<RuleMonthDay>, R"("last")", R"("last")"},
      {from_buffered<RuleMonthDay>, "true", "data did not match any variant of untagged enum MonthDay"},
      {from_buffered<RuleMonthDay>, "{}", "data did not match any variant of untagged enum MonthDay"},
  };
  check(cases);
}

// The readers of different documents differ in a few points, chosen by the dialect of the read.
TEST(JsonRules, DialectChoices) {
  using DialectReader = std::string (*)(std::string_view, const Dialect&);
  struct Choice {
    DialectReader read;
    // Owns its text, unlike the input of Case, because some inputs are built at run time by
    // `nested`; a pointer into such a temporary string would dangle once the row is built.
    std::string input;
    // Rows set this with designated initialisers, so each names the one setting it changes and the
    // rest keep their defaults. A difference between the two expected texts then comes from that
    // setting alone.
    Dialect other;
    const char* with_default;
    const char* with_other;
  };
  // Builds a Head whose unknown member "x" holds nested empty arrays. The text before the first
  // bracket is 18 bytes long, so the 127th bracket is column 145. That is where the counting
  // dialect stops for both 127 and 500 levels, since it refuses at the first bracket past the
  // limit. With 126 levels the record and the arrays together reach exactly 127 and pass.
  const auto nested = [](std::size_t levels) {
    return R"({"manifest":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // Rows whose two expected texts are equal pin where a setting has no effect. Allowing word
  // indexes in held content changes nothing for direct text or for parsed values, and taking {} as
  // a unit in parsed values changes nothing for text. FoundWords::UnitValue alters two wordings:
  // null becomes "unit value", and 1e16 is spelled out as 10000000000000000.0.
  const Choice choices[] = {
      {from_text<One<bool>>, R"({"v":null})", {.found_words = FoundWords::UnitValue},
       "invalid type: null, expected a boolean at line 1 column 9",
       "invalid type: unit value, expected a boolean at line 1 column 9"},
      {from_value<One<std::uint64_t>>, R"({"v":null})", {.found_words = FoundWords::UnitValue},
       "invalid type: null, expected u64", "invalid type: unit value, expected u64"},
      {from_text<One<std::uint64_t>>, R"({"v":1e16})", {.found_words = FoundWords::UnitValue},
       "invalid type: floating point `1e16`, expected u64 at line 1 column 9",
       "invalid type: floating point `10000000000000000.0`, expected u64 at line 1 column 9"},
      {from_text<Ledger>, R"([1,"a"])", {.length_counts_present = true},
       "invalid length 3, expected struct Ledger with 14 elements at line 1 column 7",
       "invalid length 2, expected struct Ledger with 14 elements at line 1 column 7"},
      {from_text<Pair>, "[1]", {.optional_elements_needed = true},
       "invalid length 2, expected struct Pair with 3 elements at line 1 column 3",
       "invalid length 1, expected struct Pair with 3 elements at line 1 column 3"},

      // The record is the first level: a skipped value may take levels 2 to 127 when counted.
      {from_text<Head>, nested(500), {.skipped_values_count_depth = true}, R"({"manifest":1})",
       "recursion limit exceeded at line 1 column 145"},
      {from_text<Head>, nested(126), {.skipped_values_count_depth = true}, R"({"manifest":1})",
       R"({"manifest":1})"},
      {from_text<Head>, nested(127), {.skipped_values_count_depth = true}, R"({"manifest":1})",
       "recursion limit exceeded at line 1 column 145"},

      {from_buffered<One<Engine>>, R"({"v":4})", {.enum_index_in_buffered = true},
       "invalid type: integer `4`, expected string or map", R"({"v":"odbc"})"},
      {from_buffered<One<Engine>>, R"({"v":5})", {.enum_index_in_buffered = true},
       "invalid type: integer `5`, expected string or map",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {from_text<Plan>, R"({"kind":"every","seconds":5,"policy":1})", {.enum_index_in_buffered = true},
       "invalid type: integer `1`, expected string or map at line 1 column 39",
       R"({"kind":"every","seconds":5,"policy":"allow"})"},
      // Only held content takes an index.
      {from_text<One<Policy>>, R"({"v":1})", {.enum_index_in_buffered = true}, "expected value at line 1 column 6",
       "expected value at line 1 column 6"},
      {from_value<One<Policy>>, R"({"v":1})", {.enum_index_in_buffered = true},
       "invalid type: integer `1`, expected string or map", "invalid type: integer `1`, expected string or map"},

      {from_value<One<Policy>>, R"({"v":{"allow":{}}})", {.empty_object_as_unit_in_value = true},
       "invalid type: map, expected unit", R"({"v":"allow"})"},
      {from_text<One<Policy>>, R"({"v":{"allow":{}}})", {.empty_object_as_unit_in_value = true},
       "invalid type: map, expected unit at line 1 column 14", "invalid type: map, expected unit at line 1 column 14"},
  };
  for (const Choice& c : choices) {
    // Each input is read twice through the same function, first with a default dialect made from
    // the empty braces and then with the row's own.
    EXPECT_EQ(c.read(c.input, {}), c.with_default) << c.input;
    EXPECT_EQ(c.read(c.input, c.other), c.with_other) << c.input;
  }

  // Reads one number from each line and writes the resulting list as a JSON array, so the order
  // and the count of the lines kept can be compared as text.
  const auto lines = [](std::string_view text, const Dialect& d) {
    auto r = read_json_lines<std::uint64_t>(text, d);
    return r ? write_json_text(*r) : r.error().to_string();
  };
  // The second line holds a blank and a tab, which is white space without a value, so the default
  // dialect refuses it. The position counts within that line: two bytes read give column 2, and
  // the line number is 1 although it is the second line of the input.
  EXPECT_EQ(lines("1\n \t\n2\n", {}), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(lines("1\n \t\n2\n", {.skip_blank_lines = true}), "[1,2]");
  // A line with no bytes at all is passed over even without skip_blank_lines, unlike the line of
  // white space above. The last line needs no line feed.
  EXPECT_EQ(lines("1\n\n2", {}), "[1,2]");
}

// Reads `inner` where `levels` arrays are already open.
template <class T>
std::string at_depth(std::size_t levels, std::string_view inner) {
  // The closing brackets make the text a complete document, but reading stops after `inner`, so
  // they are not consumed.
  const std::string text = std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  TextSource s(text);
  for (std::size_t i = 0; i < levels; ++i) {
    // Each turn opens one array and moves to its first element, which leaves the cursor on the
    // next bracket or, after the last turn, on `inner`. A refusal and an empty list both end as
    // false through value_or, so a broken setup shows up as "not nested" and cannot be taken for
    // the refusal under test.
    if (s.peek() != Token::Array || !s.enter_array() || !s.next_element().value_or(false)) return "not nested";
  }
  T out{};
  // Uses the same source that opened the arrays, so the levels already open count against the
  // limit for this read. A fresh source on `inner` would start again from zero.
  auto r = read_json(s, out);
  return r ? write_json_text(out) : r.error().to_string();
}

TEST(JsonRules, NestingLimit) {
  // The row varies the number of open arrays around a value. With 127 open, a plain word or the
  // number 1 still reads because it opens nothing, while "[1]" or "{}" would be level 128. The
  // refusal is at column 128: 127 brackets and the first byte of `inner`. With 126 open, the same
  // container just fits.
  struct Deep {
    std::string (*read)(std::size_t, std::string_view);
    std::size_t levels;
    const char* inner;
    const char* expected;
  };
  // Every record, list, map, word object and free array or object takes a level; 127 may be open.
  const Deep cases[] = {
      {at_depth<Policy>, 127, R"("allow")", R"("allow")"},
      {at_depth<Policy>, 126, R"({"allow":null})", R"("allow")"},
      {at_depth<Policy>, 127, R"({"allow":null})", "recursion limit exceeded at line 1 column 128"},
      {at_depth<Head>, 127, "[1]", "recursion limit exceeded at line 1 column 128"},
      {at_depth<Head>, 126, "[1]", R"({"manifest":1})"},
      {at_depth<std::vector<std::uint64_t>>, 127, "[1]", "recursion limit exceeded at line 1 column 128"},
      {at_depth<std::map<std::string, std::uint64_t>>, 127, "{}", "recursion limit exceeded at line 1 column 128"},
      {at_depth<std::map<std::uint64_t, std::uint64_t>>, 127, "{}",
       "recursion limit exceeded at line 1 column 128"},
      {at_depth<Value>, 127, "{}", "recursion limit exceeded at line 1 column 128"},
      {at_depth<Value>, 127, "1", "1"},
      {at_depth<Plan>, 127, R"(["manual"])", "recursion limit exceeded at line 1 column 128"},
  };
  for (const Deep& c : cases) EXPECT_EQ(c.read(c.levels, c.inner), c.expected) << c.levels << " " << c.inner;

  // Under a known key the record's own level counts; a skipped value nests without limit.
  const auto free_value = [](std::size_t levels) {
    return R"({"v":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The record is level 1 and the 126 arrays bring it to 127, the deepest allowed. The size stands
  // in for the full text: 5 bytes of {"v": and a closing brace make 6, and 126 pairs of brackets
  // add 252, so 258 in all.
  EXPECT_EQ(from_text<One<Value>>(free_value(126)).size(), 6u + 2 * 126);
  // One array more would be level 128. It is refused at its own bracket, in column 5 + 127 = 132.
  EXPECT_EQ(from_text<One<Value>>(free_value(127)), "recursion limit exceeded at line 1 column 132");
  // Uses the default dialect, in which skipped values do not count their depth. 100000 levels go
  // far past the limit that applies to values being read, and the known member must still come
  // through.
  EXPECT_EQ(from_text<Head>(R"({"manifest":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
            R"({"manifest":1})");
}

// The text written, the same members in a value, and the pretty layout of the same members.
template <class T>
void expect_written(const T& in, std::string_view expected) {
  // Checks three ways of writing one object against a single expected text, so the direct text
  // writer, the value writer and the pretty writer cannot drift apart in members, order or
  // skipping.
  EXPECT_EQ(write_json_text(in), expected);
  EXPECT_EQ(to_compact(write_json_value(in)), expected);
  // The expected layout is made by parsing the compact text and laying it out again, which works
  // because a parsed object keeps its members in the order read. If `expected` is not valid JSON,
  // value() throws and the test fails there.
  EXPECT_EQ(write_json_pretty(in), to_pretty(parse_value(expected).value())) << expected;
}

TEST(JsonRules, Writers) {
  // Starts from a ledger with just its number and name set, which shows what is left when every
  // skip rule applies: the two given members and "fields", which has no such rule. The lines after
  // it set further members, and each of those must then appear in table order.
  Ledger ledger;
  ledger.ledger_id = 1;
  ledger.name = "a";
  expect_written(ledger, R"({"ledgerId":1,"name":"a","fields":[]})");
  ledger.version = 2;
  ledger.outcome = Outcome::Refused;
  // The entries are given out of order on purpose here, as are the names and ids below. The maps
  // and the set sort them, so the expected text shows sorted output whatever the order of
  // insertion.
  ledger.by_id = {{10, "x"}, {9, "y"}, {2, "z"}};
  ledger.by_name = {{"b", 1}, {"a", 2}, {"B", 3}};
  ledger.ids = {5, 3};
  // The second argument is in nanoseconds: 250'000'000 is a quarter of a second and is written as
  // .250, with three digits. The seconds count stands for 2024-05-01T08:30:00Z.
  ledger.updated_at = UtcDateTime::from_unix_seconds(1714552200, 250'000'000);
  expect_written(ledger,
                 R"({"ledgerId":1,"name":"a","version":2,"fields":[],"outcome":"refused",)"
                 R"("byId":{"2":"z","9":"y","10":"x"},"byName":{"B":3,"a":2,"b":1},"ids":[3,5],)"
                 R"("updatedAt":"2024-05-01T08:30:00.250Z"})");

  // Texts: only the quote, the backslash and control bytes are escaped.
  expect_written(One<std::string>{"\t\"\x01\b\f\r\n/\xC3\xA9\x7F\\"},
                 "{\"v\":\"\\t\\\"\\u0001\\b\\f\\r\\n/\xC3\xA9\x7F\\\\\"}");
  // Fractions of a second in 3, 6 or 9 digits, as few as hold the value.
  expect_written(One<UtcDateTime>{*UtcDateTime::from_unix_seconds(1714552200, 250'000)},
                 R"({"v":"2024-05-01T08:30:00.000250Z"})");
  // One nanosecond needs all nine digits, while the 250'000 nanoseconds above are 250 microseconds
  // and fit in six. Together with the .250 of the ledger, the three widths are covered.
  expect_written(One<UtcDateTime>{*UtcDateTime::from_unix_seconds(1714552200, 1)},
                 R"({"v":"2024-05-01T08:30:00.000000001Z"})");

  expect_written(Head{12}, R"({"manifest":12})");
  expect_written(Span{3, SpanUnit::Weeks}, R"({"count":3,"unit":"weeks"})");
  expect_written(Retention{}, R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})");
  expect_written(ThenKeep{}, "{}");
  // The day is given as a std::string so that it selects the text alternative of the union. Being
  // untagged, it is written as the bare text "last" with no word around it.
  expect_written(ThenKeep{std::vector<std::uint8_t>{1}, std::vector<RuleMonthDay>{std::string("last")}},
                 R"({"weekdays":[1],"monthDays":["last"]})");
  // The u suffix matters: the variant's converting constructor does not accept a narrowing
  // conversion, so a plain int would not select the std::uint32_t alternative. The empty first
  // list also shows that one member can be left out while the other is written.
  expect_written(ThenKeep{std::nullopt, std::vector<RuleMonthDay>{1u, 15u, std::string("last")}},
                 R"({"monthDays":[1,15,"last"]})");
  expect_written(One<KeyUse>{KeyUse::Unknown}, R"({"v":"unknown"})");

  // Unions: the tag first; a unit variant is its tag alone, or its bare word when external.
  expect_written(Plan(Every{5, Policy::Allow}), R"({"kind":"every","seconds":5,"policy":"allow"})");
  expect_written(Plan(Manual{}), R"({"kind":"manual"})");
  // Each union writes its own tag at its own level, so the same key "kind" appears twice without
  // conflict, once for the plan and once for the step it holds.
  expect_written(Plan(Nested{Step(StepB{3})}), R"({"kind":"nested","step":{"kind":"b","n":3}})");
  expect_written(Refusal(Deleted{}), R"({"reason":"deleted"})");
  // The index picks the second of the two text alternatives. The same text at index 2 would be
  // written with the reason "invalidValue", so this row shows that the word follows the index and
  // not the type.
  expect_written(Refusal(std::in_place_index<3>, "region"), R"({"reason":"keyField","detail":"region"})");
  expect_written(Trigger(Manual{}), R"("manual")");
  // The exact type is spelled out for the same reason as the unsigned literals above: it must
  // match the std::uint32_t alternative without narrowing. Unlike the unit variant in the line
  // before, a variant with a value is written as an object under its word.
  expect_written(Trigger(std::uint32_t{5}), R"({"every":5})");
}

}  // namespace
}  // namespace tabrix::core::json
