#pragma once
// The checks of a JSON reading that the targets of JSON forms share: a free value, and a described
// type read from text and from the parsed value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::fuzz {

namespace json = core::json;

// The free value: its compact and pretty texts read back as the same value, and the compact text
// of that is the same text (parsing keeps the order of members).
inline std::optional<json::Value> check_value(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) {
    check_placed(text, value.error());
    return std::nullopt;
  }
  const std::string compact = json::to_compact(*value);
  auto again = json::parse_value(compact);
  check(again.has_value() && *again == *value);
  check(json::to_compact(*again) == compact);
  auto from_pretty = json::parse_value(json::to_pretty(*value));
  check(from_pretty.has_value() && *from_pretty == *value);
  return std::move(*value);
}

// A described type read from text: written, it reads back equal and writes the same text again;
// the pretty and value writers hold the same members in the same order. Reading the parsed value
// must not crash, and as a value holds all that the text held, it must accept what the text did.
template <class U>
void check_form(std::string_view text, const std::optional<json::Value>& parsed) {
  std::optional<U> from_value;
  if (parsed) {
    if (auto r = json::read_json_value<U>(*parsed))
      from_value = std::move(*r);
    else
      check(r.error().line == 0);
  }
  auto read = json::read_json_text<U>(text);
  if (!read) {
    check_placed(text, read.error());
    return;
  }
  check(parsed.has_value());
  check(from_value.has_value() && *from_value == *read);

  const std::string written = json::write_json_text(*read);
  auto again = json::read_json_text<U>(written);
  check(again.has_value() && *again == *read);
  check(json::write_json_text(*again) == written);

  check(json::to_compact(json::write_json_value(*read)) == written);
  auto pretty = json::parse_value(json::write_json_pretty(*read));
  check(pretty.has_value() && json::to_compact(*pretty) == written);
}

}  // namespace tabrix::fuzz
