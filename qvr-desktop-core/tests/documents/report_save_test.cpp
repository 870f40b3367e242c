// Report files saved from the web view: the temporary name, what a save leaves on disk and in the
// recent list, saves refused or failing, two at once to one destination, and a writer killed
// mid-save, which must leave the old file or the new one whole.
#include "qvr-desktop-core/documents/report_save.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::report_save_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::test::TempFolder;
using tabrix::store::test::run_on;

// A missing file reads as an empty string, so a comparison with the expected bytes fails instead
// of throwing from file_size.
std::string saved_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::exists(path) ? fs::file_size(path) : 0, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Folds a result into one string, "ok" or "code: message", so a failed comparison prints the
// actual error.
std::string save_outcome(const std::expected<void, connect::CmdError>& outcome) {
  return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
}

// The state's initialiser uses the folder and the clock, so they must be declared before it. The
// save coroutines take the state and the pool by reference, so a test has to finish its saves
// before this object goes away.
struct SaveWorld {
  TempFolder folder;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
      *core::parse_rfc3339_utc("2025-05-06T07:08:09Z")->to_sys_time());
  std::shared_ptr<DesktopState> state = DesktopState::open(
      {folder.path(), "http://app.localhost", std::make_shared<testing::FakeLibraryHost>(), clock});
  boost::asio::io_context io;
  // Two places, so that the test with two saves to one destination can have both at work at once.
  platform::BlockingPool pool{2};

  std::expected<void, connect::CmdError> save(const fs::path& destination, std::string bytes) {
    return run_on(io, save_report_file(*state, pool, destination, std::move(bytes)));
  }
  std::expected<void, connect::CmdError> write(CommandRequest request) {
    return run_on(io, document_write(*state, pool, std::move(request)));
  }
  [[nodiscard]] std::vector<qvr::desktop::RecentFile> recent() const { return state->settings().recent; }
  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // a literal list.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder.path())) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }
};

// Whatever the last extension is, it gives way to ".qvrr.saving", so "Sales", "Sales.json" and
// "Sales.qvrr" in one folder share a temporary name. A leading dot does not start an extension,
// and the dot in the folder "d.x" is left alone.
TEST(ReportSaveTest, TheTemporaryFileTakesTheExtensionsPlace) {
  const struct {
    std::string_view destination, temp;
  } cases[] = {
      {"/d/Sales.qvrr", "/d/Sales.qvrr.saving"},      {"/d/Sales", "/d/Sales.qvrr.saving"},
      {"/d/Sales.2024.qvrr", "/d/Sales.2024.qvrr.saving"}, {"/d/Sales.json", "/d/Sales.qvrr.saving"},
      {"/d/.report", "/d/.report.qvrr.saving"},       {"/d.x/Sales", "/d.x/Sales.qvrr.saving"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_save_temp_path(c.destination), c.temp) << c.destination;
}

TEST(ReportSaveTest, ASaveReplacesTheFileAndNamesItInTheRecentList) {
  SaveWorld w;
  const fs::path sales = w.folder.path() / "Sales.qvrr";
  std::ofstream(sales) << "the old file";
  ASSERT_EQ(save_outcome(w.save(sales, "the new file")), "ok");
  EXPECT_EQ(saved_file_bytes(sales), "the new file");
  // The whole folder is listed, so a temporary file left behind would show as a third name.
  EXPECT_EQ(w.names(), (std::vector<std::string>{"Sales.qvrr", "settings.json"}));
  const std::vector<qvr::desktop::RecentFile> expected{{sales.string(), "Sales", *core::parse_rfc3339_utc("2025-05-06T07:08:09Z")}};
  EXPECT_EQ(w.recent(), expected);
  EXPECT_EQ(read_settings_file(w.folder.path() / "settings.json").settings.recent, expected);
}

TEST(ReportSaveTest, TheSaveGoesThroughItsTemporaryName) {
  // Something that cannot be written at the temporary name shows which name the save uses.
  for (const std::string name : {"Sales.qvrr", "Sales"}) {
    SCOPED_TRACE(name);
    SaveWorld w;
    // A folder cannot be opened as a file for writing, so a save that uses this name must fail.
    // Both destinations map to it, and neither may appear afterwards.
    fs::create_directory(w.folder.path() / "Sales.qvrr.saving");
    EXPECT_EQ(w.save(w.folder.path() / name, "bytes").error().code, "io");
    EXPECT_FALSE(fs::exists(w.folder.path() / name));
    EXPECT_TRUE(w.recent().empty());
  }
}

TEST(ReportSaveTest, AFailedSaveLeavesNoTemporaryFileAndNotesNothing) {
  SaveWorld w;
  const fs::path taken = w.folder.path() / "Taken.qvrr";
  // A folder that is not empty cannot be replaced by a file, so the destination itself makes this
  // save fail.
  fs::create_directories(taken / "inside");
  const auto failed = w.save(taken, "bytes");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_EQ(w.names(), (std::vector<std::string>{"Taken.qvrr"})) << "no .qvrr.saving, no settings written";
  // A save does not create missing parent folders.
  EXPECT_EQ(w.save(w.folder.path() / "missing" / "Sales.qvrr", "bytes").error().code, "io");
  // The paths ending in ".." and in "/" name no file to write; they must come back as an error and
  // not as a file with an odd name.
  EXPECT_EQ(w.save(w.folder.path() / "..", "bytes").error().code, "io");
  EXPECT_EQ(w.save(fs::path(w.folder.path().string() + "/"), "bytes").error().code, "io");
  EXPECT_TRUE(w.recent().empty());
}

// The first three requests are refused: no header, a header with raw non-ASCII bytes, which counts
// as missing, and a body not marked as raw bytes. The last one passes with its header name in
// capitals, so the lookup ignores letter case.
TEST(ReportSaveTest, DocumentWriteTakesItsPathFromTheHeaderAndItsBytesRaw) {
  SaveWorld w;
  // The space in the name makes the encoding matter: the file is found below just if the header
  // was percent-decoded.
  const std::string encoded = tabrix::core::percent_encode((w.folder.path() / "Sales Q1.qvrr").string());
  const struct {
    CommandRequest request;
    std::string outcome;
  } cases[] = {
      {{{}, true, "b"}, "badRequest: missing x-qvr-path"},
      {{{{"x-qvr-path", "/d/\xC3\xA9.qvrr"}}, true, "b"}, "badRequest: missing x-qvr-path"},
      {{{{"x-qvr-path", encoded}}, false, R"({"bytes":"b"})"}, "badRequest: send the file as bytes"},
      {{{{"X-QVR-PATH", encoded}}, true, "quarter one"}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_outcome(w.write(c.request)), c.outcome);
  EXPECT_EQ(saved_file_bytes(w.folder.path() / "Sales Q1.qvrr"), "quarter one");
  // One entry after four requests shows that the refused ones noted nothing.
  ASSERT_EQ(w.recent().size(), 1u);
  EXPECT_EQ(w.recent()[0].name, "Sales Q1");
}

// Both saves share a destination and so a temporary name. Either may finish last, but the file
// must equal one input completely, and both must report success.
TEST(ReportSaveTest, TwoSavesToOneDestinationAtOnceLeaveOneWhole) {
  SaveWorld w;
  const fs::path sales = w.folder.path() / "Sales.qvrr";
  const std::string first(8 << 20, 'a');
  // The second input is shorter, 6 MiB against 8 MiB, so writing it over the first without
  // shortening the file would leave a tail of "a" and fail the comparison.
  const std::string second(6 << 20, 'b');
  std::vector<std::expected<void, connect::CmdError>> outcomes;
  for (int round = 0; round < 5; ++round) {
    int done = 0;
    for (const std::string* bytes : {&first, &second}) {
      // Spawning just queues the coroutine; both are queued before the context runs, so they
      // overlap. The handler refers to the local done, which is why the round may not end before
      // both handlers have run.
      boost::asio::co_spawn(w.io, save_report_file(*w.state, w.pool, sales, *bytes),
                            [&](std::exception_ptr, std::expected<void, connect::CmdError> outcome) {
                              outcomes.push_back(std::move(outcome));
                              ++done;
                            });
    }
    // A context that ran out of work in the previous round is stopped, and run_one would return 0
    // at once without this restart.
    w.io.restart();
    while (done < 2) ASSERT_NE(w.io.run_one(), 0u);
    const std::string on_disk = saved_file_bytes(sales);
    EXPECT_TRUE(on_disk == first || on_disk == second) << on_disk.size() << " bytes";
    EXPECT_FALSE(fs::exists(w.folder.path() / "Sales.qvrr.saving"));
  }
  for (const auto& outcome : outcomes) EXPECT_EQ(save_outcome(outcome), "ok");
}

// Generation `n` of a 50 MB report: its number stamped every 64 KiB, so a short file or a mix of
// two generations shows.
std::string saved_generation(std::uint64_t n) {
  std::string bytes(50'000'000, '.');
  const std::string stamp = "gen " + std::to_string(n) + ";";
  // The condition keeps the last stamp inside the string, since a replace at the very end could
  // lengthen it. With 50,000,000 bytes the stamps sit at 0, 65,536 and so on up to 49,938,432, 763
  // in all.
  for (std::size_t at = 0; at + stamp.size() <= bytes.size(); at += 65'536) bytes.replace(at, stamp.size(), stamp);
  return bytes;
}

// Each round starts a process that saves one generation after another, kills it at an arbitrary
// moment and checks the file it left. The folder is kept between rounds, so the next process also
// meets whatever the killed one left there.
TEST(ReportSaveTest, AWriterKilledMidSaveLeavesTheOldOrTheNewFileWhole) {
  // A killed process, not a lost disk: memory-backed files behave the same and spare the disk
  // five gigabytes of writes.
  const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  // The process id keeps test runs that happen at the same time out of each other's folder.
  const fs::path folder = base + "/report-save-kill-" + std::to_string(::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path sales = folder / "Sales.qvrr";
  std::uint64_t generation = 1;
  for (int kill = 0; kill < 100; ++kill) {
    SCOPED_TRACE(kill);
    core::test::BytePipe ready;
    // Fixed before the child starts, so both processes agree on the lowest generation that may be
    // found.
    const std::uint64_t first = generation;
    core::test::ChildProcess child([&] {
      ready.close_reading();
      const auto state =
          DesktopState::open({folder, "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
      boost::asio::io_context io;
      platform::BlockingPool pool{1};
      // The loop has no end of its own: the child leaves it by a failed save, which returns 1, or
      // by being killed.
      for (std::uint64_t n = first;; ++n) {
        if (!run_on(io, save_report_file(*state, pool, sales, saved_generation(n)))) return 1;
        // Sent once the first save has ended, so the destination is known to exist when the parent
        // kills; the kill then falls in or between later saves.
        if (n == first) ready.send('1');
      }
    });
    // While the parent held a writing end, its own read could not see the end of the pipe, and a
    // child that died early would leave it waiting.
    ready.close_writing();
    ASSERT_TRUE(ready.receive());
    ::kill(child.pid(), SIGKILL);
    // The negative signal number shows that the child was still saving when killed; a failed save
    // would have ended it with 1.
    EXPECT_EQ(child.wait(), -SIGKILL);

    const std::string on_disk = saved_file_bytes(sales);
    const std::string head = on_disk.substr(0, on_disk.find(';'));
    // Checks that the text starts with "gen ". An empty or damaged file stops the test here,
    // before the number is parsed.
    ASSERT_EQ(head.rfind("gen ", 0), 0u) << head;
    const std::uint64_t found = std::stoull(head.substr(4));
    EXPECT_GE(found, first) << "a save that ended is never undone";
    EXPECT_TRUE(on_disk == saved_generation(found)) << "generation " << found << " is whole";
    // The killed child may have begun found + 1 and left part of it behind, so that number is
    // skipped. If 3 is on disk while 4 was being written, the next round starts at 5, a number no
    // earlier child used.
    generation = found + 2;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qvr::desktop::report_save_test
