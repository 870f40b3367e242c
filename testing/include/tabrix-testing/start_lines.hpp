#pragma once
// The two lines the built program prints on standard output once it answers (program.hpp):
//   url: http://127.0.0.1:{port}
//   launch key: {key}
// read in one place for every test and benchmark that starts it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core::test {

class ServerProcess;

/// Where the started program listens and the key its API takes.
struct StartLines {
  std::uint16_t port = 0;
  std::string key;
};

/// The start lines within `text`, each a whole line ended by its line end (other lines, such as
/// log records in a shared log, may stand around them); nothing until both are there.
std::optional<StartLines> parse_start_lines(std::string_view text);

/// Waits up to `limit` for the start lines in the log file `log`; nothing when they did not come.
std::optional<StartLines> wait_for_start_lines(const std::filesystem::path& log, std::chrono::milliseconds limit);

/// Reads the first two lines of the piped `program`, waiting up to `limit` for each: its start
/// lines, or nothing when its output ended or reads otherwise.
std::optional<StartLines> read_start_lines(ServerProcess& program,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tabrix::core::test
