// The sharing records as stored in the catalog: guest shares, public-link recipients, the catalog's
// id-keyed collections and its optional records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::read_error;
using test::utc;

// The same instant as the date text used throughout these cases, so the number and the texts must
// change together.
constexpr std::int64_t kSharedAt = 1709647629;  // 2024-03-05T14:07:09Z

// A catalog's required counters, then whatever members a case adds.
std::string sharing_catalog_with(std::string_view members) {
  // Doubled braces stand for literal ones in a fmt string, and the single {} takes the members. A
  // non-empty argument must begin with its own comma, because the text before it ends in a value.
  return fmt::format(R"({{"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1{}}})", members);
}

// The name is put in without escaping, so it must hold no quote or backslash. The id appears only
// inside the record here; a caller writes the matching key of the collection itself.
std::string report_json(std::uint64_t id, std::string_view name) {
  return fmt::format(R"({{"reportId":{},"name":"{}","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
                     R"("updatedAt":"2024-03-05T14:07:09Z"}})",
                     id, name);
}

TEST(SharingJson, AbsentAndNullMembersTakeTheirDefaults) {
  // The expected value for three spellings of the same share: members absent, members null, and an
  // array cut off after its first element.
  const GuestShare bare{utc(kSharedAt), false, std::nullopt, std::nullopt, 0};
  for (std::string_view text : {R"({"sharedAt":"2024-03-05T14:07:09Z"})",
                                R"({"sharedAt":"2024-03-05T14:07:09Z","emailedAt":null,"openedAt":null})",
                                R"(["2024-03-05T14:07:09Z"])"}) {
    auto share = json::read_json_text<GuestShare>(text);
    ASSERT_TRUE(share) << text << ": " << share.error().to_string();
    EXPECT_EQ(*share, bare) << text;
  }
  // Unset times are left out when written, but false and 0 are written even though they are
  // defaults.
  EXPECT_EQ(json::write_json_text(bare), R"({"sharedAt":"2024-03-05T14:07:09Z","emailSent":false,"openCount":0})");

  // The arrays stop after three and five of the six elements, so a default must apply both to a
  // missing tail and to nulls standing in their places.
  const LinkRecipient recipient{"Ann", 3, utc(kSharedAt), std::nullopt, std::nullopt, 0};
  for (std::string_view text : {R"({"label":"Ann","createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":null})",
                                R"(["Ann",3,"2024-03-05T14:07:09Z"])", R"(["Ann",3,"2024-03-05T14:07:09Z",null,null])"}) {
    auto read = json::read_json_text<LinkRecipient>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, recipient) << text;
  }

  // The null-or readers: a grant's share, a summary's link and embed, the catalog's optional records.
  auto grant = json::read_json_text<Grant>(R"({"mode":"view","grantedBy":1,"share":null,"expiresAt":null})");
  ASSERT_TRUE(grant) << grant.error().to_string();
  EXPECT_FALSE(grant->share || grant->expires_at);
  auto report = json::read_json_text<ReportSummary>(
      R"({"reportId":1,"name":"R","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
      R"("updatedAt":"2024-03-05T14:07:09Z","publicLink":null,"embed":null})");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->public_link || report->embed);
  // Equality with a default Catalog also relies on its three required counters starting at 1, the
  // values the helper writes.
  auto catalog = json::read_json_text<Catalog>(sharing_catalog_with(R"(,"supportCopy":null,"keepSelection":null)"));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(*catalog, Catalog{});
}

TEST(SharingJson, KeyedCollectionsHoldTheirOrderAndKeepTheLastOfARepeatedKey) {
  // The key b comes twice, around a. A repeated key in a collection is no error, unlike a repeated
  // member of a record, which is refused as a duplicate field.
  auto link = json::read_json_text<PublicLink>(
      R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":"2024-03-05T14:07:09Z","recipients":{)"
      R"("b":{"label":"first b","createdBy":1,"createdAt":"2024-03-05T14:07:09Z"},)"
      R"("a":{"label":"a","createdBy":1,"createdAt":"2024-03-05T14:07:09Z"},)"
      R"("b":{"label":"second b","createdBy":2,"createdAt":"2024-03-05T14:07:09Z","openCount":4}}})");
  ASSERT_TRUE(link) << link.error().to_string();
  std::vector<std::string> tags;
  // Walks the collection in its own order, so the tags show the order of the keys and not the
  // order b, a, b of the text.
  for (const auto& [tag, recipient] : link->recipients) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  // The whole second record replaces the first: createdBy is 2 and openCount is 4, with nothing
  // merged from the earlier b.
  EXPECT_EQ(link->recipients.at("b"), (LinkRecipient{"second b", 2, utc(kSharedAt), std::nullopt, std::nullopt, 4}));

  // Keys 10 and 2 tell number order from text order: as text "10" would come before "2", but as
  // numbers 2 comes first.
  auto catalog = json::read_json_text<Catalog>(sharing_catalog_with(fmt::format(R"(,"reports":{{"10":{},"2":{},"10":{}}})",
                                                                        report_json(10, "first"), report_json(2, "two"),
                                                                        report_json(10, "second"))));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  // Three entries in the text leave two, since the second 10 takes the place of the first.
  ASSERT_EQ(catalog->reports.size(), 2u);
  EXPECT_EQ(catalog->reports.begin()->first, 2u);
  EXPECT_EQ(catalog->reports.at(10).name, "second");
}

TEST(SharingJson, KeepSelectionIsKeptAndTheCatalogHasTwentyElements) {
  // Must equal the written form exactly, as it is compared with the output below. It names 17 of
  // the 20 members: an unset supportCopy and the empty collections after nextSavedQueryId and
  // nextReplayQueryId are not written, while the other empty collections appear as {}.
  const std::string text = sharing_catalog_with(
      R"(,"reports":{},"datasets":{},"nextFolderId":1,"folders":{},"nextGroupId":1,"groups":{},"nextConnectionId":1,)"
      R"("connections":{},"nextSummaryCalcId":1,"summaryCalcs":{},"nextSavedQueryId":1,"nextReplayQueryId":1,)"
      R"("keepSelection":{"selectedAt":"2024-03-05T14:07:09Z","selectedBy":7,"reports":true,"datasets":false},)"
      R"("grantRule":"highest")");
  auto catalog = json::read_json_text<Catalog>(text);
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->keep_selection, (KeepSelection{utc(kSharedAt), 7, true, false}));
  EXPECT_EQ(json::write_json_text(*catalog), text);

  // The array form: keepSelection stands between supportCopy and grantRule.
  auto array = json::read_json_text<Catalog>(
      R"([1,1,1,{},{},1,{},1,{},1,{},1,{},1,{},1,{},null,["2024-03-05T14:07:09Z",7,true],"highest"])");
  ASSERT_TRUE(array) << array.error().to_string();
  // The array must spell out the places that the object form leaves out, as {} or null, to keep
  // later elements in position. Its keepSelection has three of four elements, so datasets defaults
  // to false and the two catalogs match.
  EXPECT_EQ(*array, *catalog);
  // Both flags default to false when absent. The time and the user are required.
  EXPECT_EQ(json::read_json_text<KeepSelection>(R"({"selectedAt":"2024-03-05T14:07:09Z","selectedBy":7})").value(),
            (KeepSelection{utc(kSharedAt), 7, false, false}));
}

// One row of a refusal table. The type the text is read as is not part of the row: it is chosen by
// the loop that walks the table.
struct SharingRefusal {
  std::string_view text;
  std::string_view message;
};

TEST(SharingJson, Refusals) {
  // openCount has a default, but it applies only when the member is absent: null is refused,
  // unlike for the optional times. The required createdAt refuses null as well, and its message
  // names the date format it expects.
  const SharingRefusal recipients[] = {
      {R"({"createdBy":1,"createdAt":"2024-03-05T14:07:09Z"})", "missing field `label` at line 1 column 50"},
      {R"(["Ann",3])", "invalid length 2, expected struct LinkRecipient with 6 elements at line 1 column 9"},
      {R"({"label":"A","createdBy":1,"createdAt":"2024-03-05T14:07:09Z","openCount":null})",
       "invalid type: null, expected u64 at line 1 column 78"},
      {R"({"label":"A","createdBy":1,"createdAt":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 43"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows each failing row, with its text
  // printed beside it.
  for (const SharingRefusal& c : recipients) EXPECT_EQ(read_error<LinkRecipient>(c.text), c.message) << c.text;

  // The repeated sharedAt is refused at column 45, the end of the second key, before its value is
  // looked at.
  const SharingRefusal shares[] = {
      {R"([])", "invalid length 0, expected struct GuestShare with 5 elements at line 1 column 2"},
      {R"({"sharedAt":"2024-03-05T14:07:09Z","openCount":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"sharedAt":"2024-03-05T14:07:09Z","sharedAt":"2024-03-05T14:07:09Z"})",
       "duplicate field `sharedAt` at line 1 column 45"},
  };
  for (const SharingRefusal& c : shares) EXPECT_EQ(read_error<GuestShare>(c.text), c.message) << c.text;

  // groupId and expiresAt are null here without complaint, so the refusals come from recipients
  // alone: neither the collection nor an entry in it may be null.
  const SharingRefusal links[] = {
      {R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":"2024-03-05T14:07:09Z","recipients":null})",
       "invalid type: null, expected a map at line 1 column 106"},
      {R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":1,"setAt":"2024-03-05T14:07:09Z","recipients":{"a":null}})",
       "invalid type: null, expected struct LinkRecipient at line 1 column 111"},
  };
  for (const SharingRefusal& c : links) EXPECT_EQ(read_error<PublicLink>(c.text), c.message) << c.text;

  // Number keys are parsed inside their quotes, and the column shows how far that got: "x" fails
  // at its opening quote, -1 is read whole and then refused as negative, and "1x" fails at the x,
  // where the closing quote should be. The missing selectedBy is reported at the brace closing
  // keepSelection, not at the end of the catalog. The last text has 21 elements, so the one after
  // the grant rule is trailing.
  const SharingRefusal catalogs[] = {
      {R"([1,1])", "invalid length 2, expected struct Catalog with 20 elements at line 1 column 5"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"folders":{"x":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 71"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"groups":{"-1":{}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 72"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"savedQueries":{"18446744073709551616":{}}})",
       // A key beyond 64 bits is read as a JSON number would be: as a float.
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 96"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"connections":{"1x":{}}})",
       "expected `\"` at line 1 column 77"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"keepSelection":{"selectedAt":"2024-03-05T14:07:09Z"}})",
       "missing field `selectedBy` at line 1 column 112"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"keepSelection":{"selectedAt":"2024-03-05T14:07:09Z","selectedBy":1,"reports":null}})",
       "invalid type: null, expected a boolean at line 1 column 141"},
      {R"([1,1,1,{},{},1,{},1,{},1,{},1,{},1,{},1,{},null,null,"nearest",0])", "trailing characters at line 1 column 64"},
  };
  for (const SharingRefusal& c : catalogs) EXPECT_EQ(read_error<Catalog>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace tabrix::core
