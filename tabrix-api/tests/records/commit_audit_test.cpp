// A commit audit record's `new` member: null members dropped, the others kept in order.
#include "records/commit_audit.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::commit_audit_test {
namespace {

namespace json = core::json;

TEST(CommitAudit, CopyingLeavesOutNullMembersOnly) {
  struct Case {
    const char* source;
    const char* copy;
  };
  const Case cases[] = {
      {R"({"a":1,"b":null,"c":"x"})", R"({"a":1,"c":"x"})"},
      {R"({"a":null,"b":null})", "{}"},
      {"{}", "{}"},
      // Only null itself goes: false, 0, "" and empty containers, and nulls inside members, stay.
      {R"({"z":false,"y":0,"x":"","w":[],"v":{},"u":[null],"t":{"s":null}})",
       R"({"z":false,"y":0,"x":"","w":[],"v":{},"u":[null],"t":{"s":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto source = json::read_json_text<json::Object>(c.source);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(json::to_compact(json::Value(copy_non_null_members(*source))), c.copy);
  }
}

}  // namespace
}  // namespace tabrix::api::commit_audit_test
