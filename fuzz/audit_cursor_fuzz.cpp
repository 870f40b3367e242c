// Any bytes as a cursor of the write-back audit's read. The reader must accept exactly the texts
// that the rule restated here accepts, byte by byte: a month key, one colon, an optional "+" and
// digits up to 2^64 - 1. An accepted cursor gives that month and count and reads back equal once
// written; every refusal is the one sentence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The count after the colon, added up wide enough to see a value past 64 bits.
std::optional<std::uint64_t> count_of(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (!digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

bool month_key(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6})
    if (!digit(text[i])) return false;
  return (text[5] == '0' && text[6] != '0') || (text[5] == '1' && text[6] <= '2');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto parsed = engine::parse_audit_cursor(text);

  const std::size_t colon = text.find(':');
  std::optional<std::uint64_t> count;
  if (colon != std::string_view::npos && month_key(text.substr(0, colon))) count = count_of(text.substr(colon + 1));
  check(parsed.has_value() == count.has_value());
  if (!parsed) {
    check(parsed.error().to_string() == "invalid: the audit cursor does not read");
    return 0;
  }
  check(parsed->month == text.substr(0, colon) && parsed->lines == *count);
  const std::string written = engine::format_audit_cursor(*parsed);
  const auto again = engine::parse_audit_cursor(written);
  check(again.has_value() && *again == *parsed);
  return 0;
}
