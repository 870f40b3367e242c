// Any bytes as the minimum version a cloud announces in its health answer's header, and as a
// second version text: the first byte is the header's length (0xFF: no header at all), the header
// follows, and the rest is the second text. The minimum read from the header is the one a simple
// reader takes (visible ASCII and tabs only, trimmed of spaces and tabs, not empty), an update is
// required exactly when a plain comparison of version numbers puts this program's version below
// it, and the order of any two ASCII versions is that comparison's: each cut at "-" or "+", split
// at ".", each part trimmed and read as its decimal number, 0 when it is anything else or past 64
// bits, missing parts 0. Any two texts, ASCII or not, are never each older than the other.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/version_commands.hpp"
#include "fuzz_support.hpp"
#include "tabrix-core/desktop/version_status.hpp"

namespace {
namespace version_minimum_target {

using tabrix::fuzz::check;

std::optional<std::string> simple_minimum(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (const unsigned char c : *header)
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  const std::size_t first = header->find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(header->substr(first, header->find_last_not_of(" \t") - first + 1));
}

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// An ASCII text's numbers, without the zeros at its end.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  for (bool more = true; more;) {
    const std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    more = dot != std::string_view::npos;
    if (more) text.remove_prefix(dot + 1);
    // ASCII's white space: tab to carriage return, and space.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!part.empty() && blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && blank(part.back())) part.remove_suffix(1);
    std::uint64_t number = 0;
    bool whole = !part.empty();
    for (const char c : part) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (c < '0' || c > '9' || number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        whole = false;
        break;
      }
      number = number * 10 + digit;
    }
    numbers.push_back(whole ? number : 0);
  }
  while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

bool plainly_older(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> x = version_numbers(a);
  std::vector<std::uint64_t> y = version_numbers(b);
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x < y;
}

void check_order(std::string_view a, std::string_view b) {
  const bool before = tabrix::core::is_older_version(a, b);
  const bool after = tabrix::core::is_older_version(b, a);
  check(!(before && after));
  if (!is_ascii(a) || !is_ascii(b)) return;
  check(before == plainly_older(a, b));
  check(after == plainly_older(b, a));
}

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = tabrix::fuzz::as_text(data + 1, size - 1);
  std::optional<std::string_view> header;
  if (data[0] != 0xFF) {
    header = rest.substr(0, data[0]);
    rest.remove_prefix(header->size());
  }
  const std::string_view ours = tabrix::core::kDesktopVersion;

  const std::optional<std::string> minimum = qvr::shell::detail::announced_minimum(header);
  check(minimum == simple_minimum(header));
  const bool update_required = minimum && tabrix::core::is_older_version(ours, *minimum);
  check(update_required == (minimum && plainly_older(ours, *minimum)));

  check_order(rest, rest);
  check_order(rest, ours);
  if (minimum) check_order(rest, *minimum);
  return 0;
}

}  // namespace version_minimum_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return version_minimum_target::one_input(data, size);
}
