#include "tabrix-store/shared_file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/clock.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::store {
namespace {

using namespace std::chrono_literals;
using qvr::platform::ManualClock;
using Kind = ObjectStoreError::Kind;
using test::read_file;
using test::tree;
using test::write_file;

using test::p;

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

// Another writer's plain put takes no lock: one that lands while an append is under way, after the
// append found the file or found none, puts a new file in place. The append's lines then go
// behind the put's bytes rather than into the file the put replaced, or fail.
TEST(SharedFileStore, AnAppendThatAPlainPutOvertakesLandsBehindThePutsBytes) {
  struct Case {
    const char* what;
    bool present;  // the object is there before the append
  };
  for (const Case c : {Case{"an object there", true}, Case{"no object yet", false}}) {
    SCOPED_TRACE(c.what);
    test::TempFolder folder;
    auto other = SharedFileStore::open(folder.path()).value();
    if (c.present) {
      ASSERT_TRUE(other->put(p("log.ndjson"), "old\n", PutMode::overwrite()));
    }
    SharedFileStoreOptions options;
    bool raced = false;
    const auto race = [&](const std::filesystem::path&) {
      if (std::exchange(raced, true)) return;
      std::thread writer([&] { EXPECT_TRUE(other->put(p("log.ndjson"), "put\n", PutMode::overwrite())); });
      writer.join();
    };
    (c.present ? options.hooks.after_append_open : options.hooks.after_temp_write) = race;
    auto store = SharedFileStore::open(folder.path(), options).value();
    const auto appended = store->append_lines(p("log.ndjson"), "line\n");
    EXPECT_TRUE(appended) << appended.error().to_string();
    EXPECT_TRUE(raced);
    EXPECT_EQ(other->get(p("log.ndjson")).value().bytes, "put\nline\n");
  }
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

TEST(SharedFileStore, AFifoAtAnObjectsNameIsNoObjectAndIsNotWaitedOn) {
  test::TempFolder folder;
  auto store = SharedFileStore::open(folder.path()).value();
  std::filesystem::create_directories(folder.path() / "u7");
  ASSERT_EQ(::mkfifo((folder.path() / "u7" / "a.json").c_str(), 0600), 0);
  // A read that waited for a writer would stop the program here rather than hang it.
  ::alarm(20);
  auto read = store->get(p("u7/a.json"));
  auto updated = store->put(p("u7/a.json"), "x", PutMode::update({std::string("e"), std::nullopt}));
  ::alarm(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::NotFound);
  EXPECT_EQ(read.error().to_string(), "u7/a.json: not an object");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, Kind::Generic) << updated.error().to_string();
  EXPECT_TRUE(std::filesystem::is_fifo(folder.path() / "u7" / "a.json"));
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

// Leftovers of writers that stopped mid-put, as the next write into their folder finds them.
class LeftoverSweep : public ::testing::Test {
 protected:
  test::TempFolder folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  core::trace::test::CaptureEvents capture;
  std::vector<int> held_fds;

  // Each warning as "message value".
  [[nodiscard]] std::vector<std::string> warned() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      out.push_back(e.message + " " + std::get<std::string>(e.values.at(0)));
    return out;
  }

  ~LeftoverSweep() override {
    for (int fd : held_fds) ::close(fd);
  }

  std::shared_ptr<SharedFileStore> open_store(SharedFileStoreOptions options = {}) {
    options.clock = clock;
    return SharedFileStore::open(folder.path(), std::move(options)).value();
  }

  // A file last modified `age` before the store's clock; `held` keeps an open-file-description lock on
  // it from another open file, as a live lock holder or waiting acquirer does.
  void leave(const std::string& relative, std::chrono::seconds age, bool held = false) {
    const auto file = folder.path() / relative;
    write_file(file, "left " + relative);
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(clock->wall_now() - age));
    if (held) {
      int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << relative;
      held_fds.push_back(fd);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << relative;
    }
  }

  bool present(const std::string& relative) const { return std::filesystem::exists(folder.path() / relative); }

  /// A file some writer left, and whether the sweep under test must remove it.
  struct Leftover {
    std::string file;
    std::chrono::seconds age;
    bool held;
    bool removed;
  };
  void leave_all(const std::vector<Leftover>& leftovers) {
    for (const auto& l : leftovers) leave(l.file, l.age, l.held);
  }
  void expect_swept(const std::vector<Leftover>& leftovers) const {
    for (const auto& l : leftovers) EXPECT_EQ(present(l.file), !l.removed) << l.file;
  }
};

TEST_F(LeftoverSweep, TheNextWriteRemovesStaleUnheldFilesOfItsFolderOnly) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<Leftover> cases{
      {"d/a.json.qvrtmp-" + hex, 2h, false, true},            // a temporary of a stopped put
      {"d/b.json.qvrtmp-" + hex, 59min, false, false},        // a temporary a live put may still rename
      {"d/a.json.qvrlock.qvrtmp-" + hex, 2h, false, true},    // a staged lock file of a stopped writer
      {"d/w.json.qvrlock.qvrtmp-" + hex, 2h, true, false},    // a waiting acquirer's staged lock file
      {"d/a.json.broken.qvrtmp-" + hex, 2h, false, true},     // a broken lock its breaker did not delete
      {"d/s.json.qvrlock", 2h, false, true},                  // the lock of a stopped holder
      {"d/h.json.qvrlock", 2h, true, false},                  // a live holder's lock, however old
      {"d/f.json.qvrlock", 59min, false, false},              // left to acquisitions while young
      {"d/old.json", 2h, false, false},                       // objects, however old
      {"d/a.json.qvrtmp-0123", 2h, false, false},             // not a name the store makes
      {"d/a.json.qvrtmp-0123456789ABCDEF0123456789ABCDEF", 2h, false, false},
      {"d/sub/a.json.qvrtmp-" + hex, 2h, false, false},       // below the folder written
      {"e/a.json.qvrtmp-" + hex, 2h, false, false},           // another folder
  };
  leave_all(cases);
  auto store = open_store();
  ASSERT_TRUE(store->put(p("d/new.json"), "new", PutMode::overwrite()));
  expect_swept(cases);
  EXPECT_EQ(read_file(folder.path() / "d/old.json"), "left d/old.json");
  EXPECT_EQ(warned(), std::vector<std::string>{"broke a write lock left by a stopped writer " +
                                             (folder.path() / "d/s.json.qvrlock").string()});
}

// A tree no write visits any more is swept on request: the whole tree below the prefix, with the
// caller's age for private files and no age at all for the locks of stopped holders.
TEST_F(LeftoverSweep, RemovingLeftoversSweepsTheWholeTreeBelowThePrefix) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<Leftover> cases{
      {"t/a.json.qvrtmp-" + hex, 2h, false, true},               // at the prefix itself
      {"t/g/chunks/a.bin.qvrtmp-" + hex, 2h, false, true},       // deep below it
      {"t/g/chunks/b.bin.qvrtmp-" + hex, 20min, false, false},   // younger than the age asked
      {"t/g/w.json.qvrlock.qvrtmp-" + hex, 2h, true, false},     // a waiting acquirer's staged lock
      {"t/g/s.json.qvrlock", 5s, false, true},                   // a stopped holder's lock, however young
      {"t/g/h.json.qvrlock", 2h, true, false},                   // a live holder's lock, however old
      {"t/g/old.json", 2h, false, false},                        // objects, however old
      {"tt/a.json.qvrtmp-" + hex, 2h, false, false},             // a sibling sharing the prefix's text
      {"u/a.json.qvrtmp-" + hex, 2h, false, false},              // another tree
  };
  leave_all(cases);
  auto store = open_store();
  auto removed = store->remove_leftovers(p("t"), 30min);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 3u);
  expect_swept(cases);

  EXPECT_EQ(store->remove_leftovers(p("missing/folder"), 30min), 0u);
  InMemoryStore memory;
  EXPECT_EQ(memory.remove_leftovers(p("t"), 30min), 0u);
}

TEST_F(LeftoverSweep, AgesAndIntervalsGoByTheStoresClock) {
  const std::string temp = "d/x.json.qvrtmp-0123456789abcdef0123456789abcdef";
  auto store = open_store();
  ASSERT_TRUE(store->put(p("d/1"), "1", PutMode::overwrite()));
  leave(temp, 2h);
  // Swept already within the interval: the write stays cheap and the file stays.
  ASSERT_TRUE(store->put(p("d/2"), "2", PutMode::create()));
  EXPECT_TRUE(present(temp));
  clock->advance(10min);
  ASSERT_TRUE(store->copy(p("d/2"), p("d/3"), CopyMode::Overwrite));
  EXPECT_FALSE(present(temp));

  leave(temp, 0s);
  clock->advance(1h);
  ASSERT_TRUE(store->put(p("d/4"), "4", PutMode::overwrite()));
  EXPECT_TRUE(present(temp)) << "exactly the age is not older";
  clock->advance(10min);
  ASSERT_TRUE(store->put(p("d/5"), "5", PutMode::overwrite()));
  EXPECT_FALSE(present(temp));

  SharedFileStoreOptions quick;
  quick.leftover_age = 1min;
  quick.leftover_sweep_interval = 0s;
  auto other = open_store(quick);
  for (auto age : {30s, 90s}) {
    leave(temp, age);
    ASSERT_TRUE(other->put(p("d/6"), "6", PutMode::overwrite()));
    EXPECT_EQ(present(temp), age < 1min) << age.count();
  }
  EXPECT_EQ(tree(folder.path() / "d"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

}  // namespace
}  // namespace tabrix::store
