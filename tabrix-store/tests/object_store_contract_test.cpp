// What every object store promises, run against the in-memory store, the shared file store, and
// the tenant router with the file store mounted for the tenant.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::store {
namespace {

using Kind = ObjectStoreError::Kind;

// The name becomes the suffix of the test names, and one test also compares it. The function
// receives the test's temporary folder, which purely in-memory stores ignore.
struct StoreMaker {
  std::string name;
  std::function<std::shared_ptr<ObjectStore>(const std::filesystem::path&)> make;
};

// Each test gets a new, empty store. The folder is declared before the store because the store is
// made from its path, and so it also outlives the store.
class ObjectStoreContract : public ::testing::TestWithParam<StoreMaker> {
 protected:
  test::TempFolder folder;
  std::shared_ptr<ObjectStore> store = GetParam().make(folder.path());

  // Converts leniently, so a percent sign in a test's text is escaped once more: "u7/%2E%2E/z" is
  // stored as "u7/%252E%252E/z".
  static ObjectPath p(std::string_view text) { return ObjectPath::from_text(text); }
  std::string content(std::string_view path) { return store->get(p(path)).value().bytes; }
  std::vector<std::string> listed(std::string_view prefix) {
    std::vector<std::string> out;
    auto all = store->list(p(prefix)).value();
    for (const auto& m : all) out.push_back(m.location.as_str());
    // Sorted here because the contract fixes what a listing holds, not its order.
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
  // The update carries the e-tag of the read just above, which is still current.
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
  // A refused update must not create the object it failed to find.
  EXPECT_FALSE(store->get(p("u7/missing.json")));

  // An overwrite asks for no version, so it goes through where the updates were refused.
  ASSERT_TRUE(store->put(p("u7/a.json"), "five", PutMode::overwrite()));
  EXPECT_EQ(content("u7/a.json"), "five");
}

TEST_P(ObjectStoreContract, GetsAndConditionalGets) {
  auto missing = store->get(p("u7/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  // An empty object exists and can be read; it must not be mistaken for an absent one.
  ASSERT_TRUE(store->put(p("u7/x"), "", PutMode::overwrite()));
  auto empty = store->get(p("u7/x")).value();
  EXPECT_EQ(empty.bytes, "");
  // The caller already holds this e-tag, so the bytes are not sent again and the outcome arrives
  // as an error of its own kind.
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
  // The input may itself carry errors, as a listing piped into a delete would. Such an item keeps
  // its place in the results.
  std::vector<DeleteResult> paths{p("u7/a"), p("u7/b"), std::unexpected(ObjectStoreError::generic("x", "bad item")), p("u7/c")};
  auto results = store->delete_stream(std::move(paths));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].value(), p("u7/a"));
  // A missing object fails its own entry only; u7/c after it is still deleted.
  EXPECT_EQ(results[1].error().kind, Kind::NotFound);
  EXPECT_EQ(results[2].error().to_string(), "bad item");
  EXPECT_EQ(results[3].value(), p("u7/c"));
  EXPECT_TRUE(listed("u7").empty());
  EXPECT_EQ(store->delete_object(p("u7/a")).error().kind, Kind::NotFound);
}

TEST_P(ObjectStoreContract, CreatesManyObjectsAsACreateEachWould) {
  ASSERT_TRUE(store->put(p("u7/b"), "old", PutMode::overwrite()));
  // More than one of the shared store's slices, a path given twice, one already there, a new
  // folder, and one routed elsewhere.
  std::vector<std::string> paths{"u7/a", "u7/b", "u7/n/c", "u8/d", "u7/a", "u7/e"};
  for (int i = 0; i < 300; ++i) paths.push_back("u7/many/" + std::to_string(i));
  std::vector<std::string> bytes;
  for (const std::string& path : paths) bytes.push_back(path == "u7/e" ? "" : "new " + path);
  // Gives the repeated u7/a other bytes, so the check after the loop can tell which of the two
  // creates won.
  bytes[4] = "second";
  std::vector<NewObject> objects;
  for (std::size_t i = 0; i < paths.size(); ++i) objects.push_back({p(paths[i]), bytes[i]});

  const std::vector<CreateResult> results = store->create_objects(objects);
  ASSERT_EQ(results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    // Index 1 is u7/b, which is already there; index 4 is the second u7/a. A refusal does not hold
    // back the objects after it.
    const bool refused = i == 1 || i == 4;
    ASSERT_EQ(results[i].has_value(), !refused);
    if (refused) {
      EXPECT_EQ(results[i].error().to_string(), paths[i] + ": the object already exists");
    } else {
      EXPECT_EQ(content(paths[i]), bytes[i]);
      // The e-tag returned must be the one a read reports, or a conditional write based on it
      // would be refused.
      EXPECT_EQ(results[i]->e_tag, store->get(p(paths[i]))->meta.e_tag);
    }
  }
  // Of two creates for one path in the same call, the earlier one wins.
  EXPECT_EQ(content("u7/a"), "new u7/a");
  EXPECT_EQ(content("u7/b"), "old");
  EXPECT_EQ(listed("u7/many").size(), 300u);
  EXPECT_TRUE(store->create_objects({}).empty());
}

TEST_P(ObjectStoreContract, ListingsFollowWholeSegments) {
  for (auto path : {"u7/a/x.json", "u7/a/deep/y.json", "u7/ab.json", "u7/b", "u7/%2E%2E/z"})
    ASSERT_TRUE(store->put(p(path), "1", PutMode::overwrite())) << path;
  // u7/ab.json begins with the same letters but is a different segment, so it is left out.
  EXPECT_EQ(listed("u7/a"), (std::vector<std::string>{"u7/a/deep/y.json", "u7/a/x.json"}));
  EXPECT_EQ(listed("u7/%2E%2E"), (std::vector<std::string>{"u7/%252E%252E/z"}));
  EXPECT_TRUE(listed("u7/nothing").empty());
  // A prefix naming an object exactly does not list that object; only what lies below it counts.
  EXPECT_TRUE(listed("u7/b").empty());

  std::vector<std::string> after;
  // The offset is exclusive and need not be a folder: u7/ab.json itself is left out, and
  // everything under u7/a sorts before it.
  auto tail = store->list_with_offset(p("u7"), p("u7/ab.json")).value();
  for (const auto& m : tail) after.push_back(m.location.as_str());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"u7/b"}));

  // Looks one level down only: objects directly under u7, and each deeper folder once, however
  // many objects it holds.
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
  // The refused copy has left the target's bytes alone.
  EXPECT_EQ(content("u7/dst"), "d");
  ASSERT_TRUE(store->copy(p("u7/src"), p("u7/dst"), CopyMode::Overwrite));
  EXPECT_EQ(content("u7/dst"), "s");
  EXPECT_EQ(store->copy(p("u7/none"), p("u7/x"), CopyMode::Overwrite).error().kind, Kind::NotFound);

  // The target's folder does not exist yet, so a store backed by files has to make it.
  ASSERT_TRUE(store->rename(p("u7/src"), p("u7/moved/new"), CopyMode::Create));
  EXPECT_EQ(content("u7/moved/new"), "s");
  // A rename leaves nothing at the old path, unlike the copies above.
  EXPECT_EQ(store->get(p("u7/src")).error().kind, Kind::NotFound);
}

TEST_P(ObjectStoreContract, AppendsAddWholeLinesAfterTheBytesThere) {
  const std::string long_tail(10'000, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> before;  ///< the object's bytes first; none: absent
    std::string lines;
    std::optional<std::string> after;  ///< none: still absent
  };
  // Whatever follows the last line feed is taken for an append that was cut short and is dropped.
  // So three bytes or ten thousand after "a\n" make no difference: adding "c\n" gives "a\nc\n".
  // Where there is no line feed at all, the whole content is such a tail.
  const std::vector<Case> cases{
      {"an absent object is created", std::nullopt, "a\n", "a\n"},
      {"no lines create nothing", std::nullopt, "", std::nullopt},
      {"no lines change nothing", "a\n", "", "a\n"},
      {"lines follow the lines there", "a\nb\n", "c\nd\n", "a\nb\nc\nd\n"},
      {"an empty object", "", "c\n", "c\n"},
      {"an interrupted append's tail is cut", "a\nb\n{\"par", "c\n", "a\nb\nc\n"},
      {"a tail that is all there is", "{\"par", "c\n", "c\n"},
      {"a tail longer than a block", "a\n" + long_tail, "c\n", "a\nc\n"},
      {"a long tail and no line", long_tail, "c\n", "c\n"},
  };
  for (const Case& c : cases) {
    // The case's index comes from its address, so c must stay a reference into the vector. Each
    // case then has an object of its own.
    const std::string path = "u7/audit/" + std::to_string(&c - cases.data()) + ".ndjson";
    if (c.before) {
      ASSERT_TRUE(store->put(p(path), *c.before, PutMode::overwrite())) << c.name;
    }
    // Appending no lines also succeeds, even when there is no object and none is created.
    ASSERT_TRUE(store->append_lines(p(path), c.lines)) << c.name;
    auto got = store->get(p(path));
    if (!c.after) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->bytes, *c.after) << c.name;
  }

  // Lines that do not end with a line feed are refused, the object untouched.
  ASSERT_TRUE(store->put(p("u7/audit/x"), "a\n", PutMode::overwrite()));
  auto refused = store->append_lines(p("u7/audit/x"), "b\nc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Generic);
  EXPECT_EQ(refused.error().message, "appended lines must end with a line feed");
  EXPECT_EQ(content("u7/audit/x"), "a\n");

  // An append is a change to a conditional writer holding the version read before it.
  auto read = store->get(p("u7/audit/x")).value();
  ASSERT_TRUE(store->append_lines(p("u7/audit/x"), "b\n"));
  // Uses the version read before the append. Accepting it would wipe out the line "b" without the
  // writer ever having seen it.
  auto stale = store->put(p("u7/audit/x"), "z\n", PutMode::update({read.meta.e_tag, read.meta.version}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Kind::Precondition);
  EXPECT_EQ(content("u7/audit/x"), "a\nb\n");
}

TEST_P(ObjectStoreContract, AppendsFromManyThreadsLoseNoLine) {
  constexpr int kThreads = 6;
  constexpr int kAppends = 60;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the test reads them after the joins, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kAppends; ++n)
        if (!store->append_lines(p("u7/audit/many.ndjson"), std::to_string(t) + " " + std::to_string(n) + "\n"))
          ++failures[t];
    });
  for (auto& thread : threads) thread.join();
  // The base form may give up under this much contention; an append of its own never does.
  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    failed += failures[t];
    if (GetParam().name != "read_write_back") {
      EXPECT_EQ(failures[t], 0) << t;
    }
  }

  // Every line that was appended once, each thread's lines in the order it appended them.
  std::map<int, int> next;
  int lines = 0;
  const std::string bytes = content("u7/audit/many.ndjson");
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    // Each line must end with its line feed; a last line written only in part fails here.
    ASSERT_NE(end, std::string::npos);
    const std::string line = bytes.substr(at, end - at);
    const int t = std::stoi(line.substr(0, line.find(' ')));
    const int n = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_GE(n, next[t]) << line;
    next[t] = n + 1;
    ++lines;
    at = end + 1;
  }
  // Catches the lines lost in silence, which the order check lets through: 6 threads with 60
  // appends make 360, less those reported as failed.
  EXPECT_EQ(lines, kThreads * kAppends - failed);
}

// The base form of an append (read, then write back against the version read), as a store without
// one of its own appends.
class ReadWriteBackStore final : public ForwardingStore {
 public:
  explicit ReadWriteBackStore(std::shared_ptr<ObjectStore> inner) : ForwardingStore("ReadWriteBack", std::move(inner)) {}
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override {
    // The qualified call runs the base class's code instead of the inner store's own append. The
    // override is needed because a forwarding store could otherwise pass the append on.
    return ObjectStore::append_lines(path, lines);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Stores, ObjectStoreContract,
    ::testing::Values(
        StoreMaker{"memory", [](const std::filesystem::path&) { return std::make_shared<InMemoryStore>(); }},
        StoreMaker{"shared", [](const std::filesystem::path& root) { return SharedFileStore::open(root).value(); }},
        StoreMaker{"read_write_back",
                   [](const std::filesystem::path&) {
                     // Wraps a memory store, so the suite covers the general append on the same
                     // kind of storage that the first entry uses with its own.
                     return std::make_shared<ReadWriteBackStore>(std::make_shared<InMemoryStore>());
                   }},
        StoreMaker{"routed",
                   [](const std::filesystem::path& root) {
                     // The memory store given here serves the tenants that have no mount, such as
                     // the one of u8/d.
                     auto router = std::make_shared<TenantRouter>(std::make_shared<InMemoryStore>());
                     // Paths under u7 go to files in a subfolder, which is why nearly all the
                     // tests use u7: with this store they exercise the mounted one through the
                     // router.
                     router->mount(7, SharedFileStore::open(root / "library").value());
                     return router;
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tabrix::store
