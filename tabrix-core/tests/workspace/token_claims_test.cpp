// The claims of signed tokens, the delegation header and the session body, as the API reads them:
// what each reads as (written back) and every refusal, word for word.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::parsed;
using test::shown;

// One row of a table. The reader travels with the row, so a single table type serves all the
// readers below, and an accepted value and a refusal are compared in the same way, as text. Both
// texts are views and own nothing: the literals in the tables outlive them, but a string built for
// a row would have to be kept alive until expect_cases returns.
struct ClaimCase {
  // A plain function pointer, so a new reader needs a function of just this signature, as the
  // helpers below have.
  std::string (*read)(std::string_view);
  std::string_view text;
  std::string_view shown;  ///< the record written back, or the refusal
};

// Runs the rows in order. EXPECT_EQ does not end the test, so one wrong row still lets the later
// ones run, and the input is added to the failure because the rows of a table share this one line.
void expect_cases(std::span<const ClaimCase> cases) {
  for (const ClaimCase& c : cases) EXPECT_EQ(c.read(c.text), c.shown) << c.text;
}

// The claims of a token are read from a JSON value that has been parsed beforehand, here and in
// grant and envelope. The place in the text is gone by then, which is why the refusals expected
// from these three carry no line and column.
std::string report(std::string_view text) { return shown(read_report_claims(parsed(text))); }
std::string run_id(std::string_view text) { return shown(read_run_id_text(text)); }
std::string grant(std::string_view text) { return shown(read_support_copy_claims(parsed(text))); }
std::string envelope(std::string_view text) { return shown(read_envelope(parsed(text))); }
std::string delegation(std::string_view text) { return shown(read_writeback_delegation(text)); }
std::string session(std::string_view text) { return shown(read_session_request(text)); }

// The refusal for an id that is neither a text nor a whole number from 0 to 18446744073709551615.
// It names neither the claim nor the value found, so the same words are expected for a sender, a
// report or an element of a list.
constexpr std::string_view kNotAnId = "data did not match any variant of untagged enum IdClaim";

// An id keeps the kind it came in: 42 is written back as a number and "42" as a text, and no text
// is checked for looking like a number. The cell is the one claim that may be missing, and it is
// then left out of the written record. When several claims are missing, the one named comes first
// in the record's own order: with only targetTenantId and reportId given, that is `sub`.
TEST(SupportCopyClaimsRead, FormsAndIds) {
  // In the array form the places follow the order of the keys. Five elements are enough, because
  // only the cell in sixth place may be left off. With four, the read stops at place 4, counted
  // from 0, and reports "invalid length 4", yet the message speaks of 6 elements since it counts
  // the optional one. A seventh element is refused as well.
  const ClaimCase cases[] = {
      {grant, R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5,"cell":"eu-1"})",
       R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5,"cell":"eu-1"})"},
      // Unknown claims pass; a null cell is none; a text id stays a text, "" and "+7" included.
      {grant, R"({"typ":"support-copy","aud":[1,{"x":null}],"sub":"42","ticketId":"","sourceTenantId":"+7",)"
              R"("reportId":18446744073709551615,"targetTenantId":0,"cell":null})",
       R"({"sub":"42","ticketId":"","sourceTenantId":"+7","reportId":18446744073709551615,"targetTenantId":0})"},
      {grant, "[1,2,3,4,5]", R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5})"},
      {grant, R"([1,2,3,4,5,"c"])", R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5,"cell":"c"})"},
      {grant, "[1,2,3,4]", "invalid length 4, expected struct SupportCopyClaims with 6 elements"},
      {grant, "[]", "invalid length 0, expected struct SupportCopyClaims with 6 elements"},
      {grant, R"([1,2,3,4,5,"c",7])", "invalid length 7, expected fewer elements in array"},
      {grant, "{}", "missing field `sub`"},
      {grant, R"({"targetTenantId":5,"reportId":4})", "missing field `sub`"},
      {grant, R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4})", "missing field `targetTenantId`"},
      {grant, R"({"sub":1,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5,"cell":5})",
       "invalid type: integer `5`, expected a string"},
      {grant, R"("eyJ")", R"(invalid type: string "eyJ", expected struct SupportCopyClaims)"},
      {grant, "null", "invalid type: unit value, expected struct SupportCopyClaims"},
      {grant, "17", "invalid type: integer `17`, expected struct SupportCopyClaims"},
  };
  expect_cases(cases);
}

// A number must be written as a whole one: 1.0 and 1e3 have whole values but read as floating
// point, and 18446744073709551616 is one more than 64 bits hold. A null is no id either, although
// a null cell is accepted.
TEST(SupportCopyClaimsRead, AnIdOfAnyOtherKindIsNoId) {
  for (const std::string_view id : {"-1", "4.2", "1e3", "1.0", "18446744073709551616", "true", "null", "[]", "{}"}) {
    // The id stands first in the object, with the other required claims present and valid, so the
    // refusal can only come from the id itself.
    const std::string text = R"({"sub":)" + std::string(id) + R"(,"ticketId":2,"sourceTenantId":3,"reportId":4,"targetTenantId":5})";
    EXPECT_EQ(grant(text), kNotAnId) << id;
    // The same id in fourth place of the array form, which is reportId. The words stay the same,
    // so neither the form nor the claim changes the refusal.
    EXPECT_EQ(grant("[1,2,3," + std::string(id) + ",5]"), kNotAnId) << id;
  }
}

// Only sub, iat and exp are required. An absent name or jti becomes an empty text, absent tenants
// and memberships become empty lists, and these are written back. An absent link, ask, wb or embed
// is left out instead. Texts are kept as they came, with blanks, empty origins and dataset keys
// such as "x" that are no number, so this reader neither trims nor checks them.
TEST(ReportClaimsRead, DefaultsNullsAndUnknownKeys) {
  // The length in a refusal is the place of the first required element that is missing, not the
  // number of elements given. After [7,"n",[1],[]] the link in place 4 may be absent and is passed
  // over, then iat in place 5 is missing, hence "invalid length 5" for four elements. The last
  // three places, ask, wb and embed, may be left off, so eight elements are accepted and twelve
  // are one too many.
  const ClaimCase cases[] = {
      {report, R"({"sub":7,"iat":1,"exp":2})",
       R"({"sub":7,"name":"","tenants":[],"memberships":[],"iat":1,"exp":2,"jti":""})"},
      // The envelope's typ and any other claim pass unread; null records are none.
      {report, R"({"typ":"embed","aud":{"x":[null]},"sub":"u-7","name":"Ann","tenants":[3,"+4",""],)"
               R"("link":null,"ask":null,"wb":null,"embed":null,"iat":-1,"exp":9223372036854775807,"jti":" j "})",
       R"({"sub":"u-7","name":"Ann","tenants":[3,"+4",""],"memberships":[],"iat":-1,"exp":9223372036854775807,"jti":" j "})"},
      {report,
       R"({"sub":1,"iat":1,"exp":2,"memberships":[{"tenantId":"3","role":" Manager","ownerId":null,"cell":null},)"
       R"({"tenantId":4,"role":"x","ownerId":0,"saveAsDataset":true,"cell":" eu "}]})",
       R"({"sub":1,"name":"","tenants":[],"memberships":[{"tenantId":"3","role":" Manager","saveAsDataset":false},)"
       R"({"tenantId":4,"role":"x","ownerId":0,"saveAsDataset":true,"cell":" eu "}],"iat":1,"exp":2,"jti":""})"},
      {report,
       R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":3,"reportId":"9","groupId":0,"cell":"  "},)"
       R"("embed":{"tenantId":3,"reportId":9,"clientId":" ","origins":[" https://a.test",""],"bookmarkId":"5"},)"
       R"("ask":{"zororudId":1,"tenantId":3,"datasets":{"12":["a","a"],"x":[]},"sessionId":"s"},)"
       R"("wb":{"runId":1,"tenantId":3,"datasetId":4,"invokerUserId":"5"}})",
       R"({"sub":1,"name":"","tenants":[],"memberships":[],"link":{"tenantId":3,"reportId":"9","groupId":0,"cell":"  "},)"
       R"("iat":1,"exp":2,"jti":"","ask":{"zororudId":1,"tenantId":3,"datasets":{"12":["a","a"],"x":[]},)"
       R"("rowsAllowed":false,"sessionId":"s"},"wb":{"runId":1,"tenantId":3,"datasetId":4,"actionId":"",)"
       R"("invokerUserId":"5","invokerEmail":"","invokerName":""},"embed":{"tenantId":3,"reportId":9,)"
       R"("clientId":" ","origins":[" https://a.test",""],"bookmarkId":"5"}})"},
      // The array form: elements in key order; the required ones may not be left off.
      {report, R"([7,"n",[1],[],null,1,2,"j"])",
       R"({"sub":7,"name":"n","tenants":[1],"memberships":[],"iat":1,"exp":2,"jti":"j"})"},
      {report, R"([7,"n",[1],[]])", "invalid length 5, expected struct ReportClaims with 11 elements"},
      {report, "[]", "invalid length 0, expected struct ReportClaims with 11 elements"},
      {report, R"([7,"",[],[],null,1,2,"",null,null,null,0])", "invalid length 12, expected fewer elements in array"},
      {report, R"({"sub":1,"iat":1,"exp":2,"link":[3]})", "invalid length 1, expected struct LinkClaim with 4 elements"},
      {report, R"({"sub":1,"iat":1,"exp":2,"memberships":[[3,"viewer"]]})",
       R"({"sub":1,"name":"","tenants":[],"memberships":[{"tenantId":3,"role":"viewer","saveAsDataset":false}],"iat":1,"exp":2,"jti":""})"},
  };
  expect_cases(cases);
}

// A default stands in for an absent key, not for a null: a null name or saveAsDataset is refused,
// while a null link is none. A refusal does not say in which claim or nested record it arose. For
// iat and exp, 1.5 is of the wrong type, but 9223372036854775808 is a whole number just above the
// range and so a wrong value. Missing keys are again named in the record's order, so
// {"exp":2,"iat":1} lacks `sub`.
TEST(ReportClaimsRead, RefusalsAreTheFirstFailureWithoutPrefix) {
  const ClaimCase cases[] = {
      {report, "{}", "missing field `sub`"},
      {report, R"({"exp":2,"iat":1})", "missing field `sub`"},
      {report, R"({"sub":1,"exp":2})", "missing field `iat`"},
      {report, R"({"sub":1,"iat":1})", "missing field `exp`"},
      {report, R"({"sub":1,"iat":1.5,"exp":2})", "invalid type: floating point `1.5`, expected i64"},
      {report, R"({"sub":1,"iat":1,"exp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {report, R"({"sub":-1,"iat":1,"exp":2})", kNotAnId},
      {report, R"({"sub":1,"iat":1,"exp":2,"tenants":[1,1e3]})", kNotAnId},
      {report, R"({"sub":1,"iat":1,"exp":2,"tenants":"1"})", R"(invalid type: string "1", expected a sequence)"},
      {report, R"({"sub":1,"iat":1,"exp":2,"name":null})", "invalid type: unit value, expected a string"},
      {report, R"({"sub":1,"iat":1,"exp":2,"jti":5})", "invalid type: integer `5`, expected a string"},
      // The first failure in the object's order ends the read, before any missing key is looked for.
      {report, R"({"name":false,"iat":"x"})", "invalid type: boolean `false`, expected a string"},
      {report, R"({"sub":1,"iat":1,"exp":2,"link":5})", "invalid type: integer `5`, expected struct LinkClaim"},
      {report, R"({"sub":1,"iat":1,"exp":2,"link":{"reportId":2}})", "missing field `tenantId`"},
      {report, R"({"sub":1,"iat":1,"exp":2,"link":{"tenantId":1,"reportId":2,"cell":7}})",
       "invalid type: integer `7`, expected a string"},
      {report, R"({"sub":1,"iat":1,"exp":2,"memberships":{}})", "invalid type: map, expected a sequence"},
      {report, R"({"sub":1,"iat":1,"exp":2,"memberships":[{"tenantId":1}]})", "missing field `role`"},
      {report, R"({"sub":1,"iat":1,"exp":2,"memberships":[{"tenantId":1,"role":"viewer","saveAsDataset":null}]})",
       "invalid type: unit value, expected a boolean"},
      {report, R"({"sub":1,"iat":1,"exp":2,"memberships":["viewer"]})",
       R"(invalid type: string "viewer", expected struct MembershipClaim)"},
      {report, R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":1,"reportId":2,"origins":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {report, R"({"sub":1,"iat":1,"exp":2,"embed":{"tenantId":1}})", "missing field `reportId`"},
      {report, R"({"sub":1,"iat":1,"exp":2,"ask":{"zororudId":1,"tenantId":2,"datasets":[]}})",
       "invalid type: sequence, expected a map"},
      {report, R"({"sub":1,"iat":1,"exp":2,"ask":{"zororudId":1,"tenantId":2,"datasets":{"5":"a"}}})",
       R"(invalid type: string "a", expected a sequence)"},
      {report, R"({"sub":1,"iat":1,"exp":2,"ask":{"zororudId":1,"tenantId":2,"rowsAllowed":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {report, R"({"sub":1,"iat":1,"exp":2,"wb":{"runId":1,"tenantId":2,"datasetId":3}})",
       "missing field `invokerUserId`"},
      {report, R"({"sub":1,"iat":1,"exp":2,"wb":true})", "invalid type: boolean `true`, expected struct WbClaim"},
      {report, R"({"sub":1,"iat":1,"exp":2,"embed":"e"})", R"(invalid type: string "e", expected struct EmbedClaim)"},
      {report, R"({"sub":1,"iat":1,"exp":2,"ask":[]})", "invalid length 0, expected struct AskClaim with 5 elements"},
      {report, "5", "invalid type: integer `5`, expected struct ReportClaims"},
  };
  expect_cases(cases);
}

// A quoted number stays a text, so "42" and 42 are two different run ids, and each is written back
// the way it was given. Blanks around the value are skipped, but a second value is not: in the
// last row the column, 5, is that of the 1 after the blank.
TEST(RunIdTextRead, TextFirstThenWholeNumber) {
  const ClaimCase cases[] = {
      {run_id, R"( "r-1" )", R"("r-1")"},
      {run_id, R"("42")", R"("42")"},
      {run_id, R"("")", R"("")"},
      {run_id, "42", "42"},
      {run_id, "18446744073709551615", "18446744073709551615"},
      {run_id, "\"a\" 1", "trailing characters at line 1 column 5"},
  };
  expect_cases(cases);
  // The values here are complete JSON, and the failure is known only once the whole value has been
  // tried both ways. The column is therefore the length of the text: 2 for -1 and 20 for
  // 18446744073709551616.
  for (const std::string_view text : {"-1", "1.5", "1e3", "18446744073709551616", "true", "null", "[]", "{}"})
    EXPECT_EQ(run_id(text), "data did not match any variant of untagged enum RunIdText at line 1 column " +
                                std::to_string(text.size()))
        << text;
  // The braced std::uint64_t picks the number kind of run id, which is turned into plain decimal
  // digits.
  EXPECT_EQ(run_id_as_text(RunIdText(std::uint64_t{7})), "7");
  // The largest value shows that the digits come from an unsigned number; through a signed one it
  // would print as -1.
  EXPECT_EQ(run_id_as_text(RunIdText(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  // A text id is handed back unchanged. Had it been read as a number on the way, the leading zeros
  // would be lost and "007" would come out equal to the number 7.
  EXPECT_EQ(run_id_as_text(RunIdText(std::string("007"))), "007");
}

// Only typ, jti, iat and exp are read, and other keys pass whatever they hold. Keys match by exact
// spelling, so "Typ", "type" and "expires" count as unknown. An absent typ or jti is written back
// as null, unlike the optional records of the report claims, which are left out.
TEST(EnvelopeRead, FormsAndRefusals) {
  // The array form needs iat and exp in places 2 and 3. Since typ and jti may be absent, the empty
  // array fails only at place 2 and gives the same "invalid length 2" as an array holding both
  // texts. The times must be written as whole numbers: 17.0 is refused, and 1e3 is quoted in its
  // decimal form, 1000.0.
  const ClaimCase cases[] = {
      {envelope, R"({"iat":1,"exp":2,"sub":3,"name":"n","tenants":[1]})", R"({"typ":null,"jti":null,"iat":1,"exp":2})"},
      {envelope, R"({"typ":"support-copy","jti":"  j ","iat":-5,"exp":9223372036854775807})",
       R"({"typ":"support-copy","jti":"  j ","iat":-5,"exp":9223372036854775807})"},
      {envelope, R"({"typ":null,"jti":null,"iat":1,"exp":2,"type":5,"expires":"x","Typ":4})",
       R"({"typ":null,"jti":null,"iat":1,"exp":2})"},
      {envelope, R"(["embed","j",1,2])", R"({"typ":"embed","jti":"j","iat":1,"exp":2})"},
      {envelope, R"([null,null,1,2])", R"({"typ":null,"jti":null,"iat":1,"exp":2})"},
      {envelope, "[]", "invalid length 2, expected struct Envelope with 4 elements"},
      {envelope, R"(["a","b"])", "invalid length 2, expected struct Envelope with 4 elements"},
      {envelope, R"(["a","b",1])", "invalid length 3, expected struct Envelope with 4 elements"},
      {envelope, R"(["a","b",1,2,3])", "invalid length 5, expected fewer elements in array"},
      {envelope, "{}", "missing field `iat`"},
      {envelope, R"({"exp":2})", "missing field `iat`"},
      {envelope, R"({"iat":1})", "missing field `exp`"},
      {envelope, R"({"iat":1,"exp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {envelope, R"({"iat":17.0,"exp":2})", "invalid type: floating point `17.0`, expected i64"},
      {envelope, R"({"iat":1e3,"exp":2})", "invalid type: floating point `1000.0`, expected i64"},
      {envelope, R"({"iat":9223372036854775808,"exp":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {envelope, R"({"iat":"1","exp":2})", R"(invalid type: string "1", expected i64)"},
      {envelope, R"({"iat":null,"exp":2})", "invalid type: unit value, expected i64"},
      {envelope, R"({"typ":5,"iat":1,"exp":2})", "invalid type: integer `5`, expected a string"},
      {envelope, R"({"jti":true,"iat":1,"exp":2})", "invalid type: boolean `true`, expected a string"},
      {envelope, R"("tok")", R"(invalid type: string "tok", expected struct Envelope)"},
  };
  expect_cases(cases);
}

// Calls the shared template directly, without the helpers above, to hold its error to the bare
// message. With only sub given, the first missing claim in the record's order is `ticketId`.
TEST(TokenClaimsRead, RefusalTextHasNoPlaceFromAPayload) {
  EXPECT_EQ(read_token_claims<SupportCopyClaims>(parsed(R"({"sub":1})")).error(), "missing field `ticketId`");
  EXPECT_EQ(read_token_claims<Envelope>(parsed("[]")).error(),
            "invalid length 2, expected struct Envelope with 4 elements");
  const auto read = read_token_claims<Envelope>(parsed(R"({"iat":3,"exp":4,"jti":"x"})"));
  // Ends the test on a refusal, because the next line looks into the result and there would be no
  // value to look at.
  ASSERT_TRUE(read);
  // The record is filled here by position: typ, jti, iat, exp. The input has jti last, so a match
  // also shows that the object form goes by key and not by order.
  EXPECT_EQ(*read, (Envelope{std::nullopt, "x", 3, 4}));
}

// Ids are whole numbers only: the text "1" is refused, where the wb claim of a token accepts the
// text "5" as invokerUserId. The actionId is required here, while the wb claim falls back to an
// empty one. Only invokerEmail and invokerName may be absent, so five array elements are enough.
TEST(WritebackDelegationRead, FormsAndRefusals) {
  // The column is where the reader stood when it gave up. For a wrong value it is the value's last
  // character, so -1 after the nine characters {"runId": ends at 11. For a repeated key it is the
  // closing quote of the second one, 18. For a missing key it is the closing brace. An eighth
  // array element counts as trailing characters, at its own column 22.
  const ClaimCase cases[] = {
      {delegation,
       R"( {"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4,"invokerEmail":"e@x","invokerName":"N"} )",
       R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4,"invokerEmail":"e@x","invokerName":"N"})"},
      {delegation, R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4,"x":{"y":[{"z":{}}]}})",
       R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4,"invokerEmail":"","invokerName":""})"},
      {delegation, R"([1,2,3,"a",4])",
       R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4,"invokerEmail":"","invokerName":""})"},
      {delegation, R"([1,2,3,"a"])", "invalid length 4, expected struct WritebackDelegation with 7 elements at line 1 column 11"},
      {delegation, R"([1,2,3,"a",4,"e","n",5])", "trailing characters at line 1 column 22"},
      {delegation, R"({"runId":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 12)"},
      {delegation, R"({"runId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {delegation, R"({"runId":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {delegation, R"({"runId":null})", "invalid type: unit value, expected u64 at line 1 column 13"},
      {delegation, R"({"runId":1,"tenantId":2,"datasetId":3,"invokerUserId":4})", "missing field `actionId` at line 1 column 56"},
      {delegation, R"({"runId":1,"runId":1})", "duplicate field `runId` at line 1 column 18"},
      {delegation, R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":"a","invokerUserId":4} {})",
       "trailing characters at line 1 column 73"},
      {delegation, R"({"runId":1,"tenantId":2,"datasetId":3,"actionId":7,"invokerUserId":4})",
       "invalid type: integer `7`, expected a string at line 1 column 50"},
      {delegation, "true", "invalid type: boolean `true`, expected struct WritebackDelegation at line 1 column 4"},
      {delegation, "  ", "EOF while parsing a value at line 1 column 2"},
  };
  expect_cases(cases);
}

// Only the token is required. A null connectionId is the same as an absent one, and both are left
// out when written, while a connectionId of another type is refused. Unknown keys may nest to some
// depth and still pass, but a known key given twice is refused even when both values agree.
TEST(SessionRequestRead, FormsAndRefusals) {
  const ClaimCase cases[] = {
      {session, R"({"token":"t"})", R"({"token":"t"})"},
      {session, R"({"token":"t","connectionId":null,"client":{"deep":[[[]]]}})", R"({"token":"t"})"},
      {session, R"({"connectionId":"c","token":"t"})", R"({"token":"t","connectionId":"c"})"},
      {session, R"(["t"])", R"({"token":"t"})"},
      {session, "[]", "invalid length 0, expected struct SessionRequest with 2 elements at line 1 column 2"},
      {session, R"(["t","c",1])", "trailing characters at line 1 column 10"},
      {session, "{}", "missing field `token` at line 1 column 2"},
      {session, R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {session, R"({"token":"t","token":"t"})", "duplicate field `token` at line 1 column 20"},
      {session, R"({"token":"t","connectionId":7})", "invalid type: integer `7`, expected a string at line 1 column 29"},
      // A body that is the token itself never echoes it.
      {session, R"("eyJhbGciOiJFUzI1NiJ9.e30.sig")", "invalid type: string, expected struct SessionRequest at line 1 column 30"},
      {session, R"({"token":"t"} x)", "trailing characters at line 1 column 15"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace tabrix::core
