/*
 * Checks the functions that fold records by the text of a field: collecting matching record ids,
 * tallying texts with or without visibility tests, counting dates before a bound, and building or
 * merging posting lists. Most tests feed them the five rows of sample() and compare whole
 * containers, so an extra or a lost key fails too. Apart from build_field_postings, which returns
 * a fresh result, the functions add to a container the caller passes in, which is why several
 * tests start from held entries or call twice. Tallies count deleted records, while postings leave
 * them out.
 */
#include "views/field_folds.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/source/reload.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::Record;

// Trimming shapes the key alone: "North " and " North" share the key "North", while the display
// text keeps its spaces.
constexpr core::TextMode kTrimmed = 0;
constexpr core::TextMode kKept = 1;

Record make(std::uint64_t id, std::map<std::uint32_t, CellValue> fields, bool deleted = false) {
  Record r;
  r.record_id = id;
  // The map is a by-value parameter, so its values can be moved out without touching the caller's
  // data.
  for (auto& [k, v] : fields) r.fields.emplace(k, std::move(v));
  r.deleted = deleted;
  return r;
}

// Rows 1 and 2 are equal only once trimmed, rows 3 and 5 both read as the empty text, and row 4 is
// deleted. Changing a row shifts the expected ids and counts in most tests below.
std::vector<Record> sample() {
  std::vector<Record> out;
  out.push_back(make(1, {{1, "North "}}));
  out.push_back(make(2, {{1, " North"}}));
  out.push_back(make(3, {{2, 5.0}}));  // no field 1
  out.push_back(make(4, {{1, "East"}}, /*deleted=*/true));
  // An explicit null, as opposed to row 3, where the field is missing; both must end up under "".
  out.push_back(make(5, {{1, nullptr}}));
  return out;
}

TEST(CollectRowsWithFieldText, MatchesByPrintedTextAndMissingAsEmpty) {
  std::unordered_set<std::uint64_t> ids{99};
  collect_rows_with_field_text(sample(), {"North", ""}, FieldSelector{1, kTrimmed}, ids);
  // 99 was there before the call and stays. Rows 1 and 2 match "North", rows 3 and 5 match "", and
  // row 4 reads "East", which was not asked for.
  EXPECT_EQ(ids, (std::unordered_set<std::uint64_t>{99, 1, 2, 3, 5}));

  ids.clear();
  collect_rows_with_field_text(sample(), {"North"}, FieldSelector{1, kKept}, ids);
  EXPECT_TRUE(ids.empty());  // kept texts keep their spaces

  ids = {7};
  collect_rows_with_field_text({}, {""}, FieldSelector{1, kTrimmed}, ids);
  EXPECT_EQ(ids, (std::unordered_set<std::uint64_t>{7}));
}

TEST(TallyFieldTexts, GroupsByTextKeepsFirstDisplayAndCountsDeleted) {
  FieldTally tally;
  tally_field_texts(sample(), FieldSelector{1, kTrimmed}, tally);
  // Each entry is key, then first display text and count. "North" shows "North " because row 1
  // comes before row 2.
  FieldTally expected{{"", {"", 2}}, {"East", {"East", 1}}, {"North", {"North ", 2}}};
  EXPECT_EQ(tally, expected);

  // Adds to what the caller holds; order of records does not change the keys' order.
  auto reversed = sample();
  std::reverse(reversed.begin(), reversed.end());
  // Row 2 now comes first, yet the display stays "North " from the first call: a held entry gains
  // counts and keeps its text.
  tally_field_texts(std::move(reversed), FieldSelector{1, kTrimmed}, tally);
  FieldTally twice{{"", {"", 4}}, {"East", {"East", 2}}, {"North", {"North ", 4}}};
  EXPECT_EQ(tally, twice);

  tally_field_texts({}, FieldSelector{1, kTrimmed}, tally);
  EXPECT_EQ(tally, twice);
}

// Only values before the bound count, each under its normalised text: a zone suffix is brought
// to UTC, so two writings of one instant fall together; with `utc` the bound sees that instant
// too, without it the reading as written.
TEST(CountDateValues, CountsValuesBeforeTheBoundUnderTheirNormalisedText) {
  std::vector<Record> records;
  auto dated = [&](std::uint64_t id, CellValue value) { records.push_back(make(id, {{3, std::move(value)}})); };
  dated(1, "2024-02-01T10:00+01:00");
  dated(2, "2024-02-01T09:00Z");
  dated(3, "2024-02-29");
  dated(4, "2024-03-01");  // on the bound: not before it
  dated(5, "2024-03-05T00:00");
  records.push_back(make(6, {{2, "2024-01-01"}}));  // no field 3
  dated(7, 20240101.0);
  dated(8, "soon");
  dated(9, "2024-02-29T23:30-01:00");  // 00:30 UTC on the bound's day
  core::ResolvedWindow bound;
  bound.field = "d";
  bound.from = "2000-01-01";
  bound.drop_before = "2024-03-01";

  // The held count of 5 shows that counting adds: row 3 brings it to 6.
  DateTally in_utc{{"2024-02-29", 5}};
  // Passes a copy, since the call consumes its records and two more calls need them.
  count_date_values(std::vector<Record>(records), 3, bound, true, in_utc);
  EXPECT_EQ(in_utc, (DateTally{{"2024-02-01T09:00:00Z", 2}, {"2024-02-29", 6}}));

  DateTally as_written;
  count_date_values(std::vector<Record>(records), 3, bound, false, as_written);
  // Row 9 reads 23:30 on February 29 as written, so it passes the bound, but its key is still the
  // UTC instant, March 1 at 00:30. A key can therefore lie past the bound that admitted it.
  EXPECT_EQ(as_written, (DateTally{{"2024-02-01T09:00:00Z", 2}, {"2024-02-29", 1}, {"2024-03-01T00:30:00Z", 1}}));

  // With no drop_before nothing is counted, even though `from` is still set.
  bound.drop_before.reset();
  DateTally without_bound;
  count_date_values(std::move(records), 3, bound, true, without_bound);
  EXPECT_TRUE(without_bound.empty());
  EXPECT_TRUE(records.empty());  // released as they were looked at
}

TEST(TallyVisibleFieldTexts, EachTestHidesOnItsOwn) {
  std::vector<core::FieldDef> fields(1);
  fields[0].field_id = 1;
  fields[0].name = "Region";
  const core::RowFilter east_only{core::ValueRules{{core::ValueRule{{"Region", {"East", "North"}}}}}};
  // Row 4 is deleted but allowed, so "East" stays in the tally when row access is on; rows 2 and 5
  // are the ones access hides.
  const std::unordered_set<std::uint64_t> allowed{1, 3, 4};

  struct Case {
    const char* name;
    bool access;
    bool filter;
    FieldTally expected;
  };
  const Case cases[] = {
      {"both off", false, false, {{"", {"", 2}}, {"East", {"East", 1}}, {"North", {"North ", 2}}}},
      {"row access", true, false, {{"", {"", 1}}, {"East", {"East", 1}}, {"North", {"North ", 1}}}},
      {"filter", false, true, {{"East", {"East", 1}}, {"North", {"North ", 2}}}},
      {"both", true, true, {{"East", {"East", 1}}, {"North", {"North ", 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tests are supplied in every case and only the flags switch them, so "both off" shows
    // that a supplied test hides nothing by itself. The struct takes the addresses of `allowed`
    // and `east_only`, which must outlive it.
    Visibility visibility{c.access, &allowed, c.filter, &east_only, fields};
    FieldTally tally;
    tally_visible_field_texts(sample(), FieldSelector{1, kTrimmed}, visibility, tally);
    EXPECT_EQ(tally, c.expected);
  }
}

TEST(TallyVisibleFieldTexts, AnAllValuesEntryLimitsNothing) {
  std::vector<core::FieldDef> fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};
  // Row access writes ["*"] for Region; only the Amount limit is real, and row 3 alone meets it.
  const core::RowFilter reader{core::ValueRules{{core::ValueRule{{"Amount", {"5"}}, {"Region", {"*"}}}}}};
  Visibility visibility{false, nullptr, true, &reader, fields};
  FieldTally tally;
  tally_visible_field_texts(sample(), FieldSelector{2, kTrimmed}, visibility, tally);
  // Row 3 has no Region at all and still counts, so "*" does not even require a value. The other
  // rows lack Amount and would appear under "" if its limit were ignored.
  EXPECT_EQ(tally, (FieldTally{{"5", {"5", 1}}}));
}

// Copies postings into a sorted map of key to label and id list, so one comparison covers all
// three.
std::map<std::string, std::pair<std::string, std::vector<std::uint64_t>>> flat(const FieldPostings& p) {
  std::map<std::string, std::pair<std::string, std::vector<std::uint64_t>>> out;
  for (const auto& [k, v] : p) out[k] = {v.label, v.ids.ids()};
  return out;
}

TEST(BuildFieldPostings, SingleFieldSkipsDeletedAndKeepsFirstDisplay) {
  // With no key parts, the definition's own field, here 1, supplies the key.
  const auto postings = build_field_postings(IndexDefinition{{}, 1, kTrimmed}, sample());
  using F = decltype(flat(postings));
  EXPECT_EQ(flat(postings), (F{{"", {"", {3, 5}}}, {"North", {"North ", {1, 2}}}}));
}

TEST(BuildFieldPostings, KeyPartsJoinWithSeparatorAndLeaveEmptyPieces) {
  std::vector<Record> records;
  records.push_back(make(1, {{1, " a"}, {2, 3.0}}));
  records.push_back(make(2, {{2, 3.0}}));
  records.push_back(make(3, {{1, "a "}}));
  // No record has field 9, yet the keys below are filled: when key parts are given, they supply
  // the key.
  const IndexDefinition def{{KeyPart{1, kTrimmed}, KeyPart{2, kTrimmed}}, 9, kTrimmed};
  const auto postings = build_field_postings(def, records);
  using F = decltype(flat(postings));
  // The literals are split because a hex escape takes every hex digit after it, so "\x1f3" would
  // be read as one character. Record 1 gets the key "a", separator, "3" from trimmed pieces, while
  // its label keeps the space of " a".
  EXPECT_EQ(flat(postings), (F{{std::string("\x1f" "3"), {std::string("\x1f" "3"), {2}}},
                               {std::string("a\x1f" "3"), {std::string(" a\x1f" "3"), {1}}},
                               {std::string("a\x1f"), {std::string("a \x1f"), {3}}}}));
}

TEST(MergeFieldPostings, MergesPairwiseKeepsHeldDisplayAndIsIdempotent) {
  const std::vector<IndexDefinition> defs{IndexDefinition{{}, 1, kTrimmed},
                                          IndexDefinition{{}, 2, kTrimmed}};
  // One slot more than there are definitions; the third must come through unchanged.
  std::vector<FieldPostings> postings(3);
  postings[0]["North"] = core::Posting{"held", {42}};
  postings[2]["x"] = core::Posting{"x", {8}};
  merge_field_postings(postings, defs, sample());
  using F = decltype(flat(postings[0]));
  // The held label wins over "North " from the rows, and 42 is joined by 1 and 2 in ascending
  // order.
  const F first{{"", {"", {3, 5}}}, {"North", {"held", {1, 2, 42}}}};
  const F second{{"", {"", {1, 2, 5}}}, {"5", {"5", {3}}}};
  const F third{{"x", {"x", {8}}}};
  EXPECT_EQ(flat(postings[0]), first);
  EXPECT_EQ(flat(postings[1]), second);
  EXPECT_EQ(flat(postings[2]), third);

  // The same rows again must not repeat any id, unlike the tallies, which double.
  merge_field_postings(postings, defs, sample());
  EXPECT_EQ(flat(postings[0]), first);
  EXPECT_EQ(flat(postings[1]), second);

  // More definitions than postings: the extra definition is not used.
  std::vector<FieldPostings> one(1);
  merge_field_postings(one, defs, sample());
  EXPECT_EQ(flat(one[0]), (F{{"", {"", {3, 5}}}, {"North", {"North ", {1, 2}}}}));
}

}  // namespace
}  // namespace tabrix::engine
