/*
 * Pins the JSON of two stored records: the edit lock, whose holder may be absent, and the lease,
 * whose two members must both be present. Reads go through tables of text, expected refusal and
 * expected value, where a null refusal means the text must read. Refusals are compared as whole
 * messages with their column, so a change in where the reader stops shows up as well as a change
 * in what it accepts.
 */
#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/storage/lease_doc.hpp"

namespace tabrix::core {
namespace {

using test::expect_form;
using test::read_error;
using test::utc;

// Shared by the writing and reading tests. 1709647629 is 2024-03-05T14:07:09Z, the time spelled
// out in their JSON.
const LockBlob kHeld{LockDoc{7, "Ann", "c-12", utc(1709647629)}};

// A free lock writes its member as null instead of leaving it out, although the reader takes both.
TEST(LockBlobJson, HolderAlwaysWrittenNullWhenFree) {
  expect_form(kHeld, R"({"holder":{"userId":7,"name":"Ann","connectionId":"c-12","expiresAt":"2024-03-05T14:07:09Z"}})");
  expect_form(LockBlob{}, R"({"holder":null})");
}

TEST(LockBlobJson, ReadsFreeAndHeldLocksInEveryForm) {
  // The array forms go by position, so the inner array stands for the holder itself. In the third
  // row the nested "holder" belongs to an unknown member, which is skipped whole, and the lock
  // stays free.
  const test::ReadCase<LockBlob> cases[] = {
      {"{}", nullptr, {}},
      {"[null]", nullptr, {}},
      {R"( {"other":[1,{"holder":2}]} )", nullptr, {}},
      {R"([[7,"Ann","c-12","2024-03-05T14:07:09Z"]])", nullptr, kHeld},
      // The offset is applied and dropped; a member the holder does not know is skipped.
      {R"({"holder":{"expiresAt":"2024-03-05T16:07:09+02:00","seat":3,"connectionId":"c-12","name":"Ann","userId":7}})",
       nullptr, kHeld},
  };
  test::expect_reads<LockBlob>(cases);
}

TEST(LockBlobJson, Refusals) {
  // An empty object is a free lock, but an empty array is refused: the array form needs its one
  // element even when that is null. With userId and expiresAt both missing, userId is the one
  // reported. Errors inside the holder point into it, so a missing name is placed at the inner
  // closing brace, column 76 of 77.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct LockBlob with 1 element at line 1 column 2"},
      {"[null,null]", "trailing characters at line 1 column 7"},
      {"null", "invalid type: null, expected struct LockBlob at line 1 column 4"},
      {R"({"holder":null,"holder":null})", "duplicate field `holder` at line 1 column 23"},
      {R"({"holder":{"userId":7,"connectionId":"c","expiresAt":"2024-03-05T14:07:09Z"}})",
       "missing field `name` at line 1 column 76"},
      {R"({"holder":{"name":"Ann","connectionId":"c"}})", "missing field `userId` at line 1 column 43"},
      {R"({"holder":{"userId":"7","name":"Ann","connectionId":"c","expiresAt":"2024-03-05T14:07:09Z"}})",
       "invalid type: string \"7\", expected u64 at line 1 column 23"},
      {R"({"holder":{"userId":-7,"name":"Ann","connectionId":"c","expiresAt":"2024-03-05T14:07:09Z"}})",
       "invalid value: integer `-7`, expected u64 at line 1 column 22"},
      {R"({"holder":{"userId":7,"name":"Ann","connectionId":"c","expiresAt":0}})",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 column 67"},
      {R"({"holder":[7,"Ann"]})", "invalid length 2, expected struct LockDoc with 4 elements at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<LockBlob>(c.text), c.error) << c.text;
}

// Unlike the lock's holder, this one is plain text: an empty string is accepted and null is
// refused.
TEST(LeaseDocJson, HolderIsAnyTextAndBothMembersAreRequired) {
  const test::ReadCase<LeaseDoc> cases[] = {
      {R"({"holder":"not a uuid","expiresAt":"2024-03-05T16:07:09+02:00"})", nullptr, {"not a uuid", utc(1709647629)}},
      {R"(["","2024-03-05T14:07:09Z"])", nullptr, {"", utc(1709647629)}},
      {R"({"holder":"h"})", "missing field `expiresAt` at line 1 column 14"},
      {R"(["h"])", "invalid length 1, expected struct LeaseDoc with 2 elements at line 1 column 5"},
      {R"({"holder":"h","holder":"h","expiresAt":"2024-03-05T14:07:09Z"})", "duplicate field `holder` at line 1 column 22"},
      {R"({"holder":null,"expiresAt":"2024-03-05T14:07:09Z"})", "invalid type: null, expected a string at line 1 column 14"},
  };
  test::expect_reads<LeaseDoc>(cases);
}

}  // namespace
}  // namespace tabrix::core
