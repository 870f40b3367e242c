// The checker against a small world of datasets: the current dataset C, a child Lines, a second
// child Other, a parent Region, a one-to-one Peer and an unconnected Far. Every message the checker
// gives, with its span; what each setting allows; the compiled trees, read lists, flags and types.

#include "tabrix-formula/check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "formula_dump.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/lexer.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

namespace tabrix::formula {
namespace {

using core::test::repeat;

// Formulas are run through check_formula against FakeCheckContext, a fixed set of datasets in
// different relations to the current one. Refused formulas are compared by their whole error list,
// accepted ones by the compiled tree, flattened to text by check_dump, and by result type. Later
// tests look at the CheckResult itself for read lists, flags, window ids and trees too deep to
// dump. The context does not change once built, so one instance can serve many checks. The last
// tests put TableCheckContext, which knows a single table, through the same check.
constexpr bool kCalculatedField = false;
// Passed as the last argument of check_formula. It turns the rules round: a calculated field reads
// its own columns bare and can't total its own rows, while a Summary Calculation must put those
// columns inside a total.
constexpr bool kSummaryCalculation = true;

// Dataset names are known ignoring ASCII case here, so that the checker's own exact comparisons
// (linked reads, child datasets) show. Slots are the column index, plus 100 for linked datasets.
class FakeCheckContext final : public CheckContext {
 public:
  struct Dataset {
    // The order matters: a field's index here is its slot, and the slots are spelled out in the
    // expected trees.
    std::vector<CheckField> fields;
    DatasetRelation relation = DatasetRelation::NotConnected;
  };

  // The name can carry a folder, as in "Sales.C". The parameter has been moved from by the time
  // the body runs, so the body must use name_.
  explicit FakeCheckContext(std::string name = "C") : name_(std::move(name)) {
    // Total and TOTAL differ only in case, to show which match wins, and Ärger needs more than
    // ASCII lower-casing. The relation given here is Parent, yet the expected trees mark these
    // columns as own, so the checker must recognise the current dataset before it goes by
    // relation.
    datasets_[name_] = {{{"Amount", FormulaType::Number},
                         {"Day", FormulaType::Date},
                         {"Name", FormulaType::Text},
                         {"Total", FormulaType::Number},
                         {"TOTAL", FormulaType::Text},
                         {"Ärger", FormulaType::Boolean}},
                        DatasetRelation::Parent};
    // The slots are 100, 101 and 102. Shipped is the date that shows which totals keep the date
    // type.
    datasets_["Lines"] = {{{"Qty", FormulaType::Number}, {"Price", FormulaType::Number}, {"Shipped", FormulaType::Date}},
                          DatasetRelation::Child};
    // A second child with a Qty of its own, needed for the formulas that mix two children inside
    // one total.
    datasets_["Other"] = {{{"Qty", FormulaType::Number}}, DatasetRelation::Child};
    // Name exists in C as well, so a read of Region[Name] that lost its dataset would show up as a
    // column of C.
    datasets_["Region"] = {{{"Name", FormulaType::Text}, {"Manager", FormulaType::Text}}, DatasetRelation::Parent};
    // A matched dataset has one row per current row, and the accepted trees show its columns with
    // the source "parent".
    datasets_["Peer"] = {{{"Code", FormulaType::Text}}, DatasetRelation::Matched};
    datasets_["Far"] = {{{"X", FormulaType::Number}}, DatasetRelation::NotConnected};
  }

  std::string dataset_name() const override { return name_; }
  // An unknown dataset gives nullopt rather than an empty list. The two must stay apart, since an
  // unknown dataset and a missing column lead to different messages.
  std::optional<std::vector<CheckField>> dataset_fields(std::string_view dataset) const override {
    const Dataset* d = find(dataset);
    return d ? std::optional(d->fields) : std::nullopt;
  }
  // An unknown name counts as not connected, so this answer alone can't tell an unknown dataset
  // from an unlinked one; dataset_fields can.
  DatasetRelation dataset_relation(std::string_view dataset) const override {
    const Dataset* d = find(dataset);
    return d ? d->relation : DatasetRelation::NotConnected;
  }
  // The last entry has the name of a column of C, with another type and a key of its own, so
  // choosing it over the column would show in both the tree and the result type.
  std::vector<SummaryCalcDef> summary_calculations() const override {
    return {{"Margin", "k-margin", FormulaType::Number},
            {"First Sale", "k-first", FormulaType::Date},
            {"Amount", "k-shadowed", FormulaType::Text}};
  }
  // The field name is compared exactly, so the checker must pass the name as defined. For [amount]
  // it has to ask for "Amount" to get slot 0; asking for "amount" would give no slot, and the dump
  // would show "-".
  std::optional<std::uint64_t> column_slot(std::string_view dataset, std::string_view field) const override {
    const Dataset* d = find(dataset);
    if (d == nullptr) return std::nullopt;
    // The dataset can arrive in the letter case of the formula, so this test ignores ASCII case as
    // find does. For lines[Price] the base is 100 and the index 1, giving 101.
    const std::uint64_t base = core::equal_ignoring_ascii_case(dataset, name_) ? 0 : 100;
    for (std::size_t i = 0; i < d->fields.size(); ++i)
      if (d->fields[i].name == field) return base + i;
    return std::nullopt;
  }

 private:
  // The keys are scanned because a map lookup would compare them exactly. The pointer stays valid
  // since the map is filled in the constructor and not changed afterwards; it is null when no name
  // matches.
  const Dataset* find(std::string_view dataset) const {
    for (const auto& [name, d] : datasets_)
      if (core::equal_ignoring_ascii_case(name, dataset)) return &d;
    return nullptr;
  }

  std::string name_;
  std::map<std::string, Dataset> datasets_;
};

// Compiled trees in the prefix form of the syntax tree dumps: columns as {dataset}[field]#slot:source,
// totals as SUM/over(…), windows as RANK desc(argument; order), row calls as call(…) and the lazy
// forms by their function's name.
std::string check_dump(const CompiledNode& n) {
  // This calls check_dump for each argument, so a dump recurses as deep as the tree. The tests
  // with very long trees therefore don't dump them.
  auto list = [](const std::vector<CompiledNode>& args) {
    std::string out;
    for (const CompiledNode& a : args) out += (out.empty() ? "" : ", ") + check_dump(a);
    return out;
  };
  // The last branch takes whatever the earlier ones leave, which is the window node. A new kind of
  // node needs a branch of its own before it, or it will be read through the window's members.
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, compiled::Const>) {
          // Whatever is neither number, text nor truth value prints as blank, and this is also how
          // a refused piece appears in the tree.
          if (k.value.is_number()) return fmt::format("{}", k.value.as_number());
          if (k.value.is_text()) return testing::quoted_text(k.value.as_text());
          if (k.value.is_boolean()) return k.value.as_boolean() ? "TRUE" : "FALSE";
          return "blank";
        } else if constexpr (std::is_same_v<K, compiled::Column>) {
          // Indexed by the numeric value of the source, so the order of these names must follow
          // the order of ColumnSource.
          static const char* const kSources[] = {"own", "enclosing", "child", "parent"};
          return fmt::format("{{{}}}[{}]#{}:{}", k.dataset, k.field, k.slot ? std::to_string(*k.slot) : "-",
                             kSources[static_cast<int>(k.source)]);
        } else if constexpr (std::is_same_v<K, compiled::SummaryCalc>) {
          // The key is printed, not the name, so [margin] and [Margin] both come out as
          // calc:k-margin.
          return "calc:" + k.key;
        } else if constexpr (std::is_same_v<K, compiled::Unary>) {
          return std::string(k.op == UnaryOp::Negate ? "(neg " : "(not ") + check_dump(*k.operand) + ")";
        } else if constexpr (std::is_same_v<K, compiled::Binary>) {
          // Operators come out in parentheses with the operator first, which keeps them apart from
          // the functions: 1 OR 0 gives (OR 1 0), while OR(0) gives OR(0).
          return "(" + testing::binary_op_text(k.op) + " " + check_dump(*k.left) + " " + check_dump(*k.right) + ")";
        } else if constexpr (std::is_same_v<K, compiled::Scalar>) {
          // The function does not show: ROUND and TODAY both come out as call(...). A wrong
          // evaluator would go unnoticed here, which is why RowCallsCarryTheirEvaluator looks at
          // the node itself.
          return "call(" + list(k.args) + ")";
        } else if constexpr (std::is_same_v<K, compiled::Lazy>) {
          // Indexed by the numeric value of the form, so a form added in the middle of the
          // enumeration must be added at the same place here.
          static const char* const kForms[] = {"IF", "CASE", "SWITCH", "COALESCE", "IFNULL", "AND", "OR"};
          return std::string(kForms[static_cast<int>(k.form)]) + "(" + list(k.args) + ")";
        } else if constexpr (std::is_same_v<K, compiled::Aggregate>) {
          // The part after the slash is the child dataset being totalled, or "own" when the total
          // runs over the current dataset's rows.
          return k.function + "/" + k.over.value_or("own") + "(" + list(k.args) + ")";
        } else {
          // The direction is printed for all windows, so PREVIOUS shows "desc" although it was
          // given none. The order expression follows a semicolon and is left out when there is
          // none. The window's id is not printed, since it differs from one check to the next.
          return k.function + (k.descending ? " desc(" : " asc(") + check_dump(*k.argument) +
                 (k.order ? "; " + check_dump(*k.order) : "") + ")";
        }
      },
      n.node);
}

std::string type_name(FormulaType t) {
  // Indexed by the numeric value of FormulaType, so the order must match. The names are compared
  // in place of the enumerators so that a failed expectation prints a readable word.
  static const char* const kNames[] = {"number", "text", "date", "boolean", "blank"};
  return kNames[static_cast<int>(t)];
}

// Datasets and fields keep the order they have in the result, so comparing this text also checks
// the order of first use, as in "Region:Manager,Name Lines:Price,Qty".
std::string linked_text(const std::vector<LinkedRead>& reads) {
  std::string out;
  for (const LinkedRead& r : reads) {
    out += (out.empty() ? "" : " ") + r.dataset + ":";
    for (std::size_t i = 0; i < r.fields.size(); ++i) out += (i ? "," : "") + r.fields[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

struct ErrorCase {
  std::string formula;
  bool summary_mode;
  // The complete list in the order it is reported. A span runs from its first unit to just past
  // its last: [Missing] at the start of a formula is {0, 9}.
  std::vector<FormulaError> errors;
};

// Whole lists are compared, so an extra error, a missing one or a changed order fails as surely as
// a wrong message or span.
void expect_errors(const FakeCheckContext& context, const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const CheckResult r = check_formula(c.formula, context, c.summary_mode);
    EXPECT_EQ(r.errors, c.errors) << c.formula << (c.summary_mode ? " (summary)" : "");
  }
}

// The list of totals as the messages print it, dots included. Changing it in the checker means
// changing it here and in the PERCENTILE case, which spells it out.
constexpr std::string_view kNames = "SUM, AVERAGE, COUNT, MIN, MAX, ...";

TEST(FormulaCheck, NamesThatResolveToNothing) {
  // An error in a call covers the whole call: in 2 * foo([Missing], Far[X]) the span {4, 26} runs
  // from the f to the closing parenthesis. In the emoji case the quotes take units 0 and 3 and the
  // emoji 1 and 2, so the bracket opens at 7.
  expect_errors(FakeCheckContext(),
                {
                    {"[Missing]", kCalculatedField, {{"C has no column named \"Missing\"", {0, 9}}}},
                    {"[Missing]", kSummaryCalculation, {{"C has no column or Summary Calculation named \"Missing\"", {0, 9}}}},
                    // Spans count UTF-16 units: the emoji is two.
                    {"\"😀\" & [Missing]", kCalculatedField, {{"C has no column named \"Missing\"", {7, 16}}}},
                    {"c[Gone]", kCalculatedField, {{"C has no column named \"Gone\"", {0, 7}}}},
                    {"Nowhere[X]", kCalculatedField, {{"There is no dataset named \"Nowhere\" in this report", {0, 10}}}},
                    {"Nowhere[Amount]", kSummaryCalculation,
                     {{"There is no dataset named \"Nowhere\" in this report", {0, 15}}}},
                    {"1 + Far[X]", kCalculatedField, {{"Far isn't connected to C. Link them in the Connections tab", {4, 10}}}},
                    {"Lines[Nope]", kCalculatedField, {{"Lines has no column named \"Nope\"", {0, 11}}}},
                    {"'Region'[Boss]", kCalculatedField, {{"Region has no column named \"Boss\"", {0, 14}}}},
                    {"FOO(1)", kCalculatedField, {{"Unknown function FOO()", {0, 6}}}},
                    // The arguments of an unknown function are not looked at.
                    {"2 * foo([Missing], Far[X])", kCalculatedField, {{"Unknown function FOO()", {4, 26}}}},
                });
}

TEST(FormulaCheck, ArgumentCountsAfterTheArgumentsOwnErrors) {
  // Arguments are walked before the call is judged, so their errors come first. PERCENTILE with
  // one argument is not treated as a total over Lines, so its Lines[Qty] gets the same message as
  // a child column standing outside a total.
  expect_errors(FakeCheckContext(),
                {
                    {"IF([Missing])", kCalculatedField,
                     {{"C has no column named \"Missing\"", {3, 12}},
                      {"IF takes 2 to 3 arguments: IF(test, then, else)", {0, 13}}}},
                    {"NOT(1, 2)", kCalculatedField, {{"NOT takes 1 argument: NOT(test)", {0, 9}}}},
                    {"TODAY(1)", kCalculatedField, {{"TODAY takes 0 arguments: TODAY()", {0, 8}}}},
                    {"AND()", kCalculatedField, {{"AND takes at least 1 arguments: AND(test1, test2, ...)", {0, 5}}}},
                    {"IFNULL(1)", kCalculatedField, {{"IFNULL takes 2 arguments: IFNULL(value, fallback)", {0, 9}}}},
                    // A total with the wrong count is refused for its count, not for its rows.
                    {"SUM()", kCalculatedField, {{"SUM takes 1 argument: SUM(expression)", {0, 5}}}},
                    {"RANK()", kCalculatedField, {{"RANK takes 1 to 2 arguments: RANK(expression, \"desc\")", {0, 6}}}},
                    {"PERCENTILE(Lines[Qty])", kCalculatedField,
                     {{"Lines[Qty] has many rows per C row. Use it inside SUM, AVERAGE, COUNT, MIN, MAX, ... (for "
                       "example SUM(Lines[Qty]))",
                       {11, 21}},
                      {"PERCENTILE takes 2 arguments: PERCENTILE(expression, p)", {0, 22}}}},
                });
}

TEST(FormulaCheck, TotalsInACalculatedField) {
  // A total needs a child dataset to run over, and it must be found before the columns are judged:
  // in MIN(Peer[Code] & Lines[Qty]) the error is on Peer, although Lines comes after it. One total
  // reports a clash of datasets once: of the two Other[Qty] only the first, at {17, 27}, is named,
  // and with Region and Peer both out of place only Region is.
  expect_errors(
      FakeCheckContext(),
      {
          {"SUM([Amount])", kCalculatedField,
           {{"A calculated field can't SUM its own rows. Use a Summary Calculation, or SUM over a linked child dataset "
             "(SUM(Child[Column]))",
             {0, 13}}}},
          {"1 + COUNTROWS()", kCalculatedField,
           {{"A calculated field can't COUNTROWS its own rows. Use a Summary Calculation, or COUNTROWS over a linked "
             "child dataset (COUNTROWS(Child[Column]))",
             {4, 15}}}},
          // A parent has one row per current row: it gives a total no rows of its own.
          {"MAX(Region[Name])", kCalculatedField,
           {{"A calculated field can't MAX its own rows. Use a Summary Calculation, or MAX over a linked child dataset "
             "(MAX(Child[Column]))",
             {0, 17}}}},
          {"Lines[Qty] * 2", kCalculatedField,
           {{fmt::format("Lines[Qty] has many rows per C row. Use it inside {} (for example SUM(Lines[Qty]))", kNames),
             {0, 10}}}},
          // The field's defined name, not the name as written.
          {"lines[qty]", kCalculatedField,
           {{fmt::format("lines[Qty] has many rows per C row. Use it inside {} (for example SUM(lines[Qty]))", kNames),
             {0, 10}}}},
          {"SUM(Lines[Qty] + Other[Qty] + Other[Qty])", kCalculatedField,
           {{"SUM can only read one linked dataset at a time: Lines and Other are both used", {17, 27}}}},
          // Child datasets are told apart by their names as written.
          {"AVERAGE(Lines[Qty] - lines[Price])", kCalculatedField,
           {{"AVERAGE can only read one linked dataset at a time: Lines and lines are both used", {21, 33}}}},
          {"SUM(Lines[Qty] * Region[Name] * Peer[Code])", kCalculatedField,
           {{"Inside SUM over Lines, only Lines and C columns can be read", {17, 29}}}},
          {"MIN(Peer[Code] & Lines[Qty])", kCalculatedField,
           {{"Inside MIN over Lines, only Lines and C columns can be read", {4, 14}}}},
          // The inner total's arguments are not looked at; the outer one still totals Lines.
          {"SUM(Lines[Qty] + SUM([Missing]))", kCalculatedField, {{"SUM can't be used inside SUM", {17, 31}}}},
          {"RANK([Amount])", kCalculatedField,
           {{"RANK compares against the other rows of a visual. Use it in a Summary Calculation or a styling rule",
             {0, 14}}}},
          {"SUM(Lines[Qty] * PREVIOUS(Far[X]))", kCalculatedField,
           {{"PREVIOUS compares against the other rows of a visual. Use it in a Summary Calculation or a styling rule",
             {17, 33}}}},
      });
}

TEST(FormulaCheck, SummaryCalculationRules) {
  // Own, parent and matched columns must stand inside a total, while a child's columns are refused
  // both inside and outside one. RANK's direction must be a literal: "a" & "sc" is refused
  // although it would give "asc". The messages use the defined names, so [margin] is reported as
  // [Margin].
  expect_errors(
      FakeCheckContext(),
      {
          {"[amount] * 2", kSummaryCalculation,
           {{fmt::format("In a Summary Calculation, [Amount] must be inside {} (for example SUM([Amount]))", kNames),
             {0, 8}}}},
          {"C[Day]", kSummaryCalculation,
           {{fmt::format("In a Summary Calculation, [Day] must be inside {} (for example SUM([Day]))", kNames),
             {0, 6}}}},
          {"SUM(SUM([Amount]))", kSummaryCalculation, {{"SUM can't be used inside SUM", {4, 17}}}},
          // A refused across-rows call's arguments are not looked at.
          {"AVG(RANK([Nope]))", kSummaryCalculation, {{"RANK can't be used inside AVG", {4, 16}}}},
          {"SUM([margin])", kSummaryCalculation,
           {{"The Summary Calculation [Margin] can't be used inside SUM; it is already a total", {4, 12}}}},
          {"Lines[Qty]", kSummaryCalculation,
           {{"Lines[Qty] has many rows per C row. Make a calculated field on C that totals it, then use that here",
             {0, 10}}}},
          {"SUM(Lines[Qty])", kSummaryCalculation,
           {{"Lines[Qty] has many rows per C row. Make a calculated field on C that totals it, then use that here",
             {4, 14}}}},
          {"Region[name]", kSummaryCalculation,
           {{fmt::format("In a Summary Calculation, Region[Name] must be inside {}", kNames), {0, 12}}}},
          {"Peer[Code]", kSummaryCalculation,
           {{fmt::format("In a Summary Calculation, Peer[Code] must be inside {}", kNames), {0, 10}}}},
          {"RUNNINGTOTAL(RANK([Nope]))", kSummaryCalculation,
           {{"RANK can't be used inside another function that looks across rows", {13, 25}}}},
          {"RANK([Margin], \"up\")", kSummaryCalculation, {{"RANK's second argument is \"asc\" or \"desc\"", {15, 19}}}},
          {"RANK([Margin], [First Sale])", kSummaryCalculation,
           {{"RANK's second argument is \"asc\" or \"desc\"", {15, 27}}}},
          {"RANK([Margin], \"a\" & \"sc\")", kSummaryCalculation,
           {{"RANK's second argument is \"asc\" or \"desc\"", {15, 25}}}},
          // The second argument is checked like any other before its form is.
          {"RANK([Margin], [Nope])", kSummaryCalculation,
           {{"C has no column or Summary Calculation named \"Nope\"", {15, 21}},
            {"RANK's second argument is \"asc\" or \"desc\"", {15, 21}}}},
      });
}

TEST(FormulaCheck, OneCheckReportsEveryErrorInWalkOrder) {
  const FakeCheckContext context;
  // One formula with a fault in nearly every piece, to show that a refused piece does not stop the
  // walk.
  const CheckResult r =
      check_formula("IF([Missing], FOO(), Lines[Qty]) + SUM(Far[X] + [Gone]) & RANK(1)", context, kCalculatedField);
  // Errors follow the walk, not the spans: the two inside SUM, at 39 and 48, come before SUM's own
  // at 35, because a total is judged after its arguments. Sorting the list by position would break
  // this expectation.
  const std::vector<FormulaError> expected = {
      {"C has no column named \"Missing\"", {3, 12}},
      {"Unknown function FOO()", {14, 19}},
      {fmt::format("Lines[Qty] has many rows per C row. Use it inside {} (for example SUM(Lines[Qty]))", kNames),
       {21, 31}},
      {"Far isn't connected to C. Link them in the Connections tab", {39, 45}},
      {"C has no column named \"Gone\"", {48, 54}},
      {"A calculated field can't SUM its own rows. Use a Summary Calculation, or SUM over a linked child dataset "
       "(SUM(Child[Column]))",
       {35, 55}},
      {"RANK compares against the other rows of a visual. Use it in a Summary Calculation or a styling rule", {58, 65}},
  };
  EXPECT_EQ(r.errors, expected);
  // Every faulty piece became a blank constant; the sound pieces kept their nodes.
  EXPECT_EQ(check_dump(r.node), "(& (+ IF(blank, blank, blank) blank) blank)");
  // Joining with & gives text whatever its operands are, so the type is known even though both
  // sides became blank.
  EXPECT_EQ(r.result_type, FormulaType::Text);
}

TEST(FormulaCheck, ATextThatDoesNotParseGivesItsParseErrorAlone) {
  const FakeCheckContext context;
  // A missing operand, an unclosed call, nothing but white space, and a text that also holds an
  // unknown function and a missing column. Those last two must not be reported, since there is no
  // tree to check.
  for (const std::string formula : {"[Amount] +", "SUM(Lines[Qty]", "   ", "FOO(1) +* [Missing]"}) {
    // Both modes give the same outcome, because parsing fails before the mode can matter.
    for (bool summary_mode : {false, true}) {
      const CheckResult r = check_formula(formula, context, summary_mode);
      // The expected error comes from the parser itself, so this checks that the checker passes it
      // on unchanged without pinning its wording here.
      const auto parsed = parse_formula_text(formula);
      // The assertion must come before parsed.error(), which may only be read when parsing has
      // failed.
      ASSERT_FALSE(parsed) << formula;
      EXPECT_EQ(r.errors, std::vector<FormulaError>{parsed.error()}) << formula;
      // The result still holds a valid node, a blank constant, so a caller can walk or evaluate it
      // without first asking whether the text parsed.
      EXPECT_EQ(check_dump(r.node), "blank") << formula;
      EXPECT_EQ(r.result_type, FormulaType::Blank) << formula;
      EXPECT_TRUE(r.fields_read.empty() && r.summary_calculations_read.empty() && r.linked_reads.empty()) << formula;
      EXPECT_FALSE(r.aggregates || r.across_rows) << formula;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Accepted formulas

struct TreeCase {
  std::string formula;
  bool summary_mode;
  // The tree in the form check_dump prints, with slots and sources, so a column resolved to the
  // wrong place fails here.
  std::string tree;
  FormulaType type;
};

// Takes the CheckContext interface rather than the fake, so that the TableCheckContext tests can
// use it too.
void expect_accepted(const CheckContext& context, const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    const CheckResult r = check_formula(c.formula, context, c.summary_mode);
    const std::string where = c.formula + (c.summary_mode ? " (summary)" : "");
    // The first message is added to the failure text only when there is one; reading errors[0]
    // from an empty list would be out of bounds.
    EXPECT_TRUE(r.errors.empty()) << where << ": " << (r.errors.empty() ? "" : r.errors[0].message);
    EXPECT_EQ(check_dump(r.node), c.tree) << where;
    EXPECT_EQ(type_name(r.result_type), type_name(c.type)) << where;
  }
}

TEST(FormulaCheck, FieldsOfTheCurrentDataset) {
  // An exact match is looked for first, and only then a lower-case one in field order. [TOTAL]
  // therefore finds slot 4, while [total] matches nothing exactly and takes the first candidate,
  // slot 3. The tree holds the defined names, so c[Day] becomes {C}[Day].
  expect_accepted(FakeCheckContext(),
                  {
                      {"[Amount]", kCalculatedField, "{C}[Amount]#0:own", FormulaType::Number},
                      {"[amount]", kCalculatedField, "{C}[Amount]#0:own", FormulaType::Number},
                      {"C[Day]", kCalculatedField, "{C}[Day]#1:own", FormulaType::Date},
                      {"c[Day]", kCalculatedField, "{C}[Day]#1:own", FormulaType::Date},
                      // An exact match wins over an earlier lower-case one.
                      {"[TOTAL]", kCalculatedField, "{C}[TOTAL]#4:own", FormulaType::Text},
                      {"[total]", kCalculatedField, "{C}[Total]#3:own", FormulaType::Number},
                      // Full Unicode lower-casing, not ASCII only.
                      {"[ärger]", kCalculatedField, "{C}[Ärger]#5:own", FormulaType::Boolean},
                  });
}

TEST(FormulaCheck, TheCurrentDatasetWithItsFolder) {
  // The current dataset answers to its full name and to the part after the folder, in either
  // letter case, and the tree always holds the full name. Without the short form, 'c'[Day] would
  // be taken for an unknown dataset.
  const FakeCheckContext context("Sales.C");
  expect_accepted(context, {
                               {"Sales.C[Amount]", kCalculatedField, "{Sales.C}[Amount]#0:own", FormulaType::Number},
                               {"sales.c[Amount]", kCalculatedField, "{Sales.C}[Amount]#0:own", FormulaType::Number},
                               {"C[Amount]", kCalculatedField, "{Sales.C}[Amount]#0:own", FormulaType::Number},
                               {"'c'[Day]", kCalculatedField, "{Sales.C}[Day]#1:own", FormulaType::Date},
                           });
  // The folder alone names no dataset.
  EXPECT_EQ(check_formula("Sales[Amount]", context, kCalculatedField).errors,
            (std::vector<FormulaError>{{"There is no dataset named \"Sales\" in this report", {0, 13}}}));
}

// Arithmetic gives a number, & gives text and comparisons give truth values, whatever the operands
// are. Choosing functions take the type their results share and leave blanks out: IF([Day] > 0,
// [Day], BLANK()) is a date, while 1 against "a" agrees on nothing and is blank. The default of
// SWITCH, like that of CASE, has no say, so the 5 after two dates still leaves a date.
TEST(FormulaCheck, StaticTypes) {
  // The checker works types out and refuses none.
  expect_accepted(
      FakeCheckContext(),
      {
          {"[Amount] + \"x\"", kCalculatedField, "(+ {C}[Amount]#0:own 'x')", FormulaType::Number},
          {"[Amount] & 1", kCalculatedField, "(& {C}[Amount]#0:own 1)", FormulaType::Text},
          {"[Name] ^ TRUE", kCalculatedField, "(^ {C}[Name]#2:own TRUE)", FormulaType::Number},
          {"[Day] >= \"2024\"", kCalculatedField, "(>= {C}[Day]#1:own '2024')", FormulaType::Boolean},
          {"1 OR 0", kCalculatedField, "(OR 1 0)", FormulaType::Boolean},
          {"-[Name]", kCalculatedField, "(neg {C}[Name]#2:own)", FormulaType::Number},
          {"NOT [Amount]", kCalculatedField, "(not {C}[Amount]#0:own)", FormulaType::Boolean},
          {"-BLANK()", kCalculatedField, "(neg call())", FormulaType::Blank},
          {"IF([Day] > 0, [Day], BLANK())", kCalculatedField,
           "IF((> {C}[Day]#1:own 0), {C}[Day]#1:own, call())", FormulaType::Date},
          {"IF(TRUE, 1, \"a\")", kCalculatedField, "IF(TRUE, 1, 'a')", FormulaType::Blank},
          {"IF(TRUE, BLANK(), BLANK())", kCalculatedField, "IF(TRUE, call(), call())", FormulaType::Blank},
          // The default of CASE lies off the rule's positions.
          {"CASE([Amount] > 1, \"big\", 0)", kCalculatedField, "CASE((> {C}[Amount]#0:own 1), 'big', 0)",
           FormulaType::Text},
          {"SWITCH([Name], \"a\", [Day], \"b\", DATE(2024, 1, 2), 5)", kCalculatedField,
           "SWITCH({C}[Name]#2:own, 'a', {C}[Day]#1:own, 'b', call(2024, 1, 2), 5)", FormulaType::Date},
          {"COALESCE([Name], 1)", kCalculatedField, "COALESCE({C}[Name]#2:own, 1)", FormulaType::Blank},
          {"ROUND([Name], 2)", kCalculatedField, "call({C}[Name]#2:own, 2)", FormulaType::Number},
          {"AND([Amount], OR(0))", kCalculatedField, "AND({C}[Amount]#0:own, OR(0))", FormulaType::Boolean},
          {"TODAY()", kCalculatedField, "call()", FormulaType::Date},
      });
  // A faulty piece is blank and typed blank: a negation of it stays blank, a rule leaves it out.
  const struct {
    std::string formula, tree;
    FormulaType type;
  } faulty[] = {
      {"-[Missing]", "(neg blank)", FormulaType::Blank},
      {"IFNULL([Missing], 1)", "IFNULL(blank, 1)", FormulaType::Number},
  };
  for (const auto& c : faulty) {
    const CheckResult r = check_formula(c.formula, FakeCheckContext(), kCalculatedField);
    // Exactly one error: the blank that replaces the faulty piece must not cause another one
    // higher up.
    EXPECT_EQ(r.errors.size(), 1U) << c.formula;
    EXPECT_EQ(check_dump(r.node), c.tree) << c.formula;
    EXPECT_EQ(type_name(r.result_type), type_name(c.type)) << c.formula;
  }
}

TEST(FormulaCheck, RowCallsCarryTheirEvaluator) {
  const CheckResult r = check_formula("ROUND([Amount], 2)", FakeCheckContext(), kCalculatedField);
  // std::get throws when the node is of another kind, so this line also checks that ROUND compiles
  // to a row call.
  const auto& scalar = std::get<compiled::Scalar>(r.node.node);
  // Checked on its own because two null evaluators would pass the comparison that follows.
  EXPECT_NE(scalar.evaluator, nullptr);
  EXPECT_EQ(scalar.evaluator, find_function("ROUND")->row_evaluator);
}

TEST(FormulaCheck, TotalsAndLinkedDatasetsInACalculatedField) {
  // The source of an own column depends on where it stands. In [Amount] + AVERAGE(...) the first
  // [Amount] is own, but inside the total it is enclosing, even within IF, ABS or NOT, because
  // there the row at hand is a row of the child. The slot stays 0 either way. Linked names stay as
  // written, hence AVERAGE/lines.
  expect_accepted(
      FakeCheckContext(),
      {
          {"SUM(Lines[Qty])", kCalculatedField, "SUM/Lines({Lines}[Qty]#100:child)", FormulaType::Number},
          // Own columns inside a total over a child read the row the total is made for.
          {"SUM(Lines[Qty] * [Amount])", kCalculatedField, "SUM/Lines((* {Lines}[Qty]#100:child {C}[Amount]#0:enclosing))",
           FormulaType::Number},
          {"[Amount] + AVERAGE(IF([Amount] > 1, ABS(-C[Amount]), lines[Price]) * NOT [Day])", kCalculatedField,
           "(+ {C}[Amount]#0:own AVERAGE/lines((* IF((> {C}[Amount]#0:enclosing 1), "
           "call((neg {C}[Amount]#0:enclosing)), {lines}[Price]#101:child) (not {C}[Day]#1:enclosing))))",
           FormulaType::Number},
          {"COUNT(Lines[Qty] + Lines[Price])", kCalculatedField,
           "COUNT/Lines((+ {Lines}[Qty]#100:child {Lines}[Price]#101:child))", FormulaType::Number},
          {"MAX(Lines[Shipped])", kCalculatedField, "MAX/Lines({Lines}[Shipped]#102:child)", FormulaType::Date},
          {"MIN(Lines[Qty])", kCalculatedField, "MIN/Lines({Lines}[Qty]#100:child)", FormulaType::Number},
          // Only MIN and MAX keep the date type.
          {"MEDIAN(Lines[Shipped])", kCalculatedField, "MEDIAN/Lines({Lines}[Shipped]#102:child)", FormulaType::Number},
          {"Region[name] & Peer[Code]", kCalculatedField, "(& {Region}[Name]#100:parent {Peer}[Code]#100:parent)",
           FormulaType::Text},
      });
}

TEST(FormulaCheck, SummaryCalculations) {
  // Totals run over the current dataset here, so its columns stay own. MIN and MAX keep a date
  // when the argument is one, but [Day] + 1 is already a number. PREVIOUS takes the type of its
  // argument, RUNNINGTOTAL gives a number even when ordered by a date, and RANK is descending
  // unless told "asc" in any letter case.
  expect_accepted(
      FakeCheckContext(),
      {
          {"SUM([Amount])", kSummaryCalculation, "SUM/own({C}[Amount]#0:own)", FormulaType::Number},
          {"MAX([Day])", kSummaryCalculation, "MAX/own({C}[Day]#1:own)", FormulaType::Date},
          {"MIN(IF([Amount] > 0, [Day], BLANK()))", kSummaryCalculation,
           "MIN/own(IF((> {C}[Amount]#0:own 0), {C}[Day]#1:own, call()))", FormulaType::Date},
          {"MIN([Amount])", kSummaryCalculation, "MIN/own({C}[Amount]#0:own)", FormulaType::Number},
          {"MAX([Day] + 1)", kSummaryCalculation, "MAX/own((+ {C}[Day]#1:own 1))", FormulaType::Number},
          {"COUNT()", kSummaryCalculation, "COUNT/own()", FormulaType::Number},
          // A field of the dataset wins over a Summary Calculation of the same name.
          {"[Margin] / SUM([Amount])", kSummaryCalculation, "(/ calc:k-margin SUM/own({C}[Amount]#0:own))",
           FormulaType::Number},
          {"[first sale]", kSummaryCalculation, "calc:k-first", FormulaType::Date},
          {"SUM(Region[Name])", kSummaryCalculation, "SUM/own({Region}[Name]#100:parent)", FormulaType::Number},
          {"RANK([Margin])", kSummaryCalculation, "RANK desc(calc:k-margin)", FormulaType::Number},
          {"RANK([Margin], \"ASC\")", kSummaryCalculation, "RANK asc(calc:k-margin)", FormulaType::Number},
          {"RANK([Margin], \"Desc\")", kSummaryCalculation, "RANK desc(calc:k-margin)", FormulaType::Number},
          {"RUNNINGTOTAL(SUM([Amount]), MIN([Day]))", kSummaryCalculation,
           "RUNNINGTOTAL desc(SUM/own({C}[Amount]#0:own); MIN/own({C}[Day]#1:own))", FormulaType::Number},
          {"PREVIOUS(MAX([Day]))", kSummaryCalculation, "PREVIOUS desc(MAX/own({C}[Day]#1:own))", FormulaType::Date},
          {"PREVIOUS([Margin], [first sale])", kSummaryCalculation, "PREVIOUS desc(calc:k-margin; calc:k-first)",
           FormulaType::Number},
          {"PREVIOUS(\"x\")", kSummaryCalculation, "PREVIOUS desc('x')", FormulaType::Text},
          {"PERCENTOFTOTAL(SUM([Amount]))", kSummaryCalculation, "PERCENTOFTOTAL desc(SUM/own({C}[Amount]#0:own))",
           FormulaType::Number},
      });
}

// ---------------------------------------------------------------------------------------------
// Read lists and flags

struct ReadCase {
  std::string formula;
  bool summary_mode;
  // Own fields under their defined names, each listed once: [amount] + [Amount] * [AMOUNT] gives
  // just "Amount".
  std::vector<std::string> fields;
  // Keys of the Summary Calculations, not their names, in order of first use.
  std::vector<std::string> calcs;
  // The linked reads in the form linked_text prints.
  std::string linked;
  // False for the calculated fields below, even for one that totals a child, and true for the
  // summary cases, even where only other Summary Calculations are read.
  bool aggregates;
  bool across_rows;
};

TEST(FormulaCheck, ReadsInOrderOfFirstUseAndFlags) {
  // In the long Region case Manager is met first, then Price, Qty and Day inside the total, and
  // Region[name] joins the existing Region entry. The closing lines[Qty] stands outside a total
  // and is refused, so no entry for "lines" appears.
  const ReadCase cases[] = {
      {"[amount] + [Amount] * [AMOUNT]", kCalculatedField, {"Amount"}, {}, "", false, false},
      {"[Day] & [Name] & [day] & [Amount]", kCalculatedField, {"Day", "Name", "Amount"}, {}, "", false, false},
      {"Region[Manager] + SUM(Lines[Price] * Lines[Qty] * [Day]) + Region[name] + [Amount] + lines[Qty] * 0",
       kCalculatedField,
       {"Day", "Amount"},
       {},
       "Region:Manager,Name Lines:Price,Qty",
       false,
       false},
      // Linked reads are keyed by the dataset's name as written.
      {"Region[Name] & region[Name] & Region[Name]", kCalculatedField, {}, {}, "Region:Name region:Name", false, false},
      // Refused pieces read nothing.
      {"[Missing] + Far[X] + Lines[Qty] + Region[Nope]", kCalculatedField, {}, {}, "", false, false},
      {"SUM([Amount])", kSummaryCalculation, {"Amount"}, {}, "", true, false},
      {"[margin] + [Margin] + [First Sale]", kSummaryCalculation, {}, {"k-margin", "k-first"}, "", true, false},
      {"SUM([Day]) + [Margin]", kSummaryCalculation, {"Day"}, {"k-margin"}, "", true, false},
      {"RANK([Margin])", kSummaryCalculation, {}, {"k-margin"}, "", true, true},
      // An across-rows call counts even when its own argument is refused.
      {"PREVIOUS([Amount])", kSummaryCalculation, {}, {}, "", true, true},
      // The refused window reads nothing, but the total around it still totals the own rows.
      {"SUM(RANK([Margin]))", kSummaryCalculation, {}, {}, "", true, false},
      {"RANK([Margin])", kCalculatedField, {}, {}, "", false, false},
  };
  const FakeCheckContext context;
  for (const ReadCase& c : cases) {
    // Several cases hold refused pieces on purpose, so the errors are not looked at here;
    // expect_errors covers those.
    const CheckResult r = check_formula(c.formula, context, c.summary_mode);
    EXPECT_EQ(r.fields_read, c.fields) << c.formula;
    EXPECT_EQ(r.summary_calculations_read, c.calcs) << c.formula;
    EXPECT_EQ(linked_text(r.linked_reads), c.linked) << c.formula;
    EXPECT_EQ(r.aggregates, c.aggregates) << c.formula;
    EXPECT_EQ(r.across_rows, c.across_rows) << c.formula;
  }
}

TEST(FormulaCheck, WindowIdsAreNeverShared) {
  const FakeCheckContext context;
  // Gathered over all the rounds, so an id that was unique only within one check would be caught.
  // Scopes cache results by this id, and two windows sharing one would read each other's values.
  std::set<std::uint64_t> ids;
  std::size_t windows = 0;
  for (int round = 0; round < 3; ++round) {
    const CheckResult r = check_formula("RANK([Margin]) + PERCENTOFTOTAL([Margin])", context, kSummaryCalculation);
    const auto& sum = std::get<compiled::Binary>(r.node.node);
    // The sum at the root has one window on each side, so three rounds give six windows.
    for (const CompiledNode* side : {sum.left.get(), sum.right.get()}) {
      const std::uint64_t id = std::get<compiled::Window>(side->node).id;
      // Ids start at 1, so 0 is never handed out.
      EXPECT_GE(id, 1U);
      ids.insert(id);
      ++windows;
    }
  }
  // A set drops repeats, so the sizes agree only when all six ids differ.
  EXPECT_EQ(ids.size(), windows);
}

// ---------------------------------------------------------------------------------------------
// Trees of any depth

TEST(FormulaCheck, LongChainsAreCheckedWithoutRecursion) {
  // Deep enough that a recursive walk would exhaust the stack.
  constexpr std::size_t kLong = 100000;
  const FakeCheckContext context;
  {
    // The parser nests such a chain to the left, so the first operand lies 100000 levels down.
    const CheckResult r = check_formula("1" + repeat("+[amount]", kLong), context, kCalculatedField);
    EXPECT_TRUE(r.errors.empty());
    // The field is read 100000 times and listed once.
    EXPECT_EQ(r.fields_read, std::vector<std::string>{"Amount"});
    EXPECT_EQ(r.result_type, FormulaType::Number);
  }
  {
    // The error at the bottom of the chain is found, and only once.
    const CheckResult r = check_formula("[Missing]" + repeat(" & 1", kLong), context, kCalculatedField);
    // The faulty operand is the deepest node of the chain. A walk that passed it again on the way
    // up would report it more than once.
    EXPECT_EQ(r.errors, (std::vector<FormulaError>{{"C has no column named \"Missing\"", {0, 9}}}));
    EXPECT_EQ(r.result_type, FormulaType::Text);
  }
  {
    // Own columns all through a long total over a child become enclosing ones.
    const CheckResult r = check_formula("SUM(Lines[Qty]" + repeat("*[Amount]", kLong) + ")", context, kCalculatedField);
    // The lines below take the tree apart, which makes sense only for an accepted formula, so the
    // test stops here if there are errors.
    ASSERT_TRUE(r.errors.empty());
    const auto& total = std::get<compiled::Aggregate>(r.node.node);
    ASSERT_EQ(total.over, std::optional<std::string>("Lines"));
    // The tree is followed with a loop, because dumping it would recurse 100000 levels. Each
    // product has an [Amount] on its right and the rest of the chain on its left.
    const CompiledNode* n = &total.args[0];
    std::size_t enclosing = 0;
    while (const auto* b = std::get_if<compiled::Binary>(&n->node)) {
      // The comparison counts as 0 or 1, so the sum is the number of columns that were turned into
      // enclosing ones.
      enclosing += std::get<compiled::Column>(b->right->node).source == ColumnSource::Enclosing;
      n = b->left.get();
    }
    EXPECT_EQ(enclosing, kLong);
    // The loop ends at the first node that is not a product, which is Lines[Qty], and that one
    // must still be read from the child.
    EXPECT_EQ(std::get<compiled::Column>(n->node).source, ColumnSource::Child);
  }
}

TEST(FormulaCheck, DeepTreesBuiltByHandAreChecked) {
  // No parser limit applies to a tree the caller builds: negations, calls and right-hand operands
  // nest here as deeply as chains do.
  FormulaExpr tree(expr::Field{std::nullopt, "Amount"}, {0, 8});
  // The three kinds of layer take turns, 100000 of each, so the walk has to go down through a
  // single operand, a right-hand operand and a call's argument.
  for (int i = 0; i < 300000; ++i) {
    if (i % 3 == 0) {
      // The tree so far is moved into its new parent; copying it at each layer would cost more
      // with every step. The spans are placeholders, as no error is expected to show one.
      tree = FormulaExpr(expr::Unary{UnaryOp::Negate, box(std::move(tree))}, {0, 1});
    } else if (i % 3 == 1) {
      // The deep part is the right operand here, while a parsed chain grows on the left. A walk
      // that loops only along left operands would still recurse on this shape.
      tree = FormulaExpr(expr::Binary{BinaryOp::Add, box(FormulaExpr(expr::Number{2}, {0, 1})), box(std::move(tree))},
                         {0, 1});
    } else {
      // Filled with push_back because a braced list would copy its element, and with it the whole
      // tree built so far.
      std::vector<FormulaExpr> args;
      args.push_back(std::move(tree));
      tree = FormulaExpr(expr::Call{"ABS", std::move(args)}, {0, 1});
    }
  }
  // Uses the form of check_formula that takes a tree, so no text is parsed.
  const CheckResult r = check_formula(tree, FakeCheckContext(), kCalculatedField);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.fields_read, std::vector<std::string>{"Amount"});
  // The outermost layer is ABS, since 299999 % 3 is 2, and its result is a number.
  EXPECT_EQ(r.result_type, FormulaType::Number);
}

TEST(FormulaCheck, ATreeChecksAsItsText) {
  const FakeCheckContext context;
  // One formula with an error and one without, so that both the error list and a clean result are
  // compared.
  for (const std::string formula : {"SUM(Lines[Qty] * [Amount]) + [Missing]", "IF([Day] > 0, [Day], BLANK())"}) {
    const auto tree = parse_formula_text(formula);
    // The tree is dereferenced next, so a formula that failed to parse must end the test here.
    ASSERT_TRUE(tree);
    const CheckResult from_tree = check_formula(*tree, context, kCalculatedField);
    const CheckResult from_text = check_formula(formula, context, kCalculatedField);
    EXPECT_EQ(check_dump(from_tree.node), check_dump(from_text.node));
    // The spans agree too, because the parsed tree carries them from its text.
    EXPECT_EQ(from_tree.errors, from_text.errors);
    EXPECT_EQ(from_tree.result_type, from_text.result_type);
    EXPECT_EQ(from_tree.fields_read, from_text.fields_read);
  }
}

// ---------------------------------------------------------------------------------------------
// The context of a query's calculated fields

TEST(TableCheckContext, AnswersForTheQueriedTableOnly) {
  // The schema is optional. Without one the dataset's name is the bare table name; with one the
  // two are joined by a dot.
  const TableCheckContext plain(std::nullopt, "Orders", {{"Amount", FormulaType::Number}, {"Day", FormulaType::Date}});
  const TableCheckContext qualified("sales", "Orders",
                                    {{"amount", FormulaType::Text}, {"Amount", FormulaType::Number}});
  EXPECT_EQ(plain.dataset_name(), "Orders");
  EXPECT_EQ(qualified.dataset_name(), "sales.Orders");

  // The assertion guards the dereferences that follow, as an unknown table gives nullopt.
  ASSERT_TRUE(plain.dataset_fields("ORDERS"));
  EXPECT_EQ(plain.dataset_fields("ORDERS")->size(), 2U);
  EXPECT_EQ((*plain.dataset_fields("orders"))[1].name, "Day");
  // Schema and table are both compared ignoring ASCII case, and the whole name has to match:
  // "Order" does not find "Orders".
  EXPECT_TRUE(qualified.dataset_fields("SALES.orders"));
  EXPECT_FALSE(plain.dataset_fields("Order"));
  EXPECT_FALSE(plain.dataset_fields("Ördərs"));

  // Even the table itself is answered with NotConnected. As in the fake context, the relation is
  // not what makes a dataset the current one.
  EXPECT_EQ(plain.dataset_relation("Orders"), DatasetRelation::NotConnected);
  EXPECT_EQ(plain.dataset_relation("Lines"), DatasetRelation::NotConnected);
  EXPECT_TRUE(plain.summary_calculations().empty());

  // The slot is the column's index in the list given. Unlike the fake context, this one also
  // accepts a field name in another letter case.
  EXPECT_EQ(plain.column_slot("orders", "DAY"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(plain.column_slot("Orders", "Amount"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(plain.column_slot("Orders", "Gone"), std::nullopt);
  // Another table gives no slot, even for a column name that the queried table does have.
  EXPECT_EQ(plain.column_slot("Lines", "Amount"), std::nullopt);
  // Names that differ only in case: the exact one first.
  EXPECT_EQ(qualified.column_slot("sales.orders", "Amount"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(qualified.column_slot("sales.orders", "amount"), std::optional<std::uint64_t>(0));
  // No column matches exactly, so the first one that matches when case is ignored wins, which is
  // slot 0.
  EXPECT_EQ(qualified.column_slot("sales.orders", "AMOUNT"), std::optional<std::uint64_t>(0));
}

TEST(TableCheckContext, ChecksAQuerysCalculatedFields) {
  // The schema makes the full name "sales.Orders". Formulas can still write Orders[Day], and the
  // trees show the full name either way.
  const TableCheckContext context("sales", "Orders",
                                  {{"Id", FormulaType::Number}, {"Amount", FormulaType::Number}, {"Day", FormulaType::Date}});
  expect_accepted(context, {
                               {"[amount] * 2", kCalculatedField, "(* {sales.Orders}[Amount]#1:own 2)", FormulaType::Number},
                               {"Orders[Day]", kCalculatedField, "{sales.Orders}[Day]#2:own", FormulaType::Date},
                               {"sales.orders[Id]", kCalculatedField, "{sales.Orders}[Id]#0:own", FormulaType::Number},
                           });
  // No other table is known here, so Lines is reported as missing rather than as unconnected. With
  // no child to total, SUM over the query's own column is refused as well, and the left operand's
  // error comes first.
  EXPECT_EQ(check_formula("Lines[Qty] + SUM([Amount])", context, kCalculatedField).errors,
            (std::vector<FormulaError>{
                {"There is no dataset named \"Lines\" in this report", {0, 10}},
                {"A calculated field can't SUM its own rows. Use a Summary Calculation, or SUM over a linked child "
                 "dataset (SUM(Child[Column]))",
                 {13, 26}}}));
}

}  // namespace
}  // namespace tabrix::formula
