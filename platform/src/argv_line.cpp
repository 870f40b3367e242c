#include "platform/argv_line.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace qvr::platform {
namespace {

/// The length of the UTF-8 sequence at the start of `text`, or none when it is not a valid one.
std::optional<std::size_t> utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return length;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

/// A cursor over the line; every failure is a text saying where.
class ArgvLineReader {
 public:
  explicit ArgvLineReader(std::string_view line) : line_(line) {}

  std::expected<std::vector<std::string>, std::string> read() {
    std::vector<std::string> argv;
    skip_space();
    if (!take('{')) return fail("an object");
    skip_space();
    auto key = string();
    if (!key) return std::unexpected(key.error());
    if (*key != "argv") return fail_at(start_of_last_, "the member \"argv\"");
    skip_space();
    if (!take(':')) return fail("':'");
    skip_space();
    if (!take('[')) return fail("an array");
    skip_space();
    if (!take(']')) {
      while (true) {
        skip_space();
        if (argv.size() == kMaxArgvArguments)
          return std::unexpected(fmt::format("more than {} arguments", kMaxArgvArguments));
        auto item = string();
        if (!item) return std::unexpected(item.error());
        argv.push_back(std::move(*item));
        skip_space();
        if (take(']')) break;
        if (!take(',')) return fail("',' or ']'");
      }
    }
    skip_space();
    if (!take('}')) return fail("'}'");
    skip_space();
    if (at_ < line_.size()) return fail("the end of the line");
    return argv;
  }

 private:
  void skip_space() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::unexpected<std::string> fail(std::string_view expected) const { return fail_at(at_, expected); }
  std::unexpected<std::string> fail_at(std::size_t at, std::string_view expected) const {
    return std::unexpected(fmt::format("expected {} at byte {}", expected, at));
  }

  std::optional<std::uint32_t> hex4() {
    if (line_.size() - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  std::expected<std::string, std::string> string() {
    start_of_last_ = at_;
    if (!take('"')) return fail("a string");
    std::string out;
    while (true) {
      if (at_ >= line_.size()) return fail("the end of the string");
      const unsigned char c = static_cast<unsigned char>(line_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) return fail("an escaped control character");
      if (c != '\\') {
        const auto length = utf8_sequence(line_.substr(at_));
        if (!length) return fail("UTF-8");
        out.append(line_.substr(at_, *length));
        at_ += *length;
        continue;
      }
      ++at_;
      if (at_ >= line_.size()) return fail("an escape");
      const char e = line_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const std::size_t escape = at_ - 2;
          auto code = hex4();
          if (!code) return fail_at(escape, "four hexadecimal digits");
          if (*code >= 0xDC00 && *code <= 0xDFFF) return fail_at(escape, "no lone low surrogate");
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!take('\\') || !take('u')) return fail_at(escape, "a low surrogate after the high one");
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail_at(escape, "a low surrogate after the high one");
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (*code == 0) return fail_at(escape, "no U+0000");
          append_utf8(out, *code);
          break;
        }
        default:
          return fail_at(at_ - 2, "a known escape");
      }
    }
  }

  std::string_view line_;
  std::size_t at_ = 0;
  std::size_t start_of_last_ = 0;
};

}  // namespace

std::expected<std::string, std::string> encode_argv_line(std::span<const std::string> argv) {
  if (argv.size() > kMaxArgvArguments)
    return std::unexpected(fmt::format("more than {} arguments", kMaxArgvArguments));
  std::string line = R"({"argv":[)";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    const std::string_view text = argv[i];
    for (std::size_t at = 0; at < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == 0) return std::unexpected(fmt::format("argument {} holds U+0000", i));
      if (c == '"' || c == '\\') {
        line += '\\';
        line += static_cast<char>(c);
      } else if (c < 0x20) {
        line += fmt::format("\\u{:04x}", c);
      } else {
        const auto length = utf8_sequence(text.substr(at));
        if (!length) return std::unexpected(fmt::format("argument {} is not UTF-8", i));
        line.append(text.substr(at, *length));
        at += *length;
        continue;
      }
      ++at;
    }
    line += '"';
  }
  line += "]}";
  if (line.size() > kMaxArgvLineBytes)
    return std::unexpected(fmt::format("the command line is longer than {} bytes", kMaxArgvLineBytes));
  return line + "\n";
}

std::expected<std::vector<std::string>, std::string> decode_argv_line(std::string_view line) {
  if (line.size() > kMaxArgvLineBytes)
    return std::unexpected(fmt::format("the line is longer than {} bytes", kMaxArgvLineBytes));
  return ArgvLineReader(line).read();
}

}  // namespace qvr::platform
