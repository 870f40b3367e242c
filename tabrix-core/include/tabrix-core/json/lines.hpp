#pragma once
// JSON lines: one compact JSON value per line, each line ended by a line feed, the last included.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core::json {

/// Calls `read_line(line)` for each piece of `text` between line feeds, skipping empty pieces (and,
/// when `skip_blank`, pieces of White_Space only). Each line is read as a document of its own, so
/// error positions count within the line. Stops at the first failure and returns it.
template <class ReadLine>
std::expected<void, Error> for_each_json_line(std::string_view text, bool skip_blank, ReadLine&& read_line) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || (skip_blank && is_blank(line))) continue;
    if (auto r = read_line(line); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

/// Every line of `text` read as a T.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, Error> read_json_lines(std::string_view text, const Dialect& dialect = {}) {
  std::vector<T> out;
  auto r = for_each_json_line(text, dialect.skip_blank_lines, [&](std::string_view line) -> std::expected<void, Error> {
    auto element = read_json_text<T>(line, dialect);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
    return {};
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
