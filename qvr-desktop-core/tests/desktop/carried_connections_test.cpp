// The list of connections that report files brought: its file as Python's json reads it, kept
// across a reopen, lifted per workspace or everywhere, and a file that does not read kept aside
// with one warning while the list starts empty.
#include "qvr-desktop-core/desktop/carried_connections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::desktop::carried_connections_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using tabrix::core::test::TempFolder;

// Stands at 09:00:00 UTC on 1 March 2026 and moves only when a test advances it, so the times
// written to the file are known exactly. Each call makes a separate clock.
std::shared_ptr<platform::ManualClock> list_clock() {
  using namespace std::chrono;
  return std::make_shared<platform::ManualClock>(sys_days(year(2026) / 3 / 1) + hours(9));
}

// Gives entries as "7/pg" in the list's own order, so comparing the result checks the order as
// well as the content.
std::vector<std::string> listed(const CarriedConnections& list) {
  std::vector<std::string> out;
  for (const CarriedConnectionEntry& e : list.entries()) out.push_back(std::to_string(e.workspace_id) + "/" + e.connection_id);
  return out;
}

// The first list lives in a block of its own, so the later one can know the entries only from the
// file.
TEST(CarriedConnections, ChangesAreWrittenWholeAndReadAgainByTheNextStart) {
  TempFolder folder;
  const fs::path data = folder.path() / "data";
  const auto clock = list_clock();
  {
    CarriedConnections list(data, clock);
    EXPECT_FALSE(fs::exists(data / kCarriedConnectionsFileName)) << "nothing written before a change";
    list.note(7, "pg");
    // 90 seconds separate the first entry from the rest, making their times 09:00:00 and 09:01:30.
    clock->advance(std::chrono::seconds(90));
    list.note(8, "pg");
    // Already listed, so nothing may change: the expected output keeps this entry first and at
    // 09:00:00, not moved to the end with the later time.
    list.note(7, "pg");
    list.note(7, "mysql");
    EXPECT_TRUE(list.is_listed(7, "pg"));
    EXPECT_FALSE(list.is_listed(7, "PG")) << "ids are exact bytes";
    EXPECT_FALSE(list.is_listed(9, "pg"));
  }
  // Runs only where Python is installed. As the script's first line shows, its argument is a file
  // whose first line holds the path of the list.
  if (tabrix::core::test::has_program("python3")) {
    const auto read = tabrix::core::test::python_output(
        "import json, sys\n"
        "path = open(sys.argv[1]).read().splitlines()[0]\n"
        "for e in json.load(open(path)): print(list(e.keys()), e['workspaceId'], e['connectionId'], e['addedAt'])\n",
        std::vector<std::string>{(data / kCarriedConnectionsFileName).string()});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read,
              "['workspaceId', 'connectionId', 'addedAt'] 7 pg 2026-03-01T09:00:00Z\n"
              "['workspaceId', 'connectionId', 'addedAt'] 8 pg 2026-03-01T09:01:30Z\n"
              "['workspaceId', 'connectionId', 'addedAt'] 7 mysql 2026-03-01T09:01:30Z\n");
  }

  CarriedConnections again(data, clock);
  EXPECT_EQ(listed(again), (std::vector<std::string>{"7/pg", "8/pg", "7/mysql"}));
  // Lifts the connection for workspace 7 only; the same id in workspace 8 stays listed.
  again.lift(7, "pg");
  EXPECT_EQ(listed(again), (std::vector<std::string>{"8/pg", "7/mysql"}));
  // Lifting what is no longer listed changes nothing.
  again.lift(7, "pg");
  again.lift_everywhere("mysql");
  // Opens a second list while the first still exists, which shows that a change is on disk by the
  // time the call returns.
  EXPECT_EQ(listed(CarriedConnections(data, clock)), std::vector<std::string>{"8/pg"});
  again.lift_everywhere("pg");
  EXPECT_EQ(listed(CarriedConnections(data, clock)), std::vector<std::string>{});
  // The temporary file used while writing must not be left behind.
  EXPECT_FALSE(fs::exists(data / kCarriedConnectionsTempFileName));
}

// The file is taken whole or not at all: one entry without its time, or with a negative workspace,
// puts all of it aside.
TEST(CarriedConnections, AFileThatDoesNotReadIsKeptAsideAndTheListStartsEmpty) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The last row is an empty JSON array padded with spaces to two bytes more than the limit, so
  // its size is the only reason to refuse it.
  const Case cases[] = {
      {"not JSON", "[{"},
      {"an object", R"({"workspaceId":7,"connectionId":"pg","addedAt":"2026-03-01T09:00:00Z"})"},
      {"an entry without its time", R"([{"workspaceId":7,"connectionId":"pg"}])"},
      {"a negative workspace", R"([{"workspaceId":-7,"connectionId":"pg","addedAt":"2026-03-01T09:00:00Z"}])"},
      {"more than 16 MiB", "[" + std::string(kMaxCarriedConnectionsBytes, ' ') + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const fs::path file = folder.write(std::string(kCarriedConnectionsFileName), c.bytes);
    // Must exist before the list is made, because the constructor reads the file and gives the
    // warning.
    core::trace::test::CaptureEvents events;
    CarriedConnections list(folder.path(), list_clock());
    EXPECT_EQ(listed(list), std::vector<std::string>{});
    EXPECT_EQ(tabrix::core::test::file_text(folder.path() / kCarriedConnectionsUnreadableFileName), c.bytes);
    // The file was moved and not copied, which leaves its usual name free for the new list.
    EXPECT_FALSE(fs::exists(file));
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, core::trace::Level::Warn);
    EXPECT_EQ(seen[0].message,
              "the carried connections file could not be read; it is kept aside and the list starts empty");
    // The first change after the failure writes a fresh file, which the next start reads normally;
    // the one put aside must keep its bytes.
    list.note(7, "pg");
    EXPECT_EQ(listed(CarriedConnections(folder.path(), list_clock())), std::vector<std::string>{"7/pg"});
    EXPECT_EQ(tabrix::core::test::file_text(folder.path() / kCarriedConnectionsUnreadableFileName), c.bytes)
        << "the kept file stays";
  }
}

}  // namespace
}  // namespace qvr::desktop::carried_connections_test
