// What every object store promises, run against the in-memory store, the shared file store, and
// the tenant router with the file store mounted for the tenant.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::store {
namespace {

using Kind = ObjectStoreError::Kind;

struct StoreMaker {
  std::string name;
  std::function<std::shared_ptr<ObjectStore>(const std::filesystem::path&)> make;
};

class ObjectStoreContract : public ::testing::TestWithParam<StoreMaker> {
 protected:
  test::TempFolder folder;
  std::shared_ptr<ObjectStore> store = GetParam().make(folder.path());

  static ObjectPath p(std::string_view text) { return ObjectPath::from_text(text); }
  std::string content(std::string_view path) { return store->get(p(path)).value().bytes; }
  std::vector<std::string> listed(std::string_view prefix) {
    std::vector<std::string> out;
    auto all = store->list(p(prefix)).value();
    for (const auto& m : all) out.push_back(m.location.as_str());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(ObjectStoreContract, PutModes) {
  auto created = store->put(p("u7/a.json"), "one", PutMode::create());
  ASSERT_TRUE(created.has_value());
  auto again = store->put(p("u7/a.json"), "two", PutMode::create());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(again.error().to_string(), "u7/a.json: the object already exists");
  EXPECT_EQ(content("u7/a.json"), "one");

  auto read = store->get(p("u7/a.json")).value();
  EXPECT_EQ(read.meta.size, 3u);
  auto updated = store->put(p("u7/a.json"), "three", PutMode::update({read.meta.e_tag, std::nullopt}));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(content("u7/a.json"), "three");

  // The version read before the update no longer matches; neither does no e-tag, nor an absent object.
  for (const auto& [path, version] : std::vector<std::pair<std::string, UpdateVersion>>{
           {"u7/a.json", {read.meta.e_tag, std::nullopt}},
           {"u7/a.json", {std::nullopt, std::nullopt}},
           {"u7/missing.json", {updated->e_tag, std::nullopt}}}) {
    auto refused = store->put(p(path), "four", PutMode::update(version));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, Kind::Precondition);
    EXPECT_EQ(refused.error().to_string(), path + ": the object changed since it was read");
  }
  EXPECT_EQ(content("u7/a.json"), "three");
  EXPECT_FALSE(store->get(p("u7/missing.json")));

  ASSERT_TRUE(store->put(p("u7/a.json"), "five", PutMode::overwrite()));
  EXPECT_EQ(content("u7/a.json"), "five");
}

TEST_P(ObjectStoreContract, GetsAndConditionalGets) {
  auto missing = store->get(p("u7/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  ASSERT_TRUE(store->put(p("u7/x"), "", PutMode::overwrite()));
  auto empty = store->get(p("u7/x")).value();
  EXPECT_EQ(empty.bytes, "");
  auto unchanged = store->get(p("u7/x"), GetOptions{empty.meta.e_tag});
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().kind, Kind::NotModified);
  EXPECT_TRUE(store->get(p("u7/x"), GetOptions{"other"}));
  // A folder is not an object.
  ASSERT_TRUE(store->put(p("u7/f/inner"), "i", PutMode::overwrite()));
  EXPECT_EQ(store->get(p("u7/f")).error().kind, Kind::NotFound);
}

TEST_P(ObjectStoreContract, DeletesOneResultPerPathInOrder) {
  ASSERT_TRUE(store->put(p("u7/a"), "a", PutMode::overwrite()));
  ASSERT_TRUE(store->put(p("u7/c"), "c", PutMode::overwrite()));
  std::vector<DeleteResult> paths{p("u7/a"), p("u7/b"), std::unexpected(ObjectStoreError::generic("x", "bad item")), p("u7/c")};
  auto results = store->delete_stream(std::move(paths));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].value(), p("u7/a"));
  EXPECT_EQ(results[1].error().kind, Kind::NotFound);
  EXPECT_EQ(results[2].error().to_string(), "bad item");
  EXPECT_EQ(results[3].value(), p("u7/c"));
  EXPECT_TRUE(listed("u7").empty());
  EXPECT_EQ(store->delete_object(p("u7/a")).error().kind, Kind::NotFound);
}

TEST_P(ObjectStoreContract, ListingsFollowWholeSegments) {
  for (auto path : {"u7/a/x.json", "u7/a/deep/y.json", "u7/ab.json", "u7/b", "u7/%2E%2E/z"})
    ASSERT_TRUE(store->put(p(path), "1", PutMode::overwrite())) << path;
  EXPECT_EQ(listed("u7/a"), (std::vector<std::string>{"u7/a/deep/y.json", "u7/a/x.json"}));
  EXPECT_EQ(listed("u7/%2E%2E"), (std::vector<std::string>{"u7/%252E%252E/z"}));
  EXPECT_TRUE(listed("u7/nothing").empty());
  EXPECT_TRUE(listed("u7/b").empty());

  std::vector<std::string> after;
  auto tail = store->list_with_offset(p("u7"), p("u7/ab.json")).value();
  for (const auto& m : tail) after.push_back(m.location.as_str());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"u7/b"}));

  auto level = store->list_with_delimiter(p("u7")).value();
  std::vector<std::string> objects, folders;
  for (const auto& m : level.objects) objects.push_back(m.location.as_str());
  for (const auto& f : level.common_prefixes) folders.push_back(f.as_str());
  std::sort(objects.begin(), objects.end());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(objects, (std::vector<std::string>{"u7/ab.json", "u7/b"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"u7/%252E%252E", "u7/a"}));
  EXPECT_EQ(store->list_subdirectories(p("u7/a")).value(), std::vector<ObjectPath>{p("u7/a/deep")});
}

TEST_P(ObjectStoreContract, CopyAndRename) {
  ASSERT_TRUE(store->put(p("u7/src"), "s", PutMode::overwrite()));
  ASSERT_TRUE(store->put(p("u7/dst"), "d", PutMode::overwrite()));
  auto refused = store->copy(p("u7/src"), p("u7/dst"), CopyMode::Create);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(content("u7/dst"), "d");
  ASSERT_TRUE(store->copy(p("u7/src"), p("u7/dst"), CopyMode::Overwrite));
  EXPECT_EQ(content("u7/dst"), "s");
  EXPECT_EQ(store->copy(p("u7/none"), p("u7/x"), CopyMode::Overwrite).error().kind, Kind::NotFound);

  ASSERT_TRUE(store->rename(p("u7/src"), p("u7/moved/new"), CopyMode::Create));
  EXPECT_EQ(content("u7/moved/new"), "s");
  EXPECT_EQ(store->get(p("u7/src")).error().kind, Kind::NotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ObjectStoreContract,
    ::testing::Values(
        StoreMaker{"memory", [](const std::filesystem::path&) { return std::make_shared<InMemoryStore>(); }},
        StoreMaker{"shared", [](const std::filesystem::path& root) { return SharedFileStore::open(root).value(); }},
        StoreMaker{"routed",
                   [](const std::filesystem::path& root) {
                     auto router = std::make_shared<TenantRouter>(std::make_shared<InMemoryStore>());
                     router->mount(7, SharedFileStore::open(root / "library").value());
                     return router;
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tabrix::store
