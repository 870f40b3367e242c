// The built program's import route as curl meets it: a 200 MB NDJSON upload of wide rows stored
// while the program's peak resident memory (VmHWM) grows by less than the tenant's byte pool and
// 64 MiB over its value at the upload's start, a line that never ends refused at the line cap within the same
// bound, and a bad line refused naming its line as an editor counts it (blank lines too) with the
// version readers see unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "program_process.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::import_program_test {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;

constexpr std::uint64_t kComputer = 9'000'000'000'000;  // the desktop person's own workspace
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

/// A line of the process's /proc status (VmHWM, VmRSS) in bytes; 0 when it has no such line.
std::uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1)) * 1024;  // the kernel counts kB
  return 0;
}

std::uint64_t peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM"); }

/// Starts the process's peak (VmHWM) afresh from its resident memory now; false where the kernel
/// does not let it be reset.
bool reset_peak_resident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

/// What curl received: "{status} {body}".
std::string curl(std::uint16_t port, const std::string& key, const std::string& method, const std::string& target,
                 const std::string& content_type, const std::string& data_argument) {
  // No "Expect: 100-continue": the body goes at once. A refusal answered before the whole body
  // was sent may leave curl failing to send the rest; the answer it printed is what counts.
  const std::string command = "curl -s -S -o - -w ' %{http_code}' -X " + method + " -H 'Expect:' -H 'authorization: Bearer " +
                              key + "' -H 'content-type: " + content_type + "' --data-binary '" + data_argument +
                              "' 'http://127.0.0.1:" + std::to_string(port) + target + "'; true";
  const std::optional<std::string> printed = core::test::run_program(command);
  if (!printed) return "curl did not run";
  const std::size_t space = printed->rfind(' ');
  return printed->substr(space + 1) + " " + printed->substr(0, space);
}

/// `rows` NDJSON rows of about `row_bytes` bytes each, a long text cell apiece, into `path`.
void write_wide_rows(const fs::path& path, std::size_t rows, std::size_t row_bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string note(row_bytes - 40, 'n');
  for (std::size_t i = 0; i < rows; ++i) out << R"({"Region":"r)" << i % 10 << R"(","Note":")" << note << "\"}\n";
}

TEST(ImportProgram, AnUploadOfTwoHundredMegabytesIsStoredWithinTheBytePoolAndBadBodiesAreRefusedAsTheyArrive) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "curl is missing";
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  // Under AddressSanitizer freed blocks wait in a quarantine of 256 MiB, which would count as the
  // program's own memory; a small one keeps the peak the program's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                   "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
  ProgramProcess server({data.string()}, folder.path() / "import.err", std::nullopt, {asan_options});
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  const auto ask = [&](const std::string& method, const std::string& target, const std::string& type,
                       const std::string& data_argument) {
    return curl(started->port, started->key, method, target, type, data_argument);
  };

  const std::string created = ask("PUT", "/v1/datasets/0?owner=9000000000000", "application/json",
                                  R"({"name":"Notes","fields":[{"name":"Region","type":"text"},{"name":"Note","type":"text"}]})");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created, id, std::regex(R"("datasetId":(\d+))"))) << created;
  const std::string import = "/v1/datasets/" + id[1].str() + "/import?owner=9000000000000&importId=";
  const fs::path small = folder.path() / "small.ndjson";
  write_wide_rows(small, 3, 100);
  const std::string first = ask("POST", import + "first", "application/x-ndjson", "@" + small.string());
  ASSERT_TRUE(first.starts_with("200 ")) << first << server.errors();
  const fs::path pins = data / "documents" / engine::dataset_pins_path(kComputer, std::stoull(id[1].str()));
  // The version the dataset's readers see: the pins' "current" (an import given up may still
  // have drawn version and generation numbers).
  const auto stored_pins = [&pins] {
    std::ifstream in(pins, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::smatch current;
    return std::regex_search(text, current, std::regex(R"("current":(\d+))")) ? current[1].str() : text;
  };
  const std::uint64_t idle = peak_resident_bytes(server.pid());
  ASSERT_GT(idle, 0u);
  const std::uint64_t bound = api::default_server_settings().tenant_byte_pool_kib * 1024 + 64 * kMiB;
  // Each upload's peak counts from the memory resident as it starts. What an earlier upload freed
  // may still be resident then, until the program's quiet release gives it back: glibc's heap
  // would reuse it for the next upload, but the sanitizer's allocator keeps freed blocks for
  // blocks of their own size, and counted from idle the two uploads' memory would add up.
  std::uint64_t start = idle;
  const auto starting_upload = [&] {
    if (reset_peak_resident(server.pid())) start = status_bytes(server.pid(), "VmRSS");
  };
  const auto within_bound = [&] {
    const std::uint64_t peak = peak_resident_bytes(server.pid());
    return ::testing::AssertionResult(peak - start < bound)
           << "idle " << idle / kMiB << " MiB, at the upload's start " << start / kMiB << " MiB, peak " << peak / kMiB
           << " MiB, bound " << bound / kMiB << " MiB over the start";
  };

  const std::string pins_before = stored_pins();
  ASSERT_FALSE(pins_before.empty()) << pins;

  // A line that never ends: refused once it passes the cap, holding no more than the line. It goes
  // first: after the large import the allocator may still keep freed heap, which the line's
  // doubling buffer would then add to until the program's periodic heap release.
  const fs::path endless = folder.path() / "endless.ndjson";
  {
    std::ofstream out(endless, std::ios::binary);
    std::string block = R"({"Region":")";
    block.resize(kMiB, 'x');
    for (std::uint64_t written = 0; written < api::kMaxNdjsonLineBytes; written += block.size()) out << block;
    out << 'x';
  }
  ASSERT_EQ(fs::file_size(endless), api::kMaxNdjsonLineBytes + 1);
  starting_upload();
  EXPECT_EQ(ask("POST", import + "endless", "application/x-ndjson", "@" + endless.string()),
            R"(400 {"error":"invalid","message":"line 1: longer than 67108864 bytes"})");
  EXPECT_TRUE(within_bound());
  fs::remove(endless);

  // Line 700 is bad; every seventh line before it is blank and counted.
  const fs::path bad = folder.path() / "bad.ndjson";
  {
    std::ofstream out(bad, std::ios::binary);
    for (int line = 1; line < 700; ++line) out << (line % 7 == 0 ? "\n" : R"({"Region":"r"})" "\n");
    out << R"({"Region":"r",})" "\n" R"({"Region":"r"})" "\n";
  }
  EXPECT_EQ(ask("POST", import + "bad", "application/x-ndjson", "@" + bad.string()),
            R"(400 {"error":"invalid","message":"line 700: trailing comma at column 15"})");
  EXPECT_EQ(stored_pins(), pins_before) << "the refused imports published nothing";

  // 200 MB of 2,000 rows of 100 kB: the parse is cheap per byte (about 3 s of CPU in all), and
  // rows this wide would fill chunk files of hundreds of megabytes if only their count cut them.
  const fs::path big = folder.path() / "big.ndjson";
  constexpr std::size_t kRowBytes = 100'000;
  constexpr std::size_t kRows = 200'000'000 / kRowBytes;
  write_wide_rows(big, kRows, kRowBytes);
  starting_upload();
  const std::string stored = ask("POST", import + "big", "application/x-ndjson", "@" + big.string());
  EXPECT_TRUE(stored.starts_with("200 ")) << stored.substr(0, 300) << server.errors();
  EXPECT_NE(stored.find("\"recordCount\":" + std::to_string(kRows)), std::string::npos) << stored.substr(0, 300);
  EXPECT_TRUE(within_bound());
  EXPECT_NE(stored_pins(), pins_before);

  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(10)), 0) << server.errors();
}

// The export's last line is its cursor, {"__next":...}; the import takes it for no row, so a
// dataset exported and imported back has exactly its rows.
TEST(ImportProgram, AnExportedDatasetImportedBackHoldsExactlyItsRows) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "curl is missing";
  core::test::TempFolder folder;
  ProgramProcess server({(folder.path() / "data").string()}, folder.path() / "round_trip.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  const auto ask = [&](const std::string& method, const std::string& target, const std::string& type,
                       const std::string& data_argument) {
    return curl(started->port, started->key, method, target, type, data_argument);
  };
  // The export's body saved into `path`; the answer is its status.
  const auto export_into = [&](const std::string& dataset, const fs::path& path) {
    const std::optional<std::string> status = core::test::run_program(
        "curl -s -S -o '" + path.string() + "' -w '%{http_code}' -H 'authorization: Bearer " + started->key +
        "' 'http://127.0.0.1:" + std::to_string(started->port) + "/v1/datasets/" + dataset +
        "/export?owner=9000000000000'");
    return status.value_or("curl did not run");
  };
  const auto create = [&](const std::string& name) {
    const std::string created =
        ask("PUT", "/v1/datasets/0?owner=9000000000000", "application/json",
            R"({"name":")" + name + R"(","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})");
    std::smatch id;
    return std::regex_search(created, id, std::regex(R"("datasetId":(\d+))")) ? id[1].str() : created;
  };
  const std::string sales = create("Sales");
  const std::string copy = create("Copy");
  const fs::path rows = folder.path() / "rows.ndjson";
  {
    std::ofstream out(rows, std::ios::binary);
    out << R"({"Region":"EU","Amount":5})" "\n" R"({"Region":"US"})" "\n" R"({"Amount":7})" "\n";
  }
  const std::string imported = ask("POST", "/v1/datasets/" + sales + "/import?owner=9000000000000&importId=rows",
                                   "application/x-ndjson", "@" + rows.string());
  ASSERT_NE(imported.find("\"recordCount\":3"), std::string::npos) << imported << server.errors();

  const fs::path exported = folder.path() / "sales.ndjson";
  ASSERT_EQ(export_into(sales, exported), "200");
  const std::string again = ask("POST", "/v1/datasets/" + copy + "/import?owner=9000000000000&importId=back",
                                "application/x-ndjson", "@" + exported.string());
  EXPECT_NE(again.find("\"recordCount\":3"), std::string::npos) << again;

  // The rows come back as they went out, the cursor line aside.
  const auto row_lines = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with(R"({"__next")")) lines.push_back(line);
    return lines;
  };
  const fs::path back = folder.path() / "copy.ndjson";
  ASSERT_EQ(export_into(copy, back), "200");
  EXPECT_EQ(row_lines(back), row_lines(exported));
  EXPECT_EQ(row_lines(exported).size(), 3u);

  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(10)), 0) << server.errors();
}

}  // namespace
}  // namespace tabrix::server::import_program_test
