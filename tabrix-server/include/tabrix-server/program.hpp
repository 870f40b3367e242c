#pragma once
// The headless desktop program and its runtime: the desktop's loopback API as a program of its own,
// whose start the desktop program shares. It starts the local API on a data folder
// (qvr-local-api/local_api.hpp: the server state, the desktop principal, the tenants' maintenance),
// reads the desktop's settings from "settings.json" there, serves the identity they sign in, opens
// the libraries with a scheduled refresh, then prints where it listens and its launch key on
// standard output, logs on standard error, and serves until SIGINT or SIGTERM. Then it shuts the
// local API down (the open requests get up to 10 seconds; a connection still open after that does
// not keep the program), releases the instance lock and ends with status 0. A start that fails
// prints why on standard error and ends with status 1. Before the start it raises its soft
// open-file limit to the hard limit.
//
// Standard output holds exactly two lines, written once the server answers:
//   url: http://127.0.0.1:{port}
//   launch key: {key}
// The launch key never reaches a log record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace tabrix::server {

/// The data folder used when the command line names none.
inline constexpr std::string_view kDefaultDataFolder = "./tabrix-data";

/// What both programs' command lines take for serving the API.
struct ServingOptions {
  /// `--port N`: the loopback port; 0 lets the system choose.
  std::uint16_t port = 0;
  /// `--origin`, repeatable: the web origins allowed to call the API. None leaves the setting absent.
  std::vector<std::string> origins;
  /// `--redis URL`: the Redis server of the bus; none keeps the bus in this process.
  std::optional<std::string> redis_url;
  /// `--trust-store DIR`: the folder whose trust blob the tokens are verified with, read at the
  /// start and again every minute; none trusts no signed token.
  std::optional<std::filesystem::path> trust_store;
  /// `--query-workers N`: the threads one query statement's work may run on, 0 to 8 (another
  /// number refuses the command line); 0 (the default) the cores the program may run on, at most 8.
  std::uint64_t query_workers = 0;
  friend bool operator==(const ServingOptions&, const ServingOptions&) = default;
};

/// Adds the options of `ServingOptions` to `app`, each read into `options` as `app` parses;
/// `api` names what is served in their help ("API", "local API").
void add_serving_options(CLI::App& app, ServingOptions& options, std::string_view api);

/// What the command line asks for.
struct ProgramOptions {
  std::filesystem::path data_folder{std::string(kDefaultDataFolder)};
  ServingOptions serving;
  friend bool operator==(const ProgramOptions&, const ProgramOptions&) = default;
};

/// The options of `argv`, or the status to exit with once the help text or the reason for refusing
/// the command line has been printed.
[[nodiscard]] std::variant<ProgramOptions, int> parse_command_line(int argc, const char* const* argv);

/// Runs the server as the header describes and gives the exit status.
[[nodiscard]] int run_program(const ProgramOptions& options);

}  // namespace tabrix::server
