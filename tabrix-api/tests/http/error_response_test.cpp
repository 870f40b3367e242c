// Refusals as responses: an API error as its JSON body, a refused request body as plain text.

#include "http/error_response.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

TEST(ErrorResponse, ApiErrorBodyKeepsMemberOrderAndRetryAfterIsOneSecond) {
  struct Case {
    ApiError error;
    std::string_view body;
    std::optional<std::string_view> retry_after;
  };
  ApiError blank{400, "snapshotBlank", "3 rows have no date", {}};
  blank.with_detail("blankRows", 3).with_detail("existingRows", 0);
  ApiError wait{429, "resendWait", "wait", {}};
  wait.with_detail("seconds", -4);
  const Case cases[] = {
      {blank, R"({"error":"snapshotBlank","message":"3 rows have no date","blankRows":3,"existingRows":0})", {}},
      {wait, R"({"error":"resendWait","message":"wait","seconds":-4})", "1"},
      {{503, "busy", "later", {}}, R"({"error":"busy","message":"later"})", "1"},
      {{500, "internal", "store: gone", {}}, R"({"error":"internal","message":"store: gone"})", {}},
  };
  for (const Case& c : cases) {
    const http::Response r = api_error_response(c.error);
    EXPECT_EQ(r.status, c.error.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.fields.first("content-type"), "application/json");
    EXPECT_EQ(r.fields.first("retry-after"), c.retry_after) << c.body;
    EXPECT_EQ(r.fields.size(), c.retry_after ? 2u : 1u);
  }
}

TEST(ErrorResponse, BodyRejectionIsPlainText) {
  const http::Response r = body_rejection_response({415, "Expected request with `Content-Type: application/json`"});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(r.fields.first("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tabrix::api
