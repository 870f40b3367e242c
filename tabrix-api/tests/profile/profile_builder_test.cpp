// Column profiles: the sample's generator against published and pinned sequences, each column
// kind's figures and display kind, the sample's bound, examples and the answer cache.
#include "profile/profile_builder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "profile/sample_random.hpp"
#include "profile/profile_cache.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::profile_builder_test {
namespace {

using formula::FormulaValue;

FormulaValue num(double x) { return FormulaValue::number(x); }
FormulaValue txt(std::string t) { return FormulaValue::text(std::move(t)); }

std::string compact(const core::json::Value& value) { return core::json::to_compact(value); }

// One column at position 0, fed one value per row.
ProfileBuilder one_column(std::string name, ProfileType type, const std::vector<FormulaValue>& cells) {
  ProfileBuilder builder({{std::move(name), 0, false, type}}, {});
  // Each row is a span of one over the cell itself, which is why the column has to sit at position
  // 0.
  for (const FormulaValue& cell : cells) builder.observe_row(std::span(&cell, 1));
  return builder;
}

// The compact text of member `name` of the first column's profile.
std::string member_of(const ProfileBuilder& builder, std::string_view name) {
  // The profile stays in a local because find returns a pointer into it. A member that is missing
  // gives "absent", which differs from a member whose value is null and prints as "null".
  const core::json::Value profile = builder.column_profile(0);
  const core::json::Value* member = profile.if_object()->find(name);
  return member != nullptr ? compact(*member) : "absent";
}

std::string display_of(const ProfileBuilder& builder) { return member_of(builder, "display"); }

TEST(SampleRandom, BlockFunctionMatchesThePublishedTwentyRoundVector) {
  std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Packs the bytes 0 to 31 into eight words, lowest byte first: i = 0 gives 0x03020100 and i = 1
  // gives 0x07060504.
  for (std::uint32_t i = 0; i < 8; ++i) input[4 + i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  input[12] = 1;
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // The round count is an argument, so the block function can be held to a 20-round vector
  // whatever count the generator uses.
  EXPECT_EQ(SampleRandom::block(input, 20), expected);
}

// The values below were made by a separate implementation of the same expansion and cipher.
TEST(SampleRandom, TheProfileSeedGivesItsPinnedSequence) {
  const std::array<std::uint32_t, 8> key = {0xf32f3f86, 0x3d2c0cba, 0x78f9b3ed, 0xa4d54297,
                                            0x018c376a, 0x44c6806b, 0x0b103151, 0x5446177d};
  // The expanded key is checked apart from the output, so a failure shows whether the seed
  // expansion or the later steps changed.
  EXPECT_EQ(SampleRandom::expand_seed(kSampleSeed), key);
  SampleRandom random(kSampleSeed);
  EXPECT_EQ(random.next_u64(), 0xd72bd28fa5ac8191ull);
  EXPECT_EQ(random.next_u64(), 0xcdb367947a6e942dull);
  EXPECT_EQ(random.next_u64(), 0x4124eafe686c38e4ull);
  EXPECT_EQ(random.next_u64(), 0x127e03f01d73c775ull);
  // Four values were read above and twelve are dropped here, so the next check sees the 17th.
  for (int i = 4; i < 16; ++i) (void)random.next_u64();
  EXPECT_EQ(random.next_u64(), 0xc7e5e0d4e94da956ull);  // the second block's first words

  // A new generator, so the draws start at the beginning of the sequence pinned above.
  SampleRandom draws(kSampleSeed);
  std::vector<std::uint64_t> got;
  // The bounds cover those just past the 200,000-row sample, tiny ones and one wider than 32 bits.
  // The first value is about 0.840512 of the 64-bit range, and times 200,001 that gives 168103. A
  // bound of 1 can only give 0, and the last result is above 2^32, so a draw cut to 32 bits would
  // fail.
  for (const std::uint64_t n : {200001ull, 200002ull, 200003ull, 300000ull, 1ull, 2ull, 3ull, 1000000000000ull})
    got.push_back(draws.below(n));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{168103, 160705, 50894, 21670, 0, 1, 1, 6526283398}));
}

TEST(ProfileBuilder, NoRowsGiveEmptyFiguresPerType) {
  ProfileBuilder builder({{"t", 0, false, ProfileType::Text},
                          {"n", 1, false, ProfileType::Number},
                          {"d", 2, false, ProfileType::Date},
                          {"a", 3, false, ProfileType::Any}},
                         {});
  // With no rows the null share is 0.0 rather than a division by zero, and a column without values
  // does not count as unique.
  EXPECT_EQ(compact(builder.column_profile(0)),
            R"({"name":"t","type":"text","display":"category","nullPct":0.0,"distinct":0,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":0,"top":[]})");
  // Figures that need at least one number are null, not 0, so an empty column can't be mistaken
  // for one that sums to zero.
  EXPECT_EQ(compact(builder.column_profile(1)),
            R"({"name":"n","type":"number","display":"number","nullPct":0.0,"distinct":0,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":0,"top":[],"min":null,"max":null,"sum":null,)"
            R"("mean":null,"p50":null})");
  EXPECT_EQ(compact(builder.column_profile(2)),
            R"({"name":"d","type":"date","display":"date","nullPct":0.0,"distinct":0,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":0,"top":[],"min":null,"max":null})");
  EXPECT_EQ(display_of(ProfileBuilder({{"a", 3, false, ProfileType::Any}}, {})), R"("category")");
}

TEST(ProfileBuilder, WithheldColumnGetsNoFigures) {
  // The third member set to true withholds the column.
  ProfileBuilder builder({{"Email", 0, true, ProfileType::Text}}, {});
  const FormulaValue cell = txt("a@b.example");
  builder.observe_row(std::span(&cell, 1));
  EXPECT_EQ(compact(builder.column_profile(0)), R"({"name":"Email","type":"text","withheld":"pii","pii":true})");
  // The cell was not even counted, so withholding acts while rows are observed and not just when
  // the profile is written.
  EXPECT_EQ(builder.stats()[0].text_count, 0u);
}

TEST(ProfileBuilder, NumberColumnFigures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nine cells, of which the empty value, NaN and the spaces are blank: 3 of 9 is 33.33 %. The
  // numbers are 3, 4, 1 for true, 7 and 7, so the sum is 22, the mean 22 / 5 = 4.4 and the middle
  // of 1, 3, 4, 7, 7 is 4. "abc" is the one mismatch, yet it still counts in distinct and top.
  // Entries with equal counts are not in order of arrival: " 4 " precedes 3.
  const ProfileBuilder builder =
      one_column("Amount", ProfileType::Number,
                 {num(3), txt(" 4 "), FormulaValue::boolean(true), txt("abc"), FormulaValue{}, num(nan), txt("  "), num(7),
                  txt("7")});
  EXPECT_EQ(compact(builder.column_profile(0)),
            R"({"name":"Amount","type":"number","display":"number","nullPct":33.33,"distinct":5,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":1,"top":[[7.0,2],[" 4 ",1],[3.0,1],[true,1],["abc",1]],)"
            R"("min":1.0,"max":7.0,"sum":22.0,"mean":4.4,"p50":4.0})");
}

TEST(ProfileBuilder, DisplayKindTable) {
  struct Case {
    std::string name;
    ProfileType type;
    std::vector<FormulaValue> cells;
    std::string display;
  };
  std::vector<FormulaValue> thousand;
  // The whole numbers 1 to 1000, all different.
  for (int i = 0; i < 1000; ++i) thousand.push_back(num(i + 1));
  std::vector<FormulaValue> with_half = thousand;
  // A single fraction among a thousand values is enough to turn an id column back into a number
  // column.
  with_half[10] = num(2.5);
  std::vector<FormulaValue> words;
  // Mixed case and outer spaces show that the yes/no words are matched without regard to either.
  for (int i = 0; i < 100; ++i) words.push_back(txt(i % 3 == 0 ? "Yes" : i % 3 == 1 ? "no" : " TRUE "));
  std::vector<FormulaValue> maybe = words;
  // One text outside the yes/no words stops the column from being boolean.
  maybe[5] = txt("maybe");
  const auto distinct_texts = [](int count) {
    std::vector<FormulaValue> cells;
    // 120 cells over at most 51 different values always repeat, so the column is not unique and
    // can't become an id. Only the number of distinct values then decides between category and
    // text.
    for (int i = 0; i < 120; ++i) cells.push_back(txt("v" + std::to_string(i % count)));
    return cells;
  };
  const auto long_texts = [](std::size_t first, std::size_t second) {
    return std::vector<FormulaValue>{txt(std::string(first, 'x')), txt(std::string(second, 'y'))};
  };
  // Neighbouring rows differ in one thing. For numbers the name counts: the same thousand values
  // are an id as "Order Number" and a number as "Amount", and a lone value is no id even under the
  // name "id". For texts, 50 distinct values are still a category and 51 are not, all-different
  // short texts are an id, and a length of 81 instead of 80 makes long text. A declared Boolean or
  // Date column keeps its kind whatever these cells hold.
  const std::vector<Case> cases = {
      {"Order Number", ProfileType::Number, thousand, "id"},
      {"Amount", ProfileType::Number, thousand, "number"},
      {"Order Number", ProfileType::Number, with_half, "number"},
      {"id", ProfileType::Number, {num(1), num(2)}, "id"},
      {"id", ProfileType::Number, {num(1)}, "number"},
      {"Zip code", ProfileType::Number, {num(1), num(2)}, "id"},
      {"Ticket no", ProfileType::Number, {num(1), txt("2")}, "id"},
      {"kid", ProfileType::Number, {num(1), num(2)}, "id"},
      {"Answer", ProfileType::Text, words, "boolean"},
      {"Answer", ProfileType::Text, maybe, "category"},
      {"Flag", ProfileType::Any, {num(1), num(0), txt("yes")}, "boolean"},
      {"Flag", ProfileType::Boolean, {num(5)}, "boolean"},
      {"Code", ProfileType::Text, distinct_texts(50), "category"},
      {"Code", ProfileType::Text, distinct_texts(51), "text"},
      {"Name", ProfileType::Text, {txt("a"), txt("b"), txt("c")}, "id"},
      {"Note", ProfileType::Text, long_texts(80, 80), "id"},
      {"Note", ProfileType::Text, long_texts(80, 81), "long text"},
      {"When", ProfileType::Date, {txt("2024-01-02")}, "date"},
  };
  for (const Case& c : cases) {
    // The display member comes back as compact JSON, so the expected word needs its quotes.
    EXPECT_EQ(display_of(one_column(c.name, c.type, c.cells)), "\"" + c.display + "\"") << c.name << " " << c.cells.size();
  }
}

TEST(ProfileBuilder, LongTextHasNoTop) {
  // Both texts differ, so the column is unique, but long text wins over id. The top member is left
  // out altogether rather than written as an empty list.
  const ProfileBuilder builder = one_column("Note", ProfileType::Text, {txt(std::string(81, 'x')), txt(std::string(80, 'y'))});
  EXPECT_EQ(compact(builder.column_profile(0)),
            R"({"name":"Note","type":"text","display":"long text","nullPct":0.0,"distinct":2,"pii":false,)"
            R"("longText":true,"unique":true,"typeMismatch":0})");
}

TEST(ProfileBuilder, DateRangeAndMismatches) {
  // The number 5 and "soon" are the two mismatches. They still appear in distinct and top but not
  // in the bounds. The bounds are in the full date and time form, so the day 2024-03-01 comes back
  // with T00:00:00 added, while top keeps the text as it was given.
  const ProfileBuilder builder = one_column(
      "When", ProfileType::Date, {txt("2024-03-01"), txt("2023-12-31T10:00:00"), num(5), txt("soon"), txt("2024-03-01")});
  EXPECT_EQ(compact(builder.column_profile(0)),
            R"({"name":"When","type":"date","display":"date","nullPct":0.0,"distinct":4,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":2,"top":[["2024-03-01",2],["2023-12-31T10:00:00",1],)"
            R"([5.0,1],["soon",1]],"min":"2023-12-31T10:00:00","max":"2024-03-01T00:00:00"})");
}

TEST(ProfileBuilder, DateBoundsAreTheFormulasDateTexts) {
  const std::vector<std::string> texts = {"2024-05-06T07:08:09.123Z", "2024-05-06", "2024-05-06T07:08:09", "May 1, 2024",
                                          "2024-05-06T07:08:\u00e99x", "2024-05-06T07:08:09\u00e9x"};
  std::vector<FormulaValue> cells;
  std::optional<std::string> low;
  std::optional<std::string> high;
  for (const std::string& text : texts) {
    cells.push_back(txt(text));
    const std::optional<std::string> date = formula::to_date_text(text);
    // Stops the test before an empty result is dereferenced below, and shows that each text does
    // read as a date.
    ASSERT_TRUE(date) << text;
    // The bounds are worked out by plain text comparison of the converted dates, so the builder
    // must agree with to_date_text on each text, not just on the usual forms.
    if (!low || *date < *low) low = date;
    if (!high || *date > *high) high = date;
  }
  const ProfileBuilder builder = one_column("When", ProfileType::Date, cells);
  EXPECT_EQ(builder.stats()[0].date_min, low);
  EXPECT_EQ(builder.stats()[0].date_max, high);
  EXPECT_EQ(builder.stats()[0].type_mismatches, 0u);
}

TEST(ProfileBuilder, NumberAndItsTextShareOneEntryKeptAsFirstSeen) {
  // The number 7 and the text "7" count as one value. The entry shows whichever cell came first,
  // so swapping the cells changes 7.0 into "7" but not the count.
  EXPECT_EQ(member_of(one_column("x", ProfileType::Any, {num(7), txt("7")}), "top"), "[[7.0,2]]");
  EXPECT_EQ(member_of(one_column("x", ProfileType::Any, {txt("7"), num(7)}), "top"), R"([["7",2]])");
}

TEST(ProfileBuilder, BlanksNeverReachTopDistinctOrExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The empty value, white space and NaN are blank even in a text column: 3 of 4 gives 75.0. The
  // one remaining value is not reported as unique, so uniqueness takes more than a single value.
  const ProfileBuilder builder = one_column("x", ProfileType::Text, {FormulaValue{}, txt(" \t"), num(nan), txt("a")});
  EXPECT_EQ(compact(builder.column_profile(0)),
            R"({"name":"x","type":"text","display":"category","nullPct":75.0,"distinct":1,"pii":false,)"
            R"("longText":false,"unique":false,"typeMismatch":0,"top":[["a",1]]})");
  EXPECT_EQ(builder.column_examples(0), (std::vector<std::string>{"a"}));
}

TEST(ProfileBuilder, ExamplesAreMaskedOnceEach) {
  const ProfileBuilder builder = one_column("Email", ProfileType::Text, {txt("ann@example.com"), txt("bob@example.org")});
  // The two addresses differ but mask to the same text, so duplicates have to be removed after
  // masking.
  EXPECT_EQ(builder.column_examples(0), (std::vector<std::string>{"***@***"}));
  std::vector<FormulaValue> many;
  for (int i = 0; i < 30; ++i) many.push_back(txt("item " + std::to_string(i)));
  // Thirty different values give ten examples, the upper limit.
  EXPECT_EQ(one_column("x", ProfileType::Text, many).column_examples(0).size(), 10u);
  EXPECT_TRUE(one_column("x", ProfileType::Text, many).column_examples(3).empty());  // not sampled
}

TEST(ProfileBuilder, ExtraPositionsAreSampledWithoutStatistics) {
  // Position 2 is sampled without being a profiled column, and 0 is named both as a column and as
  // an extra. Position 1 is neither.
  ProfileBuilder builder({{"a", 0, false, ProfileType::Text}}, std::vector<std::size_t>{2, 0});
  const std::vector<FormulaValue> row = {txt("x"), txt("skipped"), txt("kept")};
  builder.observe_row(row);
  builder.observe_row(std::vector<FormulaValue>{txt("y")});  // shorter: position 2 is blank
  EXPECT_EQ(builder.column_examples(2), (std::vector<std::string>{"kept"}));
  // Two rows were seen, but the blank from the short row is not counted.
  EXPECT_EQ(builder.value_frequencies(2).non_blank, 1u);
  // Asking for a position that isn't sampled gives an empty result instead of failing.
  EXPECT_TRUE(builder.value_frequencies(1).entries.empty());
}

TEST(ProfileBuilder, SampleKeepsTwoHundredThousandRowsWhileCountsCoverAll) {
  ProfileBuilder builder({{"n", 0, false, ProfileType::Number}}, {});
  for (int i = 1; i <= 300'000; ++i) {
    // Every tenth row is blank, 30,000 of 300,000, hence the 10.0 below. Row 300,000 is one of
    // them, so the largest value is 299,999.
    const FormulaValue cell = i % 10 == 0 ? FormulaValue{} : num(i);
    builder.observe_row(std::span(&cell, 1));
  }
  EXPECT_EQ(builder.rows(), 300'000u);
  EXPECT_EQ(builder.sampled_rows(), 200'000u);
  EXPECT_EQ(member_of(builder, "nullPct"), "10.0");
  EXPECT_EQ(member_of(builder, "min"), "1.0");
  EXPECT_EQ(member_of(builder, "max"), "299999.0");
  // The whole numbers 1 to 299,999 without the multiples of 10.
  const double sum = 299'999.0 * 300'000.0 / 2 - 10.0 * (29'999.0 * 30'000.0 / 2);
  // The sum is 44,999,850,000 - 4,499,850,000 = 40,500,000,000. A sum over the sample alone would
  // fall far short, so this shows that the figures come from all rows. Whole numbers of this size
  // are exact in a double, so comparing the texts is sound.
  EXPECT_EQ(member_of(builder, "sum"), compact(core::json::Value(sum)));
  // The sample is 200,000 of the 300,000 rows, about a tenth of them blank.
  const std::uint64_t sampled_values = builder.value_frequencies(0).non_blank;
  // About 180,000 values are expected. Chance would move that by some 77 either way, so a margin
  // of 1,000 fails only if the sampling is skewed.
  EXPECT_GT(sampled_values, 179'000u);
  EXPECT_LT(sampled_values, 181'000u);
  // The same rows in the same order give the same sample.
  ProfileBuilder again({{"n", 0, false, ProfileType::Number}}, {});
  for (int i = 1; i <= 300'000; ++i) {
    const FormulaValue cell = i % 10 == 0 ? FormulaValue{} : num(i);
    again.observe_row(std::span(&cell, 1));
  }
  // Each builder has to start its own generator from the same seed; one shared between them would
  // carry on from the first builder's draws and pick other rows.
  EXPECT_EQ(compact(again.column_profile(0)), compact(builder.column_profile(0)));
}

TEST(ProfileBuilder, NullPercentRoundsToTwoDecimals) {
  std::vector<FormulaValue> cells(3, num(1));
  cells.push_back(FormulaValue{});
  // Three numbers and a blank are padded with two more numbers to make six cells.
  cells.resize(6, num(1));  // 1 of 6: 16.666… %
  EXPECT_EQ(member_of(one_column("x", ProfileType::Number, cells), "nullPct"), "16.67");
}

using Clock = std::chrono::steady_clock;

// The other members keep their defaults, so two such keys differ only in workspace or dataset.
ProfileKey key_of(std::uint64_t workspace, std::uint64_t dataset) {
  ProfileKey key;
  key.workspace = workspace;
  key.dataset = dataset;
  return key;
}

ProfileCache::Answer answer_of(std::string text) { return std::make_shared<const core::json::Value>(std::move(text)); }

TEST(ProfileCache, FreshForSixHundredSeconds) {
  ProfileCache cache;
  // The tests pass the time in, so expiry is checked without waiting.
  const Clock::time_point start{std::chrono::hours(5)};
  cache.cache_profile(key_of(1, 2), answer_of("a"), start);
  // An answer is served up to but not including 600 seconds: 599,999 ms still hits, and exactly
  // 600 s misses.
  EXPECT_NE(cache.cached_profile(key_of(1, 2), start + std::chrono::milliseconds(599'999)), nullptr);
  EXPECT_EQ(cache.cached_profile(key_of(1, 2), start + std::chrono::seconds(600)), nullptr);
  EXPECT_NE(cache.cached_profile(key_of(1, 2), start - std::chrono::seconds(5)), nullptr);  // the clock went back
  EXPECT_EQ(cache.cached_profile(key_of(1, 3), start), nullptr);
  ProfileKey restricted = key_of(1, 2);
  // The row filter is part of the key. Even AllRows makes a different key from one with no filter
  // set, so the answer stored without it is not found.
  restricted.rows.filter = core::RowFilter(core::AllRows{});
  EXPECT_EQ(cache.cached_profile(restricted, start), nullptr);
  EXPECT_EQ(cache.size(), 1u);  // the old entry stays until an insertion purges it
  // The entry for dataset 2 is now 600 seconds old, so this insertion removes it and the size
  // stays at one.
  cache.cache_profile(key_of(1, 3), answer_of("b"), start + std::chrono::seconds(600));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ProfileCache, TheFiveHundredThirteenthEntryEvictsTheOldest) {
  ProfileCache cache;
  const Clock::time_point start{std::chrono::hours(1)};
  // Stamps one millisecond apart leave no doubt about which entry is oldest.
  for (std::uint64_t i = 1; i <= 513; ++i) cache.cache_profile(key_of(1, i), answer_of("x"), start + std::chrono::milliseconds(i));
  EXPECT_EQ(cache.size(), 512u);
  // Later than the last stamp, at 513 ms, and far inside the 600 seconds, so a miss below can only
  // come from eviction.
  const Clock::time_point now = start + std::chrono::seconds(1);
  EXPECT_EQ(cache.cached_profile(key_of(1, 1), now), nullptr);
  EXPECT_NE(cache.cached_profile(key_of(1, 2), now), nullptr);
  EXPECT_NE(cache.cached_profile(key_of(1, 513), now), nullptr);
  cache.cache_profile(key_of(1, 3), answer_of("y"), now);  // evicts the oldest (2) first, then replaces
  // The cache was full with datasets 2 to 513. Dropping 2 leaves 511, and writing 3 again adds
  // none, because its key is already there.
  EXPECT_EQ(cache.size(), 511u);
  EXPECT_EQ(cache.cached_profile(key_of(1, 3), now)->if_text(), "y");
  EXPECT_EQ(cache.cached_profile(key_of(1, 2), now), nullptr);
}

TEST(ProfileCache, ForgettingAWorkspaceKeepsTheOthers) {
  ProfileCache cache;
  const Clock::time_point now{std::chrono::hours(1)};
  cache.cache_profile(key_of(1, 1), answer_of("a"), now);
  cache.cache_profile(key_of(2, 1), answer_of("b"), now);
  // Both entries have the same dataset number, so only the workspace can tell them apart.
  cache.forget_tenant_profiles(1);
  EXPECT_EQ(cache.cached_profile(key_of(1, 1), now), nullptr);
  EXPECT_NE(cache.cached_profile(key_of(2, 1), now), nullptr);
}

}  // namespace
}  // namespace tabrix::api::profile_builder_test
