// Reading a report stored unpacked as a folder: `folder_read` of 5,000 files of 200 MiB in all (50
// folders of 100 files of 41,943 bytes), against `tar -cf - -C <folder> .` of the same tree in the
// same run, its archive read from a pipe and dropped. (Pointed at /dev/null itself, tar sees it and
// reads no file at all.) The folder is $TABRIX_BENCH_DIR, else the system's temporary folder; both
// read the files from the page cache, warmed before the turns.
//
// Prints the ratio tar / folder_read from turns taken in alternation, best of each (goal: at least
// 0.7, so packing a folder is never much slower than the system's archiver).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_folder.hpp"
#include "qvr-desktop-core/documents/documents.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = (std::size_t{200} << 20) / (kFolders * kFilesPerFolder);
constexpr double kGoal = 0.7;

BenchFolder& folder_bench_root() {
  static BenchFolder folder("folder-read-");
  return folder;
}

fs::path report_folder() { return folder_bench_root().path / "report"; }

void write_bench_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

void lay_down_report_folder() {
  const fs::path root = report_folder();
  const fs::path last = root / "datasets" / std::to_string(kFolders - 1) / fmt::format("{:06}.json", kFilesPerFolder - 1);
  if (fs::exists(last)) return;
  fs::create_directories(root);
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path rows = root / "datasets" / std::to_string(folder);
    fs::create_directories(rows);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::snprintf(bytes.data(), 32, "%08d/%08d", folder, file);
      write_bench_file(rows / fmt::format("{:06}.json", file), bytes);
    }
  }
}

std::size_t read_with_folder_read() {
  auto block = qvr::desktop::folder_read(report_folder().string());
  if (!block) {
    std::fprintf(stderr, "folder_read: %s\n", block.error().message.c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(block->data());
  return block->size();
}

std::size_t read_with_tar() {
  const std::string command = fmt::format("tar -cf - -C '{}' .", report_folder().string());
  FILE* archive = ::popen(command.c_str(), "r");
  if (archive == nullptr) std::abort();
  static char buffer[1 << 16];
  std::size_t total = 0;
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, archive)) > 0;) total += n;
  if (::pclose(archive) != 0) std::abort();
  return total;
}

template <class Read>
double timed_read(Read read) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(read());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FolderRead(benchmark::State& state) {
  lay_down_report_folder();
  for (auto _ : state) state.SetIterationTime(timed_read(read_with_folder_read));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes * kFolders * kFilesPerFolder));
}
BENCHMARK(BM_FolderRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_TarToPipe(benchmark::State& state) {
  lay_down_report_folder();
  for (auto _ : state) state.SetIterationTime(timed_read(read_with_tar));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes * kFolders * kFilesPerFolder));
}
BENCHMARK(BM_TarToPipe)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lay_down_report_folder();
  read_with_tar();  // the page cache holds the tree from here on
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double ours = 1e300;
  double tar = 1e300;
  for (int turn = 0; turn < 5; ++turn) {
    ours = std::min(ours, timed_read(read_with_folder_read));
    tar = std::min(tar, timed_read(read_with_tar));
  }
  std::printf("folder_read %.3f s, tar -cf - %.3f s\n", ours, tar);
  std::printf("ratio tar / folder_read %.2f (goal >= %.1f)\n", tar / ours, kGoal);
  return 0;
}
