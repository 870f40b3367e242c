#include "drivers/sqlserver/sqlserver_definition_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {
namespace definition_scan {

namespace core = tabrix::core;

/// The definition with comments blanked and quoted runs filled with "x", byte for byte the same
/// length, so that only code can split the list or mark a default and positions stay shared.
std::string masked_code(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text.compare(i, 2, "--") == 0) {
      while (i < n && text[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      std::size_t depth = 0;
      while (i < n) {
        if (text.compare(i, 2, "/*") == 0) {
          ++depth;
          out[i] = out[i + 1] = ' ';
          i += 2;
        } else if (text.compare(i, 2, "*/") == 0) {
          out[i] = out[i + 1] = ' ';
          i += 2;
          if (--depth == 0) break;
        } else {
          if (text[i] != '\n') out[i] = ' ';
          ++i;
        }
      }
      continue;
    }
    const char open = text[i];
    if (open == '\'' || open == '"' || open == '[') {
      const char close = open == '[' ? ']' : open;
      ++i;
      while (i < n) {
        if (text[i] == close) {
          if (i + 1 < n && text[i + 1] == close) {
            out[i] = out[i + 1] = 'x';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out[i++] = 'x';
      }
      continue;
    }
    ++i;
  }
  return out;
}

/// The size of the word character at `at`, 0 when the unit there is none (a malformed byte never
/// is one, although its value may look like a letter).
std::size_t word_char_size(std::string_view text, std::size_t at) noexcept {
  const core::utf8::Unit unit = core::utf8::decode(text.substr(at));
  if (!unit.well_formed) return 0;
  const char32_t c = unit.value;
  if (c < 0x80) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                      c == '$' || c == '@' || c == '_';
    return word ? 1 : 0;
  }
  return core::is_alphabetic(c) || core::is_numeric_char(c) ? unit.size : 0;
}

struct Word {
  std::string lower;
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t depth = 0;
};

std::vector<Word> words_of(std::string_view masked) {
  std::vector<Word> words;
  std::int64_t depth = 0;
  std::size_t i = 0;
  while (i < masked.size()) {
    std::size_t size = word_char_size(masked, i);
    if (size == 0) {
      if (masked[i] == '(') ++depth;
      if (masked[i] == ')') --depth;
      i += core::utf8::decode(masked.substr(i)).size;
      continue;
    }
    const std::size_t start = i;
    while (i < masked.size() && (size = word_char_size(masked, i)) != 0) i += size;
    words.push_back(Word{core::lower_case(masked.substr(start, i - start)), start, i, depth});
  }
  return words;
}

/// The parameter list between the procedure's name and its body, without the parentheses that may
/// enclose it; none when the text is no procedure's definition.
std::optional<std::string_view> parameter_text(std::string_view masked) {
  const std::vector<Word> words = words_of(masked);
  std::size_t keyword = 0;
  for (; keyword + 1 < words.size(); ++keyword) {
    const std::string& verb = words[keyword].lower;
    const std::string& object = words[keyword + 1].lower;
    if ((verb == "create" || verb == "alter") && (object == "proc" || object == "procedure")) break;
  }
  if (keyword + 1 >= words.size()) return std::nullopt;
  const Word& proc = words[keyword + 1];
  const Word* body = nullptr;
  for (std::size_t w = keyword + 2; w < words.size() && body == nullptr; ++w) {
    if (words[w].lower == "as" && words[w].depth == 0) body = &words[w];
  }
  if (body == nullptr) return std::nullopt;
  std::string_view list = masked.substr(proc.end, body->start - proc.end);
  const std::size_t first = list.find_first_of("@(");
  if (first == std::string_view::npos) return std::string_view();
  list = core::trim_white_space(list.substr(first));
  if (list.size() >= 2 && list.front() == '(' && list.back() == ')') list = list.substr(1, list.size() - 2);
  return list;
}

/// The pieces of the list between its commas at depth 0 (a comma inside decimal(10,2) is none).
std::vector<std::string_view> top_level_pieces(std::string_view list) {
  std::vector<std::string_view> pieces;
  std::int64_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '(') ++depth;
    if (list[i] == ')') --depth;
    if (list[i] == ',' && depth == 0) {
      pieces.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(list.substr(start));
  return pieces;
}

}  // namespace definition_scan

std::vector<std::string> scan_procedure_defaults(std::string_view definition) {
  const std::string masked = definition_scan::masked_code(definition);
  const std::optional<std::string_view> list = definition_scan::parameter_text(masked);
  std::vector<std::string> defaulted;
  if (!list || list->empty()) return defaulted;
  for (std::string_view piece : definition_scan::top_level_pieces(*list)) {
    piece = tabrix::core::trim_white_space(piece);
    const std::size_t at = piece.find('@');
    if (at == std::string_view::npos) continue;
    std::size_t end = at + 1;
    while (end < piece.size()) {
      const std::size_t size = definition_scan::word_char_size(piece, end);
      if (size == 0) break;
      end += size;
    }
    // A lone "@" names nothing a catalog row could carry.
    if (end == at + 1 || piece.find('=') == std::string_view::npos) continue;
    defaulted.push_back(tabrix::core::lower_case(piece.substr(at, end - at)));
  }
  return defaulted;
}

}  // namespace qvr::connect
