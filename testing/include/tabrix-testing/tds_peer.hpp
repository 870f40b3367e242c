#pragma once
// The scripted SQL Server peer (tools/tds-peer/tds_peer.py, Python's standard library) as a test's
// child: it binds a free loopback port itself and says which, answers from a conversation file,
// and writes what every client sent into a JSON log, one object per line; the script's header
// describes the conversation files, the log's events and the options. It dies with the test
// process (server_process.hpp).
//
// In raw mode (a conversation's "raw", or `TdsPeerOptions::raw`) the peer sends its answer as
// packets the moment a socket opens, with no PRELOGIN or login, and then answers requests from the
// conversation's statements: a client's token stream can be tested before it can sign in. Each
// answer's "answer" event describes the tokens a client should read from it; the "packet" events
// with direction "in" record the requests as they were cut into packets. A delivery cuts an answer
// on the wire as it is sent, e.g. `{"write_size": 1}` (one byte per TCP write) or `{"cut_every":
// 7}` (a packet every 7 token bytes).
//
// Tests read the log through `select`: a Python expression over `events` (the log's objects, in
// order) whose value comes back as compact JSON text, so that a test compares whole values with
// one expected text and needs no JSON reader of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

/// How to start the peer, e.g. `TdsPeerOptions().with_encryption("Off").with_pcap()`.
struct TdsPeerOptions {
  std::optional<std::string> encryption;  // the PRELOGIN answer ("Off", "On", "NotSupported", "Required", or a number)
  bool pcap = false;                      // a pcap per session: `pcap_path(session)`
  bool keylog = false;                    // the TLS key log: `keylog_path()`
  std::optional<std::string> delivery;    // JSON: the delivery of every answer that has none of its own (a list: one a session, in turn)
  std::optional<std::string> raw;         // JSON token list: raw mode with this answer, whatever the conversation says
  std::optional<std::string> prelogin_delivery;  // JSON: the delivery of the PRELOGIN answer (`{"cut": [11]}`: two packets)
  std::optional<std::filesystem::path> cert;  // the TLS certificate and key (PEM) instead of the peer's own
  std::optional<std::filesystem::path> key;
  std::optional<std::filesystem::path> client_ca;  // require a client certificate these CAs (PEM) vouch for

  TdsPeerOptions& with_encryption(std::string mode) { encryption = std::move(mode); return *this; }
  TdsPeerOptions& with_pcap() { pcap = true; return *this; }
  TdsPeerOptions& with_keylog() { keylog = true; return *this; }
  TdsPeerOptions& with_delivery(std::string json) { delivery = std::move(json); return *this; }
  TdsPeerOptions& with_raw(std::string tokens_json) { raw = std::move(tokens_json); return *this; }
  TdsPeerOptions& with_prelogin_delivery(std::string json) { prelogin_delivery = std::move(json); return *this; }
  TdsPeerOptions& with_certificate(std::filesystem::path cert_path, std::filesystem::path key_path) {
    cert = std::move(cert_path);
    key = std::move(key_path);
    return *this;
  }
  TdsPeerOptions& with_client_ca(std::filesystem::path ca_path) { client_ca = std::move(ca_path); return *this; }
};

class TdsPeer {
 public:
  [[nodiscard]] static bool installed() { return has_program("python3"); }
  [[nodiscard]] static std::string missing_message() { return "python3 is not installed (package python3): skipped"; }

  [[nodiscard]] static std::filesystem::path root() {
    return source_root();
  }
  [[nodiscard]] static std::filesystem::path script() { return root() / "tools" / "tds-peer" / "tds_peer.py"; }
  /// A conversation file kept with the peer.
  [[nodiscard]] static std::filesystem::path conversation(std::string_view name) {
    return root() / "tools" / "tds-peer" / "conversations" / name;
  }

  explicit TdsPeer(const std::filesystem::path& conversation_file, const TdsPeerOptions& options = {}) {
    std::vector<std::string> argv{"python3", "-u", script().string(), "--conversation", conversation_file.string(),
                                  "--log", log_path().string()};
    if (options.encryption) argv.insert(argv.end(), {"--encryption", *options.encryption});
    if (options.pcap) argv.insert(argv.end(), {"--pcap-dir", (folder_.path() / "pcap").string()});
    if (options.keylog) argv.insert(argv.end(), {"--keylog", keylog_path().string()});
    if (options.delivery) argv.insert(argv.end(), {"--delivery", *options.delivery});
    if (options.raw) argv.insert(argv.end(), {"--raw", *options.raw});
    if (options.prelogin_delivery) argv.insert(argv.end(), {"--prelogin-delivery", *options.prelogin_delivery});
    if (options.cert) argv.insert(argv.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
    if (options.client_ca) argv.insert(argv.end(), {"--client-ca", options.client_ca->string()});
    process_ = std::make_unique<ServerProcess>(argv, folder_.path(), std::nullopt, std::filesystem::path(), true);
    const auto first = process_->line(std::chrono::seconds(60));
    if (!first || !first->starts_with("port "))
      throw std::runtime_error("the TDS peer did not start: " + first.value_or("(no output)"));
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }
  /// The peer's own folder (log, pcaps, key log), removed at the end.
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path log_path() const { return folder_.path() / "log.jsonl"; }
  [[nodiscard]] std::filesystem::path keylog_path() const { return folder_.path() / "keys.log"; }
  [[nodiscard]] std::filesystem::path pcap_path(int session) const {
    return folder_.path() / "pcap" / ("session-" + std::to_string(session) + ".pcap");
  }

  /// The log's lines so far.
  [[nodiscard]] std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(file_text(log_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  /// Waits until the log holds `count` events named `event` (a session has ended when its
  /// "close" came); false after `limit`.
  bool wait_for(std::string_view event, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const std::string needle = "{\"event\": \"" + std::string(event) + "\"";
    return wait_until(
        [&] {
          std::size_t found = 0;
          for (const std::string& line : log_lines()) found += line.starts_with(needle) ? 1 : 0;
          return found >= count;
        },
        limit);
  }

  /// The value of the Python expression `expression` over `events`, as compact JSON (members in
  /// the log's order, non-ASCII kept); throws when the expression fails.
  [[nodiscard]] std::string select(const std::string& expression) const {
    const std::string program =
        "import json, sys\n"
        "events = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8') if l.strip()]\n"
        "sys.stdout.write(json.dumps(" + expression + ", ensure_ascii=False, separators=(',', ':')))\n";
    TempFolder scratch;
    const auto script_path = scratch.write("select.py", program);
    const auto out = run_program("python3 '" + script_path.string() + "' '" + log_path().string() + "'");
    if (!out) throw std::runtime_error("the peer log query failed: " + expression);
    return *out;
  }

 private:
  TempFolder folder_;
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tabrix::core::test
