/*
 * Turns a JSON value tree into text without spaces or line breaks between tokens, appending to the
 * caller's string so that several values can share one buffer. A recursive walk picks the writer
 * by kind; member names and text values go through the same escaping, and whole numbers through a
 * small stack buffer. Floats are written straight into the string's grown tail, and those that are
 * not finite come out as null.
 */
#include "tabrix-core/json/write.hpp"
#include "json/float_text.hpp"
#include "json/string_bytes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "tabrix-core/text/float_digits.hpp"

namespace tabrix::core::json {
namespace {

// Recurses once per nesting level, so stack use grows with the depth of the value. The switch has
// already fixed the kind when an `if_…` accessor is dereferenced, which is why no result is
// tested.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += *v.if_bool() ? "true" : "false"; return;
    case Value::Kind::Unsigned: write_unsigned(out, *v.if_unsigned()); return;
    case Value::Kind::Signed: write_signed(out, *v.if_signed()); return;
    case Value::Kind::Float: write_float(out, *v.if_float()); return;
    case Value::Kind::Text: write_string(out, *v.if_text()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : *v.if_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.name);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_compact(std::string& out, const Value& value) { write_value(out, value); }

std::string to_compact(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void append_json_line(std::string& out, const Value& value) {
  write_value(out, value);
  out += '\n';
}

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;  // first byte not yet copied
  for (;;) {
    // Copies whole stretches between escapes instead of single bytes. For the text a"b the first
    // pass copies a, writes \" and restarts at index 2; the second copies b and ends. The append
    // comes before the end test so that the tail is not lost.
    const std::size_t i = plain_run(data, run, n);
    out.append(data + run, i - run);
    if (i == n) return;
    const auto byte = static_cast<unsigned char>(data[i]);
    const char esc = kEscape[byte];
    if (esc == 'u') {
      const char u[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(u, sizeof u);
    } else {
      const char e[] = {'\\', esc};
      out.append(e, sizeof e);
    }
    run = i + 1;
  }
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  write_escaped(out, text);
  out += '"';
}

void write_unsigned(std::string& out, std::uint64_t n) {
  // The largest value, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room and `ec` needs no check.
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_signed(std::string& out, std::int64_t n) {
  // The longest case is the minimum, -9223372036854775808: 19 digits and the sign fill the buffer
  // exactly.
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_float(std::string& out, double d) {
  const std::size_t size = out.size();
  // Grows by the longest float text, then cuts back to what was written. The callback gets the
  // start of the whole string, so the length it returns must count the earlier `size` characters
  // too.
  out.resize_and_overwrite(size + kFloatTextMost,
                           [&](char* data, std::size_t) noexcept { return static_cast<std::size_t>(put_float(data + size, d) - data); });
}

// Returns the end of the text and writes no terminator; the caller must provide room for
// `kFloatTextMost` characters at `at`.
char* put_float(char* at, double d) noexcept {
  const auto put = [&at](std::string_view text) noexcept {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  if (!std::isfinite(d)) {
    put("null");
    return at;
  }
  // Negative zero also compares equal to 0, so only the sign bit can keep its minus.
  if (d == 0) {
    put(std::signbit(d) ? "-0.0" : "0.0");
    return at;
  }
  const FloatDigits f = float_digits(d);
  const int n = f.count;
  const int e = f.exponent;
  if (f.negative) *at++ = '-';
  // Plain notation, always with a point: 0.00012, 100.0, 123.456.
  if (e >= -5 && e <= 15) return put_plain_decimals(at, f);
  *at++ = f.digits[0];
  // A single digit gets no point: 1e16 is written 1e+16, while 1.5e-7 keeps its fraction.
  if (n > 1) {
    *at++ = '.';
    put({f.digits + 1, static_cast<std::size_t>(n - 1)});
  }
  put(e > 0 ? "e+" : "e-");
  // The sign is already written, so only the magnitude follows; a double's decimal exponent has at
  // most three digits.
  return std::to_chars(at, at + 3, e > 0 ? e : -e).ptr;
}

}  // namespace tabrix::core::json
