/*
 * Checks how a router picks the store for a path. A first segment of `u` and a decimal number
 * names a tenant; the store mounted under that number serves it, and other paths go to the default
 * store given at construction. The routing tests write through the router and then look into the
 * separate stores to see where the objects landed. Mounting moves no data: what the default store
 * already holds for a tenant stays there, hidden from reads routed to the mounted store.
 */
#include "tabrix-store/tenant_router.hpp"

#include <gtest/gtest.h>

#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/memory_store.hpp"

#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::store {
namespace {

using test::p;

class TenantRouterTest : public ::testing::Test {
 protected:
  // Declared before the router, which is built from it.
  std::shared_ptr<InMemoryStore> fallback = std::make_shared<InMemoryStore>();
  // Not mounted by the fixture; tests that need it mount it themselves, so the state before a
  // mount can be checked too.
  std::shared_ptr<InMemoryStore> seven = std::make_shared<InMemoryStore>();
  TenantRouter router{fallback};

  // Asks the given store directly, past the router. A get that fails for whatever reason counts as
  // not held.
  static bool holds(ObjectStore& store, std::string_view path) { return store.get(p(path)).has_value(); }
};

// The number may have leading zeros and one plus sign, so `u007` and `u+7` both mean 7. The range
// is that of 64 bits without sign: 18446744073709551615 is accepted, and one more gives no tenant
// instead of wrapping to 0.
TEST(TenantOf, FirstSegmentNamesTheTenant) {
  struct Case {
    std::string_view path;
    std::optional<std::uint64_t> tenant;
  } cases[] = {
      {"u7/catalog.json", 7}, {"u007/a", 7}, {"u+7/a", 7}, {"u7", 7}, {"u0/a", 0},
      {"u18446744073709551615/a", 18446744073709551615ull}, {"u18446744073709551616/a", std::nullopt},
      {"U7/a", std::nullopt}, {"u7x/a", std::nullopt}, {"u-7/a", std::nullopt}, {"u/a", std::nullopt},
      {"u", std::nullopt}, {"u+", std::nullopt}, {"u++7", std::nullopt}, {"x/u7/a", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TenantRouter::tenant_of(c.path), c.tenant) << c.path;
}

TEST_F(TenantRouterTest, PathsGoToTheMountedTenantOrTheDefault) {
  ASSERT_TRUE(router.put(p("u7/catalog.json"), "d", PutMode::overwrite()));
  EXPECT_TRUE(holds(*fallback, "u7/catalog.json"));  // not mounted yet
  router.mount(7, seven);
  EXPECT_EQ(router.display(), "TenantRouter(1 mounts)");
  // Different spellings of 7 reach one store, but the path is passed on as written.
  for (auto path : {"u7/catalog.json", "u007/catalog.json", "u+7/catalog.json", "u7"}) EXPECT_EQ(router.route(p(path)), seven) << path;
  for (auto path : {"U7/a", "u7x/a", "u-7/a", "u/a", "u", "x/u7/a", "u18446744073709551616/a"})
    EXPECT_EQ(router.route(p(path)), fallback) << path;

  ASSERT_TRUE(router.put(p("u7/a.json"), "m", PutMode::create()));
  EXPECT_TRUE(holds(*seven, "u7/a.json"));  // the tenant segment stays in the path
  EXPECT_FALSE(holds(*fallback, "u7/a.json"));

  // Mounting a number again replaces its store; the count of mounts does not grow.
  auto replacement = std::make_shared<InMemoryStore>();
  router.mount(7, replacement);
  EXPECT_EQ(router.route(p("u7/a")), replacement);
  router.unmount(7);
  // Unmounting a number that is not mounted does nothing.
  router.unmount(7);
  EXPECT_EQ(router.route(p("u7/a")), fallback);
  EXPECT_EQ(router.display(), "TenantRouter(0 mounts)");
}

TEST_F(TenantRouterTest, Listings) {
  router.mount(7, seven);
  router.mount(9, std::make_shared<InMemoryStore>());
  ASSERT_TRUE(fallback->put(p("u7/old"), "1", PutMode::overwrite()));
  ASSERT_TRUE(fallback->put(p("directory/links/t.json"), "1", PutMode::overwrite()));
  for (auto path : {"u7/a", "u7/b", "u7/c/d"}) ASSERT_TRUE(router.put(p(path), "1", PutMode::overwrite()));

  auto whole = router.list(ObjectPath()).value();  // the default store alone
  // These are `u7/old` and the link file. The three objects just put under `u7` are in the mounted
  // store and are not counted.
  EXPECT_EQ(whole.size(), 2u);
  // `u7/old` is missing here, since the mounted store alone answers for the tenant.
  EXPECT_EQ(router.list(p("u7")).value().size(), 3u);
  // The offset itself is excluded, so `u7/b` is not returned.
  auto after = router.list_with_offset(p("u7"), p("u7/b")).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].location.as_str(), "u7/c/d");

  // The root shows each mounted tenant once, after the default store's own folders.
  auto root = router.list_with_delimiter(ObjectPath()).value();
  // `u7` is both a folder of the default store and a mount, yet appears once. `u9` appears
  // although its store is empty.
  ASSERT_EQ(root.common_prefixes.size(), 3u);
  EXPECT_EQ(root.common_prefixes[0].as_str(), "directory");
  EXPECT_EQ(root.common_prefixes[1].as_str(), "u7");
  EXPECT_EQ(root.common_prefixes[2].as_str(), "u9");
  EXPECT_EQ(router.list_subdirectories(p("u7")).value(), std::vector<ObjectPath>{p("u7/c")});
}

TEST_F(TenantRouterTest, CopiesAreDoneByTheSourceTenantsStore) {
  auto two = std::make_shared<InMemoryStore>();
  router.mount(1, seven);
  router.mount(2, two);
  ASSERT_TRUE(router.put(p("u1/a.json"), "a", PutMode::overwrite()));
  ASSERT_TRUE(router.copy(p("u1/a.json"), p("u2/a.json"), CopyMode::Create));
  // The copy stays in the source's store under the destination's path, so a read of `u2/a.json`
  // through the router, which goes to the other store, would not find it.
  EXPECT_TRUE(holds(*seven, "u2/a.json"));
  EXPECT_FALSE(holds(*two, "u2/a.json"));
}

TEST_F(TenantRouterTest, DeletesRouteEachPathAndGoOnAfterAFailure) {
  auto failing = std::make_shared<FaultInjectingStore>(std::make_shared<InMemoryStore>());
  // A budget of 0 makes the first write fail, and a delete counts as a write.
  failing->set_write_budget(0);
  router.mount(7, seven);
  router.mount(8, failing);
  ASSERT_TRUE(router.put(p("u7/a"), "1", PutMode::overwrite()));
  ASSERT_TRUE(router.put(p("x/c"), "1", PutMode::overwrite()));
  auto results = router.delete_stream({p("u7/a"), p("u8/b"), p("x/c")});
  // One result per path, in the order given, so a caller can match failures to paths by index.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].value(), p("u7/a"));
  EXPECT_EQ(results[1].error().to_string(), "injected fault on write to u8/b");
  EXPECT_EQ(results[2].value(), p("x/c"));
  EXPECT_FALSE(holds(*seven, "u7/a"));
  EXPECT_FALSE(holds(*fallback, "x/c"));
}

}  // namespace
}  // namespace tabrix::store
