// The built program killed with SIGKILL at random moments while clients write through its routes
// at once, two of each kind (report versions and saved versions, folders and report moves,
// sharing, row access and groups, datasets, imports, commits, write-back audit posts), started
// again on the same folder each time: every write it acknowledged is there exactly once, a write it died under is there
// whole or not at all, every listing reads, every stored JSON document reads, the next write
// succeeds, and the store's sweep removes what the killed runs left behind.
//
// TABRIX_DURABILITY_KILLS (default 60) and TABRIX_DURABILITY_SEED (default 1) set the kills and
// the moments they come at; the test prints one summary line, "durability path=http-kill ...",
// counting kills as its points.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "killed_program_kinds.hpp"
#include "killed_program_world.hpp"
#include "program_process.hpp"
#include "tabrix-store/object_path.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::killed_program_test {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::Counts;
using test::Faults;
using test::Kind;
using test::Pacer;
using test::ProgramProcess;

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

/// The size and time of each document as last read, so that a long run reads only what changed.
using ReadDocuments = std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>>;

/// Every stored JSON document under `documents` reads, and every ended line of a JSON-lines one
/// (an append cut short by a kill leaves a tail without its line feed, which the next append cuts
/// off); the store's private files are not documents. Each that does not read is one torn.
void check_documents(const fs::path& documents, ReadDocuments& read, Counts& counts, Faults& faults) {
  std::error_code failed;
  for (fs::recursive_directory_iterator it(documents, failed), end; !failed && it != end; it.increment(failed)) {
    if (!it->is_regular_file() || store::is_internal_file_name(it->path().filename().string())) continue;
    const std::string extension = it->path().extension().string();
    if (extension != ".json" && extension != ".ndjson") continue;
    std::error_code unknown;
    const std::pair stamp{it->file_size(unknown), it->last_write_time(unknown)};
    if (!unknown) {
      auto [known, fresh] = read.try_emplace(it->path(), stamp);
      if (!fresh && known->second == stamp) continue;
      known->second = stamp;
    }
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    bool whole = true;
    if (extension == ".json") {
      whole = test::json_of(text).has_value();
    } else {
      for (std::size_t at = 0, end_of_line; whole && (end_of_line = text.find('\n', at)) != std::string::npos;
           at = end_of_line + 1)
        whole = test::json_of(std::string_view(text).substr(at, end_of_line - at)).has_value();
    }
    if (whole) continue;
    ++counts.torn;
    faults.add("documents: " + fs::relative(it->path(), documents).string() + " does not read: " + text.substr(0, 200));
  }
  if (failed) faults.add("documents: the folder does not list: " + failed.message());
}

/// The store's own files under `documents`, by their paths there.
std::vector<std::string> private_files(const fs::path& documents) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(documents))
    if (entry.is_regular_file() && store::is_internal_file_name(entry.path().filename().string()))
      found.push_back(fs::relative(entry.path(), documents).string());
  return found;
}

class DurabilityKilledProgram : public ::testing::Test {
 protected:
  /// Starts the program on the folder and settles every path against what it shows.
  std::optional<test::Started> start(std::optional<ProgramProcess>& program) {
    program.emplace(std::vector<std::string>{data.string()}, folder.path() / "program.err");
    auto started = program->started();
    if (!started) {
      faults.add("the program did not start: " + program->errors());
      return std::nullopt;
    }
    Client client(started->port, started->key);
    for (const auto& kind : kinds) kind->settle(client, faults);
    return started;
  }

  void stop_cleanly(std::optional<ProgramProcess>& program) {
    program->send(SIGTERM);
    const auto ended = program->exit_within(std::chrono::seconds(60));
    if (ended != 0) faults.add("the program did not end cleanly on SIGTERM: " + program->errors());
    program.reset();
  }

  core::test::TempFolder folder;
  fs::path data = folder.path() / "data";
  fs::path documents = data / "documents";
  /// Two clients of every kind, so that the workspace's shared documents see writers at once.
  std::vector<std::unique_ptr<Kind>> kinds = [] {
    std::vector<std::unique_ptr<Kind>> both = test::every_kind(0);
    for (auto& kind : test::every_kind(1)) both.push_back(std::move(kind));
    return both;
  }();
  Faults faults;
};

TEST_F(DurabilityKilledProgram, EveryAcknowledgedWriteSurvivesKillsAtRandomMomentsAndNoUnansweredOneIsHalfThere) {
  const std::uint64_t kills = from_environment("TABRIX_DURABILITY_KILLS", 60);
  std::mt19937_64 random(from_environment("TABRIX_DURABILITY_SEED", 1));
  Counts stored;
  ReadDocuments read_documents;
  // How many requests go out before the kill, and how long after the last of them it comes.
  std::uniform_int_distribution<std::uint64_t> requests(0, 3 * kinds.size());
  std::uniform_int_distribution<int> micros(0, 4000);

  for (std::uint64_t kill = 0; kill < kills && faults.lines().size() < 50; ++kill) {
    std::optional<ProgramProcess> program;
    const auto started = start(program);
    if (!started) break;
    Pacer pacer;
    std::atomic<bool> killed{false}, stop{false};
    {
      std::vector<std::jthread> drivers;
      for (const auto& kind : kinds)
        drivers.emplace_back([&, kind = kind.get()] {
          Client client(started->port, started->key);
          kind->drive(client, pacer, killed, stop, faults);
          pacer.driver_ended();
        });
      if (!pacer.wait_for(requests(random), kinds.size(), std::chrono::seconds(120)))
        faults.add("the clients sent too few requests in two minutes");
      std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
      killed = true;
      program->send(SIGKILL);
      const auto ended = program->exit_within(std::chrono::seconds(60));
      if (ended != -SIGKILL) faults.add("the program ended otherwise than by the kill: " + program->errors());
      stop = true;
    }
    check_documents(documents, read_documents, stored, faults);
  }

  // The next write of every path succeeds; then the store's sweep, and every path as it was.
  {
    std::optional<ProgramProcess> program;
    if (const auto started = start(program)) {
      Pacer pacer;
      std::atomic<bool> killed{false}, stop{false};
      for (const auto& kind : kinds) {
        Client client(started->port, started->key);
        if (!kind->drive(client, pacer, killed, stop, faults, 1))
          faults.add(kind->path() + ": the next write after the last restart did not succeed");
      }
      stop_cleanly(program);
    }
  }
  auto store = store::SharedFileStore::open(documents);
  ASSERT_TRUE(store);
  const auto swept = (*store)->remove_leftovers(store::ObjectPath(), std::chrono::seconds(0));
  ASSERT_TRUE(swept) << swept.error().to_string();
  for (const std::string& left : private_files(documents)) faults.add("the sweep left " + left);
  check_documents(documents, read_documents, stored, faults);
  {
    std::optional<ProgramProcess> program;
    if (start(program)) stop_cleanly(program);
  }

  Counts total = stored;
  for (const auto& kind : kinds) {
    total.acknowledged += kind->counts().acknowledged;
    total.lost += kind->counts().lost;
    total.doubled += kind->counts().doubled;
    total.torn += kind->counts().torn;
  }
  std::cout << "durability path=http-kill points=" << kills << " acknowledged=" << total.acknowledged
            << " lost=" << total.lost << " doubled=" << total.doubled << " torn=" << total.torn
            << " leftover=" << *swept << std::endl;
  for (const auto& kind : kinds) EXPECT_FALSE(kind->broken()) << kind->path() << " stopped on a fault";
  EXPECT_EQ(total.lost + total.doubled + total.torn, 0u);
  const auto lines = faults.lines();
  EXPECT_TRUE(lines.empty()) << lines.size() << " faults, the first: " << [&] {
    std::string shown;
    for (std::size_t i = 0; i < lines.size() && i < 30; ++i) shown += "\n  " + lines[i];
    return shown;
  }();
  EXPECT_GT(total.acknowledged, kills) << "the kills came before the clients wrote much";
}

// The ledger that the kill test settles every path with, over hand-made readings: what it calls
// lost, doubled and torn, and how it takes an unanswered write.
TEST(KilledProgramLedger, SettlesAReadingAgainstWhatWasAcknowledgedAndTheWriteInFlight) {
  using test::Change;
  using test::Changes;
  using test::Seen;
  using test::Settled;
  struct Case {
    const char* what;
    Changes acknowledged;
    std::optional<Changes> in_flight;
    Seen seen;
    Settled settled;
    Counts counts;  // lost, doubled, torn (acknowledged unused)
  };
  const Changes ab{{"a", "1"}, {"b", "2"}};
  const Changes moved{{"a", "3"}, {"b", std::nullopt}};
  const Case cases[] = {
      {"as acknowledged", ab, std::nullopt, {{{"a", "1"}, {"b", "2"}}}, Settled::none, {}},
      {"one missing, one older", ab, std::nullopt, {{{"a", "0"}}}, Settled::none, {0, 2, 0, 0}},
      {"seen twice", ab, std::nullopt, {{{"a", "1"}, {"b", "2"}}, {"a"}}, Settled::none, {0, 0, 1, 0}},
      {"never sent", ab, std::nullopt, {{{"a", "1"}, {"b", "2"}, {"c", "9"}}}, Settled::none, {0, 0, 0, 1}},
      {"unreadable", ab, std::nullopt, {{}, {}, {"GET /x answered 500"}}, Settled::none, {0, 0, 0, 1}},
      {"in flight, applied", ab, moved, {{{"a", "3"}}}, Settled::applied, {}},
      {"in flight, not applied", ab, moved, {{{"a", "1"}, {"b", "2"}}}, Settled::not_applied, {}},
      {"in flight, half", ab, moved, {{{"a", "3"}, {"b", "2"}}}, Settled::torn, {0, 0, 0, 1}},
      {"in flight, a value of neither", ab, moved, {{{"a", "5"}}}, Settled::torn, {0, 0, 0, 1}},
      {"in flight applied, another acknowledged lost", ab, Changes{{"a", "3"}}, {{{"a", "3"}}}, Settled::applied,
       {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Ledger ledger;
    ledger.acknowledged(c.acknowledged);
    if (c.in_flight) ledger.in_flight(*c.in_flight);
    Counts counts;
    Faults faults;
    EXPECT_EQ(ledger.settle(c.seen, "p", counts, faults), c.settled);
    EXPECT_EQ(counts.lost, c.counts.lost);
    EXPECT_EQ(counts.doubled, c.counts.doubled);
    EXPECT_EQ(counts.torn, c.counts.torn);
    EXPECT_EQ(faults.lines().size(), c.counts.lost + c.counts.doubled + c.counts.torn);
    // From here on the ledger holds what the program showed, so a fault is counted once.
    if (c.seen.unreadable.empty()) {
      Seen again = c.seen;
      again.doubled.clear();
      Counts later;
      EXPECT_EQ(ledger.settle(again, "p", later, faults), Settled::none);
      EXPECT_EQ(later.lost + later.doubled + later.torn, 0u);
    }
  }
}

}  // namespace
}  // namespace tabrix::server::killed_program_test
