// Moving a library: `copy_library_tree` over a library of 1 GiB in 10,000 files (100 dataset
// folders of 100 chunk files of 107,374 bytes, beside an "events" folder and lock files that the
// copy leaves out), against `cp -r` of the same tree in the same run. The folder is
// $TABRIX_BENCH_DIR, else the system's temporary folder; both copies read the source from the page
// cache and write to the same file system, and the copies are removed, untimed, between turns.
//
// Prints the ratio cp -r / copy_library_tree from turns taken in alternation, best of each (goal:
// at least 0.8, so the copy is never much slower than the system's own).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = (std::size_t{1} << 30) / (kFolders * kFilesPerFolder);
constexpr double kGoal = 0.8;

BenchFolder& bench_folder() {
  static BenchFolder folder("copy-library-tree-");
  return folder;
}

fs::path source_library() { return bench_folder().path / "library"; }

void write_bytes(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The library once; files differ so that nothing could share their blocks.
void lay_down_library() {
  const fs::path root = source_library();
  if (fs::exists(root / "library.json")) return;
  fs::create_directories(root / "events");
  write_bytes(root / "library.json", R"({"formatVersion":1,"workspaceId":12,"workspaceName":"Bench","createdAt":"2025-01-02T03:04:05Z"})");
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path chunks = root / "u12" / "datasets" / std::to_string(folder) / "chunks";
    fs::create_directories(chunks);
    write_bytes(chunks.parent_path() / "lease.qvrlock", "held");
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::snprintf(bytes.data(), 32, "%08d/%08d", folder, file);
      write_bytes(chunks / fmt::format("{:06}.bin", file), bytes);
    }
    write_bytes(root / "events" / fmt::format("{}.json", folder), "{}");
  }
  ::sync();
}

fs::path fresh_target(std::string_view name) {
  const fs::path target = bench_folder().path / std::string(name);
  std::error_code ignored;
  fs::remove_all(target, ignored);
  return target;
}

void copy_with_library_tree(const fs::path& target) {
  fs::create_directories(target);
  std::vector<qvr::desktop::CopiedFile> copied;
  copied.reserve(kFolders * kFilesPerFolder + 1);
  auto done = qvr::desktop::copy_library_tree(source_library(), target, source_library(), copied);
  if (!done) {
    std::fprintf(stderr, "copy_library_tree: %s\n", done.error().to_string().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(copied.data());
}

void copy_with_cp(const fs::path& target) {
  const std::string command = fmt::format("cp -r '{}' '{}'", source_library().string(), target.string());
  if (std::system(command.c_str()) != 0) std::abort();
}

template <class Copy>
double timed_copy(std::string_view name, Copy copy) {
  const fs::path target = fresh_target(name);
  // Writeback of the previous turn's copy would otherwise land in this one's time.
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  copy(target);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fresh_target(name);
  return seconds;
}

void BM_CopyLibraryTree(benchmark::State& state) {
  lay_down_library();
  for (auto _ : state) state.SetIterationTime(timed_copy("ours", copy_with_library_tree));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes * kFolders * kFilesPerFolder));
}
BENCHMARK(BM_CopyLibraryTree)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CpRecursive(benchmark::State& state) {
  lay_down_library();
  for (auto _ : state) state.SetIterationTime(timed_copy("cp", copy_with_cp));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes * kFolders * kFilesPerFolder));
}
BENCHMARK(BM_CpRecursive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  lay_down_library();
  double ours = 1e300;
  double cp = 1e300;
  for (int turn = 0; turn < 3; ++turn) {
    ours = std::min(ours, timed_copy("ours", copy_with_library_tree));
    cp = std::min(cp, timed_copy("cp", copy_with_cp));
  }
  std::printf("copy_library_tree %.3f s, cp -r %.3f s\n", ours, cp);
  std::printf("ratio cp -r / copy_library_tree %.2f (goal >= %.1f)\n", cp / ours, kGoal);
  return 0;
}
