#include "tabrix-store/shared_file_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::store {
namespace {

using Kind = ObjectStoreError::Kind;
using test::read_file;
using test::tree;
using test::write_file;

ObjectPath p(std::string_view text) { return ObjectPath::from_text(text); }

TEST(InternalFileName, LockAndTemporaryNames) {
  struct Case {
    std::string_view name;
    bool internal;
  } cases[] = {
      {"x.json.qvrlock", true},  {"x.json.qvrtmp-0123", true}, {"x.json.broken.qvrtmp-ab", true},
      {".qvrtmp-", true},        {"x.qvrlock.json", false},    {"qvrlock", false},
      {".qvrlock", true},        {"x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_file_name(c.name), c.internal) << c.name;
}

TEST(SharedFileStore, ObjectsAreFilesUnderTheRootAndNothingElseRemains) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path() / "root").value();
  auto put = store->put(p("a/b/c.json"), "abc", PutMode::create()).value();
  EXPECT_EQ(put.e_tag, "e71fa2190541574b-3");
  EXPECT_FALSE(put.version.has_value());
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"root", "root/a", "root/a/b", "root/a/b/c.json"}));
  EXPECT_EQ(read_file(folder.path() / "root/a/b/c.json"), "abc");
  // Gets report the content e-tag as well, so a read's version is what an update expects.
  EXPECT_EQ(store->get(p("a/b/c.json")).value().meta.e_tag, "e71fa2190541574b-3");
  EXPECT_EQ(store->display(), "SharedFileStore(" + (folder.path() / "root").string() + ")");
}

TEST(SharedFileStore, OutsidePathsStayUnderTheRoot) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path() / "root").value();
  for (std::string_view text : {"..", "1/../x", "2/%2E%2E/x", "/etc/x", "3/../../../x", "./.", "u7/..\\..\\x"}) {
    auto path = p(text);
    ASSERT_TRUE(store->put(path, "1", PutMode::overwrite())) << text;
    EXPECT_EQ(store->get(path).value().bytes, "1") << text;
  }
  for (const auto& entry : tree(folder.path())) EXPECT_TRUE(entry.starts_with("root")) << entry;
  EXPECT_FALSE(store->put(ObjectPath(), "1", PutMode::overwrite()));
  EXPECT_FALSE(store->put(ObjectPath(), "1", PutMode::create()));
}

TEST(SharedFileStore, ListingsHideTheStoresOwnFiles) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path()).value();
  ASSERT_TRUE(store->put(p("d/x.json"), "x", PutMode::overwrite()));
  for (auto name : {"x.json.qvrlock", "x.json.qvrtmp-0123456789abcdef0123456789abcdef",
                    "x.json.broken.qvrtmp-0123456789abcdef0123456789abcdef"})
    write_file(folder.path() / "d" / name, "junk");
  std::filesystem::create_directories(folder.path() / "d/sub");
  auto all = store->list(p("d")).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].location.as_str(), "d/x.json");
  EXPECT_EQ(all[0].size, 1u);
  auto level = store->list_with_delimiter(p("d")).value();
  ASSERT_EQ(level.objects.size(), 1u);
  EXPECT_EQ(level.objects[0].location.as_str(), "d/x.json");
  EXPECT_EQ(level.common_prefixes, std::vector<ObjectPath>{p("d/sub")});
}

TEST(SharedFileStore, UpdateWithTheSameBytesKeepsTheVersion) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path()).value();
  auto first = store->put(p("s.json"), "{}", PutMode::create()).value();
  auto same = store->put(p("s.json"), "{}", PutMode::update({first.e_tag, std::nullopt})).value();
  EXPECT_EQ(same.e_tag, first.e_tag);
  // The version half of a condition is not looked at.
  EXPECT_TRUE(store->put(p("s.json"), "{}", PutMode::update({first.e_tag, "some version"})));
}

// A create checks for the object under the lock, but overwrites take no lock: one that lands
// between the check and the create's own write must not be replaced by the create.
TEST(SharedFileStore, CreateNeverReplacesAnObjectWrittenAfterItsCheck) {
  test::TempFolder folder;
  auto other = SharedFileStore::open(folder.path()).value();
  SharedFileStoreOptions options;
  bool raced = false;
  options.hooks.after_temp_write = [&](const std::filesystem::path&) {
    if (!std::exchange(raced, true)) {
      ASSERT_TRUE(other->put(p("c.json"), "overwrite", PutMode::overwrite()));
    }
  };
  auto store = SharedFileStore::open(folder.path(), options).value();
  auto created = store->put(p("c.json"), "create", PutMode::create());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(store->get(p("c.json")).value().bytes, "overwrite");
  EXPECT_EQ(tree(folder.path()), std::vector<std::string>{"c.json"});
}

TEST(SharedFileStore, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path()).value();
  ASSERT_TRUE(store->put(p("f"), "file", PutMode::overwrite()));
  ASSERT_TRUE(store->put(p("dir/inner"), "i", PutMode::overwrite()));
  // A folder in the way of the rename, and a file in the way of a folder.
  auto over_folder = store->put(p("dir"), "x", PutMode::overwrite());
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, Kind::Generic);
  EXPECT_TRUE(over_folder.error().to_string().starts_with((folder.path() / "dir").string() + ": ")) << over_folder.error().to_string();
  auto under_file = store->put(p("f/x"), "x", PutMode::overwrite());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(store->put(p("dir"), "x", PutMode::create()).error().kind, Kind::AlreadyExists);
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"dir", "dir/inner", "f"}));
  EXPECT_EQ(read_file(folder.path() / "f"), "file");
}

TEST(SharedFileStore, WriterIdentity) {
  test::TempFolder folder;
  const char* saved = std::getenv("COMPUTERNAME");
  std::string saved_value = saved ? saved : "";
  ::setenv("COMPUTERNAME", "desk-7", 1);
  auto a = SharedFileStore::open(folder.path()).value();
  auto b = SharedFileStore::open(folder.path()).value();
  ::unsetenv("COMPUTERNAME");
  if (saved) ::setenv("COMPUTERNAME", saved_value.c_str(), 1);
  std::regex form("desk-7:" + std::to_string(::getpid()) + ":[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a->writer(), form)) << a->writer();
  EXPECT_NE(a->writer(), b->writer());
}

TEST(SharedFileStore, OpeningARootThatCannotBeCreatedFails) {
  test::TempFolder folder;
  write_file(folder.path() / "file", "x");
  auto opened = SharedFileStore::open(folder.path() / "file" / "root");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), (folder.path() / "file" / "root").string() + ": Not a directory");
}

}  // namespace
}  // namespace tabrix::store
