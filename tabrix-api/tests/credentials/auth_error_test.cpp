/*
 * Checks how a failed token becomes an HTTP answer: a TokenError turns into an AuthError, and that
 * into an ApiError whose status and exact JSON text are compared. The cases answer 401, except a
 * token of another cell, which gets 403 and a code member besides. Malformed and invalid tokens
 * share the error word "invalid" and differ in the message alone.
 */
#include "credentials/auth_error.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

using auth::TokenError;

TEST(AuthError, TokenErrorsAnsweredByKind) {
  struct Case {
    TokenError error;
    std::uint16_t status;
    std::string_view body;
  } cases[] = {
      {TokenError::missing(), 401, R"({"error":"missing","message":"no report session (cookie) or token"})"},
      {TokenError::malformed("'x' is not a user id"), 401,
       R"({"error":"invalid","message":"malformed token: 'x' is not a user id"})"},
      {TokenError::unknown_key("k9"), 401, R"({"error":"unknownKey","message":"token signed by unknown key 'k9'"})"},
      {TokenError::invalid("a support copy grant's ids must not be 0"), 401,
       R"({"error":"invalid","message":"invalid token: a support copy grant's ids must not be 0"})"},
      {TokenError::expired(), 401, R"({"error":"expired","message":"token expired"})"},
      {TokenError::stale(), 401, R"({"error":"stale","message":"token is stale; fetch a new one"})"},
      {TokenError::cell("this workspace lives in cell 'b', not in this Report API's cell 'a'"), 403,
       R"({"error":"cell","message":"this workspace lives in cell 'b', not in this Report API's cell 'a'","code":"cell"})"},
  };
  for (const Case& c : cases) {
    const ApiError answer = auth_error_from_token_error(c.error).to_api_error();
    // The expected body labels a failure, since the cases have no names.
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body_text(), c.body);
  }
}

TEST(AuthError, OwnSentenceIsTheMessage) {
  // Built directly, the message stands as given; coming from a TokenError it would start with
  // "invalid token: ".
  const ApiError answer = AuthError::invalid("a support copy grant needs a jti").to_api_error();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body_text(), R"({"error":"invalid","message":"a support copy grant needs a jti"})");
}

}  // namespace
}  // namespace tabrix::api
