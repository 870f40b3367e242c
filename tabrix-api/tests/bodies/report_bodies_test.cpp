// The sharing, saved-version and support-copy bodies: what each reads as, and the refusals with
// their status and the path of the failing member.
#include "bodies/report_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::report_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// `expiresAt` may be absent or null with the same result, and is written as null in both cases.
// Times are turned to UTC: 16:07:09.5 at +02:00 becomes 14:07:09.500Z, with the fraction padded to
// three digits. A mode may be plain text or an object with one key and a null value, so
// `{"manage":null}` equals `"manage"`. Variant names are case-sensitive.
TEST(ReportBodies, GrantBody) {
  // Unknown members such as `note` are skipped whatever they nest, but a repeated known member is
  // refused as soon as its key is read. In `{"mode":"view","mode":"edit"}` the second key ends at
  // column 21, before its value is looked at. A missing member is noticed at the closing brace,
  // hence column 2 for `{}`.
  const body_answers::BodyCase cases[] = {
      {answer<GrantBody>, R"({"mode":"view"})", R"({"mode":"view","expiresAt":null})"},
      {answer<GrantBody>, R"({"mode":"view","expiresAt":null})", R"({"mode":"view","expiresAt":null})"},
      {answer<GrantBody>, R"(["edit"])", R"({"mode":"edit","expiresAt":null})"},
      {answer<GrantBody>, R"({"note":{"a":[1]},"mode":{"manage":null}})", R"({"mode":"manage","expiresAt":null})"},
      {answer<GrantBody>, R"({"mode":"admin","expiresAt":"2024-03-05T16:07:09.5+02:00"})",
       R"({"mode":"admin","expiresAt":"2024-03-05T14:07:09.500Z"})"},
      {answer<GrantBody>, R"({"mode":"View"})",
       fits("mode: unknown variant `View`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 14")},
      {answer<GrantBody>, R"({"mode":3})", parse("mode: expected value at line 1 column 9")},
      {answer<GrantBody>, R"({"mode":"view","expiresAt":5})",
       fits("expiresAt: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 28")},
      {answer<GrantBody>, R"({"mode":"view","expiresAt":"tomorrow"})", fits("expiresAt: input contains invalid characters at line 1 column 37")},
      {answer<GrantBody>, "[]", fits("invalid length 0, expected struct GrantBody with 2 elements at line 1 column 2")},
      {answer<GrantBody>, "{}", fits("missing field `mode` at line 1 column 2")},
      {answer<GrantBody>, R"({"mode":"view","mode":"edit"})", fits("duplicate field `mode` at line 1 column 21")},
      {answer<GrantBody>, R"(true)", fits("invalid type: boolean `true`, expected struct GrantBody at line 1 column 4")},
  };
  body_answers::expect_answers(cases);
}

// Absent `name` and `datasets` become an empty string and an empty list, while absent `expiresAt`
// and `source` become null. The difference matters on input too: an explicit null is accepted for
// the latter two and refused for the former two.
constexpr const char* kNoVersionMembers = R"({"name":"","expiresAt":null,"source":null,"datasets":[]})";

// In a pin `datasetId` is required, `version` falls back to 0 and `liveResults` to an empty list.
// A null `liveResults` also reads as an empty list, unlike a null `datasets` one level up, which
// is refused. Run ids may be numbers or text and come out as text, so `[12," "]` becomes `["12","
// "]`, with the blank id left untrimmed.
TEST(ReportBodies, CreateBodyAndLivePins) {
  // The negative offset moves the time forward: midnight at -01:30 is 01:30:00Z, and a whole
  // second is written without a fraction. Paths join list indexes and member names, so
  // `datasets[0].liveResults[0]` leads to the `true` that ends at column 47. `{"version":1}`
  // inside the list fails at its own closing brace, column 26, with the path stopping at the pin
  // because there is no member to name.
  const body_answers::BodyCase cases[] = {
      {answer<CreateBody>, "{}", kNoVersionMembers},
      {answer<CreateBody>, "[]", kNoVersionMembers},
      {answer<CreateBody>, R"({"expiresAt":null,"source":null})", kNoVersionMembers},
      {answer<CreateBody>, R"({"name":null})", fits("name: invalid type: null, expected a string at line 1 column 12")},
      {answer<CreateBody>, R"({"datasets":null})", fits("datasets: invalid type: null, expected a sequence at line 1 column 16")},
      {answer<CreateBody>, R"({"source":4})", fits("source: invalid type: integer `4`, expected a string at line 1 column 11")},
      {answer<CreateBody>, R"({"name":"Q1","source":"Delivery","datasets":[{"datasetId":3},[4,2],[5,0,[12," "]]]})",
       R"({"name":"Q1","expiresAt":null,"source":"Delivery","datasets":[{"datasetId":3,"version":0,"liveResults":[]},)"
       R"({"datasetId":4,"version":2,"liveResults":[]},{"datasetId":5,"version":0,"liveResults":["12"," "]}]})"},
      {answer<CreateBody>, R"({"datasets":[{"datasetId":3,"liveResults":null}]})",
       R"({"name":"","expiresAt":null,"source":null,"datasets":[{"datasetId":3,"version":0,"liveResults":[]}]})"},
      {answer<CreateBody>, R"({"datasets":[[]]})",
       fits("datasets[0]: invalid length 0, expected struct LivePinBody with 3 elements at line 1 column 15")},
      {answer<CreateBody>, R"({"datasets":[{"version":1}]})", fits("datasets[0]: missing field `datasetId` at line 1 column 26")},
      {answer<CreateBody>, R"({"datasets":["x"]})",
       fits("datasets[0]: invalid type: string \"x\", expected struct LivePinBody at line 1 column 16")},
      {answer<CreateBody>, R"({"datasets":[{"datasetId":-3}]})",
       fits("datasets[0].datasetId: invalid value: integer `-3`, expected u64 at line 1 column 28")},
      {answer<CreateBody>, R"({"datasets":[{"datasetId":3,"version":1.5}]})",
       fits("datasets[0].version: invalid type: floating point `1.5`, expected u64 at line 1 column 41")},
      {answer<CreateBody>, R"({"datasets":[{"datasetId":3,"liveResults":[true]}]})",
       fits("datasets[0].liveResults[0]: data did not match any variant of untagged enum RunIdText at line 1 column 47")},
      {answer<CreateBody>, R"({"expiresAt":"2024-01-01T00:00:00-01:30"})",
       R"({"name":"","expiresAt":"2024-01-01T01:30:00Z","source":null,"datasets":[]})"},
      {answer<CreateBody>, R"({"name":"a","name":"b"})", fits("duplicate field `name` at line 1 column 18")},
      {answer<CreateBody>, R"(1.5)", fits("invalid type: floating point `1.5`, expected struct CreateBody at line 1 column 3")},
  };
  body_answers::expect_answers(cases);
}

// All three members are required here, with no defaults to fall back on. The refusals name the
// struct `CopyBody`, not the C++ type in the row, so that spelling is part of the expected text.
TEST(ReportBodies, SupportCopyBody) {
  // A short array and a long one fail differently. `["g",9]` is refused with `fits` at its closing
  // bracket, column 7, giving the length found. `["g",9,5,1]` fills the three members first and
  // then meets a fourth element where the bracket should be, so it is refused with `parse` at
  // column 10.
  const body_answers::BodyCase cases[] = {
      {answer<SupportCopyBody>, R"({"grant":"g","sourceTenantId":9,"reportId":5})",
       R"({"grant":"g","sourceTenantId":9,"reportId":5})"},
      {answer<SupportCopyBody>, R"(["g",9,5])", R"({"grant":"g","sourceTenantId":9,"reportId":5})"},
      {answer<SupportCopyBody>, R"({"grant":"g","reportId":5})", fits("missing field `sourceTenantId` at line 1 column 26")},
      {answer<SupportCopyBody>, R"(["g",9])", fits("invalid length 2, expected struct CopyBody with 3 elements at line 1 column 7")},
      {answer<SupportCopyBody>, R"({"grant":null,"sourceTenantId":9,"reportId":5})",
       fits("grant: invalid type: null, expected a string at line 1 column 13")},
      {answer<SupportCopyBody>, R"({"grant":"g","sourceTenantId":9,"reportId":-5})",
       fits("reportId: invalid value: integer `-5`, expected u64 at line 1 column 45")},
      {answer<SupportCopyBody>, R"(["g",9,5,1])", parse("trailing characters at line 1 column 10")},
      {answer<SupportCopyBody>, R"(null)", fits("invalid type: null, expected struct CopyBody at line 1 column 4")},
  };
  body_answers::expect_answers(cases);
}

// `ExpiryBody` must name `expiresAt`, though null is a valid value for it; a misspelt `expires` is
// skipped as unknown and the body then fails as incomplete. `GrantBody` differs, since there
// leaving it out is the same as null. Labels and text run ids keep their surrounding blanks.
TEST(ReportBodies, LinkAndFavouriteBodies) {
  // The lambda is called on the spot so that the string can be const. It writes the short array
  // form of the keys, with a comma before all but the first: i = 0 adds `[1,0]`, i = 1 adds
  // `,[1,1]`, and the last is `,[1,999]`.
  const std::string order_of_1000 = [] {
    std::string s = R"({"favorites":[)";
    for (int i = 0; i < 1000; ++i) s += (i ? ",[1," : "[1,") + std::to_string(i) + "]";
    return s + "]}";
  }();
  // Three bad dates give three different messages: February 30 is out of range, a date without a
  // time ends too early, and a list is the wrong type. The list is refused before its bracket is
  // consumed, so column 13 is the colon in front of it. A favourite in array form is tenant first,
  // then report, and the same key given twice stays twice.
  const body_answers::BodyCase cases[] = {
      {answer<LiveShareBody>, R"({"version":null})", fits("version: invalid type: null, expected u64 at line 1 column 15")},
      {answer<LiveShareBody>, R"({"runId":-1})",
       fits("runId: data did not match any variant of untagged enum RunIdText at line 1 column 11")},
      {answer<LiveShareBody>, R"({"runId":true})",
       fits("runId: data did not match any variant of untagged enum RunIdText at line 1 column 13")},
      {answer<LiveShareBody>, R"([2,"  "])", R"({"version":2,"runId":"  "})"},
      {answer<ExpiryBody>, R"({"expiresAt":null})", R"({"expiresAt":null})"},
      {answer<ExpiryBody>, "[null]", R"({"expiresAt":null})"},
      {answer<ExpiryBody>, "{}", fits("missing field `expiresAt` at line 1 column 2")},
      {answer<ExpiryBody>, R"({"expires":null})", fits("missing field `expiresAt` at line 1 column 16")},
      {answer<ExpiryBody>, "[]", fits("invalid length 0, expected struct ExpiryBody with 1 element at line 1 column 2")},
      {answer<ExpiryBody>, R"(["2025-06-30T19:00:00+02:00"])", R"({"expiresAt":"2025-06-30T17:00:00Z"})"},
      {answer<ExpiryBody>, R"({"expiresAt":"2025-02-30T19:00:00Z"})", fits("expiresAt: input is out of range at line 1 column 35")},
      {answer<ExpiryBody>, R"({"expiresAt":"2025-02-03"})", fits("expiresAt: premature end of input at line 1 column 25")},
      {answer<ExpiryBody>, R"({"expiresAt":[]})",
       fits("expiresAt: invalid type: sequence, expected an RFC 3339 formatted date and time string at line 1 column 13")},
      {answer<LabelBody>, "{}", R"({"label":""})"},
      {answer<LabelBody>, R"([" Ann "])", R"({"label":" Ann "})"},
      {answer<LabelBody>, R"({"label":null})", fits("label: invalid type: null, expected a string at line 1 column 13")},
      {answer<OrderBody>, R"({"favorites":[]})", R"({"favorites":[]})"},
      {answer<OrderBody>, R"([[[1,2],{"reportId":2,"tenantId":1}]])",
       R"({"favorites":[{"tenantId":1,"reportId":2},{"tenantId":1,"reportId":2}]})"},
      {answer<OrderBody>, "[]", fits("invalid length 0, expected struct OrderBody with 1 element at line 1 column 2")},
      {answer<OrderBody>, "{}", fits("missing field `favorites` at line 1 column 2")},
      {answer<OrderBody>, R"({"favorites":null})", fits("favorites: invalid type: null, expected a sequence at line 1 column 17")},
      {answer<OrderBody>, R"({"favorites":[[1,2],[1,2],{"tenantId":1}]})",
       fits("favorites[2]: missing field `reportId` at line 1 column 40")},
      {answer<OrderBody>, R"({"favorites":[[1]]})",
       fits("favorites[0]: invalid length 1, expected struct FavoriteKey with 2 elements at line 1 column 17")},
      {answer<OrderBody>, R"({"favorites":[["1",2]]})",
       fits("favorites[0][0]: invalid type: string \"1\", expected u64 at line 1 column 18")},
      {answer<OrderBody>, R"({"favorites":[5]})",
       fits("favorites[0]: invalid type: integer `5`, expected struct FavoriteKey at line 1 column 15")},
  };
  body_answers::expect_answers(cases);
  // Called directly rather than through the table, because the expected text would run to a
  // thousand keys.
  const std::string read = answer<OrderBody>(order_of_1000);
  // The keys went in as arrays and must come out as objects with named members, the first one
  // still first. Streaming `read` puts the whole answer in the failure message.
  EXPECT_TRUE(read.starts_with(R"({"favorites":[{"tenantId":1,"reportId":0},)")) << read;
  // Report 999 followed at once by the closing brackets shows that the list was neither cut short
  // nor reordered at its end.
  EXPECT_TRUE(read.ends_with(R"({"tenantId":1,"reportId":999}]})")) << read;
}

}  // namespace
}  // namespace tabrix::api::report_bodies_test
