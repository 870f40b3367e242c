// The connection test's answer as the front end reads it: every member written, in order, the
// empty ones included, since the front end shows each without asking whether it came.

#include <gtest/gtest.h>

#include "tabrix-core/desktop/connection_test_result.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

TEST(ConnectionTestResultForm, WritesEveryMemberInOrderEmptyOnesToo) {
  EXPECT_EQ(json::write_json_text(ConnectionTestResult{}), R"({"identity":"","databases":[],"objects":0})");
  EXPECT_EQ(json::write_json_text(ConnectionTestResult{"reader", {"postgres", "sales \"q\""}, 18446744073709551615u}),
            R"({"identity":"reader","databases":["postgres","sales \"q\""],"objects":18446744073709551615})");
}

}  // namespace
}  // namespace tabrix::core
