// The records that connect people to reports as the engine writes them: favourites, link token
// index entries, guest shares, link recipients and deliveries.

#include "tabrix-core/workspace/favorites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "report/link_token_index.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_text;
using test::utc;

// The plain written form of favorite() below. The reader cases use it too, as the result that
// other accepted spellings must come back to, so the two have to change together.
constexpr std::string_view kFavorite = R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"})";

Favorite favorite() { return Favorite{7, 42, 0, utc(2024, 5, 1, 8, 30)}; }

// The expected texts are compared whole, so a member that is renamed, moved or left out breaks a
// case.
TEST(FavoriteForms, WriteEveryMemberInOrder) {
  Favorite later = favorite();
  // A quarter of a second, 250'000'000 nanoseconds, is written as ".250", whereas a time on a
  // whole second has no fraction at all.
  later.added_at = utc(2024, 5, 1, 8, 30, 0, 250'000'000);
  // The second entry has a different number in each of its first three members (1, 2, 3), so two
  // members written in each other's place would be noticed.
  const FavoritesDoc doc{{favorite(), Favorite{1, 2, 3, utc(2024, 5, 1, 8, 30)}}};
  // The same favourite goes through both the text writer and the value writer, which must give the
  // same result.
  const struct {
    std::string written;
    std::string_view text;
  } cases[] = {
      {json::write_json_text(favorite()), kFavorite},
      {json::to_compact(json::write_json_value(favorite())), kFavorite},
      {json::write_json_text(later), R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00.250Z"})"},
      {json::write_json_text(FavoritesDoc{}), R"({"favorites":[]})"},
      {json::write_json_text(doc),
       R"({"favorites":[{"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"},)"
       R"({"tenantId":1,"reportId":2,"sortOrder":3,"addedAt":"2024-05-01T08:30:00Z"}]})"},
      {json::write_json_text(LinkTokenIndex{7, 42}), R"({"tenantId":7,"reportId":42})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.text);
}

// Accepted input is written out again and compared in that form, so 10:30 at +02:00 comes back as
// 08:30Z. A favourite needs all four members, while a favourites document without its list, as an
// object or as an array, reads as an empty one.
TEST(FavoriteForms, ReadersDefaultAndRefuse) {
  const struct {
    // A plain function pointer lets one table hold readers for both types.
    std::string (*read)(std::string_view);
    std::string_view text;
    // Either the rewritten JSON or the error message. The column tells where reading stopped: a
    // missing member is noticed at the closing brace (column 61 in the first such case), a number
    // out of range at its last digit (column 50 for 4294967296), and a duplicate at the end of the
    // second key (column 24). An integer beyond u64, such as 18446744073709551616, is taken as
    // floating point and so fails by type instead of by range.
    std::string_view out;
  } cases[] = {
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T10:30:00+02:00"})",
       kFavorite},
      {from_text<Favorite>, R"({"pinned":true,"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"})",
       kFavorite},
      {from_text<Favorite>, R"([7,42,0,"2024-05-01T08:30:00Z"])", kFavorite},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"addedAt":"2024-05-01T08:30:00Z"})",
       "missing field `sortOrder` at line 1 column 61"},
      {from_text<Favorite>, R"({})", "missing field `tenantId` at line 1 column 2"},
      {from_text<Favorite>, R"([7,42,0])", "invalid length 3, expected struct Favorite with 4 elements at line 1 column 8"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":4294967296,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":-1,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {from_text<Favorite>, R"({"tenantId":7,"tenantId":7})", "duplicate field `tenantId` at line 1 column 24"},
      {from_text<FavoritesDoc>, R"({})", R"({"favorites":[]})"},
      {from_text<FavoritesDoc>, R"([])", R"({"favorites":[]})"},
      {from_text<FavoritesDoc>, R"({"other":1,"favorites":[[7,42,0,"2024-05-01T08:30:00Z"]]})",
       R"({"favorites":[{"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"}]})"},
      {from_text<FavoritesDoc>, R"({"favorites":[],"favorites":[]})", "duplicate field `favorites` at line 1 column 27"},
      // The list is kept as stored: repeats and any order of sortOrder stand.
      {from_text<FavoritesDoc>, R"([[[7,42,5,"2024-05-01T08:30:00Z"],[7,42,2,"2024-05-01T08:30:00Z"]]])",
       R"({"favorites":[{"tenantId":7,"reportId":42,"sortOrder":5,"addedAt":"2024-05-01T08:30:00Z"},)"
       R"({"tenantId":7,"reportId":42,"sortOrder":2,"addedAt":"2024-05-01T08:30:00Z"}]})"},
      {from_text<FavoritesDoc>, R"({"favorites":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {from_text<FavoritesDoc>, R"({"favorites":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {from_text<FavoritesDoc>, R"([[],1])", "trailing characters at line 1 column 5"},
      {from_text<FavoritesDoc>, "1", "invalid type: integer `1`, expected struct FavoritesDoc at line 1 column 1"},
      // One bad element fails the whole document.
      {from_text<FavoritesDoc>, R"({"favorites":[[7,42,0,"2024-05-01T08:30:00Z"],[7,42,0]]})",
       "invalid length 3, expected struct Favorite with 4 elements at line 1 column 54"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":4294967295,"addedAt":"2024-05-01T08:30:00Z"})",
       R"({"tenantId":7,"reportId":42,"sortOrder":4294967295,"addedAt":"2024-05-01T08:30:00Z"})"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":18446744073709551616,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 60"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":1.0,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 43"},
      {from_text<Favorite>, R"({"tenantId":-7,"reportId":42,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid value: integer `-7`, expected u64 at line 1 column 14"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":18446744073709551616,"sortOrder":0,"addedAt":"2024-05-01T08:30:00Z"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 45"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":0})", "missing field `addedAt` at line 1 column 42"},
      {from_text<Favorite>, R"({"reportId":42,"sortOrder":0})", "missing field `tenantId` at line 1 column 29"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 56"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":20240501})",
       "invalid type: integer `20240501`, expected an RFC 3339 formatted date and time string at line 1 column 60"},
      {from_text<Favorite>, R"({"tenantId":7,"reportId":42,"sortOrder":0,"addedAt":"yesterday"})",
       "input contains invalid characters at line 1 column 63"},
      {from_text<Favorite>, R"("x")", "invalid type: string \"x\", expected struct Favorite at line 1 column 3"},
  };
  // The input is added to the failure output, since many cases differ by just one member.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.out) << c.text;
}

// Guest shares and link recipients as values carry only their present times; the recipient's
// members also go after members the caller wrote first, into an object the caller closes.
TEST(SharingValues, LeaveAbsentTimesOutAndAddRecipientMembersInPlace) {
  // Both optional times are absent here, the one for the email and the one for the opening.
  GuestShare share{utc(2024, 5, 1, 8), false, std::nullopt, std::nullopt, 0};
  LinkRecipient recipient{"Board", 3, utc(2024, 5, 1, 8), std::nullopt, std::nullopt, 0};
  // Only the absent times vanish. A false flag and a zero count are still written, so a consumer
  // can count on finding them.
  EXPECT_EQ(json::to_compact(json::write_json_value(share)),
            R"({"sharedAt":"2024-05-01T08:00:00Z","emailSent":false,"openCount":0})");
  EXPECT_EQ(json::to_compact(json::write_json_value(recipient)),
            R"({"label":"Board","createdBy":3,"createdAt":"2024-05-01T08:00:00Z","openCount":0})");
  share.emailed_at = utc(2024, 5, 1, 9);
  share.opened_at = utc(2024, 5, 1, 10);
  share.email_sent = true;
  share.open_count = 2;
  // The times appear at their fixed places between the other members, whatever order the
  // assignments above were made in.
  EXPECT_EQ(json::to_compact(json::write_json_value(share)),
            R"({"sharedAt":"2024-05-01T08:00:00Z","emailSent":true,"emailedAt":"2024-05-01T09:00:00Z",)"
            R"("openedAt":"2024-05-01T10:00:00Z","openCount":2})");

  recipient.updated_at = utc(2024, 5, 1, 9);
  recipient.opened_at = utc(2024, 5, 1, 10);
  recipient.open_count = 1;
  // The sink is driven by hand here, so each key must be followed by its value before the next
  // key, and the object must be closed before the value is taken.
  json::ValueSink sink;
  sink.begin_object();
  sink.key("reportId");
  sink.number(std::uint64_t{42});
  sink.key("tag");
  sink.string("board");
  // Adds the recipient's members to the object that is already open, without opening or closing
  // one. The type_identity argument carries no data and just selects the form for LinkRecipient.
  json::write_members(sink, &recipient, json_form(std::type_identity<LinkRecipient>{}));
  // Closing is left to the caller, which could therefore add more members after the recipient's.
  sink.end_object();
  EXPECT_EQ(json::to_compact(sink.take()),
            R"({"reportId":42,"tag":"board","label":"Board","createdBy":3,"createdAt":"2024-05-01T08:00:00Z",)"
            R"("updatedAt":"2024-05-01T09:00:00Z","openedAt":"2024-05-01T10:00:00Z","openCount":1})");
}

TEST(DeliveryValues, EmptyCollectionsAndNumericKeyOrder) {
  DeliveryInfo delivery;
  delivery.subscription_id = 9;
  delivery.wait_until = utc(2024, 5, 1, 8);
  // Indexing creates the copy on first use. Its parameters, results and files start empty and are
  // written as {} instead of being left out.
  delivery.copies[10].reader_user_id = 1;
  // Copy 10 was added before copy 2, yet 2 must be written first. Sorting the keys as text would
  // put "10" ahead of "2", so this pair tells numeric order from text order.
  delivery.copies[2].reader_user_id = 2;
  // The same pair of keys, again given in the wrong order, checks the nested map of results.
  delivery.copies[2].live_results = {{10, "b"}, {2, "a"}};
  EXPECT_EQ(json::to_compact(json::write_json_value(delivery)),
            R"({"subscriptionId":9,"waitUntil":"2024-05-01T08:00:00Z","copies":{)"
            R"("2":{"readerUserId":2,"parameters":{},"liveResults":{"2":"a","10":"b"},"files":{}},)"
            R"("10":{"readerUserId":1,"parameters":{},"liveResults":{},"files":{}}}})");
}

// The workspace export writes a saved version indented; its delivery and expiry are members of it.
TEST(DeliveryValues, IndentedSavedVersionWritesDeliveryAndExpiry) {
  SavedVersionDoc version;
  version.saved_version_id = 1;
  version.report_id = 2;
  version.name = "v";
  version.created_at = utc(2024, 5, 1, 8);
  version.expires_at = utc(2024, 6, 1);
  // The braces give the subscription id, the time to wait until and an empty map of copies.
  version.delivery = DeliveryInfo{5, utc(2024, 5, 2), {}};
  const std::string text = json::write_json_pretty(version);
  // Searching for fragments leaves the document's other members open, so this test doesn't have to
  // change when one of them does. The comma at the end shows that more members follow the expiry.
  EXPECT_NE(text.find("\n  \"expiresAt\": \"2024-06-01T00:00:00Z\",\n"), std::string::npos) << text;
  // The fragment runs on to the unindented closing brace, which makes the delivery the last member
  // of the document. An empty map stays on one line as {} even in indented output.
  EXPECT_NE(text.find("\n  \"delivery\": {\n    \"subscriptionId\": 5,\n    \"waitUntil\": \"2024-05-02T00:00:00Z\",\n"
                      "    \"copies\": {}\n  }\n}"),
            std::string::npos)
      << text;

  // The delivery was set above, so the optional has a value to reach into. Adding a copy turns
  // "copies" from {} into a nested block.
  version.delivery->copies[3].reader_user_id = 4;
  const std::string with_copy = json::write_json_pretty(version);
  // Each level adds two spaces: the key "3" stands at six and its members at eight. The closing
  // braces then step back out to the end of the document.
  EXPECT_NE(with_copy.find("    \"copies\": {\n      \"3\": {\n        \"readerUserId\": 4,\n        \"parameters\": {},\n"
                           "        \"liveResults\": {},\n        \"files\": {}\n      }\n    }\n  }\n}"),
            std::string::npos)
      << with_copy;
}

}  // namespace
}  // namespace tabrix::core
