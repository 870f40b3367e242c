#pragma once
// A stand-in for the reporting API that answers from a script (testing/scripts/
// scripted_reporting_api.py, Python's standard library): the failures a real program will not
// give on demand, such as an HTML error page, a 413 with a message, a message that is a number, or
// the first fifty dataset creations refused. It dies with the test process (server_process.hpp).
//
// The script is a JSON array of rules, tried in order for every request; the first that matches
// answers it:
//   {"method": "PUT",             optional: any method when absent
//    "path": "/v1/datasets/0",    the request's path without its query, matched exactly
//    "times": 50,                 optional: answers this many requests, then lets them pass on
//    "status": 400,               optional: 200 when absent
//    "json": {…}                  the body as JSON (content type "application/json"), or
//    "text": "<html>…",           the body as it is, with
//    "contentType": "text/html"}  optional: "text/plain" when absent
// In a body, "{name}" stands for the request body's "name" member (its JSON text escaped inside a
// "json" body) and "{count}" for the how-manieth request the rule answers, so that fifty refusals
// can each name the name they refused. A request no rule matches gets 404 {"message": "no rule
// for METHOD PATH"}. A request whose body breaks off gets no answer and is recorded incomplete.
//
// Fifty refused dataset creations, then one accepted:
//   [{"method": "PUT", "path": "/v1/datasets/0", "times": 50, "status": 400,
//     "json": {"message": "there is already a dataset named '{name}'"}},
//    {"method": "PUT", "path": "/v1/datasets/0", "json": {"schema": {"datasetId": 9, "name": "{name}"}}}]
//
// Every request is reported just before its answer goes out (or once its body broke off), so a
// client that holds its answer can read the report: `next_request` gives them in that order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/recorded_request.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

class ScriptedReportingApi {
 public:
  [[nodiscard]] static bool installed() { return has_program("python3"); }
  [[nodiscard]] static std::string missing_message() { return "python3 is not installed (package python3): skipped"; }

  /// The script, in testing/scripts/ beside this header's folder.
  [[nodiscard]] static std::filesystem::path script() {
    return source_root() / "testing" / "scripts" /
           "scripted_reporting_api.py";
  }

  /// Starts the API with `rules` (the JSON array described above) on a free loopback port.
  explicit ScriptedReportingApi(const std::string& rules) {
    const std::filesystem::path rules_file = folder_.write("rules.json", rules);
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"python3", "-u", script().string(), rules_file.string()},
        std::filesystem::temp_directory_path(), std::nullopt, std::filesystem::path(), true);
    const auto first = process_->line();
    if (!first || !first->starts_with("port "))
      throw std::runtime_error("the scripted reporting API did not start: " + first.value_or("(no output)"));
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT/v1/": what a client appends its request paths to.
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

  /// The next request it answered (or whose body broke off), in that order; nothing when none
  /// came within `limit`.
  std::optional<RecordedRequest> next_request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto line = process_->line(limit);
    if (!line) return std::nullopt;
    std::istringstream fields(*line);
    std::string word, method, target, headers, body;
    int complete = 0;
    if (!(fields >> word >> method >> target >> headers >> body >> complete) || word != "request")
      throw std::runtime_error("the scripted reporting API said: " + *line);
    RecordedRequest request;
    request.method = method;
    request.target = unhexed(target);
    request.body = unhexed(body);
    request.complete = complete == 1;
    const std::string block = unhexed(headers);
    for (std::size_t at = 0; at < block.size();) {
      std::size_t end = block.find("\r\n", at);
      if (end == std::string::npos) end = block.size();
      const std::string field = block.substr(at, end - at);
      const std::size_t colon = field.find(": ");
      if (colon != std::string::npos) request.headers.emplace_back(field.substr(0, colon), field.substr(colon + 2));
      at = end + 2;
    }
    return request;
  }

 private:
  // "=" is empty, else hexadecimal digits.
  static std::string unhexed(const std::string& field) {
    std::string out;
    if (field == "=") return out;
    for (std::size_t i = 0; i + 1 < field.size(); i += 2)
      out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    return out;
  }

  TempFolder folder_;
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tabrix::core::test
