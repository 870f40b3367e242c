// The fields a report mentions, noted one mention at a time.
#include "reports/report_fields.hpp"

#include <gtest/gtest.h>

namespace tabrix::engine {
namespace report_fields_test {
namespace {

TEST(NoteReportField, MentionsOfKnownDatasetsAreKeptInOrderWithRepeats) {
  const core::DatasetNameTable names = {{"Sales", 4}, {"Costs", 9}};
  MentionedFields mentioned;
  struct Mention {
    std::optional<std::string_view> dataset;
    std::optional<std::string_view> field;
  };
  const std::vector<Mention> mentions = {
      {"Sales", "Region"}, {"sales", "Amount"},     // another case is another name
      {"Costs", ""},       {"Costs", std::nullopt},  // no field named
      {std::nullopt, "Region"}, {"Targets", "Goal"},
      {"Sales", "Amount"}, {"Sales", "Region"},      // a repeat is noted again
      {"Costs", "Total"},
  };
  for (const Mention& m : mentions) note_report_field(names, mentioned, m.dataset, m.field);
  EXPECT_EQ(mentioned, (MentionedFields{{4, {"Region", "Amount", "Region"}}, {9, {"Total"}}}));
}

}  // namespace
}  // namespace report_fields_test
}  // namespace tabrix::engine
