#pragma once
// JSON lines: one compact JSON value per line, each line ended by a line feed, the last included.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core::json {

/// Which lines of JSON lines are passed over unread, besides empty ones (always passed over).
enum class BlankLines : std::uint8_t {
  Read,        ///< read like any other, so a line of white space is refused (stored frames)
  WhiteSpace,  ///< lines of Unicode White_Space only (the report file's line members)
  /// Lines of ASCII white space only: space, tab, line feed, form feed, carriage return (the
  /// write-back audit's month files). A line of other white space is read, and counts as a line.
  AsciiSpace,
};

/// Whether `line` holds only the white space that `rule` passes over (an empty line always does).
[[nodiscard]] inline bool is_passed_over(std::string_view line, BlankLines rule) noexcept {
  switch (rule) {
    case BlankLines::Read:
      return line.empty();
    case BlankLines::WhiteSpace:
      return is_blank(line);
    case BlankLines::AsciiSpace:
      return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
  }
  return false;
}

/// Calls `read_line(line)` for each piece of `text` between line feeds that `blank` does not pass
/// over (`is_passed_over`). Each line is read as a document of its own, so error positions count
/// within the line. Stops at the first failure and returns it.
template <class ReadLine>
std::expected<void, Error> for_each_json_line(std::string_view text, BlankLines blank, ReadLine&& read_line) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (is_passed_over(line, blank)) continue;
    if (auto r = read_line(line); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

namespace detail {
/// The elements to reserve for the lines of `text`: the lines of its first 16 KiB counted and the
/// rest judged by their length, an eighth added for lines that run shorter further on, so that
/// no pass of its own goes over every line (a text whose later lines are shorter still only
/// costs the vector a growth). Never more room than the text has bytes, so that a text of tiny or
/// empty lines cannot make a reader reserve far more memory than it was given.
template <class T>
std::size_t line_capacity(std::string_view text) {
  constexpr std::size_t kSample = 16 * 1024;
  const std::string_view sample = text.substr(0, kSample);
  std::size_t lines = 1;
  for (std::size_t at = sample.find('\n'); at != std::string_view::npos; at = sample.find('\n', at + 1)) ++lines;
  if (sample.size() < text.size()) {
    lines = lines * (text.size() / sample.size()) + lines * (text.size() % sample.size()) / sample.size();
    lines += lines / 8;
  }
  return std::min(lines, text.size() / sizeof(T) + 1);
}
}  // namespace detail

/// Every line of `text` read as a T. One source reads every line, each as a document of its own,
/// straight into its place in the result. `direct`, when given, is tried first on each line: true
/// when it read the line into its T as the source would have; a line it declines is read by the
/// source.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, Error> read_json_lines(std::string_view text, const Dialect& dialect = {},
                                                                  bool (*direct)(std::string_view, T&) = nullptr) {
  std::vector<T> out;
  out.reserve(detail::line_capacity<T>(text));
  TextSource source({}, dialect);
  const BlankLines blank = dialect.skip_blank_lines ? BlankLines::WhiteSpace : BlankLines::Read;
  auto r = for_each_json_line(text, blank, [&](std::string_view line) -> std::expected<void, Error> {
    T& element = out.emplace_back();
    if (direct != nullptr) {
      if (direct(line, element)) return {};
      element = T{};
    }
    source.reset(line);
    if (auto read = read_json(source, element); !read) return read;
    return source.finish();
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

/// Appends each element in compact form followed by a line feed; no elements append nothing.
template <class T>
void append_json_lines(std::string& out, std::span<const T> elements) {
  CompactSink k(out);
  for (const T& e : elements) {
    write_json(k, e);
    out += '\n';
  }
}

}  // namespace tabrix::core::json
