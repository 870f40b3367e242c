/*
 * Checks how the inputs given for a replay binding turn into a map from argument name to text, or
 * into one refusal message. A single binding and a fixed moment serve all the cases, so the
 * results do not depend on the clock. The inputs are parsed from JSON, resolved against the
 * binding and flattened to one string, which lets accepted and refused inputs be compared in the
 * same way.
 */
#include "tabrix-core/dataset/replay_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::core {
namespace {

// Has one Input argument for each of five types, plus Shop, which is Fixed and therefore must not
// be offered as an input. The initialisers follow the struct's own member order, kind first,
// unlike the stored array form, which starts with the name.
ReplayBinding sales_binding() {
  ReplayBinding binding;
  binding.name = "Sales by day";
  binding.args = {
      ReplayArg{ReplayArgKind::Input, "Day", "DATE", {}, {}, false},
      ReplayArg{ReplayArgKind::Input, "At", "DATETIME", {}, {}, false},
      ReplayArg{ReplayArgKind::Input, "Region", "TEXT", {}, {}, false},
      ReplayArg{ReplayArgKind::Input, "Top", "NUMBER", {}, {}, false},
      ReplayArg{ReplayArgKind::Input, "Open", "BOOLEAN", {}, {}, false},
      ReplayArg{ReplayArgKind::Fixed, "Shop", "TEXT", {}, json::Value("Main"), false},
  };
  return binding;
}

// The map is walked in key order, so the result does not follow the order of the inputs: Region,
// Top, Open comes out as Open, Region, Top. An empty map gives an empty string, and the "refused:
// " prefix keeps an error apart from a result.
std::string shown(const std::expected<std::map<std::string, std::string>, std::string>& got) {
  if (!got) return "refused: " + got.error();
  std::string out;
  for (const auto& [name, text] : *got) out += name + "=" + text + ";";
  return out;
}

TEST(ReplayInputs, EachValueBecomesTheTextItsArgumentTakes) {
  // Half past midnight in mid-January makes slips visible. Twenty days back crosses both month and
  // year, to 2026-12-27, and the start of the month must drop the 00:30.
  const NaiveDateTime today = *read_date_time("2027-01-16T00:30:00");
  struct Case {
    const char* inputs;
    const char* expected;
  };
  // The argument's type decides what is checked: "2026-02-30" is refused for Day, a DATE, but
  // passes unchanged for Region, a TEXT. When two keys match one argument the later one wins, so
  // "@top" with 1 and then "TOP" with 2 gives 2. An unknown input is named as it was given, "@"
  // included.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"Day":{"kind":"relative","token":"today"}})", "Day=2027-01-16;"},
      {R"({"Day":{"kind":"relative","token":"daysAgo","days":20}})", "Day=2026-12-27;"},
      {R"({"At":{"kind":"relative","token":"startOfMonth"}})", "At=2027-01-01T00:00:00;"},
      {R"({"Day":{"kind":"fixed","value":"2026-02-03"}})", "Day=2026-02-03;"},
      {R"({"Region":{"kind":"fixed","value":"North"},"Top":{"kind":"fixed","value":5},)"
       R"("Open":{"kind":"fixed","value":false}})",
       "Open=FALSE;Region=North;Top=5;"},
      {R"({"Top":{"kind":"fixed","value":2.5},"Region":{"kind":"fixed","value":"2026-02-30"}})",
       "Region=2026-02-30;Top=2.5;"},
      {R"({"Shop":{"kind":"fixed","value":"Other"}})", "refused: [Sales by day] has no input Shop"},
      // Names match as parameter names do: trimmed, leading "@"s skipped, ASCII case ignored; the
      // argument's own name keys the text and names a refused value.
      {R"({"region":{"kind":"fixed","value":"North"}})", "Region=North;"},
      {R"({" @@rEGION ":{"kind":"fixed","value":"North"},"@top":{"kind":"fixed","value":1},)"
       R"("TOP":{"kind":"fixed","value":2}})",
       "Region=North;Top=2;"},
      {R"({"day":{"kind":"fixed","value":"2026-02-30"}})", "refused: Day: '2026-02-30' is not a date"},
      {R"({"@shop":{"kind":"fixed","value":"Other"}})", "refused: [Sales by day] has no input @shop"},
      {R"({"Régiön":{"kind":"fixed","value":"North"}})", "refused: [Sales by day] has no input Régiön"},
      {R"({"Region":{"kind":"fixed","value":"North"},"Nope":{"kind":"fixed","value":1},"Day":5})",
       "refused: [Sales by day] has no input Nope"},
      {R"({"Day":{"kind":"fixed","value":"2026-02-30"}})", "refused: Day: '2026-02-30' is not a date"},
      {R"({"Day":{"kind":"relative"}})", "refused: Day: a relative bound needs a token"},
      {R"({"Region":{"kind":"fixed"}})", "refused: Region: a fixed input needs a value"},
      {R"({"Region":{"kind":"fixed","values":["a"]}})", "refused: Region: a list is no input value"},
      {R"({"Region":{"kind":"null"}})", "refused: Region: a null input has no value here"},
  };
  const ReplayBinding binding = sales_binding();
  for (const Case& c : cases) {
    auto inputs = json::parse_value(c.inputs);
    // The text must both parse and be an object before the pointer from if_object is dereferenced
    // below.
    ASSERT_TRUE(inputs && inputs->if_object()) << c.inputs;
    EXPECT_EQ(shown(resolve_replay_inputs(binding, *inputs->if_object(), today)), c.expected) << c.inputs;
  }
  auto not_a_value = json::parse_value(R"({"Top":5})");
  const auto refused = resolve_replay_inputs(binding, *not_a_value->if_object(), today);
  ASSERT_FALSE(refused);
  // A bare 5 lacks the object with a kind that an input needs. Just the prefix is compared, so the
  // test fixes which argument is blamed and leaves the rest of the wording free.
  EXPECT_TRUE(refused.error().starts_with("Top: ")) << refused.error();
}

}  // namespace
}  // namespace tabrix::core
