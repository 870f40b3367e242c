// The report save, public-link, embedding and name-and-place bodies: what each reads as, and the
// refusals with their status and the path of the failing member.
#include "bodies/report_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::report_edit_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// `definition` is kept as free JSON: members stay in the order sent, with `z` before `a`, `-4`
// stays an integer, and `2e3` is rewritten as `2000.0`. It must be present, yet null or a plain
// string will do. `editedFromVersion` falls back to 0 but refuses null, while `folderId` takes
// null and absence alike.
TEST(ReportEditBodies, SaveBody) {
  // 18446744073709551615 is the largest u64 and survives unchanged. One more no longer fits an
  // integer, is read as a floating point number and so fails on type, not on range. `1e2` fails
  // the same way despite being whole. A syntax error inside the free JSON still gets a path: in
  // `{"a":1,}` the brace after the comma, column 22 of the body, is reported under `definition`.
  const body_answers::BodyCase cases[] = {
      {answer<SaveBody>, R"({"definition":{"z":1,"a":[1.5,2e3,-4],"reportName":"Q"}})",
       R"({"definition":{"z":1,"a":[1.5,2000.0,-4],"reportName":"Q"},"editedFromVersion":0,"folderId":null})"},
      {answer<SaveBody>, R"([{"b":{}},7,12])", R"({"definition":{"b":{}},"editedFromVersion":7,"folderId":12})"},
      {answer<SaveBody>, R"([null])", R"({"definition":null,"editedFromVersion":0,"folderId":null})"},
      {answer<SaveBody>, R"({"definition":"x","folderId":null,"other":[[[]]]})",
       R"({"definition":"x","editedFromVersion":0,"folderId":null})"},
      {answer<SaveBody>, R"({"definition":{},"editedFromVersion":18446744073709551615})",
       R"({"definition":{},"editedFromVersion":18446744073709551615,"folderId":null})"},
      {answer<SaveBody>, "[]", fits("invalid length 0, expected struct SaveBody with 3 elements at line 1 column 2")},
      {answer<SaveBody>, R"({"editedFromVersion":1})", fits("missing field `definition` at line 1 column 23")},
      {answer<SaveBody>, R"({"definition":{},"editedFromVersion":-1})",
       fits("editedFromVersion: invalid value: integer `-1`, expected u64 at line 1 column 39")},
      {answer<SaveBody>, R"({"definition":{},"editedFromVersion":null})",
       fits("editedFromVersion: invalid type: null, expected u64 at line 1 column 41")},
      {answer<SaveBody>, R"({"definition":{},"folderId":18446744073709551616})",
       fits("folderId: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48")},
      {answer<SaveBody>, R"({"definition":{},"folderId":1e2})",
       fits("folderId: invalid type: floating point `100.0`, expected u64 at line 1 column 31")},
      {answer<SaveBody>, R"({"definition":{},"folderId":"3"})",
       fits("folderId: invalid type: string \"3\", expected u64 at line 1 column 31")},
      {answer<SaveBody>, R"({"definition":{},"definition":{}})", fits("duplicate field `definition` at line 1 column 29")},
      {answer<SaveBody>, R"([{},0,null,1])", parse("trailing characters at line 1 column 12")},
      {answer<SaveBody>, R"({"definition":{"a":1,}})", parse("definition: trailing comma at line 1 column 22")},
      {answer<SaveBody>, R"("x")", fits("invalid type: string \"x\", expected struct SaveBody at line 1 column 3")},
  };
  body_answers::expect_answers(cases);
}

// One flag is required in each body, `enabled` or `signedIn`, and a number such as 1 does not
// stand in for a boolean. `groupId` and `expiresAt` may be absent or null, whereas `origins` may
// be absent, giving an empty list, but not null.
TEST(ReportEditBodies, PublicAndEmbedBodies) {
  // Reading does not judge the origins: a repeated one and an empty string both come through in
  // the order sent. A null among them is refused with its index, so `["a",null]` fails at
  // `origins[1]`.
  const body_answers::BodyCase cases[] = {
      {answer<PublicBody>, R"({"enabled":true})", R"({"enabled":true,"groupId":null,"expiresAt":null})"},
      {answer<PublicBody>, R"([false,4,"2025-06-30T19:00:00+02:00"])",
       R"({"enabled":false,"groupId":4,"expiresAt":"2025-06-30T17:00:00Z"})"},
      {answer<PublicBody>, R"({"enabled":true,"groupId":null,"expiresAt":null})",
       R"({"enabled":true,"groupId":null,"expiresAt":null})"},
      {answer<PublicBody>, "[]", fits("invalid length 0, expected struct PublicBody with 3 elements at line 1 column 2")},
      {answer<PublicBody>, "{}", fits("missing field `enabled` at line 1 column 2")},
      {answer<PublicBody>, R"({"enabled":null})", fits("enabled: invalid type: null, expected a boolean at line 1 column 15")},
      {answer<PublicBody>, R"({"enabled":1})", fits("enabled: invalid type: integer `1`, expected a boolean at line 1 column 12")},
      {answer<PublicBody>, R"({"enabled":true,"groupId":-2})",
       fits("groupId: invalid value: integer `-2`, expected u64 at line 1 column 28")},
      {answer<PublicBody>, R"({"enabled":true,"expiresAt":7})",
       fits("expiresAt: invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 column 29")},
      {answer<PublicBody>, R"({"enabled":true,"expiresAt":"2025-06-30"})",
       fits("expiresAt: premature end of input at line 1 column 40")},
      {answer<EmbedBody>, R"({"signedIn":true})", R"({"signedIn":true,"origins":[]})"},
      {answer<EmbedBody>, R"([false,["https://a.example","https://a.example",""]])",
       R"({"signedIn":false,"origins":["https://a.example","https://a.example",""]})"},
      {answer<EmbedBody>, "[]", fits("invalid length 0, expected struct EmbedBody with 2 elements at line 1 column 2")},
      {answer<EmbedBody>, R"({"origins":[]})", fits("missing field `signedIn` at line 1 column 14")},
      {answer<EmbedBody>, R"({"signedIn":true,"origins":null})",
       fits("origins: invalid type: null, expected a sequence at line 1 column 31")},
      {answer<EmbedBody>, R"({"signedIn":true,"origins":["a",null]})",
       fits("origins[1]: invalid type: null, expected a string at line 1 column 36")},
      {answer<EmbedBody>, R"({"signedIn":true,"signedIn":false})", fits("duplicate field `signedIn` at line 1 column 27")},
      {answer<EmbedBody>, R"([true,[],1])", parse("trailing characters at line 1 column 10")},
  };
  body_answers::expect_answers(cases);
}

// Absent, null and a number are three different moves; each must survive its written form.
TEST(ReportEditBodies, MetaBodyKeepsAbsentApartFromNull) {
  // An absent `folderId` is left out of the written text, while an explicit null is written as
  // null. `name` has no such distinction and is written as null either way. The array form follows
  // suit: `["Q2"]` ends before the folder, so none is written, but `[null,null]` writes
  // `"folderId":null`. A repeated `folderId` is refused at its second key, even where that value
  // is null.
  const body_answers::BodyCase cases[] = {
      {answer<MetaBody>, "{}", R"({"name":null})"},
      {answer<MetaBody>, "[]", R"({"name":null})"},
      {answer<MetaBody>, R"({"name":null})", R"({"name":null})"},
      {answer<MetaBody>, R"({"folderId":null})", R"({"name":null,"folderId":null})"},
      {answer<MetaBody>, R"([null,null])", R"({"name":null,"folderId":null})"},
      {answer<MetaBody>, R"({"name":" Q2 ","folderId":12})", R"({"name":" Q2 ","folderId":12})"},
      {answer<MetaBody>, R"(["Q2"])", R"({"name":"Q2"})"},
      {answer<MetaBody>, R"({"folderId":-1})", fits("folderId: invalid value: integer `-1`, expected u64 at line 1 column 14")},
      {answer<MetaBody>, R"({"folderId":1.5})", fits("folderId: invalid type: floating point `1.5`, expected u64 at line 1 column 15")},
      {answer<MetaBody>, R"({"folderId":true})", fits("folderId: invalid type: boolean `true`, expected u64 at line 1 column 16")},
      {answer<MetaBody>, R"({"name":5})", fits("name: invalid type: integer `5`, expected a string at line 1 column 9")},
      {answer<MetaBody>, R"({"folderId":1,"folderId":null})", fits("duplicate field `folderId` at line 1 column 24")},
      {answer<MetaBody>, R"([null,null,null])", parse("trailing characters at line 1 column 12")},
      {answer<MetaBody>, "false", fits("invalid type: boolean `false`, expected struct MetaBody at line 1 column 5")},
  };
  // The rows above compare text; the checks that follow look at the decoded member itself, so that
  // a mix-up in reading cannot be hidden by a matching one in writing.
  body_answers::expect_answers(cases);
  // `->` is used without testing the result first, so the input has to be one that decodes.
  EXPECT_EQ(decode_json<MetaBody>("{}")->folder_id, std::nullopt);
  // `std::in_place` builds a move that is present but holds no folder number. `std::nullopt` in
  // its place would stand for the absent member and so blur the two states.
  EXPECT_EQ(decode_json<MetaBody>(R"({"folderId":null})")->folder_id, FolderMove(std::in_place));
  // The null in first place belongs to `name` and does not affect the folder in second place.
  EXPECT_EQ(decode_json<MetaBody>(R"([null,3])")->folder_id, FolderMove(std::uint64_t{3}));
}

}  // namespace
}  // namespace tabrix::api::report_edit_bodies_test
