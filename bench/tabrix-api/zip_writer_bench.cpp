// The download ZIP writer putting 1 GiB of members (16 streamed entries of 64 MiB) in 64 KiB
// writes into a download channel whose receiver task reads and drops every chunk, as the server's
// send loop takes them, against Python's zipfile (ZIP_STORED) writing the same members in the same
// 64 KiB writes to a sink that drops what it gets (not seekable, so it too writes data
// descriptors). Both compute each member's CRC-32 with zlib. The turns alternate, one of each at a
// time, so that a load on the machine meets both alike; each turn is timed in CPU seconds, and the
// best of seven of each is compared.
//
// Goal: the writer at least as fast as Python's zipfile (ratio >= 1).

#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "run_awaitable.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "zip/zip_channel.hpp"

namespace {

namespace asio = boost::asio;
namespace api = tabrix::api;
namespace fs = std::filesystem;

constexpr std::size_t kPiece = 64 * 1024;
constexpr int kMembers = 16;
constexpr int kPiecesPerMember = 1024;  // 64 MiB each, 1 GiB in all
constexpr int kTurns = 7;

/// The same 64 KiB of bytes on both sides: pseudo-random, written to a file for Python.
std::string sample_piece() {
  std::mt19937_64 random(24301);
  std::string piece(kPiece, '\0');
  for (char& c : piece) c = static_cast<char>(random() & 0xFF);
  return piece;
}

/// CPU time of this thread: both sides run on one thread, and a busy machine stretches their
/// wall-clock times unevenly.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Drained {
  std::uint64_t bytes = 0;
  bool done = false;
};

asio::awaitable<void> drain_channel(api::http::ChunkReceiver receiver, Drained& drained) {
  while (auto item = co_await receiver.recv()) drained.bytes += item->chunk.size();
  drained.done = true;
}

asio::awaitable<bool> write_members(api::ZipStreamWriter& writer, const std::string& piece) {
  for (int m = 0; m < kMembers; ++m) {
    const std::string name = "members/member-" + std::to_string(m) + ".bin";
    auto started = co_await writer.start_entry(name);
    if (!started) co_return false;
    for (int i = 0; i < kPiecesPerMember; ++i) {
      auto wrote = co_await writer.write(piece);
      if (!wrote) co_return false;
    }
  }
  auto finished = co_await writer.finish();
  co_return finished.has_value();
}

/// One turn of the writer: seconds, and the archive's size as the receiver counted it.
std::optional<std::pair<double, std::uint64_t>> writer_turn(const std::string& piece) {
  asio::io_context io;
  auto [sender, receiver] = api::http::make_download_channel(io.get_executor());
  Drained drained;
  const double start = cpu_seconds();
  asio::co_spawn(io, drain_channel(std::move(receiver), drained), asio::detached);
  bool ok = false;
  {
    api::ZipStreamWriter writer(api::zip_channel_sink(std::move(sender)), std::chrono::system_clock::now());
    ok = tabrix::bench::run_until_answered(io, write_members(writer, piece));
  }
  io.restart();
  io.run();
  const double seconds = cpu_seconds() - start;
  if (!ok || !drained.done) return std::nullopt;
  return std::pair{seconds, drained.bytes};
}

constexpr const char* kPythonZip = R"py(
import sys, time, zipfile
piece = open(sys.argv[1], 'rb').read()
members, pieces, turns = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

class Dropped:
    def __init__(self):
        self.bytes = 0
    def write(self, b):
        self.bytes += len(b)
        return len(b)
    def flush(self):
        pass

best, size = None, 0
for _ in range(turns):
    sink = Dropped()
    start = time.thread_time()
    with zipfile.ZipFile(sink, 'w', zipfile.ZIP_STORED) as z:
        for m in range(members):
            with z.open('members/member-%d.bin' % m, 'w') as f:
                for _ in range(pieces):
                    f.write(piece)
    took = time.thread_time() - start
    best = took if best is None else min(best, took)
    size = sink.bytes
print('%.4f %d' % (best, size))
)py";

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("zip_writer_bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string piece = sample_piece();
  std::ofstream(folder / "piece", std::ios::binary) << piece;
  std::ofstream(folder / "zip.py") << kPythonZip;
  const std::string command = "python3 '" + (folder / "zip.py").string() + "' '" + (folder / "piece").string() +
                              "' " + std::to_string(kMembers) + " " + std::to_string(kPiecesPerMember) + " 1";

  double best = 0, python = 0;
  std::uint64_t archive_bytes = 0;
  unsigned long long python_bytes = 0;
  bool python_ran = true;
  for (int turn = 0; turn < kTurns && python_ran; ++turn) {
    const auto measured = writer_turn(piece);
    if (!measured) {
      std::fprintf(stderr, "the ZIP writer failed\n");
      fs::remove_all(folder);
      return 1;
    }
    best = turn == 0 ? measured->first : std::min(best, measured->first);
    archive_bytes = measured->second;

    FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    const bool exited = pipe != nullptr && ::pclose(pipe) == 0;
    double seconds = 0;
    python_ran = read && exited && std::sscanf(line, "%lf %llu", &seconds, &python_bytes) == 2;
    python = turn == 0 ? seconds : std::min(python, seconds);
  }
  fs::remove_all(folder);
  if (!python_ran) {
    std::fprintf(stderr, "python3 could not write the archive (is python3 installed?)\n");
    return 1;
  }

  const double gib = static_cast<double>(kMembers) * kPiecesPerMember * kPiece / (1u << 30);
  std::printf("%d members, %.0f GiB in %zu-byte writes, best of %d turns\n", kMembers, gib, kPiece, kTurns);
  std::printf("ZipStreamWriter into a drained download channel: %.3f s (%.2f GiB/s), archive %llu bytes\n", best,
              gib / best, static_cast<unsigned long long>(archive_bytes));
  std::printf("Python zipfile ZIP_STORED into a dropping sink:  %.3f s (%.2f GiB/s), archive %llu bytes\n", python,
              gib / python, python_bytes);
  std::printf("ratio: %.2fx Python's speed (goal >= 1)\n", python / best);
  return archive_bytes == python_bytes ? 0 : 1;
}
