// How every engine refusal is answered: status, code, the whole body in member order, the
// retry-after header, and the one log record that only internal failures leave.
#include "engine_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using engine::EngineError;

// One refusal with its whole expected answer. The body is compared as text, so a changed member
// order or an added space fails a row just as a wrong value does.
struct MappingCase {
  EngineError error;
  std::uint16_t status;
  std::string body;
  // False unless a row says otherwise. The rows that set it are the two answered with 500: the
  // corrupt chunk and the wrapped store conflict.
  bool logged = false;
};

// The table behind the three tests that follow, so a new row is at once checked for its direct
// answer, for its answer after copy_commit_error and for its logging. The storage rows build their
// message with engine::storage_limit_message from the error's own arguments. Their wording may
// therefore change freely, as long as it needs no JSON escaping, because it is pasted raw into the
// expected body.
std::vector<MappingCase> mapping_cases() {
  // Several rows come in pairs that differ in one input. The first argument of reload_row picks
  // the code: 1 gives reloadBlank, 0 gives outsideWindow. The last argument of storage_limit picks
  // the state: false gives "over", true gives "wouldExceed". A collision with an empty key list
  // leaves "keys" out, while {"a","b"} writes it after "incoming". The limit 2147483648 is one
  // more than a signed 32-bit integer holds, so narrowing it would show, and the wait of -4 must
  // keep its sign.
  return {
      {EngineError::not_found("dataset 4"), 404, R"({"error":"notFound","message":"not found: dataset 4"})"},
      {EngineError::gone("report 2"), 410, R"({"error":"unavailable","message":"gone: report 2"})"},
      {EngineError::version_conflict("v3"), 409, R"({"error":"version","message":"version conflict: v3"})"},
      {EngineError::lock("held by ann"), 409, R"({"error":"lock","message":"lock: held by ann"})"},
      {EngineError::invalid("bad"), 400, R"({"error":"invalid","message":"invalid: bad"})"},
      {EngineError::forbidden("admins only"), 403, R"({"error":"forbidden","message":"forbidden: admins only"})"},
      {EngineError::busy("u1/datasets/2/lease"), 503, R"({"error":"busy","message":"busy: u1/datasets/2/lease"})"},
      {EngineError::concurrent_update("schema of dataset 9"), 409,
       R"({"error":"concurrent","message":"concurrent update: schema of dataset 9"})"},
      {EngineError::corrupt("chunk 3"), 500, R"({"error":"internal","message":"corrupt: chunk 3"})", true},
      {EngineError::snapshot_blank(2, 5), 400,
       R"({"error":"snapshotBlank","message":"snapshotBlank: 2 uploaded and 5 stored rows have no snapshot date",)"
       R"("blankRows":2,"existingRows":5})"},
      {EngineError::snapshot_exists({"2024-01-01", "2024-02-01"}), 409,
       R"({"error":"snapshotExists","message":"snapshotExists: 2 snapshot dates are already stored",)"
       R"("collisions":["2024-01-01","2024-02-01"]})"},
      {EngineError::snapshot_collisions({{"2024-01-01", {}, 7, 10}, {"2024-02-01", {"a", "b"}, 1, 2}}), 409,
       R"({"error":"snapshotExists","message":"snapshotExists: 2 snapshot dates are already stored",)"
       R"("collisions":[{"key":"2024-01-01","existing":7,"incoming":10},)"
       R"({"key":"2024-02-01","existing":1,"incoming":2,"keys":["a","b"]}]})"},
      {EngineError::snapshot_join("x"), 400, R"({"error":"snapshotJoin","message":"snapshotJoin: x"})"},
      {EngineError::too_large("x"), 413, R"({"error":"tooLarge","message":"tooLarge: x"})"},
      {EngineError::target_in_use("x"), 409, R"({"error":"targetInUse","message":"targetInUse: x"})"},
      {EngineError::public_not_allowed({3, 7}), 409,
       R"({"error":"publicNotAllowed","message":"this report reads datasets [3, 7] from a data source that does not )"
       R"(allow public reports","datasets":[3,7]})"},
      {EngineError::binding_problem("reloadField"), 409,
       R"({"error":"bindingProblem","message":"bindingProblem: reloadField","code":"reloadField"})"},
      {EngineError::reload_row(1, 12, "day"), 400,
       R"({"error":"reloadBlank","message":"row 12: it has no day","row":12,"field":"day"})"},
      {EngineError::reload_row(0, 3, "day"), 400,
       R"({"error":"outsideWindow","message":"row 3: its day is outside the reload's window","row":3,"field":"day"})"},
      {EngineError::live_result_expired("r1"), 410,
       R"({"error":"liveResultExpired","message":"liveResultExpired: r1"})"},
      {EngineError::resend_wait(-4), 429,
       R"({"error":"resendWait","message":"resendWait: the email can be sent again in -4 seconds","seconds":-4})"},
      {EngineError::storage_limit(3221225472, 2147483648, false), 403,
       R"({"error":"storage","message":")" + engine::storage_limit_message(3221225472, 2147483648, false) +
           R"(","usedBytes":3221225472,"limitBytes":2147483648,"state":"over"})"},
      {EngineError::storage_limit(1, 2147483648, true), 403,
       R"({"error":"storage","message":")" + engine::storage_limit_message(1, 2147483648, true) +
           R"(","usedBytes":1,"limitBytes":2147483648,"state":"wouldExceed"})"},
      {EngineError::from_store(store::StoreError::conflict("u1/catalog.json")), 500,
       R"({"error":"internal","message":"store: conditional write conflict at u1/catalog.json"})", true},
  };
}

// Converts each error directly. The error's own text labels every check, so a failure names its
// row.
TEST(ApiErrorFromEngine, EachKindHasItsStatusCodeAndBody) {
  for (const MappingCase& c : mapping_cases()) {
    const std::string display = c.error.to_string();
    const ApiError out = api_error_from_engine(c.error);
    EXPECT_EQ(out.status, c.status) << display;
    EXPECT_EQ(out.body_text(), c.body) << display;
    // Checks presence in both directions: the busy (503) and resendWait (429) rows must carry a
    // retry-after value and no other row may. The value itself is not compared here.
    EXPECT_EQ(out.retry_after().has_value(), c.status == 503 || c.status == 429) << display;
  }
}

// A caller whose operation waited on a shared commit that failed is answered as if its own commit
// had failed so: a lost race stays 409, a changed dataset 410.
TEST(ApiErrorFromEngine, ASharedCommitsFailureIsAnsweredAsTheCallersOwn) {
  for (const MappingCase& c : mapping_cases()) {
    const std::string display = c.error.to_string();
    // The copy has to keep the error's data as well as its kind, since members such as "blankRows"
    // or "collisions" are part of the compared body.
    const ApiError out = api_error_from_engine(engine::copy_commit_error(c.error));
    EXPECT_EQ(out.status, c.status) << display;
    EXPECT_EQ(out.body_text(), c.body) << display;
  }
}

TEST(ApiErrorFromEngine, OnlyInternalFailuresLeaveOneErrorRecordWithTheirText) {
  for (const MappingCase& c : mapping_cases()) {
    // A new capture for each row, opened before the conversion, so the count below covers that
    // single conversion and not the rows before it. The converted answer is discarded because only
    // the logging matters here.
    core::trace::test::CaptureEvents capture;
    const std::string display = c.error.to_string();
    (void)api_error_from_engine(c.error);
    const auto events = capture.events();
    // Refusals the caller can act on, and a busy engine too, must leave no record at all, at any
    // level the capture sees.
    if (!c.logged) {
      EXPECT_TRUE(events.empty()) << display;
      continue;
    }
    // An assertion rather than an expectation, because the lines below read events[0], which does
    // not exist when nothing was logged. A wrong count ends the whole test, so later rows go
    // unchecked in that run.
    ASSERT_EQ(events.size(), 1u) << display;
    EXPECT_EQ(events[0].level, core::trace::Level::Error);
    EXPECT_EQ(events[0].target, "tabrix_api::error");
    EXPECT_EQ(events[0].message, "engine failure");
    EXPECT_EQ(events[0].fields, std::vector<std::string>{"error"});
    // The single field holds the error's to_string() text as a string, not a number. The outer
    // parentheses are needed: without them the macro would split its arguments at the comma inside
    // the variant's template list.
    EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{display}));
  }
}

// These refusals are built straight from an id or a list of ids, with no EngineError in between.
TEST(RouteRefusals, BuiltFromTheirValues) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string body;
  };
  // With no ids the refusal must still write "[]" in its message and keep an empty "datasets"
  // array, instead of dropping the member.
  const std::vector<std::uint64_t> none;
  const Case cases[] = {
      {live_dataset_error(8), 409,
       R"({"error":"liveDataset","message":"dataset 8 is live: its rows are read from the data source when a report )"
       R"(is used, never stored"})"},
      {linked_dataset_error(8), 409,
       R"({"error":"linkedDataset","message":"dataset 8 is filled from a data source; refresh it from the data )"
       R"(source, or detach it first"})"},
      {public_not_allowed_error(none), 409,
       R"({"error":"publicNotAllowed","message":"this report reads datasets [] from a data source that does not )"
       R"(allow public reports","datasets":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(c.error.body_text(), c.body);
  }
}

}  // namespace
}  // namespace tabrix::api
