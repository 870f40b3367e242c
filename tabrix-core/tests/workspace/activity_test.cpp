// The activity document's JSON form: written byte for byte and read back, the lenient shapes it
// is read from, and its refusals.
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-testing/json_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::core {
namespace {

using test::utc;

// Ids are written in numeric order, so 3 precedes 12 although the text "12" sorts before "3". A
// time's fraction takes three, six or nine digits as needed: 250'000'000 ns gives `.250`, 1'000 ns
// gives `.000001`, and a whole second gives none.
TEST(ActivityJson, WrittenByteForByteAndReadBack) {
  struct Case {
    Activity activity;
    std::string text;
  };
  const Case cases[] = {
      {{}, R"({"reports":{},"datasets":{}})"},
      {{{{8, utc(2026, 1, 2, 10, 0, 0)}}, {}}, R"({"reports":{"8":"2026-01-02T10:00:00Z"},"datasets":{}})"},
      {{{{12, utc(2024, 5, 1, 8, 0, 0, 250'000'000)}, {3, utc(2024, 5, 1, 8, 0, 0, 1'000)}},
        {{18446744073709551615u, utc(2024, 12, 31, 23, 59, 59, 999'999'999)}, {0, utc(1999, 1, 1, 0, 0, 0)}}},
       R"({"reports":{"3":"2024-05-01T08:00:00.000001Z","12":"2024-05-01T08:00:00.250Z"},)"
       R"("datasets":{"0":"1999-01-01T00:00:00Z","18446744073709551615":"2024-12-31T23:59:59.999999999Z"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.activity), c.text);
    auto read = json::read_json_text<Activity>(c.text);
    // Stops here on a refusal, since the next line dereferences the result and a failed one holds
    // no activity.
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.activity) << c.text;
  }
}

TEST(ActivityJson, ReadsTheLenientShapes) {
  // Several texts below must all come to this value, whatever their shape.
  const Activity one_report{{{1, utc(2024, 5, 1, 8, 0, 0)}}, {}};
  struct Case {
    std::string text;
    Activity expected;
  };
  // In the array form the first place is the reports and the second the datasets, and either may
  // be left out. That is why the same map in second place gives an activity with datasets only.
  // Unknown keys are skipped with all they contain.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"([{"1":"2024-05-01T08:00:00Z"}])", one_report},
      {R"([{},{"1":"2024-05-01T08:00:00Z"}])", {{}, {{1, utc(2024, 5, 1, 8, 0, 0)}}}},
      {R"({"other":[1,{"x":null}],"reports":{"1":"2024-05-01T08:00:00Z"}})", one_report},
      // Converted to UTC.
      {R"({"reports":{"1":"2024-05-01T10:00:00+02:00"}})", one_report},
      // The later of two values given for one id, not the later time.
      {R"({"reports":{"1":"2030-01-01T00:00:00Z","1":"2024-05-01T08:00:00Z"}})", one_report},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<Activity>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // The offset does not survive a round trip: 10:00 at +02:00 is held as 08:00 UTC and written
  // with `Z`. A member that was absent is written as an empty map.
  EXPECT_EQ(json::write_json_text(json::read_json_text<Activity>(R"({"datasets":{"5":"2024-05-01T10:00:00+02:00"}})")
                                      .value()),
            R"({"reports":{},"datasets":{"5":"2024-05-01T08:00:00Z"}})");
}

TEST(ActivityJson, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count from 1 and mark where reading stopped. A repeated field is refused at the
  // closing quote of its second key: in the `datasets` row the first pair ends at column 14, the
  // comma is 15 and the key fills 16 to 25. A bad time is noticed after its whole string, so
  // `"yesterday"`, at columns 17 to 27, is refused at 27. A third array element is refused where
  // it opens, column 8.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Activity at line 1 column 4"},
      {R"({"reports":null})", "invalid type: null, expected a map at line 1 column 15"},
      {R"({"datasets":{},"datasets":{}})", "duplicate field `datasets` at line 1 column 25"},
      {R"({"reports":{},"reports":{}})", "duplicate field `reports` at line 1 column 23"},
      {R"({"reports":{"07":"2024-05-01T08:00:00Z"}})", "invalid number at line 1 column 15"},
      {R"({"datasets":{"-1":"2024-05-01T08:00:00Z"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"reports":{"1":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 17"},
      {R"({"reports":{"1":"yesterday"}})", "input contains invalid characters at line 1 column 27"},
      {R"([{},{},{}])", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<Activity>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core
