// The answer of an operation that returns JSON.
#include "routes/api_route.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tabrix-core/json/value.hpp"

namespace tabrix::api::api_route_test {
namespace {

// The keys go in as "b" then "a", so the expected body also shows that members keep the order they
// were added in and are not sorted.
TEST(OperationResponseTest, AValueIsACompactJsonAnswerAndARefusalItsErrorBody) {
  core::json::Object object;
  object.push_back_unchecked("b", core::json::Value(std::uint64_t{2}));
  object.push_back_unchecked("a", core::json::Value(std::string_view("x")));
  const http::Response value = operation_response(core::json::Value(std::move(object)));
  EXPECT_EQ(value.status, 200);
  EXPECT_EQ(value.fields.first("content-type"), "application/json");
  EXPECT_EQ(value.body, R"({"b":2,"a":"x"})");

  const http::Response refusal = operation_response(std::unexpected(ApiError{429, "limit", "too many", {}}));
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.body, R"({"error":"limit","message":"too many"})");
  // The ApiError above holds no waiting time of its own, so the one second has to come from
  // building the response for a 429.
  EXPECT_EQ(refusal.fields.first("retry-after"), "1");
}

}  // namespace
}  // namespace tabrix::api::api_route_test
