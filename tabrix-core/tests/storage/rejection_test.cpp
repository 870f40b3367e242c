/*
 * Checks the two written forms of a storage rejection against one table: a short text and a
 * compact JSON object. Each row pairs a rejection with both expected strings, and the loop runs
 * them through the same two conversions, so the spelling of a reason is pinned in both places at
 * once.
 */
#include "tabrix-core/storage/rejection.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

TEST(Rejection, TextAndJsonForms) {
  struct Case {
    Rejection rejection;
    const char* text;
    const char* json;
  };
  // A reason with a detail joins it after a colon in the text, as in "unknownField: f", and adds a
  // "detail" member to the JSON.
  const Case cases[] = {
      {Rejection::generation(), "generation", R"({"reason":"generation"})"},
      {Rejection::deleted(), "deleted", R"({"reason":"deleted"})"},
      {Rejection::not_found(), "notFound", R"({"reason":"notFound"})"},
      {Rejection::forbidden(), "forbidden", R"({"reason":"forbidden"})"},
      {Rejection::row_access(), "rowAccess", R"({"reason":"rowAccess"})"},
      {Rejection::invalid_value("x"), "invalidValue: x", R"({"reason":"invalidValue","detail":"x"})"},
      {Rejection::unknown_field("f"), "unknownField: f", R"({"reason":"unknownField","detail":"f"})"},
      {Rejection::invalid_key(""), "invalidKey: ", R"({"reason":"invalidKey","detail":""})"},
      {Rejection::snapshot_blank(), "snapshotBlank", R"({"reason":"snapshotBlank"})"},
      {Rejection::snapshot_locked(), "snapshotLocked", R"({"reason":"snapshotLocked"})"},
      {Rejection::key_field("region"), "keyField: region",
       R"({"reason":"keyField","detail":"region"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_text(c.rejection), c.text);
    EXPECT_EQ(json::to_compact(c.rejection.to_json()), c.json);
  }
  // With no rejection at hand the text falls back to a plain "rejected".
  EXPECT_EQ(rejection_text(std::optional<Rejection>{}), "rejected");
}

}  // namespace
}  // namespace tabrix::core
