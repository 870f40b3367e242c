// Reading the catalog document and the records it holds, as stored texts give them: which members
// are required, what an absent or null member becomes, the array forms, the id-keyed maps, and the
// exact refusals with their positions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/catalog_fixtures.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::kJan1;

using test::kCalcRef;
using test::kCatalog;
using test::kConnection;
using test::kEmbed;
using test::kField;
using test::kFolder;
using test::kGrant;
using test::kGroup;
using test::kLink;
using test::kMark;
using test::kReplay;
using test::kReport;
using test::kSaved;

using test::read_error;
using test::utc;

using test::expect_refusals;
using test::Refusal;

// Reads one text that must be accepted. A refusal is recorded as a test failure naming the text
// and the error, and a default T comes back, so the test runs on and T must be default
// constructible.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::read_json_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  // EXPECT_TRUE does not stop the function, so a refused result still arrives here and must not be
  // dereferenced.
  return r ? *r : T{};
}

// Pointer to the reader that returns the refusal text for a DatasetSummary. It fills the first
// slot of the refusal tables below, as kLink and kFolder do for their types.
constexpr auto kDataset = &read_error<DatasetSummary>;


// --- Public links and embed settings

TEST(PublicLinkRead, WrittenFormsReadBack) {
  // Every optional member gets a value here, so the expected text names each key once and in
  // written order.
  PublicLink link;
  link.enabled = true;
  link.group_id = 4;
  // The fixture instant counts in seconds: 60 past kJan1 is written as 00:01:00 on 2024-01-01.
  link.expires_at = utc(kJan1 + 60);
  link.set_by = 3;
  link.set_at = utc(kJan1);
  link.token = "tok";
  link.created_by = 2;
  link.created_at = utc(kJan1);
  link.opened_at = utc(kJan1 + 1);
  // The two empty optionals between the creation time and the open count leave no key in the
  // written recipient, while the count of 1 appears as openCount.
  link.recipients["a"] = LinkRecipient{"Ann", 3, utc(kJan1), std::nullopt, std::nullopt, 1};
  test::expect_form(link,
                    R"({"enabled":true,"groupId":4,"expiresAt":"2024-01-01T00:01:00Z","setBy":3,)"
                    R"("setAt":"2024-01-01T00:00:00Z","token":"tok","createdBy":2,"createdAt":"2024-01-01T00:00:00Z",)"
                    R"("openedAt":"2024-01-01T00:00:01Z","recipients":{"a":{"label":"Ann","createdBy":3,)"
                    R"("createdAt":"2024-01-01T00:00:00Z","openCount":1}}})");
  // Empty members are not all written alike. Group and expiry stay as explicit nulls and creator 0
  // is written, but an empty token, creation time, opening time and recipient map leave no key at
  // all.
  test::expect_form(PublicLink{false, {}, {}, 3, utc(kJan1), {}, 0, {}, {}, {}},
                    R"({"enabled":false,"groupId":null,"expiresAt":null,"setBy":3,"setAt":"2024-01-01T00:00:00Z",)"
                    R"("createdBy":0})");
  // Origins are a plain list: the same address given twice is written twice, with no merging.
  test::expect_form(EmbedSetting{true, {"https://a.example", "https://a.example"}, 3, utc(kJan1)},
                    R"({"signedIn":true,"origins":["https://a.example","https://a.example"],"setBy":3,)"
                    R"("setAt":"2024-01-01T00:00:00Z"})");
}

TEST(PublicLinkRead, AbsentAndNullMembers) {
  // The initializer follows declaration order, which is also the order of the array form: enabled,
  // group, expiry, setter, set time, token, creator, creation time, opening time, recipients.
  const PublicLink bare{true, {}, {}, 3, utc(kJan1), {}, 0, {}, {}, {}};
  // Only the three required members: no group, expiry, token, times or recipients, creator 0.
  EXPECT_EQ(read_ok<PublicLink>(R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z"})"), bare);
  // Null is none for the optional members, and unknown members are skipped whatever they hold.
  EXPECT_EQ(read_ok<PublicLink>(R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":3,"x":[{"y":null}],)"
                                R"("setAt":"2024-01-01T00:00:00Z","token":null,"createdAt":null,"openedAt":null})"),
            bare);
  // The array form may end after `setAt`; the members after it take their defaults.
  EXPECT_EQ(read_ok<PublicLink>(R"([true,null,null,3,"2024-01-01T00:00:00Z"])"), bare);
  // An empty recipients object equals an absent one. A null there is refused, as the refusals
  // below show, so the two must not be treated as interchangeable.
  EXPECT_EQ(read_ok<PublicLink>(R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","recipients":{}})"), bare);

  // Absent origins become an empty list. In the array form they hold the second place, so they
  // cannot be skipped when the later members are given.
  EXPECT_EQ(read_ok<EmbedSetting>(R"({"signedIn":false,"setBy":1,"setAt":"2024-01-01T00:00:00Z","z":{}})"),
            (EmbedSetting{false, {}, 1, utc(kJan1)}));
  EXPECT_EQ(read_ok<EmbedSetting>(R"([true,["https://b.example"],1,"2024-01-01T00:00:00Z"])"),
            (EmbedSetting{true, {"https://b.example"}, 1, utc(kJan1)}));
}

// A repeated tag inside the recipients map is accepted and the later entry wins, unlike a repeated
// member name of a record, which is refused as a duplicate field.
TEST(PublicLinkRead, RecipientsAreKeyedByTagInByteOrderLastWins) {
  // The tags arrive as b, a, the empty string, then a again. The empty string is a valid tag, and
  // the order in the text has no effect on the order in the map.
  const PublicLink link = read_ok<PublicLink>(
      R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","recipients":{)"
      R"("b":{"label":"B","createdBy":1,"createdAt":"2024-01-01T00:00:00Z"},)"
      R"("a":{"label":"A1","createdBy":1,"createdAt":"2024-01-01T00:00:00Z"},)"
      R"("":{"label":"none","createdBy":1,"createdAt":"2024-01-01T00:00:00Z"},)"
      R"("a":{"label":"A2","createdBy":2,"createdAt":"2024-01-01T00:00:00Z"}}})");
  // Four entries with one repeated tag leave three. This is an ASSERT because the iterator steps
  // below would run past the end of a shorter map.
  ASSERT_EQ(link.recipients.size(), 3u);
  auto it = link.recipients.begin();
  EXPECT_EQ(it->first, "");
  EXPECT_EQ((++it)->first, "a");
  // The second entry for a replaces the first as a whole, so both the label and the creator come
  // from it.
  EXPECT_EQ(it->second.label, "A2");
  EXPECT_EQ(it->second.created_by, 2u);
  EXPECT_EQ((++it)->first, "b");
}

// The position is part of what is checked. A wrong scalar is reported at its last character, a
// repeated key at its closing quote, a missing member at the closing brace, and a list where a map
// belongs just before its bracket.
TEST(PublicLinkRead, Refusals) {
  // The length in an array refusal is the index of the first required member not given, not the
  // number of elements. A PublicLink of [true] skips over group and expiry, which have defaults,
  // and stops at setBy, index 3. For an EmbedSetting the same text gives 2, since only origins can
  // be defaulted before setBy.
  const Refusal cases[] = {
      {kLink, R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","createdBy":null})",
       "invalid type: null, expected u64 at line 1 column 73"},
      {kLink, R"({"setBy":3})", "missing field `enabled` at line 1 column 11"},
      {kLink, R"([true,null])", "invalid length 3, expected struct PublicLink with 10 elements at line 1 column 11"},
      {kLink, R"([true])", "invalid length 3, expected struct PublicLink with 10 elements at line 1 column 6"},
      {kLink, R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","recipients":null})",
       "invalid type: null, expected a map at line 1 column 74"},
      {kLink, R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","recipients":[]})",
       "invalid type: sequence, expected a map at line 1 column 70"},
      {kLink, R"({"enabled":true,"setBy":3,"setAt":"2024-01-01T00:00:00Z","recipients":{},"recipients":{}})",
       "duplicate field `recipients` at line 1 column 85"},
      {kLink, R"({"enabled":"true","setBy":3,"setAt":"2024-01-01T00:00:00Z"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {kLink, R"({"enabled":true,"setBy":-3,"setAt":"2024-01-01T00:00:00Z"})",
       "invalid value: integer `-3`, expected u64 at line 1 column 26"},
      {kLink, R"(null)", "invalid type: null, expected struct PublicLink at line 1 column 4"},
      {kEmbed, R"({"signedIn":true,"origins":null,"setBy":1,"setAt":"2024-01-01T00:00:00Z"})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {kEmbed, R"([true,[],1])", "invalid length 3, expected struct EmbedSetting with 4 elements at line 1 column 11"},
      {kEmbed, R"([true])", "invalid length 2, expected struct EmbedSetting with 4 elements at line 1 column 6"},
      {kEmbed, R"([true,[],1,"2024-01-01T00:00:00Z",5])", "trailing characters at line 1 column 35"},
      {kEmbed, R"({"signedIn":true,"origins":[1],"setBy":1,"setAt":"2024-01-01T00:00:00Z"})",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
  };
  expect_refusals(cases);
}

// --- Report and dataset summaries

constexpr std::string_view kReportHead =
    R"("reportId":2,"name":"R","version":1,"datasetCount":0,"createdAt":"2024-01-01T00:00:00Z",)"
    R"("updatedAt":"2024-01-01T00:00:00Z")";

// The value that the head text above reads to. The dataset count is left at its default, which has
// to agree with the 0 in the head; the default kind is written as dashboard.
ReportSummary bare_report() {
  ReportSummary r;
  r.report_id = 2;
  r.name = "R";
  r.version = 1;
  r.created_at = utc(kJan1);
  r.updated_at = utc(kJan1);
  return r;
}

// Closes the head and some further members into one object. The comma is put in unconditionally,
// so members must not be empty; tests that want the head alone add the braces themselves. The head
// is 122 characters long, so with the brace and comma the members start at column 125, and any
// change to it moves the columns expected below.
std::string report_with(std::string_view members) { return fmt::format("{{{},{}}}", kReportHead, members); }

TEST(SummaryRead, ReportSummaryWrittenWithItsKeepMark) {
  ReportSummary r = bare_report();
  r.keep = true;
  r.kept_by = 7;
  r.kept_at = utc(kJan1 + 5);
  r.kind = "printable";
  // Map keys are numbers in memory but JSON object keys are strings, so id 9 is written as a
  // quoted 9. The empty group grants leave no key.
  r.grants[9] = Grant{AccessLevel::View, 1, std::nullopt, std::nullopt};
  test::expect_form(r, report_with(R"("deleted":false,"folderId":null,"datasetIds":[],"publicLink":null,"embed":null,)"
                                   R"("keep":true,"keptBy":7,"keptAt":"2024-01-01T00:00:05Z","kind":"printable",)"
                                   R"("grants":{"9":{"mode":"view","grantedBy":1}})"));
  // Without a keep mark the summary is written as before the mark existed.
  test::expect_form(bare_report(), report_with(R"("deleted":false,"folderId":null,"datasetIds":[],)"
                                               R"("publicLink":null,"embed":null,"kind":"dashboard")"));
}

TEST(SummaryRead, ReportSummaryAbsentNullAndArrayForms) {
  const ReportSummary bare = bare_report();
  // Doubled braces are literal ones in a fmt format, so this yields the head between a single pair
  // of braces.
  EXPECT_EQ(read_ok<ReportSummary>(fmt::format("{{{}}}", kReportHead)), bare);
  EXPECT_EQ(read_ok<ReportSummary>(report_with(R"("folderId":null,"keptBy":null,"keptAt":null,"publicLink":null,)"
                                               R"("embed":null,"unknown":{"a":[1]})")),
            bare);
  // Six elements are enough, because updatedAt is the last required member. Stopping one earlier
  // is refused with length 5.
  EXPECT_EQ(read_ok<ReportSummary>(R"([2,"R",1,0,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])"), bare);

  ReportSummary kind = bare;
  kind.kind = "printable";
  EXPECT_EQ(read_ok<ReportSummary>(report_with(R"("kind":"printable")")), kind);
  // An empty kind is kept as given and does not fall back to the default. Only leaving the member
  // out gives dashboard, and null is refused.
  kind.kind = "";
  EXPECT_EQ(read_ok<ReportSummary>(report_with(R"("kind":"")")), kind);

  // The keep members and the grant maps in the array form, in declaration order.
  ReportSummary kept = bare;
  // The reader does not tie the keep members together: here the mark is set with a user but a null
  // time, and that is accepted.
  kept.keep = true;
  kept.kept_by = 4;
  kept.group_grants[3] = Grant{AccessLevel::Admin, 1, std::nullopt, std::nullopt};
  // The group grant is itself in array form inside a map inside an array, so a nested record may
  // use either form whatever its parent uses.
  EXPECT_EQ(read_ok<ReportSummary>(R"([2,"R",1,0,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",false,null,[],[],)"
                                   R"(null,null,true,4,null,"dashboard",{},{"3":["admin",1]}])"),
            kept);
}

// Ids are compared as numbers. As text, 10 would come before 2 and 9; the expected order is 2, 9,
// 10.
TEST(SummaryRead, GrantMapsAreOrderedByIdLastWins) {
  const ReportSummary r = read_ok<ReportSummary>(report_with(
      R"("grants":{"10":{"mode":"edit","grantedBy":1},"9":{"mode":"view","grantedBy":1},)"
      R"("2":{"mode":"view","grantedBy":1},"9":{"mode":"admin","grantedBy":5}})"));
  ASSERT_EQ(r.grants.size(), 3u);
  auto it = r.grants.begin();
  EXPECT_EQ(it->first, 2u);
  EXPECT_EQ((++it)->first, 9u);
  // The later entry for 9 replaces the whole grant, both its level and who granted it.
  EXPECT_EQ(it->second, (Grant{AccessLevel::Admin, 5, std::nullopt, std::nullopt}));
  EXPECT_EQ((++it)->first, 10u);
}

TEST(SummaryRead, DatasetSummaryAbsentNullAndArrayForms) {
  // Only the id and the name are required, so everything else stays at the type's defaults.
  DatasetSummary bare;
  bare.dataset_id = 4;
  bare.name = "D";
  // No folder, dates or keep mark; creator 0, no stored bytes; the default binding.
  const DatasetSummary read = read_ok<DatasetSummary>(R"({"datasetId":4,"name":"D"})");
  EXPECT_EQ(read, bare);
  // Checked against literal values because the comparison above has default-made members on both
  // sides and would still pass if a default changed.
  EXPECT_EQ(read.binding, (BindingSummary{BindingMode::Kept, std::nullopt, false, true}));
  EXPECT_EQ(read_ok<DatasetSummary>(R"({"datasetId":4,"name":"D","folder":null,"deletedAt":null,"createdAt":null,)"
                                    R"("updatedAt":null,"keptBy":null,"keptAt":null,"x":null})"),
            bare);
  // Two elements suffice, the required members being the first two. One element is refused below
  // with length 1.
  EXPECT_EQ(read_ok<DatasetSummary>(R"([4,"D"])"), bare);

  DatasetSummary kept = bare;
  kept.keep = true;
  kept.kept_by = 3;
  kept.kept_at = utc(kJan1);
  kept.stored_bytes = 10;
  // Unknown creation and update times are written as null, while an absent folder and deletion
  // time leave no key. The default binding is written with its mode alone.
  test::expect_form(kept, R"({"datasetId":4,"name":"D","deleted":false,"createdBy":0,"createdAt":null,)"
                          R"("updatedAt":null,"keep":true,"keptBy":3,"keptAt":"2024-01-01T00:00:00Z",)"
                          R"("binding":{"mode":"kept"},"storedBytes":10})");
  // All 14 places are filled here, so a member added, removed or moved in the declaration breaks
  // this text.
  EXPECT_EQ(read_ok<DatasetSummary>(R"([4,"D",null,false,false,null,0,null,null,true,3,"2024-01-01T00:00:00Z",)"
                                    R"({"mode":"kept"},10])"),
            kept);
}

// Leaving a member out and giving null differ for those with non-optional types: a report without
// kind, keep or grants reads with defaults, but null in any of them is refused.
TEST(SummaryRead, Refusals) {
  // Columns for texts made by report_with count from 125: the key kind with its colon takes 125 to
  // 131, so null ends at 135. With several required members absent, the first in declaration order
  // is named, here version and not createdAt. A whole number written as 2.0 is still refused for
  // an integer, and the id key 007 fails at its second digit, column 137.
  const std::string report_cases[][2] = {
      {report_with(R"("kind":null)"), "invalid type: null, expected a string at line 1 column 135"},
      {R"({"reportId":2,"name":"R","datasetCount":0,"updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `version` at line 1 column 77"},
      {R"({"reportId":2,"name":"R","version":1,"datasetCount":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 54"},
      {R"({"reportId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"reportId":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 15"},
      {R"({"reportId":2,"name":"R","version":1,"datasetCount":2.0})",
       "invalid type: floating point `2.0`, expected usize at line 1 column 55"},
      {report_with(R"("deleted":null)"), "invalid type: null, expected a boolean at line 1 column 138"},
      {report_with(R"("keep":null)"), "invalid type: null, expected a boolean at line 1 column 135"},
      {report_with(R"("datasetIds":null)"), "invalid type: null, expected a sequence at line 1 column 141"},
      {report_with(R"("references":null)"), "invalid type: null, expected a sequence at line 1 column 141"},
      {report_with(R"("grants":null)"), "invalid type: null, expected a map at line 1 column 137"},
      {report_with(R"("groupGrants":null)"), "invalid type: null, expected a map at line 1 column 142"},
      {report_with(R"("name":"R")"), "duplicate field `name` at line 1 column 130"},
      {report_with(R"("grants":{"007":{"mode":"view","grantedBy":1}})"), "invalid number at line 1 column 137"},
      {report_with(R"("grants":{"x":{"mode":"view","grantedBy":1}})"),
       "invalid value: expected key to be a number in quotes at line 1 column 135"},
      {report_with(R"("keptAt":"yesterday")"), "input contains invalid characters at line 1 column 144"},
      {R"([2,"R",1,0,"2024-01-01T00:00:00Z"])",
       "invalid length 5, expected struct ReportSummary with 19 elements at line 1 column 34"},
      {R"([2,"R",1,0,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",false,null,[],[],null,null,false,null,null,)"
       R"("dashboard",{},{},1])",
       "trailing characters at line 1 column 119"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed.
  for (const auto& [text, error] : report_cases) EXPECT_EQ(read_error<ReportSummary>(text), error) << text;

  // A repeated member is refused even when both values are equal, at the second key's closing
  // quote: column 26 for datasetId.
  const Refusal cases[] = {
      {kDataset, R"({"datasetId":4,"name":"D","binding":null})",
       "invalid type: null, expected struct BindingSummary at line 1 column 40"},
      {kDataset, R"([4])", "invalid length 1, expected struct DatasetSummary with 14 elements at line 1 column 3"},
      {kDataset, R"([])", "invalid length 0, expected struct DatasetSummary with 14 elements at line 1 column 2"},
      {kDataset, R"({"datasetId":4,"datasetId":4,"name":"D"})", "duplicate field `datasetId` at line 1 column 26"},
      {kDataset, R"({"name":"D"})", "missing field `datasetId` at line 1 column 12"},
      {kDataset, R"({"datasetId":4,"name":"D","storedBytes":null})",
       "invalid type: null, expected u64 at line 1 column 44"},
      {kDataset, R"({"datasetId":4,"name":"D","createdBy":null})",
       "invalid type: null, expected u64 at line 1 column 42"},
      {kDataset, R"({"datasetId":4,"name":"D","folder":7})",
       "invalid type: integer `7`, expected a string at line 1 column 36"},
  };
  expect_refusals(cases);
}

// --- Folder and group summaries, grants and connection fields

TEST(FolderGroupRead, AbsentNullAndArrayForms) {
  const FolderSummary folder = test::plain_folder(utc(kJan1));
  // The tail carries no braces, so it can be placed in both the folder and the group texts, whose
  // last required members are the same.
  constexpr std::string_view kFolderTail =
      R"("createdBy":3,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z")";
  EXPECT_EQ(read_ok<FolderSummary>(fmt::format(R"({{"folderId":1,"name":"F",{}}})", kFolderTail)), folder);
  EXPECT_EQ(read_ok<FolderSummary>(fmt::format(R"({{"folderId":1,"name":"F","parentId":null,{},"u":1}})", kFolderTail)),
            folder);
  // The null in third place is the parent folder. It has a default, but must be given here to
  // reach the members after it.
  EXPECT_EQ(read_ok<FolderSummary>(R"([1,"F",null,3,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])"), folder);

  GroupSummary group = test::plain_group(utc(kJan1));
  EXPECT_EQ(read_ok<GroupSummary>(fmt::format(R"({{"groupId":1,"name":"G",{}}})", kFolderTail)), group);
  EXPECT_EQ(read_ok<GroupSummary>(R"([1,"G",[],3,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])"), group);
  group.members = {1, 5};
  // Group members behave as a set: 5, 1, 5 reads as 1 and 5, with the repeat dropped without a
  // refusal.
  EXPECT_EQ(read_ok<GroupSummary>(fmt::format(R"({{"groupId":1,"name":"G","members":[5,1,5],{}}})", kFolderTail)),
            group);

  EXPECT_EQ(read_ok<Grant>(R"({"mode":"edit","grantedBy":7})"), (Grant{AccessLevel::Edit, 7, std::nullopt, std::nullopt}));
  // An access level may also be an object whose single key is the level name and whose value is
  // null. Any other value there, such as 1, is refused.
  EXPECT_EQ(read_ok<Grant>(R"({"mode":{"manage":null},"grantedBy":7,"expiresAt":null,"share":null,"x":[]})"),
            (Grant{AccessLevel::Manage, 7, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok<Grant>(R"(["admin",7])"), (Grant{AccessLevel::Admin, 7, std::nullopt, std::nullopt}));
  // Compares two readings with each other, which fixes the array order as source field, then
  // target field. If both were refused, the two defaults would be equal, but read_ok has already
  // recorded the failures.
  EXPECT_EQ(read_ok<ConnectionField>(R"(["a","b"])"), read_ok<ConnectionField>(R"({"fromField":"a","toField":"b"})"));
}

TEST(FolderGroupRead, Refusals) {
  // Level names are matched by exact case, so Edit is unknown. A null level fails at its first
  // letter, column 9, unlike a null number or list, which fails at its last. The premature end for
  // expiresAt is about the date text, which lacks its time part, not about the JSON.
  const Refusal cases[] = {
      {kFolder, R"([1,"F"])", "invalid length 3, expected struct FolderSummary with 9 elements at line 1 column 7"},
      {kFolder, R"({"folderId":1,"createdBy":3})", "missing field `name` at line 1 column 28"},
      {kFolder, R"({"folderId":1,"name":"F","name":"F"})", "duplicate field `name` at line 1 column 31"},
      {kFolder, R"({"folderId":1,"name":"F","grants":[]})",
       "invalid type: sequence, expected a map at line 1 column 34"},
      {kGroup, R"([1,"G"])", "invalid length 3, expected struct GroupSummary with 6 elements at line 1 column 7"},
      {kGroup, R"({"groupId":1,"name":"G","members":null})",
       "invalid type: null, expected a sequence at line 1 column 38"},
      {kGroup, R"({"groupId":1,"name":"G","members":[-1]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {kGrant, R"({"mode":"owner","grantedBy":7})",
       "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 15"},
      {kGrant, R"({"mode":"Edit","grantedBy":7})",
       "unknown variant `Edit`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 14"},
      {kGrant, R"({"mode":null,"grantedBy":7})", "expected value at line 1 column 9"},
      {kGrant, R"({"mode":{"view":1},"grantedBy":7})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {kGrant, R"({"x":1})", "missing field `mode` at line 1 column 7"},
      {kGrant, R"(["view"])", "invalid length 1, expected struct Grant with 4 elements at line 1 column 8"},
      {kGrant, R"({"mode":"view","mode":"view","grantedBy":7})", "duplicate field `mode` at line 1 column 21"},
      {kGrant, R"({"mode":"view","grantedBy":7,"expiresAt":"2024-01-01"})",
       "premature end of input at line 1 column 53"},
      {kField, R"({"fromField":"a"})", "missing field `toField` at line 1 column 17"},
      {kField, R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {kField, R"(null)", "invalid type: null, expected struct ConnectionField at line 1 column 4"},
  };
  expect_refusals(cases);
}

// --- The catalog

using test::catalog_with;

TEST(CatalogRead, ThreeCountersAreAWholeCatalog) {
  const Catalog fresh{};
  EXPECT_EQ(read_ok<Catalog>(fmt::format("{{{}}}", test::kCatalogHead)), fresh);
  // nextSnapshotId is accepted as another name for the third counter, nextSavedVersionId.
  EXPECT_EQ(read_ok<Catalog>(R"({"nextReportId":1,"nextDatasetId":1,"nextSnapshotId":1})"), fresh);
  EXPECT_EQ(read_ok<Catalog>("[1,1,1]"), fresh);
  EXPECT_EQ(read_ok<Catalog>(catalog_with(R"("reports":{},"supportCopy":null,"keepSelection":null,"q":[1])")), fresh);
  // The comparisons above only show that reading matches a default Catalog, not what the defaults
  // are. The sum of 6 checks that the six counters missing from the text start at 1 each.
  EXPECT_EQ(fresh.next_folder_id + fresh.next_group_id + fresh.next_connection_id + fresh.next_summary_calc_id +
                fresh.next_saved_query_id + fresh.next_replay_query_id,
            6u);
  EXPECT_EQ(fresh.grant_rule, GrantRule::Nearest);

  // Keys come out in numeric order; of a key given twice the later value stands.
  const Catalog c = read_ok<Catalog>(catalog_with(
      R"("groups":{"10":{"groupId":10,"name":"a","createdBy":1,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"},)"
      R"("9":[9,"b",[],1,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"],)"
      R"("2":[2,"c",[],1,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"],)"
      R"("9":[9,"d",[],1,"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"]})"));
  ASSERT_EQ(c.groups.size(), 3u);
  auto it = c.groups.begin();
  EXPECT_EQ(it->first, 2u);
  // The name d comes from the second entry for 9; b from the first is gone.
  EXPECT_EQ((++it)->second.name, "d");
  EXPECT_EQ((++it)->first, 10u);
}

TEST(CatalogRead, CatalogOnlyRecords) {
  // The fifth member is optional and absent here. The array form may likewise stop after the
  // fourth.
  EXPECT_EQ(read_ok<SupportCopyMark>(R"({"ticketId":1,"sourceTenantId":2,"sourceReportId":3,"createdAt":"2024-01-01T00:00:00Z"})"),
            (SupportCopyMark{1, 2, 3, utc(kJan1), std::nullopt}));
  EXPECT_EQ(read_ok<SupportCopyMark>(R"([1,2,3,"2024-01-01T00:00:00Z"])"), (SupportCopyMark{1, 2, 3, utc(kJan1), std::nullopt}));
  EXPECT_EQ(read_ok<ReplayQuerySummary>(R"({"replayQueryId":1,"name":"Q","ownerUserId":3,"updatedAt":"2024-01-01T00:00:00Z"})"),
            (ReplayQuerySummary{1, "Q", std::nullopt, 3, utc(kJan1), false}));
  // The third member is optional but must hold its place as null, since the required owner comes
  // after it. The last one, readOnly, is left off and becomes false.
  EXPECT_EQ(read_ok<ReplayQuerySummary>(R"([1,"Q",null,3,"2024-01-01T00:00:00Z"])"),
            (ReplayQuerySummary{1, "Q", std::nullopt, 3, utc(kJan1), false}));
  // Unlike the third member of a replay query, the folder of a saved query is required, and null
  // for it is refused.
  EXPECT_EQ(read_ok<SavedQuerySummary>(R"([1,"Q",{"mine":null},3,"2024-01-01T00:00:00Z"])"),
            (SavedQuerySummary{1, "Q", SavedQueryFolder::Mine, 3, utc(kJan1)}));
  // An empty fields list is accepted, but the member itself must be present.
  EXPECT_EQ(read_ok<DatasetConnectionSummary>(R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne",)"
                                              R"("fields":[],"createdBy":1,"createdAt":"2024-01-01T00:00:00Z",)"
                                              R"("updatedAt":"2024-01-01T00:00:00Z"})"),
            (DatasetConnectionSummary{1, 1, 2, ConnectionKind::OneToOne, {}, 1, utc(kJan1), utc(kJan1)}));
  // Dataset ids keep their order and repeats, so 3, 2, 3 stays as it is, unlike the members of a
  // group.
  EXPECT_EQ(read_ok<SummaryCalcRef>(R"([1,"M",2,[3,2,3],1,"2024-01-01T00:00:00Z"])"),
            (SummaryCalcRef{1, "M", 2, {3, 2, 3}, 1, utc(kJan1)}));
}

// A refusal inside a nested record is reported where that record fails: the dataset without a name
// is refused at its own closing brace, column 90, not at the end of the catalog.
TEST(CatalogRead, Refusals) {
  // The two names of the third counter share one slot, so giving both is a duplicate in either
  // order, and the refusal names nextSavedVersionId even when nextSnapshotId came second. In texts
  // made by catalog_with the extra members start at column 60, so a null after the key reports
  // ends at 73. Id keys allow no space, plus sign or leading zero, and are checked before their
  // value is read.
  const Refusal cases[] = {
      {kCatalog, R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"nextSnapshotId":1})",
       "duplicate field `nextSavedVersionId` at line 1 column 75"},
      {kCatalog, R"({"nextReportId":1,"nextSnapshotId":1,"nextDatasetId":1,"nextSavedVersionId":1})",
       "duplicate field `nextSavedVersionId` at line 1 column 75"},
      {kCatalog, R"({"nextReportId":1})", "missing field `nextDatasetId` at line 1 column 18"},
      {kCatalog, catalog_with(R"("reports":null)"), "invalid type: null, expected a map at line 1 column 73"},
      {kCatalog, catalog_with(R"("nextGroupId":"2")"), "invalid type: string \"2\", expected u64 at line 1 column 76"},
      {kCatalog, catalog_with(R"("nextFolderId":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 77"},
      {kCatalog, catalog_with(R"("grantRule":"Highest")"),
       "unknown variant `Highest`, expected `nearest` or `highest` at line 1 column 80"},
      {kCatalog, catalog_with(R"("grantRule":null)"), "expected value at line 1 column 72"},
      {kCatalog, catalog_with(R"("supportCopy":null,"supportCopy":null)"),
       "duplicate field `supportCopy` at line 1 column 91"},
      {kCatalog, catalog_with(R"("reports":{" 1":1})"),
       "invalid value: expected key to be a number in quotes at line 1 column 71"},
      {kCatalog, catalog_with(R"("reports":{"+1":1})"),
       "invalid value: expected key to be a number in quotes at line 1 column 71"},
      {kCatalog, catalog_with(R"("reports":{"01":1})"), "invalid number at line 1 column 73"},
      {kCatalog, catalog_with(R"("datasets":{"1":{"datasetId":1}})"), "missing field `name` at line 1 column 90"},
      {kMark, R"({"ticketId":1,"sourceTenantId":2,"sourceReportId":3})", "missing field `createdAt` at line 1 column 52"},
      {kMark, "[1,2,3]", "invalid length 3, expected struct SupportCopyMark with 5 elements at line 1 column 7"},
      {kReplay, R"({"replayQueryId":1,"name":"Q","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `ownerUserId` at line 1 column 65"},
      {kReplay, R"([1,"Q"])", "invalid length 3, expected struct ReplayQuerySummary with 6 elements at line 1 column 7"},
      {kReplay, R"({"replayQueryId":1,"name":"Q","ownerUserId":3,"updatedAt":"2024-01-01T00:00:00Z","readOnly":null})",
       "invalid type: null, expected a boolean at line 1 column 96"},
      {kSaved, R"({"savedQueryId":1,"name":"Q","folder":null,"ownerUserId":3,"updatedAt":"2024-01-01T00:00:00Z"})",
       "expected value at line 1 column 39"},
      {kSaved, R"({"savedQueryId":1,"name":"Q","folder":"team","ownerUserId":3,"updatedAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `team`, expected `mine` or `shared` at line 1 column 44"},
      {kSaved, R"([1,"Q","mine",3])", "invalid length 4, expected struct SavedQuerySummary with 5 elements at line 1 column 16"},
      {kConnection, R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","createdBy":1,)"
                    R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `fields` at line 1 column 154"},
      {kConnection, R"({"connectionId":1,"kind":"oneToAll"})",
       "unknown variant `oneToAll`, expected `oneToOne` or `oneToMany` at line 1 column 35"},
      {kConnection, R"([1,1,2,"oneToOne",[],1,"2024-01-01T00:00:00Z"])",
       "invalid length 7, expected struct DatasetConnectionSummary with 8 elements at line 1 column 46"},
      {kCalcRef, R"([1,"M",2,[],1])", "invalid length 5, expected struct SummaryCalcRef with 6 elements at line 1 column 14"},
      {kCalcRef, R"({"summaryCalcId":1,"name":"M","primaryDatasetId":2,"datasetIds":null})",
       "invalid type: null, expected a sequence at line 1 column 68"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
