#pragma once
// Work run in a forked child process of a benchmark, so that the peak resident memory it reports is
// the work's own, and the whole read of a file that such a child is handed. Fork before any thread exists (make pools and engines inside the work): the child
// gets only the forking thread, and a lock another thread held stays held in it for good.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tabrix::bench {

struct ChildRun {
  std::string output;
  long peak_kib = 0;
  bool ok = false;
};

/// Runs `work` in a child process and waits for it with wait4: what `work` gave (an empty text
/// means it failed; the child then exits with 1) and the child's peak resident memory in KiB.
template <class Work>
ChildRun in_child(Work work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    const std::string out = work();
    (void)!::write(pipe_ends[1], out.data(), out.size());
    std::fflush(stderr);
    ::_exit(out.empty() ? 1 : 0);
  }
  ::close(pipe_ends[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

/// The bytes of the file at `path`, read whole, as a child is handed a package; empty when the file
/// does not read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace tabrix::bench
