#include "tabrix-engine/engine_error.hpp"

#include <gtest/gtest.h>

namespace tabrix::engine {
namespace {

TEST(EngineError, FieldNotInDataset) {
  auto missing = field_not_in_dataset_error<int>(std::nullopt, "Ordered", "Sales");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Invalid);
  EXPECT_EQ(missing.error().text, "'Ordered' is not a field of Sales");
  EXPECT_EQ(missing.error().to_string(), "invalid: 'Ordered' is not a field of Sales");

  EXPECT_EQ(field_not_in_dataset_error<int>(4, "Ordered", "Sales").value(), 4);
}

}  // namespace
}  // namespace tabrix::engine
