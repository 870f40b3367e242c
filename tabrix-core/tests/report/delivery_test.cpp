/*
 * Pins down the JSON of a delivery, its copies and their files: what is read, what is written
 * back, and the exact message and position of a refusal. The records nest, with DeliveryInfo
 * holding copies by number, and each copy holding free parameters, live results by number and
 * files by format name. A sample text and the same record built in code are checked against each
 * other in both directions, and further tests vary defaults, key order, repeated keys and the
 * array form. The last test covers add_delivery_copies, which adds copies with their status to a
 * JSON object under construction.
 */
#include "tabrix-core/report/delivery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::kMarch5;

using test::read_error;
using test::utc;


// The same characters are spelled out again inside kFullDelivery, because a raw literal cannot
// refer to a constant. Change both together, or the comparison with full_delivery() fails.
constexpr std::string_view kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// Every member of the three records, with keys given out of their order in each collection.
constexpr std::string_view kFullDelivery =
    R"({"subscriptionId":12,"waitUntil":"2024-03-05T14:07:09Z","copies":{)"
    R"("0":{"readerUserId":3,"parameters":{},"liveResults":{},"files":{}},)"
    R"("7":{"readerUserId":5,"parameters":{"region":"North","reportName":"Q1 North","limits":[1,2.5,null]},)"
    R"("liveResults":{"2":"lr-2","10":"lr-10"},)"
    R"("files":{"pdf":{"bytes":1024,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z",)"
    R"("token":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"},)"
    R"("xlsx":{"bytes":0,"sheets":4294967295,"renderedAt":"2024-03-05T14:07:09.120Z","token":"t"}}}}})";

// Builds by hand the record that kFullDelivery reads to. The parameters have to be inserted in the
// order of the text, since they are written in insertion order, whereas live results and files are
// put in key order by their collections.
DeliveryInfo full_delivery() {
  DeliveryInfo d;
  d.subscription_id = 12;
  d.wait_until = utc(kMarch5);
  d.copies[0].reader_user_id = 3;
  DeliveryCopy& c = d.copies[7];
  c.reader_user_id = 5;
  c.parameters.insert("region", "North");
  c.parameters.insert("reportName", "Q1 North");
  c.parameters.insert("limits", json::Array{1, 2.5, nullptr});
  c.live_results = {{2, "lr-2"}, {10, "lr-10"}};
  c.files["pdf"] = DeliveryFile{1024, 1, utc(kMarch5), std::string(kToken)};
  // 120,000,000 nanoseconds are 0.12 seconds, written as ".120Z" with three digits; the whole
  // second used for the pdf is written without a fraction.
  UtcDateTime later = *UtcDateTime::from_unix_seconds(kMarch5, 120'000'000);
  // 4294967295 is the largest u32 and 0 the smallest byte count, so an end of each range makes the
  // round trip.
  c.files["xlsx"] = DeliveryFile{0, 4294967295u, later, "t"};
  return d;
}

// Lists the member names in the order the object holds them, so that a test can check the order by
// itself, apart from the equality of whole records.
std::vector<std::string> names_of(const json::Object& o) {
  std::vector<std::string> names;
  for (const json::Member& m : o) names.push_back(m.name.str());
  return names;
}

TEST(DeliveryJson, FullDeliveryReadsAndWritesBackByteForByte) {
  auto read = json::read_json_text<DeliveryInfo>(kFullDelivery);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, full_delivery());
  EXPECT_EQ(names_of(read->copies.at(7).parameters),
            (std::vector<std::string>{"region", "reportName", "limits"}));
  // Writes the record built by hand, not the one just read, so this half of the check does not
  // lean on the reader.
  EXPECT_EQ(json::write_json_text(full_delivery()), kFullDelivery);
  // A parsed value reads to the same record, parameters in the same order.
  auto from_value = json::read_json_value<DeliveryInfo>(*json::parse_value(kFullDelivery));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(json::write_json_text(*from_value), kFullDelivery);
}

TEST(DeliveryJson, AbsentMembersTakeTheirDefaultsAndAreWrittenBack) {
  // `waitUntil` is the one member DeliveryInfo cannot do without. The filled-in values are not
  // skipped on writing: the 0 and the empty map appear in the text, which therefore comes out
  // longer than it went in.
  auto info = json::read_json_text<DeliveryInfo>(R"({"waitUntil":"2024-03-05T14:07:09Z"})");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->subscription_id, 0u);
  EXPECT_TRUE(info->copies.empty());
  EXPECT_EQ(json::write_json_text(*info),
            R"({"subscriptionId":0,"waitUntil":"2024-03-05T14:07:09Z","copies":{}})");

  // A copy needs only `readerUserId`. The unknown member is dropped on reading, so it does not
  // come back in the written text.
  auto copy = json::read_json_text<DeliveryCopy>(R"({"readerUserId":9,"unknown":[{"x":1}]})");
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(copy->reader_user_id, 9u);
  EXPECT_TRUE(copy->parameters.empty() && copy->live_results.empty() && copy->files.empty());
  EXPECT_EQ(json::write_json_text(*copy), R"({"readerUserId":9,"parameters":{},"liveResults":{},"files":{}})");
}

TEST(DeliveryJson, CollectionsHoldTheirOrderAndKeepTheLastOfARepeatedKey) {
  auto info = json::read_json_text<DeliveryInfo>(
      R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"1":{"readerUserId":1},"0":{"readerUserId":2},)"
      R"("1":{"readerUserId":3,"parameters":{"b":1,"a":2,"b":3},"liveResults":{"10":"x","2":"y","10":"z"},)"
      R"("files":{"xlsx":{"bytes":1,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z","token":"x"},)"
      R"("csv":{"bytes":2,"sheets":0,"renderedAt":"2024-03-05T14:07:09Z","token":"c"},)"
      R"("pdf":{"bytes":3,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z","token":"p"}}}}})");
  ASSERT_TRUE(info) << info.error().to_string();
  // Copy 1 is given twice and copy 0 once, which leaves two entries. A repeated map key is
  // accepted, unlike a repeated record member such as `waitUntil`, which is refused as a
  // duplicate.
  ASSERT_EQ(info->copies.size(), 2u);
  // Copy 0 comes first although the text starts with copy 1: copies go by number, not by arrival.
  EXPECT_EQ(info->copies.begin()->first, 0u);
  const DeliveryCopy& c = info->copies.at(1);
  EXPECT_EQ(c.reader_user_id, 3u);
  // A repeated parameter keeps its first place but takes its last value: b=1, a=2, b=3 becomes
  // b=3, a=2.
  EXPECT_EQ(json::write_json_text(c.parameters), R"({"b":3,"a":2})");
  // Live results are ordered as numbers, so 2 precedes 10; ordered as strings, "10" would come
  // first.
  EXPECT_EQ(json::write_json_text(c.live_results), R"({"2":"y","10":"z"})");
  // Formats are ordered by name, so xlsx, csv, pdf in the text come out as csv, pdf, xlsx.
  std::vector<std::string> formats;
  for (const auto& [format, file] : c.files) formats.push_back(format);
  EXPECT_EQ(formats, (std::vector<std::string>{"csv", "pdf", "xlsx"}));
}

TEST(DeliveryJson, ArrayFormsTakeValuesInDeclarationOrder) {
  // The values go to `subscriptionId` and `waitUntil` by position, and the missing third one,
  // `copies`, is filled with an empty map.
  auto info = json::read_json_text<DeliveryInfo>(R"([4,"2024-03-05T14:07:09Z"])");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(*info, (DeliveryInfo{4, utc(kMarch5), {}}));
  auto copy = json::read_json_text<DeliveryCopy>(R"([8,{"z":null}])");
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(copy->reader_user_id, 8u);
  EXPECT_EQ(json::write_json_text(copy->parameters), R"({"z":null})");
  // DeliveryFile has no defaults to fall back on, so its array form has to give all four values.
  auto file = json::read_json_text<DeliveryFile>(R"([1,2,"2024-03-05T14:07:09Z","tok"])");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, (DeliveryFile{1, 2, utc(kMarch5), "tok"}));
}

TEST(DeliveryJson, NullOrDeliveryReadsNullAsNone) {
  // Two layers are checked here: the outer result tells that the read succeeded, and the optional
  // inside it is empty because the text was null. Blanks around the value are allowed.
  auto none = json::read_json_text<std::optional<DeliveryInfo>>(" null ");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  auto some = json::read_json_text<std::optional<DeliveryInfo>>(R"({"waitUntil":"2024-03-05T14:07:09Z"})");
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_TRUE(some->has_value());
}

// A text and the refusal it must give, position included. It is shared by the two refusal tests,
// which read the same kind of table as different records.
struct DeliveryRefusal {
  std::string_view text;
  std::string_view message;
};

TEST(DeliveryJson, RefusalsNameTheFaultAndItsPlace) {
  // Both `[]` and `[5]` are told as length 1: position 0, `subscriptionId`, has a default, so the
  // first gap that cannot be filled is `waitUntil` at position 1. Copy keys are quoted numbers
  // that must fit a u32, so "-1" and "4294967296" are read as integers and then refused for their
  // range, while "ab" is refused at its opening quote. Null is refused for the record itself here,
  // since only the optional form takes it.
  const DeliveryRefusal info_cases[] = {
      {R"({"subscriptionId":1})", "missing field `waitUntil` at line 1 column 20"},
      {R"([])", "invalid length 1, expected struct DeliveryInfo with 3 elements at line 1 column 2"},
      {R"([5])", "invalid length 1, expected struct DeliveryInfo with 3 elements at line 1 column 3"},
      {R"(["2024-03-05T14:07:09Z"])",
       "invalid type: string \"2024-03-05T14:07:09Z\", expected u64 at line 1 column 23"},
      {R"([1,"2024-03-05T14:07:09Z",{},4])", "trailing characters at line 1 column 30"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","waitUntil":"2024-03-05T14:07:09Z"})",
       "duplicate field `waitUntil` at line 1 column 47"},
      {R"({"subscriptionId":null,"waitUntil":"2024-03-05T14:07:09Z"})",
       "invalid type: null, expected u64 at line 1 column 22"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":null})",
       "invalid type: null, expected a map at line 1 column 49"},
      {R"({"waitUntil":"2024-03-05","copies":{}})", "premature end of input at line 1 column 25"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"ab":{}}})",
       "invalid value: expected key to be a number in quotes at line 1 column 47"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"-1":{}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"4294967296":{}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"0":{}}})", "missing field `readerUserId` at line 1 column 52"},
      {"null", "invalid type: null, expected struct DeliveryInfo at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const DeliveryRefusal& c : info_cases) EXPECT_EQ(read_error<DeliveryInfo>(c.text), c.message) << c.text;

  // A null is reported at its last character, column 35, but a wrong `[` at the column before it:
  // the bracket stands at 32 and the refusal says 31. A missing member of a nested file is
  // reported at that file's own closing brace, column 44, not at the end of the text. `[]` is
  // length 0 here because the very first value, `readerUserId`, has no default.
  const DeliveryRefusal copy_cases[] = {
      {R"({"readerUserId":1,"parameters":null})", "invalid type: null, expected a map at line 1 column 35"},
      {R"({"readerUserId":1,"parameters":[]})", "invalid type: sequence, expected a map at line 1 column 31"},
      {R"({"readerUserId":1,"liveResults":null})", "invalid type: null, expected a map at line 1 column 36"},
      {R"({"readerUserId":1,"liveResults":{"1":2}})", "invalid type: integer `2`, expected a string at line 1 column 38"},
      {R"({"readerUserId":1,"files":null})", "invalid type: null, expected a map at line 1 column 30"},
      {R"({"readerUserId":1,"files":{"pdf":{"bytes":1}}})", "missing field `sheets` at line 1 column 44"},
      {R"([])", "invalid length 0, expected struct DeliveryCopy with 4 elements at line 1 column 2"},
  };
  for (const DeliveryRefusal& c : copy_cases) EXPECT_EQ(read_error<DeliveryCopy>(c.text), c.message) << c.text;

  // A number is refused at its last character: -1 fills columns 10 and 11, and 1.0 runs on to 12.
  // A whole value such as 1.0 is still floating point and is not converted. `bytes` is a u64 but
  // `sheets` a u32, so 4294967296 is too large only for the latter.
  const DeliveryRefusal file_cases[] = {
      {R"({"bytes":-1,"sheets":0,"renderedAt":"2024-03-05T14:07:09Z","token":"t"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"bytes":1.0,"sheets":0,"renderedAt":"2024-03-05T14:07:09Z","token":"t"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"bytes":1,"sheets":4294967296,"renderedAt":"2024-03-05T14:07:09Z","token":"t"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"bytes":1,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z"})", "missing field `token` at line 1 column 58"},
      {R"([1,2,"2024-03-05T14:07:09Z"])",
       "invalid length 3, expected struct DeliveryFile with 4 elements at line 1 column 28"},
  };
  for (const DeliveryRefusal& c : file_cases) EXPECT_EQ(read_error<DeliveryFile>(c.text), c.message) << c.text;
}

TEST(DeliveryJson, MoreRefusalsOfTheNestedRecords) {
  // "1x" starts like a number, so the complaint comes at the `x` in column 49, where the closing
  // quote should stand, unlike "ab", which fails before any digit is read.
  const DeliveryRefusal info_cases[] = {
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":[]})", "invalid type: sequence, expected a map at line 1 column 45"},
      {R"({"waitUntil":"2024-03-05T14:07:09Z","copies":{"1x":{}}})", "expected `\"` at line 1 column 49"},
  };
  for (const DeliveryRefusal& c : info_cases) EXPECT_EQ(read_error<DeliveryInfo>(c.text), c.message) << c.text;
  // A time that starts with a wrong character is told apart from one that merely stops early, such
  // as the bare date in the test above, which gives "premature end of input". Either way the
  // column is that of the closing quote.
  const DeliveryRefusal file_cases[] = {
      {R"({"bytes":1,"sheets":-1,"renderedAt":"2024-03-05T14:07:09Z","token":"t"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"bytes":1,"sheets":1,"renderedAt":"yesterday","token":"t"})",
       "input contains invalid characters at line 1 column 46"},
      {R"({"sheets":1})", "missing field `bytes` at line 1 column 12"},
      {R"({"bytes":1,"sheets":1,"token":"t"})", "missing field `renderedAt` at line 1 column 34"},
  };
  for (const DeliveryRefusal& c : file_cases) EXPECT_EQ(read_error<DeliveryFile>(c.text), c.message) << c.text;
}

TEST(DeliveryView, CopiesAreWrittenInTheirOrderWithTheCopyMembersAfterTheStatus) {
  // The stored copy gives its members out of order and "xlsx" before "pdf".
  auto stored = json::read_json_text<DeliveryCopy>(
      R"({"files":{"xlsx":{"token":"x","renderedAt":"2024-03-05T15:07:09+01:00","sheets":2,"bytes":5},)"
      R"("pdf":{"bytes":3,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z","token":"p"}},)"
      R"("liveResults":{"10":"b","2":"a"},"parameters":{"z":1,"reportName":"Q1"},"readerUserId":5})");
  ASSERT_TRUE(stored) << stored.error().to_string();
  // The numbers 7, 2, 4 are deliberately unsorted, because the entries must be written as given
  // and not by copy number. Between them they cover the ready, failed and pending statuses, and
  // the error text is written even when it is empty.
  const DeliveryCopyView entries[] = {
      {7, DeliveryCopyStatus::Ready, "", *stored},
      {2, DeliveryCopyStatus::Failed, "the report could not be rendered", DeliveryCopy{9, {}, {}, {}}},
      {4, DeliveryCopyStatus::Pending, "", DeliveryCopy{1, {}, {}, {}}},
  };
  // The object already holds a member before the copies are added, which shows that
  // add_delivery_copies keeps what is there and puts `copies` after it.
  json::Object view;
  view.insert("deliveryId", 3);
  add_delivery_copies(view, entries);
  // The stored members come out in declaration order, with pdf before xlsx and live result 2
  // before 10, while the free parameters keep z before reportName. The xlsx time was stored as
  // 15:07:09 at +01:00 and is written as the same instant in UTC, 14:07:09Z.
  EXPECT_EQ(json::write_json_text(view),
            R"({"deliveryId":3,"copies":[)"
            R"({"copyId":7,"status":"ready","error":"","readerUserId":5,"parameters":{"z":1,"reportName":"Q1"},)"
            R"("liveResults":{"2":"a","10":"b"},"files":{)"
            R"("pdf":{"bytes":3,"sheets":1,"renderedAt":"2024-03-05T14:07:09Z","token":"p"},)"
            R"("xlsx":{"bytes":5,"sheets":2,"renderedAt":"2024-03-05T14:07:09Z","token":"x"}}},)"
            R"({"copyId":2,"status":"failed","error":"the report could not be rendered","readerUserId":9,)"
            R"("parameters":{},"liveResults":{},"files":{}},)"
            R"({"copyId":4,"status":"pending","error":"","readerUserId":1,"parameters":{},"liveResults":{},"files":{}}]})");

  // With no entries the member is still written, as an empty array, so a reader of the view finds
  // `copies` in either case.
  json::Object empty;
  add_delivery_copies(empty, {});
  EXPECT_EQ(json::write_json_text(empty), R"({"copies":[]})");
}

}  // namespace
}  // namespace tabrix::core
