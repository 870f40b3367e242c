// Run records: where they are filed, what is bounded and assigned, and that the stored document
// is the record given back.
#include "tabrix-engine/runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "tabrix-testing/bytes_test_support.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::test::repeat;

// Leaves run_log_id unset, so create_run_record has to assign one. The conversion is dereferenced
// unchecked, so millis must be a time that UtcDateTime can hold.
core::RunLog run_at(std::int64_t millis) {
  core::RunLog log;
  log.started_at = *core::UtcDateTime::from_unix_millis(millis);
  log.source = "sales";
  log.message = "done";
  return log;
}

constexpr std::int64_t kMarch1 = 1'709'288'130'250;  // 2024-03-01T10:15:30.250Z

// Answers the same bits every time, so the random parts of a record are known.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits() override { return bits_; }

 private:
  std::uint64_t bits_;
};

class RunRecordTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  /// The one document under the month folder, after checking it holds `stored`.
  std::string stored_path(std::uint64_t tenant, std::string_view month, const core::RunLog& stored) {
    // The caller must have filed exactly one record for this tenant and month, which is why tests
    // move on to a fresh tenant for each further record they check this way.
    auto listed = run(store.list_objects(fmt::format("u{}/runs/{}", tenant, month))).value();
    EXPECT_EQ(listed.size(), 1u);
    // EXPECT_EQ does not end the function, and ASSERT_EQ cannot be used in one that returns a
    // value, so front() on an empty list is avoided by hand.
    if (listed.empty()) return {};
    std::string path = listed.front().path;
    auto doc = run(store::get_json<core::RunLog>(store, path)).value();
    EXPECT_TRUE(doc);
    if (doc) {
      EXPECT_EQ(doc->document, stored);
    }
    return path;
  }
};

TEST_F(RunRecordTest, StartMillisAndObjectName) {
  EXPECT_EQ(run_start_millis(run_at(kMarch1)), 1'709'288'130'250u);
  // Starts before 1970 are clamped to 0 rather than wrapped or refused, whether by one millisecond
  // or by a whole day.
  EXPECT_EQ(run_start_millis(run_at(-1)), 0u);
  EXPECT_EQ(run_start_millis(run_at(-86'400'000)), 0u);
  const std::regex name_shape("1709288130250-[0-9a-f]{8}");
  const auto a = run_object_name(*engine, run_at(kMarch1));
  EXPECT_TRUE(std::regex_match(a, name_shape)) << a;
  // The clamped 0 is padded to thirteen digits, as wide as the millisecond count of 2024, so names
  // sort as text in the order of their starts.
  EXPECT_TRUE(std::regex_match(run_object_name(*engine, run_at(-5)), std::regex("0000000000000-[0-9a-f]{8}")));
  EXPECT_EQ(run_doc_path(5, "2024-03", "x-1"), "u5/runs/2024-03/x-1.json");
}

TEST_F(RunRecordTest, AssignsAnIdFromTheStartAndFilesUnderTheMonth) {
  auto stored = run(create_run_record(*engine, 5, run_at(kMarch1))).value();
  // The id is the start in milliseconds times 1000 plus a random part from 0 to 999.
  EXPECT_GE(stored.run_log_id, 1'709'288'130'250'000u);
  EXPECT_LE(stored.run_log_id, 1'709'288'130'250'999u);
  const auto path = stored_path(5, "2024-03", stored);
  EXPECT_TRUE(std::regex_match(path, std::regex("u5/runs/2024-03/1709288130250-[0-9a-f]{8}\\.json"))) << path;

  auto kept = run_at(kMarch1);
  // An id that is already set is kept.
  kept.run_log_id = 42;
  EXPECT_EQ(run(create_run_record(*engine, 6, kept)).value().run_log_id, 42u);

  // A day before 1970 the milliseconds clamp to 0, which leaves only the random part as the id.
  // The folder still follows the real date, so it is 1969-12 and not 1970-01.
  auto early = run(create_run_record(*engine, 7, run_at(-86'400'000))).value();
  EXPECT_LT(early.run_log_id, 1000u);
  const auto early_path = stored_path(7, "1969-12", early);
  EXPECT_TRUE(early_path.starts_with("u7/runs/1969-12/0000000000000-")) << early_path;
}

TEST_F(RunRecordTest, RandomPartsComeFromTheEngine) {
  Engine fixed(store, CacheSettings{}, clock, std::make_shared<FixedRandom>(0x0123'4567'89ab'cdefu));
  auto stored = run(create_run_record(fixed, 5, run_at(kMarch1))).value();
  // The bits modulo 1000 are 895, so the id is 1709288130250895. The object name takes the low 32
  // bits instead, 89abcdef.
  EXPECT_EQ(stored.run_log_id, 1'709'288'130'250'000u + 0x0123'4567'89ab'cdefu % 1000u);
  EXPECT_EQ(stored_path(5, "2024-03", stored), "u5/runs/2024-03/1709288130250-89abcdef.json");

  // Two engines drawing from generators with the same seed file the same records.
  Engine first(store, CacheSettings{}, clock, seeded_random(11));
  Engine second(store, CacheSettings{}, clock, seeded_random(11));
  // Two records per engine compare the generators beyond their first draws. The engines share one
  // store, so they file under different tenants to keep the records apart.
  for (std::int64_t at : {kMarch1, kMarch1 + 1}) {
    EXPECT_EQ(run(create_run_record(first, 6, run_at(at))).value(),
              run(create_run_record(second, 7, run_at(at))).value());
  }
  auto names = [&](std::uint64_t tenant) {
    std::vector<std::string> out;
    const auto listed = run(store.list_objects(fmt::format("u{}/runs/2024-03", tenant))).value();
    // Cutting at the last slash drops the tenant's folder, which is the one part of the paths that
    // must differ.
    for (const auto& meta : listed) out.push_back(meta.path.substr(meta.path.rfind('/')));
    return out;
  };
  EXPECT_EQ(names(6), names(7));
}

TEST_F(RunRecordTest, RunsOfOneMonthShareAFolderAndNeighbouringMonthsDoNot) {
  const std::int64_t dec31 = 1'704'067'199'000;  // 2023-12-31T23:59:59Z
  // One second before dec31 is still December and one second after it is midnight of January 1,
  // which gives two records in 2023-12 and one in 2024-01.
  for (std::int64_t at : {dec31, dec31 - 1000, dec31 + 1000}) ASSERT_TRUE(run(create_run_record(*engine, 1, run_at(at))));
  EXPECT_EQ(run(store.list_objects(std::string("u1/runs/2023-12"))).value().size(), 2u);
  EXPECT_EQ(run(store.list_objects(std::string("u1/runs/2024-01"))).value().size(), 1u);
}

TEST_F(RunRecordTest, BoundsTextsByCharactersNotBytes) {
  struct Case {
    std::string message;
    std::string source;
    std::string stored_message;
    std::string stored_source;
  };
  // The limits are 2000 characters for the message and 64 for the source. The third case is
  // exactly at both limits and keeps 4000 and 192 bytes; in the last, 64 clefs of four bytes each
  // are kept whole, so neither bytes nor UTF-16 units are what is counted.
  const Case cases[] = {
      {repeat("m", 2001), repeat("s", 65), repeat("m", 2000), repeat("s", 64)},
      {repeat("m", 2000), repeat("s", 64), repeat("m", 2000), repeat("s", 64)},
      {repeat("é", 2000), repeat("€", 64), repeat("é", 2000), repeat("€", 64)},
      {repeat("€", 2001), repeat("𝄞", 65), repeat("€", 2000), repeat("𝄞", 64)},
  };
  std::uint64_t tenant = 10;
  for (const auto& c : cases) {
    auto log = run_at(kMarch1);
    log.message = c.message;
    log.source = c.source;
    auto stored = run(create_run_record(*engine, tenant, log)).value();
    EXPECT_EQ(stored.message, c.stored_message) << tenant;
    EXPECT_EQ(stored.source, c.stored_source) << tenant;
    // The returned record was checked above; this checks that the stored document holds the same
    // shortened texts.
    stored_path(tenant, "2024-03", stored);
    ++tenant;
  }
}

TEST_F(RunRecordTest, StoreFailurePassesThroughUnchanged) {
  // With a budget of 0 the first write already fails.
  faults->set_write_budget(0);
  auto failed = run(create_run_record(*engine, 5, run_at(kMarch1)));
  ASSERT_FALSE(failed);
  // The random end of the object name is not known here, so the text is matched only up to the
  // dash.
  EXPECT_NE(failed.error().to_string().find("injected fault on write to u5/runs/2024-03/1709288130250-"),
            std::string::npos)
      << failed.error().to_string();
}

// The run listing reads back exactly what was stored, and tells a missing record from a damaged one.
TEST_F(RunRecordTest, ReadingARecordBack) {
  const auto stored = run(create_run_record(*engine, 3, run_at(kMarch1))).value();
  const std::string path = stored_path(3, "2024-03", stored);
  EXPECT_EQ(run(read_run_record(store, path)).value(), stored);

  // An absent record is a success holding nullopt, so a caller has to check both the result and
  // the optional inside it.
  EXPECT_EQ(run(read_run_record(store, "u3/runs/2024-03/absent.json")).value(), std::nullopt);

  ASSERT_TRUE(run(store.put_object("u3/runs/2024-03/damaged.json", "{\"runLogId\":")));
  const auto damaged = run(read_run_record(store, "u3/runs/2024-03/damaged.json"));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("corrupt json at u3/runs/2024-03/damaged.json: "))
      << damaged.error().to_string();
}

}  // namespace
}  // namespace tabrix::engine
