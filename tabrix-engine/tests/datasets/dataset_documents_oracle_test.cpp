// A dataset's documents as an independent writer (Python's json module) leaves them, read through
// every entry of the read path. Python also judges each text on its own, so where a second value
// or other text starts is not taken from our own scanner.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

// What a read shows: the value's mark, or the error's display.
template <class T, class Show>
std::string shown_as(const std::expected<T, EngineError>& read, Show show) {
  return read ? show(*read) : read.error().to_string();
}

std::string mark_of(const core::Pins& p) { return "current " + std::to_string(p.current); }
std::string mark_of(const core::DatasetManifest& m) { return "v" + std::to_string(m.version); }

// Every read of one kind of document of (tenant, 7), each on an engine of its own so that no entry
// cached by one read answers another.
boost::asio::awaitable<std::vector<std::string>> reads_of(const store::DocumentStore& store,
                                                          std::shared_ptr<const qvr::platform::Clock> clock,
                                                          std::string kind, std::uint64_t tenant) {
  std::vector<std::string> out;
  std::vector<std::unique_ptr<Engine>> engines;
  const auto engine = [&]() -> Engine* {
    engines.push_back(std::make_unique<Engine>(store, CacheSettings{}, clock));
    return engines.back().get();
  };
  const auto by_name = [](const auto& r) { return r.value.name; };
  if (kind == "pins") {
    out.push_back(shown_as(co_await read_dataset_pins(*engine(), tenant, 7), [](auto& r) { return mark_of(r.value); }));
    out.push_back(shown_as(co_await load_dataset_pins(*engine(), tenant, 7), [](auto& p) { return mark_of(p); }));
    out.push_back(shown_as(co_await dataset_pins(*engine(), tenant, 7), [](auto& p) { return mark_of(*p); }));
    out.push_back(shown_as(co_await current_manifest(*engine(), tenant, 7, std::nullopt), [](auto& m) { return mark_of(m); }));
  } else if (kind == "schema") {
    out.push_back(shown_as(co_await read_dataset_schema_doc(*engine(), tenant, 7), by_name));
    out.push_back(shown_as(co_await load_dataset_schema(*engine(), tenant, 7), [](auto& s) { return s.name; }));
    out.push_back(shown_as(co_await dataset_schema(*engine(), tenant, 7), [](auto& s) { return s->name; }));
  } else {
    out.push_back(shown_as(co_await read_manifest(*engine(), tenant, 7, 5), [](auto& m) { return mark_of(m); }));
    out.push_back(shown_as(co_await cached_manifest(*engine(), tenant, 7, 5, 5),
                           [](auto& m) { return m ? mark_of(*m) : std::string("nothing"); }));
    out.push_back(shown_as(co_await current_manifest(*engine(), tenant, 7, std::nullopt), [](auto& m) { return mark_of(m); }));
    const std::optional<std::uint64_t> named = 5;
    out.push_back(shown_as(co_await current_manifest(*engine(), tenant, 7, named), [](auto& m) { return mark_of(m); }));
  }
  co_return out;
}

class DatasetDocumentsOracleTest : public ::testing::Test, protected test::EngineFixture {};

TEST_F(DatasetDocumentsOracleTest, StoredTextDecidesEveryRead) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = core::test::run_program("python3 '" + std::string(TABRIX_TEST_DATA) +
                                               "/dataset_documents.py' '" + folder.path().string() + "'");
  ASSERT_TRUE(printed) << "the document writer failed";

  std::istringstream lines(*printed);
  int cases = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    std::istringstream words(line);
    std::uint64_t tenant = 0;
    std::string kind, label, verdict;
    int at_line = 0, at_column = 0;
    words >> tenant >> kind >> label >> verdict >> at_line >> at_column;
    const std::string name = kind == "manifest" ? "manifests/00000000000000000005.json" : kind + ".json";
    const std::string corrupt = fmt::format("store: corrupt json at u{}/datasets/7/{}: ", tenant, name);

    // Text that is not one JSON value fails every read of its kind with the same error.
    std::optional<std::string> unreadable;
    if (verdict == "trailing") {
      unreadable = corrupt + fmt::format("trailing characters at line {} column {}", at_line, at_column);
    } else if (verdict == "eof") {
      unreadable = corrupt + fmt::format("EOF while parsing a value at line {} column {}", at_line, at_column);
    }
    const auto all = [&](std::size_t n, std::string each) {
      return std::vector<std::string>(n, unreadable.value_or(std::move(each)));
    };
    const std::string not_found = "not found: dataset 7";
    std::vector<std::string> expected;
    if (kind == "pins") {
      // The pins know no deletion mark: only the schema's is honoured.
      expected = verdict == "absent" ? all(4, not_found) : all(4, "current 5");
      if (verdict != "absent") expected.back() = unreadable.value_or("v5");
    } else if (kind == "schema") {
      expected = all(3, verdict == "absent" || verdict == "deleted" ? not_found : "Sales");
    } else if (verdict == "absent") {
      expected = {"corrupt: dataset 7 current names missing manifest 5", "nothing",
                  "corrupt: dataset 7 current names missing manifest 5",
                  "gone: dataset 7 version 5 is no longer available"};
    } else if (verdict == "tombstone") {
      const std::string closed =
          "corrupt: dataset 7 current names manifest 5, which is the tombstone of a version never published";
      expected = {closed, "nothing", closed, closed};
    } else {
      expected = all(4, "v5");
    }
    EXPECT_EQ(run(reads_of(store, clock, kind, tenant)), expected) << line;
  }
  EXPECT_GT(cases, 0) << "the document writer wrote no case";
}

}  // namespace
}  // namespace tabrix::engine
