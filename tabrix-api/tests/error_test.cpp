/*
 * Pins how an ApiError becomes an answer: its status, its JSON body and its retry-after value.
 * Bodies are compared as exact text, with "error" and "message" first and details after them. The
 * cases go from ready-made refusals and checks for missing input, through details that override
 * fixed members, to script error numbers and failed table filters. Each test builds its own
 * values, so none depends on another having run.
 */
#include "tabrix-api/error.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

TEST(ApiError, ConstructorsAndTheirBodies) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    const char* body;
  };
  // An empty message is still written as "message":"". The grant body uses the R"x(...)x" form
  // because its text contains a parenthesis followed by a quote, which would end a plain raw
  // string early.
  const Case cases[] = {
      {invalid_error(""), 400, R"({"error":"invalid","message":""})"},
      {forbidden_error("no"), 403, R"({"error":"forbidden","message":"no"})"},
      {grant_forbidden_error("a service grant is accepted only on the internal listener (/internal/v1/…)"), 403,
       R"x({"error":"grant","message":"a service grant is accepted only on the internal listener (/internal/v1/…)"})x"},
      {cell_error("M"), 403, R"({"error":"cell","message":"M","code":"cell"})"},
      {delegation_forbidden_error("only workspace 7"), 403,
       R"({"error":"delegation","message":"only workspace 7","code":"delegation"})"},
      {delegation_forbidden_error(""), 403, R"({"error":"delegation","message":"","code":"delegation"})"},
      {writeback_forbidden_error("no"), 403, R"({"error":"writeback","message":"no","code":"writeback"})"},
      {require_name(std::nullopt).error(), 400, R"({"error":"invalid","message":"a name is required"})"},
      {require_query_text(std::nullopt).error(), 400,
       R"({"error":"invalid","message":"the query text is required"})"},
      {require_selection_rows(std::optional<std::vector<int>>{}).error(), 400,
       R"({"error":"invalid","message":"a selection copy needs its rows"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.status, c.status) << c.body;
    EXPECT_EQ(c.error.body_text(), c.body);
  }
  // No details means an unset optional, not an empty object.
  EXPECT_FALSE(invalid_error("").details.has_value());
}

TEST(ApiError, DetailsNamedLikeTheFixedMembersReplaceThemInPlace) {
  ApiError e = invalid_error("first");
  // "extra" is added first yet ends up last: "message" and "error" overwrite the fixed members
  // where they stand, and only new names are appended.
  e.with_detail("extra", 1).with_detail("message", "second").with_detail("error", "other");
  EXPECT_EQ(e.body_text(), R"({"error":"other","message":"second","extra":1})");
  EXPECT_EQ(e.status, 400);
}

TEST(ApiError, RetryAfterOnlyForBusyStatuses) {
  auto with_status = [](std::uint16_t status) { return ApiError{status, "x", "", {}}; };
  for (std::uint16_t status : {429, 503}) EXPECT_EQ(with_status(status).retry_after(), "1");
  for (std::uint16_t status : {400, 410}) EXPECT_FALSE(with_status(status).retry_after());
}

TEST(ApiError, ScriptErrorsByNumber) {
  struct Case {
    std::uint32_t number;
    std::uint16_t status;
    std::string_view code;
  };
  // Number 1 stands for one outside the 5000x group and is answered as 400 "invalid".
  for (const Case& c : {Case{50004, 503, "timeout"}, Case{50008, 503, "timeout"},
                        Case{50005, 410, "unavailable"}, Case{50006, 400, "invalid"},
                        Case{50007, 400, "invalid"}, Case{1, 400, "invalid"}}) {
    ApiError e = api_error_from_script_error(query::ScriptError::make("boom", c.number));
    EXPECT_EQ(e.status, c.status) << c.number;
    EXPECT_EQ(e.code, c.code) << c.number;
    // The word goes under "error" and the script number, unquoted, under "code": 50004 gives
    // {"error":"timeout","message":"boom","code":50004}.
    EXPECT_EQ(e.body_text(), R"({"error":")" + std::string(c.code) +
                                 R"(","message":"boom","code":)" + std::to_string(c.number) + "}");
  }
}

// An error type that offers only to_string(), to show that table_filter_error accepts such a type
// as well as a plain std::string.
struct FilterProblem {
  std::string to_string() const { return "no such column"; }
};

TEST(ApiError, TableFilterFailuresBecomeScriptError50006) {
  std::expected<int, FilterProblem> read = std::unexpected(FilterProblem{});
  auto answered = table_filter_error(std::move(read));
  // Must stop the test here, since calling error() on an expected that holds a value is undefined.
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().status, 400);
  EXPECT_EQ(answered.error().body_text(),
            R"({"error":"invalid","message":"tableFilter: no such column","code":50006})");

  // Successes pass through unchanged, with a value (7) or with void.
  EXPECT_EQ(table_filter_error(std::expected<int, FilterProblem>(7)).value(), 7);
  EXPECT_TRUE(table_filter_error(std::expected<void, std::string>()));
  auto checked = table_filter_error(std::expected<void, std::string>(std::unexpected("T")));
  EXPECT_EQ(checked.error().message, "tableFilter: T");
}

TEST(ApiError, NonBlankText) {
  EXPECT_FALSE(non_blank_text(std::nullopt));
  // U+3000, the ideographic space, counts as blank just like a space or tab.
  EXPECT_FALSE(non_blank_text(" \t\u3000"));
  EXPECT_FALSE(non_blank_text(""));
  // Blankness only decides whether there is a result; the text comes back untrimmed.
  EXPECT_EQ(non_blank_text(" a "), " a ");
}

}  // namespace
}  // namespace tabrix::api
