// The text a reader is told about the filters of a stored live result's source query, from the
// filters as the dataset's binding stores them.
#include "live/result_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/documents.hpp"

namespace tabrix::engine {
namespace {

// One table pairs filter documents, written as JSON, with the sentence they must produce.
// stored_filters parses the documents in order, describe_filters turns the resulting list into
// text, and the test compares that text exactly. Documents that fail to parse are reported and
// left out of the list, which the test then notices by its size.
std::vector<core::Filter> stored_filters(const std::vector<std::string>& documents) {
  std::vector<core::Filter> filters;
  for (const std::string& document : documents) {
    auto filter = core::parse_document<core::Filter>(document);
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    // The message is evaluated only on failure, so error() is not called on a parsed filter.
    EXPECT_TRUE(filter) << document << ": " << filter.error().to_string();
    if (filter) filters.push_back(std::move(*filter));
  }
  return filters;
}

// Relative dates and the last run are put into words, not resolved to a date, so the expected
// texts do not depend on the clock: daysAgo with days 7 reads "7 days ago".
TEST(DescribeFilters, EachFilterReadsAsItsColumnAndConditionJoinedByAnd) {
  struct Case {
    // Order matters, since the text follows it. An empty list gives an empty text.
    std::vector<std::string> filters;
    // Quoting follows the JSON type of the value: "5" gives Code <> "5", but 5 gives Units > 5. An
    // "in" list has parentheses even around one value. Two "between" values are joined by "and",
    // as in 10 and 20, while three are listed with commas, as in 1, 2, 3.
    std::string text;
  } cases[] = {
      {{}, ""},
      {{R"({"column":"Region","operator":"eq","value":{"kind":"fixed","value":"West"}})"}, R"(Region = "West")"},
      // A text that looks like a number stays a text.
      {{R"({"column":"Code","operator":"ne","value":{"kind":"fixed","value":"5"}})",
        R"({"column":"Units","operator":"gt","value":{"kind":"fixed","type":"int","value":5}})",
        R"({"column":"Price","operator":"le","value":{"kind":"fixed","value":-2.5}})"},
       R"(Code <> "5" and Units > 5 and Price <= -2.5)"},
      {{R"({"column":"Units","operator":"ge","value":{"kind":"fixed","value":1}})",
        R"({"column":"Units","operator":"lt","value":{"kind":"fixed","value":9}})"},
       "Units >= 1 and Units < 9"},
      {{R"({"column":"Amount","operator":"between","value":{"kind":"fixed","values":[10,20]}})"},
       "Amount between 10 and 20"},
      {{R"({"column":"Region","operator":"in","value":{"kind":"fixed","values":["North","South","Say \"hi\""]}})"},
       R"(Region in ("North", "South", "Say \"hi\""))"},
      {{R"({"column":"Region","operator":"in","value":{"kind":"fixed","value":"North"}})"}, R"(Region in ("North"))"},
      // A blank test takes no value, and one given is not shown.
      {{R"({"column":"Note","operator":"isBlank"})", R"({"column":"Memo","operator":"isBlank","value":{"kind":"null"}})"},
       "Note is blank and Memo is blank"},
      {{R"({"column":"Name","operator":"startsWith","value":{"kind":"fixed","value":"Ab"}})",
        R"({"column":"Name","operator":"contains","value":{"kind":"fixed","value":"%_"}})"},
       R"(Name starts with "Ab" and Name contains "%_")"},
      {{R"({"column":"Day","operator":"ge","value":{"kind":"relative","token":"startOfQuarter"}})",
        R"({"column":"Day","operator":"lt","value":{"kind":"relative","token":"today"}})",
        R"({"column":"Day","operator":"ne","value":{"kind":"relative","token":"daysAgo","days":7}})",
        R"({"column":"Day","operator":"ne","value":{"kind":"relative","token":"startOfLastMonth"}})"},
       "Day >= the start of the quarter and Day < today and Day <> 7 days ago and Day <> the start of last month"},
      {{R"({"column":"Changed","operator":"gt","value":{"kind":"lastRun"}})",
        R"({"column":"Owner","operator":"eq","value":{"kind":"null"}})"},
       "Changed > the last run and Owner = null"},
      // Values that do not fit the condition are shown as held, never dropped.
      {{R"({"column":"Region","operator":"eq"})", R"({"column":"Amount","operator":"between","value":{"kind":"fixed","values":[1,2,3]}})",
        R"({"column":"Amount","operator":"between","value":{"kind":"fixed","value":4}})",
        R"({"column":"Tag","operator":"in","value":{"kind":"fixed"}})"},
       "Region = no value and Amount between 1, 2, 3 and Amount between 4 and Tag in (no value)"},
  };
  for (const auto& c : cases) {
    const std::vector<core::Filter> filters = stored_filters(c.filters);
    // Fatal, so a document that did not parse ends the test here instead of also showing up as a
    // misleading text mismatch.
    ASSERT_EQ(filters.size(), c.filters.size());
    // The cases carry no labels; the two texts printed on a mismatch tell which one failed.
    EXPECT_EQ(describe_filters(filters), c.text);
  }
}

}  // namespace
}  // namespace tabrix::engine
