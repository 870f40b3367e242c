#include "tabrix-store/fault_injecting_store.hpp"

#include <gtest/gtest.h>

#include "tabrix-store/memory_store.hpp"

#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::store {
namespace {

using test::p;

TEST(FaultInjectingStore, WritesFailOnceTheBudgetIsSpent) {
  auto inner = std::make_shared<InMemoryStore>();
  FaultInjectingStore store(inner);
  EXPECT_EQ(store.writes_left(), std::nullopt);
  ASSERT_TRUE(store.put(p("u7/a.json"), "1", PutMode::overwrite()));

  store.set_write_budget(3);
  ASSERT_TRUE(store.put(p("u7/b.json"), "2", PutMode::create()));
  // A rename is a copy and a delete: it spends two writes.
  ASSERT_TRUE(store.rename(p("u7/b.json"), p("u7/c.json"), CopyMode::Create));
  EXPECT_EQ(store.writes_left(), 0u);

  auto put = store.put(p("u7/a.json"), "x", PutMode::overwrite());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_EQ(put.error().to_string(), "injected fault on write to u7/a.json");
  EXPECT_EQ(store.copy(p("u7/a.json"), p("u7/d.json"), CopyMode::Overwrite).error().to_string(),
            "injected fault on write to u7/d.json");
  auto deleted = store.delete_stream({p("u7/a.json")});
  EXPECT_EQ(deleted.at(0).error().to_string(), "injected fault on write to u7/a.json");

  // Reads and listings are not writes; the inner store kept what it had.
  EXPECT_EQ(store.get(p("u7/a.json")).value().bytes, "1");
  EXPECT_EQ(store.list(p("u7")).value().size(), 2u);
  EXPECT_FALSE(inner->get(p("u7/d.json")));

  store.set_write_budget(std::nullopt);
  EXPECT_TRUE(store.put(p("u7/a.json"), "x", PutMode::overwrite()));
}

TEST(FaultInjectingStore, ADeleteStreamFailsFromTheFirstPathBeyondTheBudget) {
  auto inner = std::make_shared<InMemoryStore>();
  FaultInjectingStore store(inner);
  for (auto path : {"a", "b", "c"}) ASSERT_TRUE(inner->put(p(path), "1", PutMode::overwrite()));
  store.set_write_budget(2);
  auto results = store.delete_stream({p("a"), p("missing"), p("c")});
  EXPECT_EQ(results[0].value(), p("a"));
  EXPECT_EQ(results[1].error().kind, ObjectStoreError::Kind::NotFound);
  EXPECT_EQ(results[2].error().to_string(), "injected fault on write to c");
  EXPECT_TRUE(inner->get(p("c")));
}

}  // namespace
}  // namespace tabrix::store
