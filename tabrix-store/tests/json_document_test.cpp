// Typed JSON documents: the stored form, corrupt documents, and the one error of a lost race.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::store {
namespace {

namespace asio = boost::asio;
using core::LeaseDoc;
using test::run_on;

// The conversion's result is dereferenced without a check, so pass only seconds that the type can
// hold. 1'709'647'629 is 2024-03-05T14:07:09Z, the time spelled out in the expected bytes of these
// tests.
core::UtcDateTime at_second(std::int64_t s) { return *core::UtcDateTime::from_unix_seconds(s); }

// Documents go through the router to real files in a temporary folder, so a test can compare what
// the typed calls return with the bytes on disk.
class JsonDocumentTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  // Writes past the JSON layer, to plant bytes that no typed write would produce. A failed put
  // throws from value() and so ends the test.
  void put_bytes(const std::string& path, const std::string& bytes) { run(store.put_object(path, bytes)).value(); }

  test::TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(4);
  // Built from folder and pool, so it has to stay declared after both: members are initialised in
  // the order of their declaration.
  DocumentStore store = DocumentStore::routed(
      std::make_shared<TenantRouter>(SharedFileStore::open(folder.path()).value()), pool);
  LeaseDoc doc{"h1", at_second(1'709'647'629)};
};

TEST_F(JsonDocumentTest, WritesCompactJsonAndReadsItBackWithItsVersion) {
  // An absent document is a success holding nothing, not an error; value() would throw on an
  // error.
  EXPECT_EQ(run(get_json<LeaseDoc>(store, "u1/lease")).value(), std::nullopt);
  auto v = run(put_json(store, "u1/lease", doc)).value();
  EXPECT_EQ(test::read_file(folder.path() / "u1/lease"), R"({"holder":"h1","expiresAt":"2024-03-05T14:07:09Z"})");
  auto got = run(get_json<LeaseDoc>(store, "u1/lease")).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->document, doc);
  // The version a write returns is the one a read reports, so a writer can base its next
  // conditional save on it without reading again.
  EXPECT_EQ(got->version, v);
}

TEST_F(JsonDocumentTest, StoredBytesThatDoNotReadAreCorruptNeverAbsent) {
  const std::string good = R"({"holder":"h1","expiresAt":"2024-03-05T14:07:09Z"})";
  struct Case {
    std::string bytes;
    std::string error;  // empty: reads
  };
  // White space after the document is accepted, but any other byte after it is not, not even a
  // second whole document. The empty file is the case most easily taken for absence, and it must
  // be an error too.
  const Case cases[] = {
      {good + " \t\r\n", ""},
      {"", "corrupt json at u1/l: EOF while parsing a value"},
      {good + "x", "corrupt json at u1/l: trailing characters"},
      {good + good, "corrupt json at u1/l: trailing characters"},
      {R"({"holder":"h1"})", "corrupt json at u1/l: missing field `expiresAt`"},
  };
  for (const auto& c : cases) {
    // Each case replaces the bytes of the one before at the same path.
    put_bytes("u1/l", c.bytes);
    auto got = run(get_json<LeaseDoc>(store, "u1/l"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.bytes;
      EXPECT_EQ((*got)->document, doc);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.bytes;
    EXPECT_TRUE(std::holds_alternative<StoreError::Json>(got.error().kind));
    // Only the start is compared, since the message may go on after the part given in the table.
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
    // A failed read leaves the stored bytes as they were, neither removing nor repairing them.
    EXPECT_EQ(test::read_file(folder.path() / "u1/l"), c.bytes);
  }
}

// The store's typed writes store the document's compact form: members in their order, no white
// space, and the members a form leaves out when empty left out. Writing the same value again, as an
// update on the version just written, stores the same bytes.
TEST_F(JsonDocumentTest, TypedWritesStoreTheCompactForm) {
  const core::LockDoc holder{7, "Ann", "c-12", at_second(1'709'647'629)};
  core::ZororudIndex erased;
  // Only erasures is filled. The default index stores no erasures member at all, while entries is
  // written even when it is empty.
  erased.erasures = {core::MonthErasure{"2024-05-31", 3}};
  using Save = std::function<asio::awaitable<StoreResult<ObjectVersion>>(std::optional<ObjectVersion>)>;
  // Hides the type of each document behind one signature, so that a single table can hold them
  // all. The closure keeps its own copies of the path and the document, because it runs long after
  // this call has returned.
  const auto saving = [&](std::string path, const auto& document) -> Save {
    return [this, path, document](std::optional<ObjectVersion> v) { return save_json(store, path, document, v); };
  };
  struct Case {
    std::string path;
    Save save;
    std::string bytes;
  };
  const Case cases[] = {
      {"u1/r/lock", saving("u1/r/lock", core::LockBlob{}), R"({"holder":null})"},
      {"u1/r2/lock", saving("u1/r2/lock", core::LockBlob{holder}),
       R"({"holder":{"userId":7,"name":"Ann","connectionId":"c-12","expiresAt":"2024-03-05T14:07:09Z"}})"},
      {"u1/d/imports/imp-1.json", saving("u1/d/imports/imp-1.json", core::ImportResult{4, "imp-1", 3, 12, 101, 50}),
       R"({"datasetId":4,"importId":"imp-1","generation":3,"manifestVersion":12,"firstRecordId":101,"recordCount":50})"},
      {"u1/zororuds/by-user/7.json", saving("u1/zororuds/by-user/7.json", core::ZororudIndex{}), R"({"entries":[]})"},
      {"u1/zororuds/by-user/8.json", saving("u1/zororuds/by-user/8.json", erased),
       R"({"entries":[],"erasures":[{"date":"2024-05-31","count":3}]})"},
  };
  for (const Case& c : cases) {
    // Without a version the save creates the object, and the version it returns is what the update
    // below is made against.
    auto created = run(c.save(std::nullopt));
    ASSERT_TRUE(created) << c.path << ": " << created.error().to_string();
    EXPECT_EQ(test::read_file(folder.path() / c.path), c.bytes);
    auto updated = run(c.save(*created));
    ASSERT_TRUE(updated) << c.path << ": " << updated.error().to_string();
    EXPECT_EQ(test::read_file(folder.path() / c.path), c.bytes);
  }
}

// Run records left by other writers carry times without a zone; the document parser takes them,
// so the store's typed read must too, or such a record reads as corrupt.
TEST_F(JsonDocumentTest, RunRecordsReadAsTheirParserReadsThem) {
  const std::string record = R"({"kind":"refresh","startedAt":"2024-03-01T10:00:00","outcome":"ok"})";
  // Establishes that the parser itself accepts the record, so a failure further down lies with the
  // store's typed read.
  ASSERT_TRUE(core::parse_document<core::RunLog>(record));
  put_bytes("u1/runs/1", record);
  auto got = run(get_json<core::RunLog>(store, "u1/runs/1"));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  // A time without a zone is taken as UTC: 10:00:00 comes back as 10:00:00Z, with no shift.
  EXPECT_EQ(core::json::write_json_text((*got)->document.started_at), R"("2024-03-01T10:00:00Z")");
}

TEST_F(JsonDocumentTest, EveryLostRaceOfASaveIsAConflict) {
  auto first = run(save_json(store, "u1/d", doc, std::nullopt)).value();
  // A save without a version expects no object. Finding one is reported as a conflict, while
  // create_json below names the same situation "already exists".
  auto again = run(save_json(store, "u1/d", doc, std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "conditional write conflict at u1/d");
  auto created = run(create_json(store, "u1/d", doc));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "already exists: u1/d");

  // The version is a real one, but of another object. Nothing exists at u1/none, and that too
  // counts as a lost race.
  EXPECT_EQ(run(update_json(store, "u1/none", doc, first)).error(), StoreError::conflict("u1/none"));
  LeaseDoc changed{"h2", doc.expires_at};
  auto second = run(save_json(store, "u1/d", changed, first)).value();
  // The version first was replaced by the save just above, so it is stale although it was once
  // right.
  EXPECT_EQ(run(save_json(store, "u1/d", doc, first)).error(), StoreError::conflict("u1/d"));
  // The refused save has left the winner's version in place.
  EXPECT_EQ(run(get_json<LeaseDoc>(store, "u1/d")).value()->version, second);
}

TEST_F(JsonDocumentTest, OfConcurrentSavesAgainstOneVersionExactlyOneWins) {
  auto base = run(put_json(store, "u1/race", doc)).value();
  constexpr int writers = 8;
  // The outer optional tells a save that never finished from one that was refused.
  std::vector<std::optional<StoreResult<ObjectVersion>>> results(writers);
  for (int i = 0; i < writers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          LeaseDoc mine{"writer-" + std::to_string(i), doc.expires_at};
          // All writers hold the same base, so the first write to land makes it stale for the
          // other seven.
          results[i] = co_await save_json(store, "u1/race", mine, base);
        },
        asio::detached);
  }
  // The earlier run calls may have left the context stopped, and run() on a stopped context
  // returns at once without doing any work.
  io.restart();
  io.run();
  int winner = -1;
  for (int i = 0; i < writers; ++i) {
    ASSERT_TRUE(results[i].has_value());
    if (results[i]->has_value()) {
      EXPECT_EQ(winner, -1) << "two saves won";
      winner = i;
    } else {
      EXPECT_EQ(results[i]->error(), StoreError::conflict("u1/race"));
    }
  }
  ASSERT_NE(winner, -1);
  // The stored document is that of the writer that was told it won, not merely of one of the
  // eight.
  EXPECT_EQ(run(get_json<LeaseDoc>(store, "u1/race")).value()->document.holder, "writer-" + std::to_string(winner));
}

}  // namespace
}  // namespace tabrix::store
