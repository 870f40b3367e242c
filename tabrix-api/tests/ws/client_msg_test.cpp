// The socket's client messages as clients send them: every tag and record, both record forms, and
// each refusal with the text and place the hub hands back to the client.

#include "ws/client_msg.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"

namespace tabrix::api::ws {
namespace {

// What a text reads as: the message written back by its own form (every member, defaults filled
// in), or the refusal with its place.
std::string read_as(std::string_view text) {
  // Messages and refusals both come out as one string, so a single table column can hold either.
  // Writing the message back, rather than returning the input, is what makes defaults and member
  // order visible.
  auto msg = read_client_msg(text);
  return msg ? core::json::write_json_text(*msg) : msg.error().to_string();
}

// `text` is what the client sends and `reads_as` what read_as must return for it, either the full
// message or the refusal with its place.
struct MsgCase {
  const char* text;
  const char* reads_as;
};

// A mismatch does not stop the loop, so one run reports every failing row together with its input
// text.
void expect_cases(std::span<const MsgCase> cases) {
  for (const MsgCase& c : cases) EXPECT_EQ(read_as(c.text), c.reads_as) << c.text;
}

// Members may come in any order and are written back in the record's own: a subscribe sent as
// pageIndex, mode, datasetIds, ownerId, reportId returns with reportId first.
TEST(ClientMsg, EveryTagReads) {
  // Repeated dataset ids survive reading, as [40,41,40] shows. The large numbers are the upper
  // limits: 4294967295 is the highest 32-bit page index and 18446744073709551615 the highest
  // 64-bit report id. A heartbeat of false is as valid as one of true.
  const MsgCase cases[] = {
      {R"({"auth":"eyJ.a\"b"})", R"({"auth":"eyJ.a\"b"})"},
      {R"({"subscribe":{"reportId":7}})",
       R"({"subscribe":{"reportId":7,"ownerId":null,"datasetIds":[],"mode":"dash","pageIndex":0}})"},
      {R"({"subscribe":{"pageIndex":2,"mode":"edit","datasetIds":[40,41,40],"ownerId":3,"reportId":12}})",
       R"({"subscribe":{"reportId":12,"ownerId":3,"datasetIds":[40,41,40],"mode":"edit","pageIndex":2}})"},
      {R"({"unsubscribe": {"reportId": 12}})", R"({"unsubscribe":{"reportId":12,"ownerId":null}})"},
      {R"({"subscribeDataset": {"datasetId": 40, "ownerId": 3}})",
       R"({"subscribeDataset":{"datasetId":40,"ownerId":3}})"},
      {R"({"unsubscribeDataset":{"datasetId":40}})", R"({"unsubscribeDataset":{"datasetId":40,"ownerId":null}})"},
      {R"({"presence":{"reportId":7,"mode":"view","pageIndex":4294967295}})",
       R"({"presence":{"reportId":7,"ownerId":null,"mode":"view","pageIndex":4294967295}})"},
      {R"({"lockRequest":{"reportId":1}})", R"({"lockRequest":{"reportId":1,"ownerId":null}})"},
      {R"({"lockRelease":{"reportId":2}})", R"({"lockRelease":{"reportId":2,"ownerId":null}})"},
      {R"({"editRequest":{"reportId":3}})", R"({"editRequest":{"reportId":3,"ownerId":null}})"},
      {R"({"lockBreak":{"reportId":18446744073709551615}})",
       R"({"lockBreak":{"reportId":18446744073709551615,"ownerId":null}})"},
      {R"({"heartbeat":true})", R"({"heartbeat":true})"},
      {" \r\n\t{ \"heartbeat\" : false } \n", R"({"heartbeat":false})"},
  };
  expect_cases(cases);
}

TEST(ClientMsg, TagAndPayloadAreKeptApart) {
  // Tags that share a payload type stay apart: the tag is the index, not the type.
  auto msg = read_client_msg(R"({"lockBreak":[5,2]})");
  // Stops the test here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(msg);
  // Also an assertion that stops, since the typed get below presupposes this tag.
  ASSERT_EQ(msg->tag(), ClientTag::LockBreak);
  // The array [5,2] fills the record by position: report 5, owner 2.
  EXPECT_EQ(msg->get<ClientTag::LockBreak>(), (ReportRef{5, 2}));
  EXPECT_EQ(*msg, make_client_msg<ClientTag::LockBreak>(ReportRef{5, 2}));
  // The payload is the same, only the tag differs. Were equality to look at the payload alone, a
  // lock break would pass for a lock request.
  EXPECT_NE(*msg, make_client_msg<ClientTag::LockRequest>(ReportRef{5, 2}));
  EXPECT_EQ(client_tag_text(ClientTag::Auth), "auth");
  EXPECT_EQ(client_tag_text(ClientTag::Heartbeat), "heartbeat");
}

// In the array form a position stands for a member, in the order the record is written back.
// Optional and defaulted members may be left off at the end, so [12] is a complete subscribe, but
// not skipped in the middle: in [7,null,"dash"] the null holds the owner's place so that "dash"
// lands on mode.
TEST(ClientMsg, RecordsAsArrays) {
  const MsgCase cases[] = {
      // The same report 7 without an owner, three ways.
      {R"({"unsubscribe":{"reportId":7}})", R"({"unsubscribe":{"reportId":7,"ownerId":null}})"},
      {R"({"unsubscribe":[7]})", R"({"unsubscribe":{"reportId":7,"ownerId":null}})"},
      {R"({"unsubscribe":[7,null]})", R"({"unsubscribe":{"reportId":7,"ownerId":null}})"},
      {R"({"unsubscribe":[7,3]})", R"({"unsubscribe":{"reportId":7,"ownerId":3}})"},
      {R"({"subscribe":[12,null,[40,41],"edit",2]})",
       R"({"subscribe":{"reportId":12,"ownerId":null,"datasetIds":[40,41],"mode":"edit","pageIndex":2}})"},
      {R"({"subscribe":[12]})",
       R"({"subscribe":{"reportId":12,"ownerId":null,"datasetIds":[],"mode":"dash","pageIndex":0}})"},
      {R"({"presence":[7,null,"dash"]})", R"({"presence":{"reportId":7,"ownerId":null,"mode":"dash","pageIndex":0}})"},
      {R"({"subscribeDataset":[0]})", R"({"subscribeDataset":{"datasetId":0,"ownerId":null}})"},
  };
  expect_cases(cases);
}

// Pins the refusals of records, including the column, which counts characters from 1. In the
// duplicate case the record opens at column 16, its first key ends at 26 and the second `reportId`
// ends at 39, the place reported. A missing member is noticed only at the closing brace, hence
// column 17 for an empty unsubscribe.
TEST(ClientMsg, RecordRules) {
  // The element count in "invalid length" includes members that may be omitted: ReportRef is said
  // to have 2 elements although [7] is accepted. An array that is too long gets another refusal,
  // placed at the first surplus element: in [7,null,1] that is the 1 at column 24. `mode` has a
  // default in subscribe but is required in presence, so presence is refused without it in both
  // record forms.
  const MsgCase cases[] = {
      // Unknown members are skipped whatever they hold; a known one given twice is refused.
      {R"({"unsubscribe":{"reportId":7,"pageIndex":3}})", R"({"unsubscribe":{"reportId":7,"ownerId":null}})"},
      {R"({"unsubscribe":{"reportId":7,"ownerId":null,"extra":[1,{"a":[]}]}})",
       R"({"unsubscribe":{"reportId":7,"ownerId":null}})"},
      {R"({"unsubscribe":{"reportId":7,"reportId":8}})", "duplicate field `reportId` at line 1 column 39"},
      {R"({"unsubscribe":{}})", "missing field `reportId` at line 1 column 17"},
      {R"({"presence":{"reportId":7}})", "missing field `mode` at line 1 column 26"},
      {R"({"presence":[7,null]})",
       "invalid length 2, expected struct PresenceUpdate with 4 elements at line 1 column 20"},
      {R"({"unsubscribe":[]})", "invalid length 0, expected struct ReportRef with 2 elements at line 1 column 17"},
      {R"({"unsubscribe":[7,null,1]})", "trailing characters at line 1 column 24"},
      {R"({"subscribe":[1,null,[],"dash",0,9]})", "trailing characters at line 1 column 34"},
      {R"({"unsubscribe":7})", "invalid type: integer `7`, expected struct ReportRef at line 1 column 16"},
      {R"({"subscribe":"x"})", R"(invalid type: string "x", expected struct Subscribe at line 1 column 16)"},
      {R"({"presence":null})", "invalid type: null, expected struct PresenceUpdate at line 1 column 16"},
      {R"({"subscribeDataset":true})", "invalid type: boolean `true`, expected struct DatasetRef at line 1 column 24"},
      // Defaulted members take their defaults only when absent: null is a value of the wrong kind.
      {R"({"subscribe":{"reportId":7,"mode":null}})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"subscribe":{"reportId":7,"datasetIds":null}})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"subscribe":{"reportId":7,"pageIndex":null}})", "invalid type: null, expected u32 at line 1 column 43"},
      {R"({"presence":[7,null,"dash",null]})", "invalid type: null, expected u32 at line 1 column 31"},
      {R"({"subscribe":{"reportId":7,"datasetIds":[1,"2"]}})",
       R"(invalid type: string "2", expected u64 at line 1 column 46)"},
      {R"({"subscribe":{"reportId":7,"mode":7}})", "invalid type: integer `7`, expected a string at line 1 column 35"},
      // The optional owner: null reads as none, anything but a whole number is refused.
      {R"({"lockRequest":{"reportId":7,"ownerId":"3"}})",
       R"(invalid type: string "3", expected u64 at line 1 column 42)"},
  };
  expect_cases(cases);
}

// The wording depends on how the number was read. An integer outside the member's range is an
// "invalid value", while a text or a floating point number is an "invalid type", even when it is
// whole, as 1.0 and 1e2 are.
TEST(ClientMsg, Numbers) {
  // The place is the last character of the number: in the first row -1 takes columns 34 and 35,
  // and 35 is reported. 4294967296 still fits 64 bits, so it is read as an integer and refused as
  // a value too large for u32. The float is printed in normalized form, 1e2 as `100.0`.
  const MsgCase cases[] = {
      {R"({"subscribeDataset":{"datasetId":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"subscribeDataset":{"datasetId":"40"}})",
       R"(invalid type: string "40", expected u64 at line 1 column 37)"},
      {R"({"subscribeDataset":{"datasetId":0}})", R"({"subscribeDataset":{"datasetId":0,"ownerId":null}})"},
      {R"({"subscribeDataset":{"datasetId":1.0}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 36"},
      {R"({"subscribeDataset":{"datasetId":1e2}})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 36"},
      // One past 64 bits is read as a float, and refused as one.
      {R"({"unsubscribe":{"reportId":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 47"},
      {R"({"presence":{"reportId":7,"mode":"dash","pageIndex":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {R"({"presence":{"reportId":1,"mode":"view","pageIndex":-3}})",
       "invalid value: integer `-3`, expected u32 at line 1 column 54"},
      {R"({"presence":{"reportId":1,"mode":"view","pageIndex":0.5}})",
       "invalid type: floating point `0.5`, expected u32 at line 1 column 55"},
      {R"({"subscribe":{"reportId":1,"ownerId":-7}})", "invalid value: integer `-7`, expected u64 at line 1 column 39"},
  };
  expect_cases(cases);
}

// The tag is looked up before the shape is judged: the bare text "ping" is an unknown variant,
// while the bare text "heartbeat" is a known one without its payload.
TEST(ClientMsg, MessageShape) {
  // The refusals for unknown tags list all tags in order, so adding or reordering a tag changes
  // three rows here. A scalar of the wrong kind is placed at its last character, an object or
  // array just before its opening bracket: in {"auth":5} the 5 is at column 9, while the map given
  // to auth is reported at column 8. In the same way a second member is reported at column 17,
  // where the first value ends, and not at the comma.
  const MsgCase cases[] = {
      // Every tag carries a payload: a bare tag is refused even when it names one.
      {R"("heartbeat")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"("subscribe")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"("ping")", "unknown variant `ping`, expected one of `auth`, `subscribe`, `unsubscribe`, `subscribeDataset`, "
                    "`unsubscribeDataset`, `presence`, `lockRequest`, `lockRelease`, `editRequest`, `lockBreak`, "
                    "`heartbeat` at line 1 column 6"},
      {R"({"ping":{}})", "unknown variant `ping`, expected one of `auth`, `subscribe`, `unsubscribe`, "
                         "`subscribeDataset`, `unsubscribeDataset`, `presence`, `lockRequest`, `lockRelease`, "
                         "`editRequest`, `lockBreak`, `heartbeat` at line 1 column 7"},
      // Tags match exactly.
      {R"({"Heartbeat":true})", "unknown variant `Heartbeat`, expected one of `auth`, `subscribe`, `unsubscribe`, "
                                "`subscribeDataset`, `unsubscribeDataset`, `presence`, `lockRequest`, "
                                "`lockRelease`, `editRequest`, `lockBreak`, `heartbeat` at line 1 column 12"},
      {R"({"heartbeat":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"heartbeat":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"auth":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"auth":{"token":"x"}})", "invalid type: map, expected a string at line 1 column 8"},
      // Anything but an object or a text is no message at all.
      {"[]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"7", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {R"({1:true})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({null:true})", "invalid type: null, expected variant identifier at line 1 column 5"},
      {R"({["heartbeat"]:true})", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {R"({heartbeat:true})", "key must be a string at line 1 column 2"},
      // One member only, and nothing but white space after the object.
      {R"({"heartbeat":true,"auth":"x"})", "expected value at line 1 column 17"},
      {R"({"heartbeat":true}{"heartbeat":true})", "trailing characters at line 1 column 19"},
      {R"({"heartbeat":true} 1)", "trailing characters at line 1 column 20"},
      {R"({"heartbeat":true)", "EOF while parsing an object at line 1 column 17"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace tabrix::api::ws
