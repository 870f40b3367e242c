// Field names as requests give them, resolved against a schema or a column list.
#include "datasets/field_names.hpp"

#include <gtest/gtest.h>

namespace tabrix::engine {
namespace field_names_test {
namespace {

using Names = std::vector<std::string>;

// Fields a (1) and b (2), and a second field named a (3) that a lookup must never reach.
core::DatasetSchema fields_ab() {
  core::DatasetSchema schema;
  schema.fields = {{1, "a", core::FieldType::Text}, {2, "b", core::FieldType::Number}, {3, "a", core::FieldType::Date}};
  return schema;
}

TEST(FieldNames, ResolvingGivesEveryIdInNameOrderOrNothing) {
  const core::DatasetSchema schema = fields_ab();
  // Ids come back in the order of the names, not of the schema: b then a gives 2, 1.
  EXPECT_EQ(resolve_field_ids(Names{"b", "a"}, schema), (std::vector<std::uint32_t>{2, 1}));
  // A repeated name is answered once per mention, both times with 1, the first field named a.
  EXPECT_EQ(resolve_field_ids(Names{"a", "a"}, schema), (std::vector<std::uint32_t>{1, 1}));
  // One name that does not resolve voids the whole answer, so a caller gets no partial list. Case
  // and a trailing space count, as the next two lines show.
  EXPECT_EQ(resolve_field_ids(Names{"a", "zz"}, schema), std::nullopt);
  EXPECT_EQ(resolve_field_ids(Names{"A"}, schema), std::nullopt);
  EXPECT_EQ(resolve_field_ids(Names{"a "}, schema), std::nullopt);
  // No names is a success with an empty list, not nullopt, even when the schema has no fields.
  EXPECT_EQ(resolve_field_ids(Names{}, core::DatasetSchema{}), std::vector<std::uint32_t>{});
}

TEST(FieldNames, NamedPairsSkipNamesThatAreNoFields) {
  const core::DatasetSchema schema = fields_ab();
  using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(named_field_pairs(Names{"zz", "a"}, schema), (Pairs{{1, "a"}}));
  // Here B is dropped and the rest go on, and b yields its pair twice.
  EXPECT_EQ(named_field_pairs(Names{"b", "B", "a", "b"}, schema), (Pairs{{2, "b"}, {1, "a"}, {2, "b"}}));
  EXPECT_EQ(named_field_pairs(Names{"x"}, schema), Pairs{});
}

TEST(FieldNames, ColumnPositionsAreFirstOccurrencesAndAMissingNameGivesNothing) {
  const Names columns = {"id", "name", "id", "Name"};
  // Name is found at 3 and not at 1, because case counts; id stands at 0 and 2, and the first
  // wins.
  EXPECT_EQ(column_positions(Names{"Name", "id", "name"}, columns), (std::vector<std::size_t>{3, 0, 1}));
  EXPECT_EQ(column_positions(Names{}, columns), std::vector<std::size_t>{});
  EXPECT_EQ(column_positions(Names{"id", "NAME"}, columns), std::nullopt);
}

}  // namespace
}  // namespace field_names_test
}  // namespace tabrix::engine
