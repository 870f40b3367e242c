#pragma once
// The local API of a test host as the browser tests' fixtures call it to make what a scenario
// meets: one workspace's library, the launch key as a bearer, from the pages' origin as the API's
// browser-write guard wants it.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "shell/testing/host_process.hpp"
#include "tabrix-testing/http_client.hpp"

namespace qvr::shell::browser_test {

/// Adds a failure unless `answer` (as `library_api` gives it) is a 200.
inline void expect_ok(const std::string& answer) { EXPECT_TRUE(answer.starts_with("200 ")) << answer; }

/// The origin of `host`'s pages.
inline std::string pages_origin(const test::HostProcess& host) {
  return "http://127.0.0.1:" + std::to_string(host.pages_port());
}

/// "{status} {body}" of `method` "/v1/{path}" in workspace `library` of `host`.
inline std::string library_api(const test::HostProcess& host, std::uint64_t library, std::string method,
                               const std::string& path, std::string body = {},
                               std::string type = "application/json") {
  tabrix::core::test::HttpClient client(host.api().port);
  const std::string target =
      "/v1/" + path + (path.find('?') == std::string::npos ? "?" : "&") + "owner=" + std::to_string(library);
  auto answer = client.exchange(tabrix::core::test::HttpRequest{std::move(method), target,
                                                                {{"authorization", "Bearer " + host.api().key},
                                                                 {"origin", pages_origin(host)},
                                                                 {"x-requested-with", "qzd"},
                                                                 {"content-type", std::move(type)}},
                                                                std::move(body)});
  return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
}

/// The id of a new dataset `name` with `fields` (JSON, as PUT "/datasets/0" takes them) in
/// workspace `library`; "0" and a failure when it could not be made.
inline std::string made_dataset(const test::HostProcess& host, std::uint64_t library, const std::string& name,
                                std::string_view fields) {
  const std::string made = library_api(host, library, "PUT", "datasets/0",
                                       R"({"name":)" + test::json_text(name) + R"(,"fields":)" + std::string(fields) + "}");
  std::smatch id;
  if (!made.starts_with("200 ") || !std::regex_search(made, id, std::regex(R"("datasetId":(\d+))"))) {
    ADD_FAILURE() << name << ": " << made;
    return "0";
  }
  return id[1].str();
}

}  // namespace qvr::shell::browser_test
