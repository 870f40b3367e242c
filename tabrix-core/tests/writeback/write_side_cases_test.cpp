// The write side's words and records as JSON values, and the names and tags their readers place:
// the outcome of a row step, where a bound value comes from, a target's database object, a target's
// kind, and the members of a binding and of a write action.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_buffered;
using test::from_parsed;
using test::from_text;

// The words themselves and an empty object's text are checked with the binding cases.
TEST(WriteSideValues, TargetObjectValue) {
  // Both members always, "name" first, also when empty.
  const json::Value empty = json::write_json_value(TargetObject{});
  ASSERT_NE(empty.if_object(), nullptr);
  EXPECT_EQ(empty.if_object()->size(), 2u);
  EXPECT_EQ(json::write_json_text(json::write_json_value(TargetObject{"dbo.Orders", "table"})),
            R"({"name":"dbo.Orders","type":"table"})");
}

struct WriteSideRead {
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view shown;  ///< the value written back, or the refusal
};

TEST(WriteSideValues, TagsAndMemberNamesAsReadersPlaceThem) {
  constexpr std::string_view kOutcomes =
      "expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, `skipped`";
  constexpr std::string_view kTargets = "expected one of `replay`, `qvql`, `procedure`, `table`, `text`";
  const std::string ok_refused = "unknown variant `Ok`, " + std::string(kOutcomes);
  const std::string upper_refused = "unknown variant `OK`, " + std::string(kOutcomes);
  const std::string table_refused = "unknown variant `Table`, " + std::string(kTargets);
  const std::string table_refused_at = table_refused + " at line 1 column 15";
  const WriteSideRead cases[] = {
      {from_parsed<WriteOutcome>, R"("notFound")", R"("notFound")"},
      {from_buffered<WriteOutcome>, R"("Ok")", ok_refused},
      {from_parsed<WriteOutcome>, R"("OK")", upper_refused},
      {from_buffered<WriteTarget>, R"({"kind":"Table"})", table_refused},
      {from_text<WriteTarget>, R"({"kind":"Table"})", table_refused_at},
      {from_buffered<WriteTarget>, R"({"object":{"name":"o","type":"table"},"kind":3})",
       R"({"kind":"table","object":{"name":"o","type":"table"}})"},
      // A name that is not a member is passed over with its value, whatever it holds.
      {from_text<Binding>, R"({"parameter":"@ids","source":"new","delimited":{"x":[1]},"listMode":"delimited"})",
       R"({"parameter":"@ids","source":"new","listMode":"delimited"})"},
      {from_text<WriteAction>,
       R"({"name":"a","operation":"delete","target":{"kind":"qvql","text":"t"},"disabled":true,)"
       R"("disabledReason":"gone","notifyAuthorOnFailure":false})",
       R"({"actionId":"","name":"a","operation":"delete","order":0,"enabled":true,"dryRun":false,)"
       R"("notifyAuthorOnFailure":false,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
       R"("authorUserId":0,"updatedBy":0,"disabledReason":"gone"})"},
  };
  for (const WriteSideRead& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// The member indexes the readers place names at: the order of the array form and of writing.
TEST(WriteSideValues, MemberOrder) {
  struct Members {
    const json::RecordForm& form;
    std::vector<std::string_view> names;
  };
  const Members cases[] = {
      {json_form(std::type_identity<Binding>{}),
       {"parameter", "source", "field", "patch", "listMode", "delimiter", "value"}},
      {json_form(std::type_identity<WriteAction>{}),
       {"actionId", "name", "operation", "order", "enabled", "dryRun", "notifyAuthorOnFailure", "target", "keys",
        "bindings", "authorUserId", "createdAt", "updatedAt", "updatedBy", "authorOk", "disabledReason"}},
      {json_form(std::type_identity<TargetObject>{}), {"name", "type"}},
  };
  for (const Members& c : cases) EXPECT_EQ(test::member_keys(c.form), c.names) << c.form.expecting;
  std::vector<std::string_view> tags;
  for (const json::VariantForm& v : json_form(std::type_identity<WriteTarget>{}).variants) tags.push_back(v.tag);
  EXPECT_EQ(tags, (std::vector<std::string_view>{"replay", "qvql", "procedure", "table", "text"}));
}

}  // namespace
}  // namespace tabrix::core
