/*
 * Checks the rules for what may be stored on a DatasetSchema beside its columns: calculated
 * fields, column formats, notes and field policies. Each check returns a cleaned copy, with names
 * trimmed and blank entries dropped where that is allowed, or the sentence for the first fault it
 * meets. Notes and policies are keyed by the stored spelling of a field, found through the same
 * case-blind matching that resolve_field_name shows. The order of the checks matters, since
 * several cases contain more than one fault.
 */
#include "tabrix-core/dataset/schema_checks.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

using test::repeat;

using enum FieldType;

// The calculated "region" shares its name with the stored "Region" when case is ignored, which
// lets the tests see which one wins. The last column has a non-ASCII letter to test case folding
// beyond ASCII.
DatasetSchema orders() {
  DatasetSchema s;
  s.name = "Orders";
  s.fields = {{0, "Region", Text}, {1, "Amount", Number}, {2, "Email", Text}, {3, "\u00C4rger", Text}};
  s.display.calculated_fields = {{"Margin", "[Amount] * 0.2", Number, ""}, {"region", "1", Text, ""}};
  return s;
}

// The accepted value; a refusal fails the test with its sentence.
template <typename T>
T accepted(std::expected<T, std::string> result) {
  // EXPECT is used because ASSERT needs a function returning void. The error is read only when the
  // check fails, as an expected that holds a value has none.
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? std::move(*result) : T{};
}

// The answer is the stored spelling, not the one asked for. Spaces outside ASCII, such as U+3000,
// are trimmed too.
TEST(ResolveFieldName, CaseAndSurroundingSpaceDoNotCount) {
  const DatasetSchema s = orders();
  struct Case {
    std::string_view name;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"amount ", "Amount"},
      {"\u3000AMOUNT\t", "Amount"},
      {"Amount", "Amount"},
      {"REGION", "Region"},  // a stored field wins over the calculated field "region"
      {"margin", "Margin"},
      {"\u00E4RGER", "\u00C4rger"},
      {"Amounts", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_field_name(s, c.name), c.resolved) << c.name;
}

// Name, formula and description are trimmed before they are judged, so a lone no-break space is no
// name and refusals quote the trimmed name. Formulas put field names in brackets, which is why a
// name cannot contain them.
TEST(CheckCalculatedField, TrimsOrRefuses) {
  EXPECT_EQ(accepted(check_calculated_field({" Net \n", "\t[Amount] - 1 ", Number, "  after tax "})),
            (CalculatedField{"Net", "[Amount] - 1", Number, "after tax"}));
  struct Case {
    CalculatedField field;
    std::string refusal;
  };
  const Case cases[] = {
      {{" \u00A0", "1", Text, ""}, "a calculated field needs a name"},
      {{" Net[2] ", "1", Text, ""}, "calculated field 'Net[2]': the name cannot contain [ or ]"},
      {{"a]b", "1", Text, ""}, "calculated field 'a]b': the name cannot contain [ or ]"},
      {{" Net ", "  ", Text, ""}, "calculated field 'Net' needs a formula"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_calculated_field(c.field).error(), c.refusal);
}

// Names are compared trimmed and without case, and the sentence quotes the later of two clashing
// names: "Net" then " NET" reports 'NET'.
TEST(CheckCalculatedFields, NamesClashWithColumnsOrEachOther) {
  const DatasetSchema s = orders();
  const std::vector<CalculatedField> ok = {{" Net ", "1", Number, ""}, {"Gross", "2", Date, "d"}};
  EXPECT_EQ(accepted(check_calculated_fields(s, ok)),
            (std::vector<CalculatedField>{{"Net", "1", Number, ""}, {"Gross", "2", Date, "d"}}));

  struct Case {
    std::vector<CalculatedField> fields;
    std::string refusal;
  };
  const Case cases[] = {
      {{{"amount", "1", Number, ""}}, "calculated field 'amount' has the name of a column of Orders"},
      {{{"\u00E4RGER", "1", Number, ""}}, "calculated field '\u00E4RGER' has the name of a column of Orders"},
      {{{"Net", "1", Number, ""}, {" NET", "2", Number, ""}}, "two calculated fields are named 'NET'"},
      // The stored calculated fields are being replaced, so their names do not clash.
      {{{"Margin", "1", Number, ""}, {"", "2", Number, ""}}, "a calculated field needs a name"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_calculated_fields(s, c.fields).error(), c.refusal);
}

// The column name serves only the sentence. Limits are inclusive and count characters: eight euro
// signs pass although they take 24 bytes. Styles must match exactly, without trimming or case
// folding.
TEST(CheckColumnFormat, EachMemberWithinItsBounds) {
  struct Case {
    ColumnFormat format;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{.style = "currency", .decimals = 10, .thousands = false, .symbol = repeat("\u20AC", 8),
        .negative = "redParentheses", .date = repeat("y", 60)},
       ""},
      {{.style = "Currency"}, "column format of 'Sales': unknown style 'Currency'"},
      {{.style = " number"}, "column format of 'Sales': unknown style ' number'"},
      {{.decimals = 11}, "column format of 'Sales': decimals must be 0 to 10"},
      {{.symbol = "EURO EUR\u20AC"}, "column format of 'Sales': the currency symbol is longer than 8 characters"},
      {{.negative = "plus"}, "column format of 'Sales': unknown negative style 'plus'"},
      {{.date = repeat("d", 61)}, "column format of 'Sales': the date pattern is longer than 60 characters"},
      // The first wrong member in the order of the checks is reported.
      {{.style = "x", .negative = "y"}, "column format of 'Sales': unknown style 'x'"},
  };
  for (const Case& c : cases) {
    const auto checked = check_column_format(c.format, "Sales");
    EXPECT_EQ(checked ? "" : checked.error(), c.refusal);
  }
}

// A format counts as empty when no member is set, so thousands = false is kept. "Sales" sorts
// before "Sales ", both trim to one name, and the second therefore decides.
TEST(CheckColumnFormats, TrimsNamesAndDropsEmptyFormats) {
  const ColumnFormats submitted = {
      {"Sales", {.decimals = 1}},
      {"Sales ", {.decimals = 2}},  // later in key order: replaces the one above
      {"Empty", {}},
      {"Thousands", {.thousands = false}},
      {"\u2003Not a field\u2003", {.style = "percent"}},
  };
  const ColumnFormats expected = {
      {"Sales", {.decimals = 2}},
      {"Thousands", {.thousands = false}},
      {"Not a field", {.style = "percent"}},
  };
  EXPECT_EQ(accepted(check_column_formats(submitted)), expected);
}

TEST(CheckColumnFormats, Refusals) {
  const std::string name_refusal = "a column format needs a column name of up to 256 characters";
  // The name is checked before an empty format is dropped, so even an entry that would not be
  // stored needs a proper name.
  EXPECT_EQ(check_column_formats({{" ", {}}}).error(), name_refusal);
  EXPECT_EQ(check_column_formats({{repeat("\u00E9", 257), {}}}).error(), name_refusal);
  EXPECT_TRUE(check_column_formats({{repeat("\u00E9", 256), {.thousands = true}}}));
  EXPECT_EQ(check_column_formats({{" Sales ", {.style = "bold"}}}).error(),
            "column format of 'Sales': unknown style 'bold'");

  // Too many is refused before any name or format is looked at.
  ColumnFormats many;
  // All 1001 formats have a bad style, and the first has an empty name as well, yet the count is
  // what gets reported.
  for (int i = 0; i < 1001; ++i) many.emplace(i == 0 ? std::string() : std::to_string(i), ColumnFormat{.style = "?"});
  EXPECT_EQ(check_column_formats(many).error(), "a dataset keeps at most 1000 column formats");
  // The empty key sorts first, so this removes the bad name and leaves exactly 1000, which is
  // allowed. The check then gets as far as the style of '1', the next key.
  many.erase(many.begin());
  EXPECT_EQ(check_column_formats(many).error(), "column format of '1': unknown style '?'");
}

// One of the two texts is enough to keep a note, as with the unit of Margin, and calculated fields
// can have notes too.
TEST(CheckAiNotes, TrimsAndKeysNotesByStoredName) {
  const DatasetSchema s = orders();
  const AiNotes submitted{" one order line ",
                          {{"region", {" sales region ", ""}},
                           {"Email ", {"", " "}},  // empty: dropped
                           {"MARGIN", {"", "%"}}},
                          "\n be brief "};
  const AiNotes expected{"one order line",
                         {{"Region", {"sales region", ""}}, {"Margin", {"", "%"}}},
                         "be brief"};
  EXPECT_EQ(accepted(check_ai_notes(s, submitted)), expected);

  // Notes that are blank throughout become nullopt, nothing to store. accepted() would return the
  // same after a refusal, but it also fails the test then.
  EXPECT_EQ(accepted(check_ai_notes(s, AiNotes{" ", {{"Region", {" ", ""}}}, "\t"})), std::nullopt);
  EXPECT_EQ(accepted(check_ai_notes(s, AiNotes{"", {}, "r"})), (AiNotes{"", {}, "r"}));
}

// rowGrain is checked first, then rules, then the fields: the first case breaks all three and
// reports rowGrain. In the second, 500 two-byte characters pass. An unknown field is refused even
// when its note is empty.
TEST(CheckAiNotes, Refusals) {
  const DatasetSchema s = orders();
  struct Case {
    AiNotes notes;
    std::string refusal;
  };
  const Case cases[] = {
      {{repeat("g", 501), {{"Nope", {"x", ""}}}, repeat("r", 2001)}, "rowGrain is longer than 500 characters"},
      {{repeat("\u00E9", 500), {{"Nope", {"x", ""}}}, repeat("r", 2001)}, "rules is longer than 2000 characters"},
      {{"", {{" Nope ", {"", ""}}}, ""}, "'Nope' is not a field of Orders"},
      {{"", {{"email", {repeat("d", 501), ""}}}, ""}, "the description of 'Email' is longer than 500 characters"},
      {{"", {{"email", {"", repeat("u", 41)}}}, ""}, "the unit of 'Email' is longer than 40 characters"},
      {{"", {{"Region", {"a", ""}}, {"region ", {"", "b"}}}, ""}, "'Region' has two notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_ai_notes(s, c.notes).error(), c.refusal);

  // Two keys for one field are fine while only one of them says something.
  const auto one = check_ai_notes(s, AiNotes{"", {{"Region", {"a", ""}}, {"region ", {" ", ""}}}, ""});
  // The outer test is for a refusal and the inner one for notes being left; both must hold before
  // the fields are read.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->fields, (AiFieldNotes{{"Region", {"a", ""}}}));
}

// As with notes, keys are trimmed and matched without case, and calculated fields are accepted.
TEST(CheckFieldPolicy, KeysByStoredNameOnce) {
  const DatasetSchema s = orders();
  using enum AiFieldPolicy;
  EXPECT_EQ(accepted(check_field_policy(s, {})), AiFieldPolicies{});
  EXPECT_EQ(accepted(check_field_policy(s, {{" email", Exclude}, {"margin", Allow}})),
            (AiFieldPolicies{{"Email", Exclude}, {"Margin", Allow}}));
  // Both keys resolve to Email with opposite policies, so neither may silently win.
  EXPECT_EQ(check_field_policy(s, {{"Email", Exclude}, {"email", Allow}}).error(), "'Email' is named twice");
  EXPECT_EQ(check_field_policy(s, {{"Phone ", Exclude}}).error(), "'Phone' is not a field of Orders");
}

}  // namespace
}  // namespace tabrix::core
