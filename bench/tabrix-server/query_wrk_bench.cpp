// POST /v1/query of a script returning 10,000 rows, measured by wrk against the built program as a
// person runs it: started on a fresh data folder on a port the system picks, a dataset of 10,000
// rows imported and two query sessions opened over HTTP with its launch key, then wrk posting the
// script for a few seconds from two connections, one session each (a tab runs one script at a
// time; a user runs at most three). Requests per second and the 99th-percentile latency printed,
// with the answers that were not 200. Without wrk the bench says so and measures nothing.

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http_bench_support.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

using namespace tabrix;

constexpr const char* kOwner = "owner=9000000000000";
constexpr int kRows = 10'000;
constexpr int kConnections = 2;

/// The built program on `folder`, its standard error dropped; ended (SIGTERM) when the object goes.
class Program {
 public:
  explicit Program(const std::string& folder)
      : process_({TABRIX_SERVER_PROGRAM, folder, "--port", "0"},
                 core::test::ProcessSetup{.piped = true, .error_file = "/dev/null"}) {
    if (const auto started = core::test::read_start_lines(process_)) {
      port = started->port;
      key = started->key;
    }
  }
  ~Program() { process_.stop(SIGTERM, std::chrono::seconds(30)); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::uint16_t port = 0;  ///< 0 when it printed no URL and key
  std::string key;

 private:
  core::test::ServerProcess process_;
};

/// One request with the launch key on a connection of its own: the status and the whole body.
std::pair<int, std::string> send(const Program& program, const std::string& method, const std::string& target,
                                 const std::string& content_type, std::string body) {
  core::test::HttpClient client(program.port, core::test::HttpClient::kNoWaitLimit);
  auto answer = client.exchange(
      {method, target, {{"Authorization", "Bearer " + program.key}, {"Content-Type", content_type}}, std::move(body)});
  if (!answer) return {0, ""};
  return {answer->status, std::move(answer->body)};
}

std::optional<std::string> first_match(const std::string& text, const char* pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(pattern))) return std::nullopt;
  return found[1].str();
}

/// A Lua string literal of `text` (which holds no newline).
std::string lua_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main() {
  if (!bench::have_wrk()) {
    std::printf("wrk is not installed: POST /v1/query under wrk not measured\n");
    return 0;
  }
  core::test::TempFolder folder;
  Program program((folder.path() / "data").string());
  if (program.port == 0) {
    std::fprintf(stderr, "the program printed no URL and launch key\n");
    return 1;
  }

  const auto made = send(program, "PUT", fmt::format("/v1/datasets/0?{}", kOwner), "application/json",
                         R"({"name":"Orders","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})");
  const auto dataset = first_match(made.second, R"("datasetId":(\d+))");
  if (!dataset) {
    std::fprintf(stderr, "no dataset: %d %s\n", made.first, made.second.c_str());
    return 1;
  }
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  std::string rows;
  for (int i = 0; i < kRows; ++i) rows += fmt::format(R"({{"Region":"{}","Amount":{}}})", kRegions[i % 5], i) + "\n";
  const auto imported = send(program, "POST", fmt::format("/v1/datasets/{}/import?{}&importId=bench", *dataset, kOwner),
                             "application/x-ndjson", std::move(rows));
  if (imported.first != 200) {
    std::fprintf(stderr, "the import failed: %d %s\n", imported.first, imported.second.c_str());
    return 1;
  }

  const std::string script = "SELECT [Region], [Amount] FROM [Orders]";
  std::vector<std::string> bodies;
  for (int i = 0; i < kConnections; ++i) {
    const auto opened = send(program, "POST", fmt::format("/v1/query/sessions?{}", kOwner), "application/json", "");
    const auto session = first_match(opened.second, R"re("sessionId":"([^"]+)")re");
    if (!session) {
      std::fprintf(stderr, "no session: %d %s\n", opened.first, opened.second.c_str());
      return 1;
    }
    bodies.push_back(fmt::format(R"({{"sessionId":"{}","maxRows":{},"text":"{}"}})", *session, kRows, script));
  }
  // One untimed run: the answer must carry every row and end with "done".
  const auto checked = send(program, "POST", fmt::format("/v1/query?{}", kOwner), "application/json", bodies[0]);
  std::size_t row_lines = 0;
  for (std::size_t from = 0, at; (at = checked.second.find('\n', from)) != std::string::npos; from = at + 1)
    if (checked.second[from] == '[') ++row_lines;
  if (checked.first != 200 || row_lines != kRows || checked.second.find(R"({"event":"done")") == std::string::npos) {
    std::fprintf(stderr, "the query did not give %d rows and done: %d, %zu rows\n", kRows, checked.first, row_lines);
    return 1;
  }

  std::string lua = "local bodies = {";
  for (const std::string& body : bodies) lua += lua_text(body) + ",";
  lua += "}\nlocal next_body = 1\n";
  lua += "function setup(thread)\n  thread:set(\"body\", bodies[next_body])\n  next_body = next_body + 1\nend\n";
  lua += fmt::format(
      "function request()\n  return wrk.format(\"POST\", \"/v1/query?{}\", {{[\"authorization\"] = {}, "
      "[\"content-type\"] = \"application/json\"}}, body)\nend\n",
      kOwner, lua_text("Bearer " + program.key));
  lua += "function done(summary, latency, requests)\n"
         "  io.write(string.format(\"rate %f\\np99 %f\\nnot200 %d\\nrequests %d\\n\", summary.requests / "
         "(summary.duration / 1e6), latency:percentile(99), summary.errors.status, summary.requests))\nend\n";
  const auto lua_file = folder.write("query.lua", lua);
  const std::string command = fmt::format("wrk -t{0} -c{0} -d5s -s '{1}' http://127.0.0.1:{2}/ 2>&1", kConnections,
                                          lua_file.string(), program.port);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 1;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return 1;
  }
  const auto rate = first_match(out, R"(rate ([0-9.]+))");
  const auto p99 = first_match(out, R"(p99 ([0-9.]+))");
  const auto not_ok = first_match(out, R"(not200 (\d+))");
  const auto requests = first_match(out, R"(requests (\d+))");
  if (!rate || !p99 || !not_ok || !requests) {
    std::fprintf(stderr, "wrk printed no figures:\n%s\n", out.c_str());
    return 1;
  }
  std::printf("POST /v1/query returning %d rows, wrk with %d connections (one session each) for 5 s\n", kRows,
              kConnections);
  std::printf("requests per second: %.1f\n", std::stod(*rate));
  std::printf("p99 latency:         %.1f ms\n", std::stod(*p99) / 1000);
  std::printf("requests:            %s, not 200: %s\n", requests->c_str(), not_ok->c_str());
  return 0;
}
