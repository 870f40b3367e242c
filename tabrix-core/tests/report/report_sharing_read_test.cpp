// Reading back a report's stored states and the sharing records around it: report manifests with
// their dataset references, public links with their recipients, embed settings, grants with their
// guest shares, folder and group summaries, keep selections and connection fields. What each reader
// requires, what an absent member becomes, how far a short array form may go, and the exact
// refusals with their positions.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-testing/catalog_fixtures.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::kJan1;

using test::kEmbed;
using test::kField;
using test::kFolder;
using test::kGrant;
using test::kGroup;
using test::kLink;

using test::ReadCase;
using test::read_error;
using test::utc;


using test::expect_refusals;
using test::Refusal;

// Each constant is a pointer to read_error for one record type. With the type fixed inside the
// pointer, the rows of one refusal table can cover many records.
constexpr auto kRecipient = &read_error<LinkRecipient>;
constexpr auto kShare = &read_error<GuestShare>;
constexpr auto kKeep = &read_error<KeepSelection>;
constexpr auto kManifest = &read_error<ReportManifest>;
constexpr auto kRef = &read_error<DatasetRef>;

// Checks what a missing member becomes and where an array may stop. Elements are matched by
// position, so only trailing ones can be left out; an earlier optional one needs a null in its
// place.
TEST(ReportSharingRead, AbsentMembersAndArrayPrefixes) {
  // What the three required members alone produce: no times and a count of 0. The first two rows
  // reach it from an object and from a four-element array.
  const LinkRecipient recipient{"A", 1, utc(kJan1), std::nullopt, std::nullopt, 0};
  const ReadCase<LinkRecipient> recipients[] = {
      {R"({"label":"A","createdBy":1,"createdAt":"2024-01-01T00:00:00Z","openedAt":null})", nullptr, recipient},
      {R"(["A",1,"2024-01-01T00:00:00Z",null])", nullptr, recipient},
      {R"(["A",1,"2024-01-01T00:00:00Z",null,"2024-01-01T00:00:01Z",3])", nullptr,
       {"A", 1, utc(kJan1), std::nullopt, utc(kJan1 + 1), 3}},
  };
  test::expect_reads<LinkRecipient>(recipients);

  // With just sharedAt given, the flag reads as false, the optional times stay empty and the count
  // is 0. The array row fills the later elements with values unlike those defaults.
  const ReadCase<GuestShare> shares[] = {
      {R"({"sharedAt":"2024-01-01T00:00:00Z"})", nullptr, {utc(kJan1), false, std::nullopt, std::nullopt, 0}},
      {R"(["2024-01-01T00:00:00Z",true,null,"2024-01-01T00:00:01Z",2])", nullptr,
       {utc(kJan1), true, std::nullopt, utc(kJan1 + 1), 2}},
  };
  test::expect_reads<GuestShare>(shares);

  // `reports` stands before `datasets`: the array form depends on it.
  const ReadCase<KeepSelection> keeps[] = {
      {R"(["2024-01-01T00:00:00Z",7,true,false])", nullptr, {utc(kJan1), 7, true, false}},
      {R"(["2024-01-01T00:00:00Z",7,false,true])", nullptr, {utc(kJan1), 7, false, true}},
      {R"(["2024-01-01T00:00:00Z",7])", nullptr, {utc(kJan1), 7, false, false}},
  };
  // The two flags are adjacent booleans, so a swap would go unseen if both rows set them alike.
  // One row sets just the first and another just the second; the shortest array leaves both false.
  test::expect_reads<KeepSelection>(keeps);

  // Equals what a share holding nothing but its sharedAt reads as, which is how both nested shares
  // below are written.
  const GuestShare share{utc(kJan1), false, std::nullopt, std::nullopt, 0};
  // The second row nests an array inside an array. Its null stands for expiresAt and keeps the
  // share in fourth place. The third row gives the members in another order, which an object
  // allows.
  const ReadCase<Grant> grants[] = {
      {R"({"mode":"edit","grantedBy":7})", nullptr, {AccessLevel::Edit, 7, std::nullopt, std::nullopt}},
      {R"(["view",7,null,["2024-01-01T00:00:00Z"]])", nullptr, {AccessLevel::View, 7, std::nullopt, share}},
      {R"({"share":{"sharedAt":"2024-01-01T00:00:00Z"},"grantedBy":7,"mode":"admin","expiresAt":"2024-01-01T00:00:01Z"})",
       nullptr, {AccessLevel::Admin, 7, utc(kJan1 + 1), share}},
  };
  test::expect_reads<Grant>(grants);

  // Both members are text, so only their order tells them apart in the array form.
  const ReadCase<ConnectionField> fields[] = {
      {R"({"fromField":"region","toField":"area"})", nullptr, {"region", "area"}},
      {R"(["region","area"])", nullptr, {"region", "area"}},
  };
  test::expect_reads<ConnectionField>(fields);
}

TEST(ReportSharingRead, PublicLinkArrayFormNeedsItsRequiredElementsOnly) {
  // Enabled, with setBy 5, the time it was set, and defaults elsewhere. The array needs its first
  // five elements because setBy and setAt are the fourth and fifth; the two optional ones before
  // them must be held by nulls.
  const PublicLink bare{true, {}, {}, 5, utc(kJan1), {}, 0, {}, {}, {}};
  // Starts from the bare link so that just the listed members differ. The array row spells out all
  // ten elements, and the nulls at the third and eighth match the members left empty here.
  PublicLink full = bare;
  full.group_id = 9;
  full.token = "";  // any text is a token: nothing checks its length or characters
  full.created_by = 2;
  full.opened_at = utc(kJan1 + 1);
  // The recipient is written as a three-element array inside the map, so the short form also holds
  // for nested records.
  full.recipients["r"] = LinkRecipient{"R", 2, utc(kJan1), std::nullopt, std::nullopt, 0};
  PublicLink odd_token = bare;
  odd_token.token = "a b/\xC3\xA9\n";
  // The second row writes null and 0 where the first one stops. Both must give the bare link, so
  // an explicit default reads like an absent member.
  const ReadCase<PublicLink> links[] = {
      {R"([true,null,null,5,"2024-01-01T00:00:00Z"])", nullptr, bare},
      {R"([true,null,null,5,"2024-01-01T00:00:00Z",null,0])", nullptr, bare},
      {R"([true,9,null,5,"2024-01-01T00:00:00Z","",2,null,"2024-01-01T00:00:01Z",)"
       R"({"r":["R",2,"2024-01-01T00:00:00Z"]}])",
       nullptr, full},
      {R"({"enabled":true,"setBy":5,"setAt":"2024-01-01T00:00:00Z","token":"a b/\u00e9\n"})", nullptr, odd_token},
  };
  test::expect_reads<PublicLink>(links);

  // The list of origins may be absent and is then empty. A repeated origin is kept, so this is a
  // plain list, unlike the members of a group.
  const ReadCase<EmbedSetting> embeds[] = {
      {R"({"signedIn":false,"setBy":5,"setAt":"2024-01-01T00:00:00Z"})", nullptr, {false, {}, 5, utc(kJan1)}},
      {R"([true,["https://a.example","https://a.example"],5,"2024-01-01T00:00:00Z"])", nullptr,
       {true, {"https://a.example", "https://a.example"}, 5, utc(kJan1)}},
  };
  test::expect_reads<EmbedSetting>(embeds);
}

TEST(ReportSharingRead, FolderGrantMapsAndGroupMembers) {
  // The fixture supplies the members that the test does not vary. Both texts below must produce
  // this one value.
  FolderSummary folder = test::plain_folder(utc(kJan1));
  // The text gives key "5" twice, first as edit by 1 and then as manage by 2; the later one
  // stands. A repeated member name of a record is refused instead, so maps and records differ
  // here.
  folder.grants[5] = Grant{AccessLevel::Manage, 2, std::nullopt, std::nullopt};
  folder.grants[9] = Grant{AccessLevel::View, 1, std::nullopt, std::nullopt};
  folder.grants[10] = Grant{AccessLevel::View, 1, std::nullopt, std::nullopt};
  // Group grants live in a map of their own. In the array form they are the eighth of nine
  // elements, and the ninth is left out.
  folder.group_grants[4] = Grant{AccessLevel::Edit, 1, std::nullopt, std::nullopt};
  // A key given twice keeps its later grant, and "10" is a number, not a text that sorts before "5".
  const ReadCase<FolderSummary> folders[] = {
      {R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
       R"("grants":{"10":["view",1],"5":["edit",1],"9":["view",1],"5":["manage",2]},"groupGrants":{"4":["edit",1]}})",
       nullptr, folder},
      {R"([1,"F",null,3,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",)"
       R"({"5":["manage",2],"9":["view",1],"10":["view",1]},{"4":["edit",1]}])",
       nullptr, folder},
  };
  test::expect_reads<FolderSummary>(folders);

  // An empty members list reads as the plain fixture, which the last row checks.
  const GroupSummary group = test::plain_group(utc(kJan1));
  GroupSummary with_members = group;
  // The text lists 5, 3, 5. Reading drops the repeat and the order, leaving 3 and 5.
  with_members.members = {3, 5};
  const ReadCase<GroupSummary> groups[] = {
      {R"({"groupId":1,"name":"G","members":[5,3,5],"createdBy":3,"createdAt":"2024-01-01T00:00:00Z",)"
       R"("updatedAt":"2024-01-01T00:00:00Z"})",
       nullptr, with_members},
      {R"([1,"G",[5,3,5],3,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])", nullptr, with_members},
      {R"({"groupId":1,"name":"G","members":[],"createdBy":3,"createdAt":"2024-01-01T00:00:00Z",)"
       R"("updatedAt":"2024-01-01T00:00:00Z"})",
       nullptr, group},
  };
  test::expect_reads<GroupSummary>(groups);
}

TEST(ReportSharingRead, ReportManifestDocumentWithItsDatasetReferences) {
  // References and the deleted flag are left at their defaults, because the text below does not
  // mention them.
  ReportManifest sales;
  sales.version = 4;
  sales.report_id = 2;
  sales.name = "Sales";
  sales.dataset_ids = {7, 7};  // the stored order and repeats stay
  sales.saved_by = 1;
  sales.saved_at = utc(kJan1);
  constexpr std::string_view kSales =
      R"({"version":4,"reportId":2,"name":"Sales","datasetIds":[7,7],"savedBy":1,"savedAt":"2024-01-01T00:00:00Z"})";
  // parse_document reads a whole stored document, so it also judges what follows the value.
  auto read = parse_document<ReportManifest>(kSales);
  // Stops the test on failure, since the next line takes the value out of the result.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sales);
  // Spaces, tabs and line ends after the value are accepted.
  EXPECT_TRUE(parse_document<ReportManifest>(std::string(kSales) + " \n\t\r\n"));
  // The manifest text is 105 characters long. The added space is column 106, and the second
  // value's brace is column 107, where the refusal points.
  auto twice = parse_document<ReportManifest>(std::string(kSales) + " {}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "trailing characters at line 1 column 107");

  ReportManifest full = sales;
  // The two references use different homes and numbers, so a change in their order or a mix-up
  // between workspace and dataset would fail the comparison.
  full.references = {{BindingHome::Web, 1, 2}, {BindingHome::Local, 3, 4}};
  full.deleted = true;
  // An object may omit references, but an array cannot, because savedBy and savedAt come after it;
  // the first row therefore writes an empty list there. In the second row one reference is an
  // array and the other an object, and its home is given as {"local":null}, a longer spelling that
  // reads the same as the plain name. The eighth element, deleted, may be left out.
  const ReadCase<ReportManifest> manifests[] = {
      {R"([4,2,"Sales",[7,7],[],1,"2024-01-01T00:00:00Z"])", nullptr, sales},
      {R"([4,2,"Sales",[7,7],[["web",1,2],{"home":{"local":null},"workspaceId":3,"datasetId":4}],1,)"
       R"("2024-01-01T00:00:00Z",true])",
       nullptr, full},
  };
  test::expect_reads<ReportManifest>(manifests);

  // The object row lists its members backwards and uses the plain name of the third home, which
  // the manifest rows do not cover.
  const ReadCase<DatasetRef> refs[] = {
      {R"(["web",1,2])", nullptr, {BindingHome::Web, 1, 2}},
      {R"({"datasetId":2,"workspaceId":1,"home":"document"})", nullptr, {BindingHome::Document, 1, 2}},
  };
  test::expect_reads<DatasetRef>(refs);
}

// Messages are compared whole, column included. These texts are all on one line, so the column is
// the byte at which the reader gave up, and editing a row's text usually means recounting it.
TEST(ReportSharingRead, Refusals) {
  // When several required members are missing, the first in declaration order is named: a folder
  // without createdBy and createdAt reports createdBy. A short array reports how many elements it
  // had, so four elements of a link give length 4, as setAt is the fifth. Being optional does not
  // make null acceptable: references and emailSent may be absent, yet null is refused. Errors in
  // nested records point inside them: a group grant without its mode is placed at column 143, its
  // own closing brace. A map key that is no number is placed at its opening quote.
  const Refusal cases[] = {
      // Link recipients, guest shares and keep selections.
      {kRecipient, R"({"label":"A"})", "missing field `createdBy` at line 1 column 13"},
      {kRecipient, R"({"label":"A","createdBy":1,"createdAt":"2024-01-01T00:00:00Z","openCount":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 76"},
      {kRecipient, R"([])", "invalid length 0, expected struct LinkRecipient with 6 elements at line 1 column 2"},
      {kRecipient, R"(["A"])", "invalid length 1, expected struct LinkRecipient with 6 elements at line 1 column 5"},
      {kRecipient, R"("A")", "invalid type: string \"A\", expected struct LinkRecipient at line 1 column 3"},
      {kShare, R"({"emailSent":true})", "missing field `sharedAt` at line 1 column 18"},
      {kShare, R"({"sharedAt":"2024-01-01T00:00:00Z","emailSent":null})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {kShare, R"(5)", "invalid type: integer `5`, expected struct GuestShare at line 1 column 1"},
      {kKeep, R"({"selectedBy":1})", "missing field `selectedAt` at line 1 column 16"},
      {kKeep, R"({"selectedAt":"yesterday","selectedBy":1})", "input contains invalid characters at line 1 column 25"},
      {kKeep, R"({"selectedAt":"2024-01-01","selectedBy":1})", "premature end of input at line 1 column 26"},
      {kKeep, R"({"selectedAt":"2024-01-01T00:00:00Z","selectedBy":1,"reports":true,"reports":false})",
       "duplicate field `reports` at line 1 column 76"},
      {kKeep, R"([])", "invalid length 0, expected struct KeepSelection with 4 elements at line 1 column 2"},
      {kKeep, R"(["2024-01-01T00:00:00Z"])",
       "invalid length 1, expected struct KeepSelection with 4 elements at line 1 column 24"},
      {kKeep, R"(null)", "invalid type: null, expected struct KeepSelection at line 1 column 4"},

      // Report manifests and dataset references: required members in declaration order, and the
      // short array forms, where a missing `references` is never the one reported.
      {kManifest, R"({"reportId":2,"name":"S","datasetIds":[],"savedBy":1})",
       "missing field `version` at line 1 column 53"},
      {kManifest,
       R"({"version":4,"reportId":2,"name":"S","datasetIds":[],"references":null,"savedBy":1,"savedAt":"2024-01-01T00:00:00Z"})",
       "invalid type: null, expected a sequence at line 1 column 70"},
      {kManifest,
       R"({"version":4,"reportId":2,"name":"S","datasetIds":[],"references":[["web",1,2],{"workspaceId":1,"datasetId":2}],)"
       R"("savedBy":1,"savedAt":"2024-01-01T00:00:00Z"})",
       "missing field `home` at line 1 column 110"},
      {kManifest, R"([])", "invalid length 0, expected struct ReportManifest with 8 elements at line 1 column 2"},
      {kManifest, R"([4,2,"S"])", "invalid length 3, expected struct ReportManifest with 8 elements at line 1 column 9"},
      {kManifest, R"([4,2,"S",[],[]])", "invalid length 5, expected struct ReportManifest with 8 elements at line 1 column 15"},
      {kManifest, R"([4,2,"S",[],[],1])",
       "invalid length 6, expected struct ReportManifest with 8 elements at line 1 column 17"},
      {kRef, R"(["web"])", "invalid length 1, expected struct DatasetRef with 3 elements at line 1 column 7"},
      {kRef, R"([])", "invalid length 0, expected struct DatasetRef with 3 elements at line 1 column 2"},
      {kRef, R"({"workspaceId":1,"datasetId":2})", "missing field `home` at line 1 column 31"},
      {kRef, R"({"home":"cloud","workspaceId":1,"datasetId":2})",
       "unknown variant `cloud`, expected one of `document`, `local`, `web` at line 1 column 15"},

      // Public links and embed settings: a missing optional member before a required one is
      // never the one reported.
      {kLink, R"([])", "invalid length 0, expected struct PublicLink with 10 elements at line 1 column 2"},
      {kLink, R"([true,null,null])", "invalid length 3, expected struct PublicLink with 10 elements at line 1 column 16"},
      {kLink, R"([true,null,null,5])",
       "invalid length 4, expected struct PublicLink with 10 elements at line 1 column 18"},
      {kLink, R"({"token":"t","setBy":5})", "missing field `enabled` at line 1 column 23"},
      {kLink, R"({"enabled":true,"setAt":"2024-01-01T00:00:00Z"})", "missing field `setBy` at line 1 column 47"},
      {kLink, R"({"enabled":true,"setBy":5})", "missing field `setAt` at line 1 column 26"},
      {kLink, R"({"enabled":true,"setBy":5,"setAt":"2024-01-01T00:00:00Z","recipients":{"a":{"label":"A"}}})",
       "missing field `createdBy` at line 1 column 88"},
      {kEmbed, R"([])", "invalid length 0, expected struct EmbedSetting with 4 elements at line 1 column 2"},
      {kEmbed, R"([true,[]])", "invalid length 2, expected struct EmbedSetting with 4 elements at line 1 column 9"},
      {kEmbed, R"({"signedIn":true,"signedIn":false,"setBy":5,"setAt":"2024-01-01T00:00:00Z"})",
       "duplicate field `signedIn` at line 1 column 27"},
      {kEmbed, R"({"setAt":"2024-01-01T00:00:00Z","setBy":5})", "missing field `signedIn` at line 1 column 42"},
      {kEmbed, R"({"signedIn":true,"setAt":"2024-01-01T00:00:00Z"})", "missing field `setBy` at line 1 column 48"},

      // Grants, folder and group summaries, connection fields.
      {kGrant, R"({"mode":"edit"})", "missing field `grantedBy` at line 1 column 15"},
      {kGrant, R"({"mode":"edit","grantedBy":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {kGrant, R"({"mode":"edit","grantedBy":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 30"},
      {kGrant, R"([])", "invalid length 0, expected struct Grant with 4 elements at line 1 column 2"},
      {kGrant, R"({"mode":"view","grantedBy":1,"share":{"emailSent":true}})",
       "missing field `sharedAt` at line 1 column 55"},
      {kGrant, R"({"mode":"view","grantedBy":1,"share":5})",
       "invalid type: integer `5`, expected struct GuestShare at line 1 column 38"},
      {kFolder, R"({})", "missing field `folderId` at line 1 column 2"},
      {kFolder, R"({"folderId":1,"name":"F","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `createdBy` at line 1 column 60"},
      {kFolder, R"({"folderId":1,"name":"F","createdBy":3,"updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `createdAt` at line 1 column 74"},
      {kFolder, R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-01-01T00:00:00Z"})",
       "missing field `updatedAt` at line 1 column 74"},
      {kFolder,
       R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
       R"("grants":null})",
       "invalid type: null, expected a map at line 1 column 122"},
      {kFolder,
       R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
       R"("grants":{"x":{"mode":"view","grantedBy":1}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 120"},
      {kFolder,
       R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
       R"("groupGrants":{"4":{"grantedBy":1}}})",
       "missing field `mode` at line 1 column 143"},
      {kFolder, R"([1,"F",null,3,"2024-01-01T00:00:00Z"])",
       "invalid length 5, expected struct FolderSummary with 9 elements at line 1 column 37"},
      {kGroup, R"({"groupId":1,"groupId":1,"name":"G"})", "duplicate field `groupId` at line 1 column 22"},
      {kGroup, R"({"groupId":1,"name":"G","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `createdBy` at line 1 column 94"},
      {kGroup, R"([1,"G",[],3,"2024-01-01T00:00:00Z"])",
       "invalid length 5, expected struct GroupSummary with 6 elements at line 1 column 35"},
      {kField, R"({"fromField":"region","toField":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {kField, R"({"toField":"area"})", "missing field `fromField` at line 1 column 18"},
      {kField, R"(["region"])", "invalid length 1, expected struct ConnectionField with 2 elements at line 1 column 10"},
  };
  // Runs every row through the reader named in its first column; a text that reads without error
  // fails its row too.
  expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
