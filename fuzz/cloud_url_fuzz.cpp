// Any bytes as a path the web view hands the cloud proxy, resolved against a cloud base: before
// the first NUL byte the base (the API's own when there is none), after it the rest. A result is
// always an http(s) or ws(s) URL with a host that Boost.URL holds, and it is written as the
// browser's standard writes its own results: read again, alone or as a link on the same base, it
// comes out unchanged, so that the host the proxy checks is the host it sends to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "cloud/url.hpp"

namespace fuzz = tabrix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view base =
      nul == std::string_view::npos ? std::string_view("https://api.quorvia.localhost:8443/api/") : input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const auto url = qvr::shell::cloud::resolve_url(base, rest);
  if (!url) return 0;
  const std::string text(url->buffer());
  const std::string_view scheme = url->scheme();
  fuzz::check(scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss");
  fuzz::check(url->has_authority() && !url->encoded_host().empty() && url->encoded_path().starts_with("/"));
  const auto again = qvr::shell::cloud::parse_url(text);
  fuzz::check(again.has_value() && again->buffer() == text);
  const auto linked = qvr::shell::cloud::resolve_url(base, text);
  fuzz::check(linked.has_value() && linked->buffer() == text);
  const auto host = qvr::shell::cloud::parse_host(url->encoded_host());
  fuzz::check(host.has_value() && *host == url->encoded_host());
  return 0;
}
