/*
 * Finds the port and the launch key a started server prints, either by polling its log file or by
 * reading two lines from its pipe, with one parser behind both.
 */
#include "tabrix-testing/start_lines.hpp"

#include <charconv>

#include "tabrix-testing/server_process.hpp"

namespace tabrix::core::test {

std::optional<StartLines> parse_start_lines(std::string_view text) {
  constexpr std::string_view kUrl = "url: http://127.0.0.1:";
  constexpr std::string_view kKey = "launch key: ";
  std::optional<std::uint16_t> port;
  std::optional<std::string> key;
  // A line counts once its newline is there, so a half-written log line is not taken for a whole
  // one.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kUrl)) {
      const std::string_view digits = line.substr(kUrl.size());
      std::uint16_t value = 0;
      const auto [stop, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The digits must fill the rest of the line and fit 16 bits: 8080 passes, 8080x and 70000 do
      // not.
      if (failed == std::errc{} && stop == digits.data() + digits.size() && !digits.empty()) port = value;
    } else if (line.starts_with(kKey) && line.size() > kKey.size()) {
      key = std::string(line.substr(kKey.size()));
    }
  }
  if (!port || !key) return std::nullopt;
  return StartLines{*port, std::move(*key)};
}

std::optional<StartLines> wait_for_start_lines(const std::filesystem::path& log, std::chrono::milliseconds limit) {
  std::optional<StartLines> found;
  (void)wait_until([&] { return (found = parse_start_lines(file_text(log))).has_value(); }, limit);
  return found;
}

std::optional<StartLines> read_start_lines(ServerProcess& program, std::chrono::milliseconds limit) {
  std::string text;
  for (int i = 0; i < 2; ++i) {
    // Both lines get the full limit, so the call may take twice as long.
    const auto line = program.line(limit);
    if (!line) return std::nullopt;
    text += *line + '\n';
  }
  return parse_start_lines(text);
}

}  // namespace tabrix::core::test
