/*
 * Pins down how resolve_row_access turns a RowAccessDoc, a user id and a list of group ids into a
 * RowFilter. The switch and the list of restricted fields are looked at first; then the user's
 * entry and after it the groups' entries can each add one rule. A restricted field that an entry
 * leaves out is filled from starting_access, and NoRows comes back when no rule results.
 */
#include "tabrix-core/dataset/row_access.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

using Texts = std::vector<std::string>;

// Region is the one restricted field: user 7 has North, group 20 South, group 21 an empty list and
// group 22 a star. Tests vary the starting access and who asks.
RowAccessDoc region_document(StartingAccess start) {
  RowAccessDoc d;
  d.enabled = true;
  d.field_names = {"Region"};
  d.starting_access = {{"Region", start}};
  d.users = {{7, {{"Region", {"North"}}}}};
  d.groups = {{20, {{"Region", {"South"}}}}, {21, {{"Region", {}}}}, {22, {{"Region", {"*"}}}}};
  return d;
}

// The switch is checked before the fields: off gives all rows, but on with no fields left gives
// none, even for user 7, who has an entry.
TEST(RowAccess, SwitchedOffOrWithoutFields) {
  RowAccessDoc d = region_document(StartingAccess::NoAccess);
  d.enabled = false;
  EXPECT_EQ(resolve_row_access(d, 7, {}), RowFilter(AllRows{}));
  d.enabled = true;
  d.field_names.clear();
  EXPECT_EQ(resolve_row_access(d, 7, {}), RowFilter(NoRows{}));
}

TEST(RowAccess, OneRulePerEntryThatApplies) {
  const RowAccessDoc closed = region_document(StartingAccess::NoAccess);
  const RowAccessDoc open = region_document(StartingAccess::AllValues);
  const ValueRule north{{"Region", {"North"}}};
  const ValueRule south{{"Region", {"South"}}};
  const ValueRule every{{"Region", {"*"}}};
  struct Case {
    const char* name;
    const RowAccessDoc& document;
    std::optional<std::uint64_t> user;
    std::vector<std::uint64_t> groups;
    RowFilter expected;
  } cases[] = {
      {"person then group", closed, 7, {20}, ValueRules{{north, south}}},
      {"groups in the caller's order", closed, 7, {22, 20}, ValueRules{{north, every, south}}},
      {"no user id: groups only", closed, std::nullopt, {20}, ValueRules{{south}}},
      {"unknown user and group: closed field", closed, 8, {99}, NoRows{}},
      {"unknown user and group: open field", open, 8, {99}, ValueRules{{every}}},
      {"empty list is no mention: closed", closed, std::nullopt, {21}, NoRows{}},
      {"empty list is no mention: open", open, std::nullopt, {21}, ValueRules{{every}}},
      {"dropped entry, kept entry", closed, std::nullopt, {21, 20}, ValueRules{{south}}},
      {"star passed on", closed, std::nullopt, {22}, ValueRules{{every}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_row_access(c.document, c.user, c.groups), c.expected) << c.name;
}

TEST(RowAccess, EntriesMentioningSomeFields) {
  RowAccessDoc d;
  d.enabled = true;
  d.field_names = {"Zone", "Area", "Team"};
  d.starting_access = {{"Zone", StartingAccess::AllValues}, {"Area", StartingAccess::AllValues}};
  // User 1 names only Team, so Area and Zone come in as stars from their starting access.
  d.users = {{1, {{"Team", {"Blue"}}, {"Other", {"x"}}}}, {2, {{"Zone", {"A"}}}}};
  // Rules are ordered by field name; fields outside the restricted ones are not taken.
  EXPECT_EQ(resolve_row_access(d, 1, {}),
            RowFilter(ValueRules{{{{"Area", Texts{"*"}}, {"Team", Texts{"Blue"}}, {"Zone", Texts{"*"}}}}}));
  // Team has no starting access: an entry that leaves it unnamed gives no rule.
  EXPECT_EQ(resolve_row_access(d, 2, {}), RowFilter(NoRows{}));
}

}  // namespace
}  // namespace tabrix::core
