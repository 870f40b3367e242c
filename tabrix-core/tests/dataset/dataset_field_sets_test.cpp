/*
 * Checks the lookup of a field name in a dataset's set of lower-case names: the asked name is
 * lower-cased, spaces and partial names do not match, and an unlisted dataset contains nothing.
 */
#include "dataset/dataset_field_sets.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

TEST(DatasetFieldSetContains, LowerCasesTheNameOnly) {
  // The third name is what U+0130 followed by "D" lower-cases to: in UTF-8 the two-byte capital
  // becomes three bytes.
  const DatasetFieldSets sets = {{3, {"email", "\u00E4rger", "i\u0307d"}}, {5, {}}};
  struct Case {
    std::uint64_t dataset_id;
    std::string_view name;
    bool contained;
  };
  const Case cases[] = {
      {3, "Email", true},   {3, "EMAIL", true},     {3, "email", true},
      {4, "email", false},  {3, "email ", false},   {3, " Email", false},
      {3, "\u00C4RGER", true},  // non-ASCII capitals
      {3, "\u0130D", true},     // lower-casing that changes the length
      {3, "Emai", false},   {5, "", false},         {5, "email", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dataset_field_set_contains(sets, c.dataset_id, c.name), c.contained)
        << c.dataset_id << " " << c.name;
}

}  // namespace
}  // namespace tabrix::core
