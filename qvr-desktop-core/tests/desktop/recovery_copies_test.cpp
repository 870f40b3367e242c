// Recovery copies: the id and header rules of the commands, what a save leaves on disk, the
// listing, and a save killed mid-way, which must leave the previous copy whole.
#include "qvr-desktop-core/desktop/recovery_copies.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::recovery_copies_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::test::TempFolder;

// Binary mode keeps NUL and line-end bytes as they are on disk. A file that can't be opened reads
// as an empty string, so a missing copy shows up as a mismatch with the expected bytes, not as an
// error of its own.
std::string recovery_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The member order matters: `state` is built from `folder` and `clock`, so both must be declared
// before it. The clock stands still until a test advances it, which lets a test compare `savedAt`
// with exact text.
struct RecoveryWorld {
  TempFolder folder;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
      *core::parse_rfc3339_utc("2025-05-06T07:08:09Z")->to_sys_time());
  std::shared_ptr<DesktopState> state = DesktopState::open(
      {folder.path(), "http://app.localhost", std::make_shared<testing::FakeLibraryHost>(), clock});
  // Builds a path and creates nothing; a test that writes files here itself has to create the
  // folder first.
  [[nodiscard]] fs::path in_folder(std::string_view name) const { return folder.path() / "recovery" / name; }
};

// `raw` says whether the body came as bytes (true) or as JSON (false). It is last here so that it
// can default, though the request itself takes it before the body.
CommandRequest recovery_request(std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                bool raw = true) {
  return CommandRequest{std::move(headers), raw, std::move(body)};
}

// Folds success, code and message into one text, such as "badRequest: bad recovery id", so that a
// table case can expect any of them with one string.
std::string recovery_outcome(const std::expected<void, connect::CmdError>& outcome) {
  return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
}

TEST(RecoveryCopiesTest, IdsAreOneTo64AsciiLettersDigitsOrHyphens) {
  // 62 letters plus "Z-" make the 64 characters allowed, with upper case and a hyphen among them;
  // adding "9" below gives 65, the first length refused.
  const std::string longest = std::string(62, 'a') + "Z-";
  ASSERT_EQ(longest.size(), 64u);
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {longest, true}, {"0", true},      {"abc-DEF-123", true}, {longest + "9", false}, {"", false}, {"a_b", false},
      {"_", false},    {".", false},     {"/", false},          {"a/b", false},         {"..", false}, {"é", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_recovery_id(c.id), c.valid);
    // Each case gets a new folder, since a copy saved by an earlier case would make the check for
    // a missing recovery folder fail.
    RecoveryWorld w;
    if (c.valid) {
      EXPECT_EQ(recovery_outcome(recovery_save(*w.state, recovery_request({{"x-qvr-id", c.id}}, "bytes"))), "ok");
      EXPECT_EQ(recovery_read(*w.state, c.id), "bytes");
      continue;
    }
    // "é" is no header text: the header counts as missing before the id is looked at.
    EXPECT_EQ(recovery_outcome(recovery_save(*w.state, recovery_request({{"x-qvr-id", c.id}}, "bytes"))),
              c.id == "é" ? "badRequest: missing x-qvr-id" : "badRequest: bad recovery id");
    // Read and discard take the id itself and not a header, so "é" reaches the id rule here and
    // gets the id message, unlike in the save above.
    EXPECT_EQ(recovery_read(*w.state, c.id).error().message, "bad recovery id");
    EXPECT_EQ(recovery_outcome(recovery_discard(*w.state, c.id)), "badRequest: bad recovery id");
    EXPECT_FALSE(fs::exists(w.folder.path() / "recovery")) << "refused before the file system is touched";
  }
}

TEST(RecoveryCopiesTest, TheHeadersAndBodyAreCheckedAsTheShellHandsThemIn) {
  // The order of checks shows in "r_1" sent as JSON: the body kind is refused before the bad id
  // is. Header names match in any case, and of two equal headers the first counts, as "r1" before
  // "r_2" is saved. Paths are percent-decoded, "%3A%5C" to ":\", while broken escapes such as
  // "%ZZ" or a last "%" stay as typed. A lone byte C3 becomes the replacement character, and a
  // path header with raw non-ASCII bytes counts as absent, leaving an empty path.
  const struct {
    CommandRequest request;
    std::string outcome;
    std::string path;  // the record's, when saved
  } cases[] = {
      {recovery_request({}, "b"), "badRequest: missing x-qvr-id", ""},
      {recovery_request({{"x-qvr-path", "a"}}, "b"), "badRequest: missing x-qvr-id", ""},
      {recovery_request({{"x-qvr-id", "r1\x01"}}, "b"), "badRequest: missing x-qvr-id", ""},
      {recovery_request({{"x-qvr-id", "r1"}}, R"({"bytes":[1]})", false), "badRequest: send the file as bytes", ""},
      {recovery_request({{"x-qvr-id", "r_1"}}, "{}", false), "badRequest: send the file as bytes", ""},
      {recovery_request({{"x-qvr-id", "r 1"}}, "b"), "badRequest: bad recovery id", ""},
      {recovery_request({{"X-Qvr-Id", "r1"}}, "b"), "ok", ""},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-id", "r_2"}}, "b"), "ok", ""},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "C%3A%5CDocs%5CSales%20Q1.qvrr"}}, "b"), "ok",
       "C:\\Docs\\Sales Q1.qvrr"},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "/d/%ZZ%4"}}, "b"), "ok", "/d/%ZZ%4"},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "/d/a%"}}, "b"), "ok", "/d/a%"},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "/d/%C3%A9%C3"}}, "b"), "ok", "/d/é\xEF\xBF\xBD"},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "/d/\xC3\xA9"}}, "b"), "ok", ""},
      {recovery_request({{"x-qvr-id", "r1"}, {"x-qvr-path", "\t/d/a b~"}}, "b"), "ok", "\t/d/a b~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + " " + c.path);
    RecoveryWorld w;
    EXPECT_EQ(recovery_outcome(recovery_save(*w.state, c.request)), c.outcome);
    if (c.outcome != "ok") {
      EXPECT_FALSE(fs::exists(w.folder.path() / "recovery"));
      continue;
    }
    const auto records = recovery_list(*w.state);
    ASSERT_EQ(records.size(), 1u);
    // Comparing the whole record also proves which of two id headers won and that the time is the
    // clock's.
    EXPECT_EQ(records[0], (qvr::desktop::Recovery{"r1", c.path, *core::parse_rfc3339_utc("2025-05-06T07:08:09Z")}));
  }
}

TEST(RecoveryCopiesTest, ASaveWritesTheCopyAndACompactRecordAndASecondReplacesBoth) {
  RecoveryWorld w;
  // The explicit length 9 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "PK".
  ASSERT_TRUE(recovery_save(*w.state, recovery_request({{"x-qvr-id", "doc-1"}, {"x-qvr-path", "%2Fr%2FQ1.qvrr"}},
                                                        std::string("PK\0\1first", 9))));
  EXPECT_EQ(recovery_file_bytes(w.in_folder("doc-1.qvrr")), std::string("PK\0\1first", 9));
  EXPECT_EQ(recovery_file_bytes(w.in_folder("doc-1.json")),
            R"({"id":"doc-1","path":"/r/Q1.qvrr","savedAt":"2025-05-06T07:08:09Z"})");

  // 07:08:09 plus 90 seconds is 07:09:39, the time the second record must show.
  w.clock->advance(std::chrono::seconds(90));
  // No path header this time: the record must end up with an empty path, not with the one left
  // from the first save.
  ASSERT_TRUE(recovery_save(*w.state, recovery_request({{"x-qvr-id", "doc-1"}}, "second")));
  EXPECT_EQ(recovery_read(*w.state, "doc-1"), "second");
  EXPECT_EQ(recovery_file_bytes(w.in_folder("doc-1.json")), R"({"id":"doc-1","path":"","savedAt":"2025-05-06T07:09:39Z"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(w.folder.path() / "recovery")) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"doc-1.json", "doc-1.qvrr"})) << "no temporary file stays";

  // A well-formed id without a copy is an "io" error, distinct from the "badRequest" of a
  // malformed one.
  EXPECT_EQ(recovery_read(*w.state, "doc-2").error().code, "io");
  EXPECT_TRUE(recovery_discard(*w.state, "doc-1"));
  // Discarding what was not saved succeeds, so a caller needn't check first. The folder itself
  // stays, empty.
  EXPECT_TRUE(recovery_discard(*w.state, "never-saved"));
  EXPECT_TRUE(fs::is_empty(w.folder.path() / "recovery"));
  EXPECT_EQ(recovery_read(*w.state, "doc-1").error().code, "io");
}

TEST(RecoveryCopiesTest, TheListHoldsTheRecordsThatReadUnderALowerCaseJsonName) {
  RecoveryWorld w;
  EXPECT_TRUE(recovery_list(*w.state).empty()) << "no folder yet";
  fs::create_directories(w.folder.path() / "recovery");
  std::ofstream(w.in_folder("a.json")) << R"({"id":"a","path":"/d/a.qvrr","savedAt":"2024-01-02T03:04:05Z"})";
  // The content is a valid record, so the upper-case ending alone keeps it off the list.
  std::ofstream(w.in_folder("b.JSON")) << R"({"id":"b","path":"","savedAt":"2024-01-02T03:04:05Z"})";
  // Cut off in the middle: a record that doesn't parse is left out and doesn't fail the whole
  // listing.
  std::ofstream(w.in_folder("c.json")) << R"({"id":"c","path":)";
  std::ofstream(w.in_folder("a.qvrr")) << "PK";
  EXPECT_EQ(recovery_list(*w.state),
            (std::vector<qvr::desktop::Recovery>{{"a", "/d/a.qvrr", *core::parse_rfc3339_utc("2024-01-02T03:04:05Z")}}));
}

// Each generation is a copy of its own size, filled with its number, so any mix of two or any
// short write shows.
std::string recovery_generation(std::uint64_t n) {
  // The semicolon ends the number, so a reader can take the generation from the head of the copy.
  const std::string stamp = "gen " + std::to_string(n) + ";";
  std::string bytes;
  // 4 MiB plus the number: generation 1 has 4194305 bytes and generation 2 one more. The bulk also
  // gives the kill time to land inside a write.
  const std::size_t size = (std::size_t{4} << 20) + n % 4096;
  while (bytes.size() < size) bytes += stamp;
  bytes.resize(size);
  return bytes;
}

// A child process saves rising generations without end, the parent kills it, then opens the same
// folder and checks what is left. Thirty rounds share one folder, so each child also starts from
// what the last kill left behind.
TEST(RecoveryCopiesTest, ASaveKilledMidWayLeavesThePreviousCopyWhole) {
  // A killed process, not a lost disk: memory-backed files behave the same and spare the disk.
  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  const fs::path folder = base + "/recovery-kill-" + std::to_string(::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::uint64_t generation = 1;
  for (int kill = 0; kill < 30; ++kill) {
    SCOPED_TRACE(kill);
    core::test::BytePipe ready;
    const std::uint64_t first = generation;
    core::test::ChildProcess child([&] {
      ready.close_reading();
      const auto state = DesktopState::open({folder, "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
      // The loop ends by the kill or by a failed save; the latter exits with 1, which the parent's
      // check of the exit status reports.
      for (std::uint64_t n = first;; ++n) {
        if (!recovery_save(*state, recovery_request({{"x-qvr-id", "doc"}, {"x-qvr-path", std::to_string(n)}},
                                                    recovery_generation(n))))
          return 1;
        // Even rounds report after the child's first save, odd ones after its second, so the kill
        // follows one or two finished saves at least.
        if (n == first + static_cast<std::uint64_t>(kill % 2)) ready.send('1');
      }
    });
    // With the parent's own writing end closed, a child that dies early leaves no writer, and the
    // receive can fail instead of waiting.
    ready.close_writing();
    ASSERT_TRUE(ready.receive());
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);

    const auto state = DesktopState::open({folder, "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
    const auto copy = recovery_read(*state, "doc");
    ASSERT_TRUE(copy);
    const std::string head = copy->substr(0, copy->find(';'));
    ASSERT_EQ(head.rfind("gen ", 0), 0u) << head;
    const std::uint64_t found = std::stoull(head.substr(4));
    // A save that was reported done must survive the kill; a later one may have finished too.
    EXPECT_GE(found, first + static_cast<std::uint64_t>(kill % 2));
    EXPECT_TRUE(*copy == recovery_generation(found)) << "the copy of generation " << found << " is whole";
    const auto records = recovery_list(*state);
    ASSERT_EQ(records.size(), 1u) << "the record reads";
    const std::uint64_t recorded = std::stoull(records[0].path);
    // The copy is replaced before its record, so a kill between the two leaves copy 9 beside
    // record 8. A record ahead of its copy would be a failure.
    EXPECT_TRUE(recorded == found || recorded + 1 == found) << recorded << " beside copy " << found;
    // The child may have died while writing `found + 1`, so that number is skipped and its
    // leftovers can't pass for the next child's work.
    generation = found + 2;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qvr::desktop::recovery_copies_test
