#pragma once
// A GET timed as a client process sees it: curl run against the bench's own server on loopback.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tabrix::bench {

struct CurlRun {
  double seconds = 0;
  std::string printed;  ///< the status and the bytes downloaded: "200 1234"
  std::string body;     ///< empty unless kept
};

/// One curl GET of `target` on 127.0.0.1:`port` with the launch key `key`, timed from start to
/// exit; the body is read into `body` when `keep_body`, otherwise written to /dev/null. None when
/// curl cannot run or fails.
inline std::optional<CurlRun> curl_get(std::uint16_t port, const std::string& target, const std::string& key,
                                       bool keep_body) {
  const std::string command =
      fmt::format("curl -sN {}-w '\\n%{{http_code}} %{{size_download}}' -H 'Authorization: Bearer {}' "
                  "'http://127.0.0.1:{}{}'",
                  keep_body ? "" : "-o /dev/null ", key, port, target);
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t cut = out.rfind('\n');
  if (cut == std::string::npos) return std::nullopt;
  return CurlRun{seconds, out.substr(cut + 1), out.substr(0, cut)};
}

}  // namespace tabrix::bench
