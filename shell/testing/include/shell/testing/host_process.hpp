#pragma once
// The test host as the tests start it: a child on a data folder of the test's, fed JSON lines on
// its standard input, and Python's HTTP client for its pages server and its local API. A test
// program that includes it defines QVR_SHELL_TESTHOST, the host program's path, and links
// tabrix-testing.

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/ipc/ipc_call.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

#ifndef QVR_SHELL_TESTHOST
#error "QVR_SHELL_TESTHOST names the test host program"
#endif

namespace qvr::shell::test {

namespace host_json = tabrix::core::json;

/// `text` as a JSON string, for the arguments of a call.
inline std::string json_text(std::string_view text) {
  std::string out;
  host_json::write_string(out, text);
  return out;
}

/// Python's answers to HTTP requests on a port: a request per line, [method, path, {headers},
/// body in base64]; an answer per line, [status, {lower-case headers}, body in base64].
inline constexpr std::string_view kHttpClient = R"(
import base64, http.client, json, sys
lines = open(sys.argv[1]).read().splitlines()
conn = http.client.HTTPConnection("127.0.0.1", int(lines[0]), timeout=30)
for line in lines[1:]:
    method, path, headers, body = json.loads(line)
    conn.request(method, path, body=base64.b64decode(body) if body else None, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    print(json.dumps([resp.status, {k.lower(): v for k, v in resp.getheaders()}, base64.b64encode(data).decode()]))
)";

struct HttpAnswer {
  int status = 0;
  host_json::Value headers;
  std::string body;
};

inline std::optional<std::vector<HttpAnswer>> ask_over_http(std::uint16_t port,
                                                            const std::vector<std::string>& requests) {
  std::vector<std::string> lines{std::to_string(port)};
  lines.insert(lines.end(), requests.begin(), requests.end());
  const auto printed = tabrix::core::test::python_output(kHttpClient, lines);
  if (!printed) return std::nullopt;
  std::vector<HttpAnswer> answers;
  for (std::string_view rest = *printed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    auto parsed = host_json::parse_value(rest.substr(0, end));
    if (!parsed || !parsed->if_array() || parsed->if_array()->size() != 3) return std::nullopt;
    const host_json::Array& a = *parsed->if_array();
    answers.push_back({static_cast<int>(*a[0].if_unsigned()), a[1], *tabrix::core::decode_base64(*a[2].if_text())});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return answers;
}

/// One HTTP request line for `ask_over_http`.
inline std::string http_request(std::string_view method, std::string_view path, const IpcHeaders& headers,
                                std::string_view body) {
  std::string line = "[";
  host_json::write_string(line, method);
  line += ',';
  host_json::write_string(line, path);
  line += ",{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) line += ',';
    host_json::write_string(line, headers[i].first);
    line += ':';
    host_json::write_string(line, headers[i].second);
  }
  line += "},";
  host_json::write_string(line, tabrix::core::encode_base64(body));
  return line + "]";
}

/// The further environment of a host whose passwords are kept in the file credential store.
inline const std::vector<std::string> kFileCredentialStore{"QVR_CREDENTIAL_STORE=file"};

/// The host, started on `data` with the start configuration `config` (none: no --config) and the
/// further `environment` ("NAME=value"), its standard input a pipe the test writes calls into.
class HostProcess {
 public:
  HostProcess(const tabrix::core::test::TempFolder& folder, const std::filesystem::path& data,
              std::optional<std::string> config = {}, std::vector<std::string> environment = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    input_ = fds[1];
    std::vector<std::string> argv{QVR_SHELL_TESTHOST, data.string()};
    if (config) {
      argv.push_back("--config");
      argv.push_back(folder.write("start.json", *config).string());
    }
    tabrix::core::test::ProcessSetup setup;
    setup.piped = true;
    setup.error_file = folder.path() / "host.err";
    setup.input = fds[0];
    setup.environment = std::move(environment);
    process_.emplace(argv, setup);
    ::close(fds[0]);
    auto started = tabrix::core::test::read_start_lines(*process_);
    if (!started) throw std::runtime_error("no start lines: " + tabrix::core::test::file_text(setup.error_file));
    api_ = std::move(*started);
    const auto pages = process_->line();
    constexpr std::string_view kPages = "pages: http://127.0.0.1:";
    if (!pages || !pages->starts_with(kPages)) throw std::runtime_error("no pages line");
    pages_port_ = static_cast<std::uint16_t>(std::stoul(pages->substr(kPages.size())));
  }
  ~HostProcess() {
    if (input_ >= 0) ::close(input_);
  }

  /// Writes `line` and gives every line the host wrote until the answer of `id`, that one last.
  std::vector<std::string> call_lines(std::string_view id, std::string_view line) {
    const std::string out = std::string(line) + "\n";
    EXPECT_EQ(::write(input_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const std::string prefix = "{\"id\":" + std::string(id) + ",";
    std::vector<std::string> lines;
    for (;;) {
      auto next = process_->line(std::chrono::seconds(30));
      if (!next) return lines;
      lines.push_back(*next);
      if (next->starts_with(prefix)) return lines;
    }
  }
  /// The answer line of `id` alone.
  std::string call(std::string_view id, std::string_view line) {
    const std::vector<std::string> lines = call_lines(id, line);
    return lines.empty() ? "(no answer)" : lines.back();
  }

  /// The next line the host writes, waiting at most `limit`; none when it writes none by then.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return process_->line(limit);
  }

  /// Ends the host at once by SIGKILL, as a crash would, and waits until it is gone.
  void kill() {
    process_->send(SIGKILL);
    (void)process_->exit_within(std::chrono::seconds(30));
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }

  /// Ends its input and gives its exit code; none when it has not ended within `limit`.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ::close(std::exchange(input_, -1));
    return process_->exit_within(limit);
  }

  /// Sends it SIGTERM and gives its exit code; none when it has not ended within `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit) {
    process_->send(SIGTERM);
    return process_->exit_within(limit);
  }

  [[nodiscard]] std::uint16_t pages_port() const { return pages_port_; }
  /// The origin of the host's pages.
  [[nodiscard]] std::string pages_origin() const { return "http://127.0.0.1:" + std::to_string(pages_port_); }
  /// What the host's pages send with every call, to the host and to the local API alike: the
  /// launch key as their bearer token, their origin and the front end's "x-requested-with";
  /// then `more`.
  [[nodiscard]] IpcHeaders page_headers(IpcHeaders more = {}) const {
    IpcHeaders headers{{"authorization", "Bearer " + api_.key}, {"origin", pages_origin()}, {"x-requested-with", "qzd"}};
    headers.insert(headers.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return headers;
  }
  /// The request of command `cmd` with `args`, as the front end posts it to the pages server.
  [[nodiscard]] tabrix::core::test::HttpRequest ipc_request(std::string_view cmd, std::string args) const {
    return {"POST", "/ipc/" + std::string(cmd), page_headers({{"content-type", "application/json"}}), std::move(args)};
  }
  /// Command `cmd` posted with `args`, answered as "{status} {body}".
  [[nodiscard]] std::string ipc(std::string_view cmd, std::string args) const {
    tabrix::core::test::HttpClient client(pages_port_);
    auto answer = client.exchange(ipc_request(cmd, std::move(args)));
    return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
  }

  /// The local API's port and launch key.
  [[nodiscard]] const tabrix::core::test::StartLines& api() const { return api_; }

  /// "{status} {body}" of `method` "/v1/{path}" (its query, if any, in `path`) to the local API
  /// with the launch key, sent as the host's pages send it: from their origin, with the front
  /// end's "x-requested-with".
  [[nodiscard]] std::string local_api(std::string method, const std::string& path, std::string body = {},
                                      std::string type = "application/json") const {
    tabrix::core::test::HttpClient client(api_.port);
    auto answer = client.exchange(tabrix::core::test::HttpRequest{
        std::move(method), "/v1/" + path, page_headers({{"content-type", std::move(type)}}), std::move(body)});
    return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
  }

 private:
  int input_ = -1;
  std::optional<tabrix::core::test::ServerProcess> process_;
  std::uint16_t pages_port_ = 0;
  tabrix::core::test::StartLines api_;
};

}  // namespace qvr::shell::test
