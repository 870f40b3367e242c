// The document store handle over both kinds: absent objects as answers, put modes and their
// errors, versions by kind, conditional reads, deletes and listings.
#include <gtest/gtest.h>

#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/read_failing_store.hpp"

namespace tabrix::store {
namespace {

using test::run_on;
namespace asio = boost::asio;

// One document store of either kind, with the io_context its tests run on.
class DocumentStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Opens the routed kind on its own "documents" folder, with a router that falls back to it. The
  // memory kind leaves files and router null, and later tests use that null to tell the kinds
  // apart. The default member initialisers run before this body, so pool already exists here.
  DocumentStoreTest() {
    if (GetParam() == StoreKind::Routed) {
      files = SharedFileStore::open(folder.path() / "documents").value();
      router = std::make_shared<TenantRouter>(files);
      store.emplace(DocumentStore::routed(router, pool));
    } else {
      store.emplace(DocumentStore::memory(pool));
    }
  }
  // Drives one coroutine on the fixture's io_context and hands back its result, so a test body
  // reads as plain sequential calls.
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  // Unwraps the result, so it suits writes that must succeed; a test that expects an error calls
  // run on the store itself.
  ObjectVersion put(const std::string& path, const std::string& bytes) {
    return run(store->put_object(path, bytes)).value();
  }
  // Two layers come back from the store: value() takes off the error layer, and the optional that
  // remains is empty for an absent object.
  std::optional<StoredObject> get(const std::string& path) { return run(store->get_object(path)).value(); }

  // Declared first and so destroyed last: the stores that work inside the folder are gone before
  // it is.
  test::TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(4);
  std::shared_ptr<SharedFileStore> files;
  std::shared_ptr<TenantRouter> router;
  // Optional because the handle comes from one of two factories, chosen in the constructor body
  // once the parameter is known.
  std::optional<DocumentStore> store;
};

TEST_P(DocumentStoreTest, AnAbsentObjectIsAnAnswerNotAnError) {
  EXPECT_EQ(get("u7/none.json"), std::nullopt);
  // Deleting what was never there succeeds, just as deleting a real object does below.
  EXPECT_TRUE(run(store->delete_object("u7/none.json")).has_value());
  put("u7/a.json", "x");
  EXPECT_TRUE(run(store->delete_object("u7/a.json")).has_value());
  EXPECT_EQ(get("u7/a.json"), std::nullopt);
  // The conditional read has its own outcome for absence, given even when the caller knows no
  // e-tag.
  EXPECT_TRUE(std::holds_alternative<ConditionalRead::Missing>(
      run(store->get_object_if_changed("u7/a.json", std::nullopt)).value().outcome));
}

// A read of the bytes alone gives what the whole read gives, absence included; the file store
// then leaves the e-tag it works out of the content out, and works it out when asked.
TEST_P(DocumentStoreTest, ABytesReadGivesTheObjectsBytesAlone) {
  // The explicit length of 7 counts the leading NUL, five letters and 0xFF; without it the string
  // would end at the NUL and be empty.
  put("u7/chunk.bin", std::string("\0frame\xFF", 7));
  EXPECT_EQ(run(store->get_object_bytes("u7/chunk.bin")).value(), get("u7/chunk.bin")->bytes);
  EXPECT_EQ(run(store->get_object_bytes("u7/none.bin")).value(), std::nullopt);
  // The rest speaks to the file store directly, which the memory kind does not have.
  if (!files) return;
  const ObjectPath path = ObjectPath::parse("u7/chunk.bin").value();
  GetOptions bare;
  bare.e_tag = false;
  EXPECT_EQ(files->get(path, bare).value().meta.e_tag, std::nullopt);
  // The tag comes from a full read, while e_tag stays false in bare: the store must still work the
  // tag out to compare it. At this level a match arrives as a NotModified error, not as an
  // outcome.
  bare.if_none_match = files->get(path, GetOptions{}).value().meta.e_tag;
  ASSERT_TRUE(bare.if_none_match);
  EXPECT_EQ(files->get(path, bare).error().kind, ObjectStoreError::Kind::NotModified);
}

TEST_P(DocumentStoreTest, PathsWithExtraSlashesNameTheSameObject) {
  put("u7/catalog.json", "c");
  // A doubled, a leading and a trailing slash, one in each text.
  for (auto text : {"u7//catalog.json", "/u7/catalog.json", "u7/catalog.json/"}) {
    auto got = get(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->bytes, "c") << text;
  }
}

TEST_P(DocumentStoreTest, ConditionalWritesReportLostRacesWithTheCallersPath) {
  auto first = put("u7/doc", "one");
  // The double slash still meets the object at u7/doc, yet the error repeats the text as the
  // caller wrote it.
  auto created = run(store->create_object("u7//doc", "two"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().to_string(), "already exists: u7//doc");

  auto updated = run(store->update_object("u7/doc", "two", first));
  ASSERT_TRUE(updated.has_value());
  EXPECT_NE(*updated, first);
  // The version an update returns is the one a later read reports, so a caller can chain updates
  // without reading in between.
  EXPECT_EQ(get("u7/doc")->version, *updated);

  // The version from the first write went stale with the update above, so this one loses and the
  // bytes stay "two".
  auto stale = run(store->update_object("u7/doc", "three", first));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(), "conditional write conflict at u7/doc");
  EXPECT_EQ(get("u7/doc")->bytes, "two");

  // An update needs an object to replace: on an absent path it is a conflict, not a missing-object
  // error and not a create.
  auto absent = run(store->update_object("u7/gone", "x", *updated));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), StoreError::conflict("u7/gone"));
}

// Enough documents for several parts of the pool, one already there (named as the caller gave it)
// and one given twice: every result in input order, each as its own create gives it.
TEST_P(DocumentStoreTest, ManyCreatesAnswerEachDocumentInInputOrder) {
  put("u7/r/present", "old");
  std::vector<NewDocument> documents;
  for (int i = 0; i < 700; ++i) documents.push_back({"u7/r/" + std::to_string(i), "bytes " + std::to_string(i)});
  // Index 350 now names the object written above, through a doubled slash, and index 6 repeats the
  // path of index 5. The earlier of the two must win, so 5 succeeds and 6 is told the object
  // already exists.
  documents[350] = {"u7//r/present", "new"};
  documents[6] = {"u7/r/5", "again"};
  // Kept for the checks below, since the call takes the vector by move.
  const std::vector<NewDocument> sent = documents;
  const auto results = run(store->create_objects(std::move(documents)));
  ASSERT_EQ(results.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].path);
    if (i == 350 || i == 6) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().to_string(), "already exists: " + sent[i].path);
      continue;
    }
    ASSERT_TRUE(results[i].has_value()) << results[i].error().to_string();
    // At index 5 this also shows that the refused duplicate left "bytes 5" in place.
    EXPECT_EQ(get(sent[i].path), (StoredObject{sent[i].bytes, *results[i]}));
  }
  EXPECT_EQ(get("u7/r/present")->bytes, "old");
  EXPECT_TRUE(run(store->create_objects({})).empty());
}

// A many-object read answers each path in input order, across the parts it is cut into, as its
// own read would: the bytes, or nothing for an absent object.
TEST_P(DocumentStoreTest, ManyBytesReadsAnswerEachPathInInputOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1100; ++i) {
    paths.push_back("u7/m/" + std::to_string(i));
    // Every third object exists, 0, 3, 6 and so on up to 1098, so present and absent paths
    // alternate throughout the list.
    if (i % 3 == 0) put(paths.back(), "bytes " + std::to_string(i));
  }
  // The same path at both ends of the list, index 0 and index 1100: a repeat gets its own answer,
  // and there are 1101 results.
  paths.push_back("u7/m/0");
  const std::vector<std::string> sent = paths;
  const auto results = run(store->get_objects_bytes(std::move(paths)));
  ASSERT_EQ(results.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << sent[i];
    EXPECT_EQ(*results[i], run(store->get_object_bytes(sent[i])).value()) << sent[i];
  }
  // A fixed expected value, so the test does not rest solely on the two kinds of read agreeing
  // with each other.
  EXPECT_EQ(results.back().value(), std::optional<std::string>("bytes 0"));
  EXPECT_TRUE(run(store->get_objects_bytes({})).empty());
}

TEST_P(DocumentStoreTest, ConditionalReadAnswersByTheKnownETag) {
  auto v1 = put("u7/state", "one");
  // Returns the bare outcome, a variant of Missing, NotModified and Modified; an error would
  // already have failed at value().
  auto read = [&](std::optional<std::string> known) {
    return run(store->get_object_if_changed("u7/state", std::move(known))).value().outcome;
  };
  EXPECT_TRUE(std::holds_alternative<ConditionalRead::NotModified>(read(v1.e_tag)));
  // With no known tag there is nothing to match, so the object comes back in full.
  auto fresh = read(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ConditionalRead::Modified>(fresh));
  EXPECT_EQ(std::get<ConditionalRead::Modified>(fresh).object, (StoredObject{"one", v1}));

  auto v2 = put("u7/state", "two");
  // The tag of the first write no longer matches, so the answer carries the new bytes with their
  // new version.
  auto changed = read(v1.e_tag);
  ASSERT_TRUE(std::holds_alternative<ConditionalRead::Modified>(changed));
  EXPECT_EQ(std::get<ConditionalRead::Modified>(changed).object, (StoredObject{"two", v2}));
}

TEST_P(DocumentStoreTest, DeletesAndListingsByPrefix) {
  EXPECT_TRUE(run(store->delete_objects(std::vector<std::string>{})).has_value());
  EXPECT_EQ(run(store->delete_prefix("u7/datasets/12")).value(), 0u);

  // "a?b" and "50%" are stored under escaped names: the listed names must go back unescaped again.
  for (auto p : {"u7/datasets/12/pins.json", "u7/datasets/12/gen1/a?b", "u7/datasets/12/50%", "u7/datasets/120/keep"})
    put(p, "x");
  // The prefix ends at a path segment: datasets/120 begins with the same characters as datasets/12
  // but is not under it, hence three of the four.
  auto listed = run(store->list_objects("u7/datasets/12")).value();
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& e : listed) EXPECT_EQ(e.size, 1u);

  // One present and one absent path: the absent one does not fail the batch.
  EXPECT_TRUE(run(store->delete_objects(std::vector<std::string>{"u7/datasets/120/keep", "u7/nothing"})).has_value());
  EXPECT_EQ(get("u7/datasets/120/keep"), std::nullopt);
  // Put back so that delete_prefix has a neighbour it could wrongly take.
  put("u7/datasets/120/keep", "x");

  EXPECT_EQ(run(store->delete_prefix("u7/datasets/12")).value(), 3u);
  EXPECT_TRUE(run(store->list_objects("u7/datasets/12")).value().empty());
  EXPECT_EQ(run(store->list_objects("u7/datasets/120")).value().size(), 1u);
}

TEST_P(DocumentStoreTest, ListsSubdirectories) {
  for (auto p : {"u7/datasets/1/pins.json", "u7/datasets/2/gen1/x", "u7/datasets/top.json"}) put(p, "x");
  // One level deep: gen1/x shows up as its parent u7/datasets/2, and top.json, an object directly
  // under the prefix, adds no directory.
  auto dirs = run(store->list_subdirectories("u7/datasets")).value();
  std::vector<std::string> texts;
  for (const auto& d : dirs) texts.push_back(d.as_str());
  // Sorted here, so the test does not depend on the order of the listing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"u7/datasets/1", "u7/datasets/2"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DocumentStoreTest, ::testing::Values(StoreKind::Routed, StoreKind::Memory),
                         [](const auto& info) { return info.param == StoreKind::Routed ? "Routed" : "Memory"; });

// A fixture type of its own lets these tests be instantiated for the routed kind alone, while the
// base constructor still picks the kind from the parameter.
class RoutedStoreTest : public DocumentStoreTest {};

TEST_P(RoutedStoreTest, VersionsAreContentETagsOfEveryReadAndWrite) {
  auto written = put("u7/abc", "abc");
  // This kind fills the e-tag and leaves the second member empty. The number after the dash
  // matches the byte count: 3 for "abc", 0 for the empty object below.
  EXPECT_EQ(written, (ObjectVersion{"e71fa2190541574b-3", std::nullopt}));
  EXPECT_EQ(get("u7/abc")->version, written);
  EXPECT_EQ(put("u7/empty", "").e_tag, "cbf29ce484222325-0");

  // Another writer's rewrite with the very same bytes is no change.
  put("u7/abc", "abc");
  EXPECT_TRUE(run(store->update_object("u7/abc", "abcd", written)).has_value());
  // A version without an e-tag gives this kind nothing to compare, so the update is a conflict
  // although the object exists.
  EXPECT_EQ(run(store->update_object("u7/abc", "x", ObjectVersion{std::nullopt, "1"})).error(),
            StoreError::conflict("u7/abc"));
}

TEST_P(RoutedStoreTest, PathTextsNeverLeaveTheRootAndAreEscaped) {
  put("u7/../../outside", "x");
  put("u7/a?b", "y");
  // Taken literally, u7/../../outside would climb out of documents and land beside it. Escaped,
  // each ".." is an ordinary folder name below u7.
  EXPECT_EQ(test::read_file(folder.path() / "documents/u7/%2E%2E/%2E%2E/outside"), "x");
  EXPECT_EQ(test::read_file(folder.path() / "documents/u7/a%3Fb"), "y");
  EXPECT_EQ(test::tree(folder.path()).front(), "documents");
}

TEST_P(RoutedStoreTest, MountedTenantsAreReachedAndListed) {
  auto library = SharedFileStore::open(folder.path() / "library").value();
  // From here on paths under u9 go to library instead of the router's default store; the write and
  // the listing both follow that route.
  router->mount(9, library);
  put("u9/datasets/4/pins.json", "p");
  EXPECT_EQ(test::read_file(folder.path() / "library/u9/datasets/4/pins.json"), "p");
  auto dirs = run(store->list_subdirectories("u9/datasets")).value();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].as_str(), "u9/datasets/4");
}

TEST_P(RoutedStoreTest, ObjectStoreFailuresAreCarriedWhole) {
  auto faulty = std::make_shared<FaultInjectingStore>(files);
  // A budget of zero fails the very first write. The put must hand on the inner store's error with
  // its text unchanged.
  faulty->set_write_budget(0);
  auto faulty_store = DocumentStore::routed(std::make_shared<TenantRouter>(faulty), pool);
  auto put = run(faulty_store.put_object("u7/x", "x"));
  ASSERT_FALSE(put.has_value());
  ASSERT_TRUE(std::holds_alternative<StoreError::ObjectStore>(put.error().kind));
  EXPECT_EQ(put.error().to_string(), "injected fault on write to u7/x");
  // Nothing was stored at u7/x, yet the delete fails: success for an absent object must not hide a
  // store that refused the write.
  EXPECT_FALSE(run(faulty_store.delete_object("u7/x")).has_value());

  auto refusing = std::make_shared<test::ReadFailingStore>(files);
  refusing->fail_reads = true;
  auto refusing_store = DocumentStore::routed(std::make_shared<TenantRouter>(refusing), pool);
  // A refused read is reported per path, so two paths give two errors rather than one for the
  // whole call.
  const auto reads = run(refusing_store.get_objects_bytes({"u7/a", "u7/b"}));
  ASSERT_EQ(reads.size(), 2U);
  for (const auto& read : reads) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "read refused");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoutedStoreTest, ::testing::Values(StoreKind::Routed),
                         [](const auto&) { return "Routed"; });

TEST(MemoryDocumentStore, PassesTheStoresOwnVersionsAndSharesNothing) {
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auto a = DocumentStore::memory(pool);
  auto b = DocumentStore::memory(pool);
  EXPECT_EQ(a.name(), "memory");
  auto v = run_on(io, a.put_object("u1/x", "same")).value();
  // Reads past the handle, straight from the store inside, to compare its own e-tag and version
  // with what the put returned.
  auto inner = a.store()->get(ObjectPath::from_text("u1/x")).value();
  EXPECT_EQ(v, (ObjectVersion{inner.meta.e_tag, inner.meta.version}));
  // The same bytes written again still give a new version here, unlike the content tags of the
  // routed kind.
  EXPECT_NE(run_on(io, a.put_object("u1/x", "same")).value(), v);
  EXPECT_EQ(run_on(io, b.get_object("u1/x")).value(), std::nullopt);
  // A copied handle refers to the same store, whereas the two memory() calls above made separate
  // ones.
  auto copy = a;
  EXPECT_TRUE(run_on(io, copy.get_object("u1/x")).value().has_value());
}

}  // namespace
}  // namespace tabrix::store
