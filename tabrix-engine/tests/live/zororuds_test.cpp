/*
 * Checks that the index documents by user and by month follow the question records in the store. A
 * test writes raw records into a store of its own, updates one index for one question id, and
 * reads the index document back. The update goes by the record as it is stored at that moment, so
 * the record has to be written first. Lost races are staged with a hook that rewrites the index
 * just after it was read. Paths, the refusals of the record parser, plain reads of a record and
 * the pause between attempts are tested on their own.
 */
#include "tabrix-engine/live/zororuds.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using store::ObjectPath;

// Made inside each test instead of being a gtest fixture, so every test starts with an empty
// store. The engine is built on that same store, with a seeded generator so that its draws repeat
// from run to run.
struct Fixture : test::StoreFixture {
  Fixture() {
    engine = std::make_unique<Engine>(store, CacheSettings{}, qvr::platform::real_clock(), qvr::platform::seeded_random(7));
  }
  void put_text(const std::string& path, const std::string& text) {
    // `ASSERT_TRUE` leaves only this helper when it fails; the test that called it goes on with
    // the failure recorded.
    ASSERT_TRUE(run(store.put_object(path, text)));
  }
  // Writes just the three members an entry cannot do without, always for tenant 7. Calling it
  // again for an id replaces the record.
  void put_record(std::uint64_t id, std::uint64_t user, const std::string& created) {
    put_text(question_record_path(7, id),
             fmt::format(R"({{"zororudId":{},"userId":{},"createdAt":"{}"}})", id, user, created));
  }
  std::expected<void, EngineError> update(std::uint64_t id, ZororudIndexKey key) {
    return run(update_zororud_index(*engine, 7, id, std::move(key)));
  }
  std::optional<core::ZororudIndex> index(const std::string& path) {
    // `value()` is taken on the read itself, so a damaged index does not pass for an absent one;
    // an empty result means that there is no document.
    auto got = run(store::get_json<core::ZororudIndex>(store, path)).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  std::vector<std::uint64_t> ids(const std::string& path) {
    std::vector<std::uint64_t> out;
    // Held in a local variable because looping over the entries of a temporary would leave the
    // loop reading a destroyed object.
    const core::ZororudIndex read = index(path).value();
    for (const auto& e : read.entries) out.push_back(e.zororud_id);
    return out;
  }
  std::unique_ptr<Engine> engine;
};

const ZororudIndexKey kUser3{ZororudIndexKey::ByUser{3}};
const ZororudIndexKey kMay{ZororudIndexKey::ByMonth{"2024-05"}};
const std::string kUser3Path = "u7/zororuds/by-user/3.json";
const std::string kMayPath = "u7/zororuds/by-month/2024-05.json";

TEST(ZororudIndexPaths, NameTheTwoFamilies) {
  EXPECT_EQ(zororud_index_path(7, kUser3), kUser3Path);
  EXPECT_EQ(zororud_index_path(7, kMay), kMayPath);
  // Half past midnight on 1 June at +01:00 is 23:30 UTC on 31 May, so the month is May.
  EXPECT_EQ(month_log_path(core::parse_rfc3339_utc("2024-06-01T00:30:00+01:00").value()), "2024-05");
}

TEST(ParseQuestionRecord, RefusesWhatAnEntryCannotBeMadeOf) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "an zororud is a JSON object"},
      {R"({"userId":3,"createdAt":"2024-05-01T00:00:00Z"})", "zororudId is missing"},
      {R"({"zororudId":-1,"userId":3,"createdAt":"2024-05-01T00:00:00Z"})", "zororudId is missing"},
      {R"({"zororudId":1,"createdAt":"2024-05-01T00:00:00Z"})", "userId is missing"},
      {R"({"zororudId":1,"userId":3,"createdAt":"yesterday"})", "createdAt is missing or not a date-time"},
      {R"({"zororudId":1,"userId":3})", "createdAt is missing or not a date-time"},
  };
  for (const Case& c : cases) {
    auto value = core::json::read_json_text<core::json::Value>(c.json).value();
    EXPECT_EQ(parse_question_record(value), std::unexpected(std::string(c.error))) << c.json;
  }
}

TEST(UpdateZororudIndex, AbsentIndexStaysAbsentWhenNothingBelongs) {
  Fixture f;
  f.put_record(1, 4, "2024-06-01T00:00:00Z");  // another user, another month
  for (const auto& [key, path] : {std::pair{kUser3, kUser3Path}, std::pair{kMay, kMayPath}}) {
    SCOPED_TRACE(path);
    auto unrelated = f.update(1, key);
    EXPECT_TRUE(unrelated) << unrelated.error().to_string();
    EXPECT_TRUE(f.update(2, key));  // no record at all
  }
  // Nothing was written, not even an empty index, so questions that don't belong leave no
  // documents behind.
  EXPECT_FALSE(f.bytes(kUser3Path));
  EXPECT_FALSE(f.bytes(kMayPath));
}

TEST(UpdateZororudIndex, CreatesSortsReplacesAndRemoves) {
  Fixture f;
  f.put_record(5, 3, "2024-05-31T23:59:59.999Z");  // last moment of May in UTC
  ASSERT_TRUE(f.update(5, kMay));
  // An empty list of erasures is left out of the stored text altogether.
  EXPECT_EQ(f.bytes(kMayPath).value().find(R"("erasures")"), std::string::npos) << *f.bytes(kMayPath);
  EXPECT_EQ(f.ids(kMayPath), (std::vector<std::uint64_t>{5}));

  // Same time: the larger id first; an older one after.
  f.put_record(9, 3, "2024-05-31T23:59:59.999Z");
  f.put_record(2, 3, "2024-05-01T00:00:00Z");
  // Updated in the order 5, 2, 9, which is neither the order by time nor the order by id, so the
  // list below shows that the entries are sorted.
  auto second = f.update(2, kMay);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(f.update(9, kMay));
  EXPECT_EQ(f.ids(kMayPath), (std::vector<std::uint64_t>{9, 5, 2}));

  // Nothing to change: no write, the version stays.
  const auto before = f.run(f.store.get_object(kMayPath)).value().value().version;
  ASSERT_TRUE(f.update(9, kMay));
  EXPECT_EQ(f.run(f.store.get_object(kMayPath)).value().value().version, before);

  // A record that no longer parses leaves; erasure notes stay as read.
  f.put_text(question_record_path(7, 5), R"({"zororudId":5,"createdAt":"2024-05-31T23:59:59Z"})");
  auto doc = f.index(kMayPath).value();
  doc.erasures.push_back({"2024-05-02", 4});
  doc.entries.push_back(doc.entries[0]);  // the question's entry twice
  ASSERT_TRUE(f.run(store::put_json(f.store, kMayPath, doc)));
  // The entries are now 9, 5, 2, 9. An update touches only the entries of its own question, so 5
  // goes and the doubled 9 stays until 9 itself is updated.
  ASSERT_TRUE(f.update(5, kMay));
  EXPECT_EQ(f.ids(kMayPath), (std::vector<std::uint64_t>{9, 2, 9}));
  ASSERT_TRUE(f.update(9, kMay));  // both copies go, the current entry comes back once
  EXPECT_EQ(f.ids(kMayPath), (std::vector<std::uint64_t>{9, 2}));
  EXPECT_EQ(f.index(kMayPath)->erasures, (std::vector<core::MonthErasure>{{"2024-05-02", 4}}));
}

TEST(UpdateZororudIndex, CorruptIndexIsAStoreErrorAndStaysAsItIs) {
  Fixture f;
  f.put_text(kUser3Path, "{\"entries\":null}");
  f.put_record(1, 3, "2024-05-10T00:00:00Z");
  auto updated = f.update(1, kUser3);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, EngineError::Kind::Store);
  // The damaged text is left exactly as it was; starting over with a fresh index would lose
  // whatever the document held.
  EXPECT_EQ(f.bytes(kUser3Path), "{\"entries\":null}");
}

TEST(UpdateZororudIndex, LostCreateRetriesAsAnUpdateOfTheOtherWritersIndex) {
  Fixture f;
  f.put_record(1, 3, "2024-05-10T00:00:00Z");
  f.racing->watched = kUser3Path;
  f.racing->races = 1;
  // The first read finds no index, and then this hook creates one. The update's own create is
  // refused for that reason, and the second attempt reads the other writer's entry and adds to it,
  // so both questions are in the result.
  f.racing->after_read = [](store::ObjectStore& inner) {
    core::ZororudIndex other;
    core::IndexEntry entry;
    entry.zororud_id = 8;
    entry.user_id = 3;
    other.entries.push_back(entry);
    ASSERT_TRUE(inner.put(ObjectPath::from_text(kUser3Path), store::encode_json(other), store::PutMode::overwrite()));
  };
  ASSERT_TRUE(f.update(1, kUser3));
  EXPECT_EQ(f.ids(kUser3Path), (std::vector<std::uint64_t>{1, 8}));
}

TEST(UpdateZororudIndex, GivesUpAfterFortyLostRaces) {
  Fixture f;
  f.put_record(1, 3, "2024-05-10T00:00:00Z");
  f.put_text(kUser3Path, "{\"entries\":[]}");
  int n = 0;
  f.racing->watched = kUser3Path;
  f.racing->races = 40;
  // The counter gives each rewrite a different content, so each attempt finds that the index has
  // changed since its read.
  f.racing->after_read = [&n](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.put(ObjectPath::from_text(kUser3Path),
                          fmt::format("{{\"entries\":[],\"erasures\":[{{\"date\":\"2024-01-01\",\"count\":{}}}]}}", ++n),
                          store::PutMode::overwrite()));
  };
  auto updated = f.update(1, kUser3);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().to_string(), "concurrent update: Ask history index u7/zororuds/by-user/3.json");
  // The hook ran once per attempt, so the update made forty attempts before it reported the
  // conflict.
  EXPECT_EQ(n, 40);

  // The 41st read is not raced: a new call succeeds.
  ASSERT_TRUE(f.update(1, kUser3));
  EXPECT_EQ(f.ids(kUser3Path), (std::vector<std::uint64_t>{1}));
}

TEST(ReadQuestionRecord, GivesTheRecordAsStoredOrNothing) {
  Fixture f;
  EXPECT_EQ(f.run(read_question_record(f.store, 7, 1)).value(), std::nullopt);
  // Read as plain JSON, keys in their stored order; a record of another shape is still the record.
  for (const char* stored : {R"({"zz":1,"aa":[true],"zororudId":1})", "[1]"}) {
    SCOPED_TRACE(stored);
    f.put_text(question_record_path(7, 1), stored);
    auto read = f.run(read_question_record(f.store, 7, 1));
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    EXPECT_EQ(core::json::write_json_text(**read), stored);
  }
  EXPECT_EQ(f.run(read_question_record(f.store, 8, 1)).value(), std::nullopt);  // another workspace's
  f.put_text(question_record_path(7, 3), "{");
  auto damaged = f.run(read_question_record(f.store, 7, 3));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("corrupt json at u7/zororuds/3.json: "))
      << damaged.error().to_string();
}

// Over many draws each attempt's pauses fill the 7 milliseconds from its base, 2 ms an attempt up
// to the tenth: from 0 to 6 ms after the first attempt, 20 to 26 ms after the tenth and after any
// later one alike.
TEST(ZororudRetryDelay, GrowsTwoMillisecondsAnAttemptUpToTheTenthAndSpreadsOverSeven) {
  // Attempt 9 has the base 18 ms and pauses 18 to 24 ms; attempt 10 reaches the highest base, 20
  // ms. The largest unsigned value is included to show that doubling the attempt does not overflow
  // into a short pause.
  const struct {
    unsigned attempt;
    int base_ms;
  } cases[] = {{0, 0}, {1, 2}, {9, 18}, {10, 20}, {11, 20}, {1000, 20}, {~0U, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    auto random = qvr::platform::seeded_random(c.attempt);
    std::set<std::chrono::milliseconds> seen;
    // With seven possible pauses, 200 draws are ample to meet each one, and the seed makes the
    // outcome the same in every run.
    for (int draw = 0; draw < 200; ++draw) seen.insert(contention_delay(*random, c.attempt));
    std::set<std::chrono::milliseconds> expected;
    for (int jitter = 0; jitter < 7; ++jitter) expected.insert(std::chrono::milliseconds(c.base_ms + jitter));
    // Equal sets show two things at once: no pause lies outside the seven milliseconds, and none
    // of the seven is left out.
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace tabrix::engine
