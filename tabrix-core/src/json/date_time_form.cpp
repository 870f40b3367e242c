/*
 * Reads date and time values from JSON strings and writes them back as RFC 3339 strings. The
 * readers share read_text_as and differ in the parse function they hand it; the target is assigned
 * last, so a refused text leaves it as it was.
 */
#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kExpecting = "an RFC 3339 formatted date and time string";

template <class T, class Parse>
std::expected<void, json::Error> read_text_as(json::Source& s, T& out, Parse parse) {
  if (s.peek() != json::Token::String) return std::unexpected(s.invalid_type(kExpecting));
  auto text = s.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse(*text);
  // The parser's own error becomes the text of the data error, so the reason for the refusal
  // reaches the caller.
  if (!value) return std::unexpected(s.data_error(std::move(value.error())));
  out = *value;
  return {};
}

}  // namespace

std::expected<void, json::Error> read_json(json::Source& s, UtcDateTime& out) {
  return read_text_as(s, out, parse_rfc3339_utc);
}

std::expected<void, json::Error> read_json(json::Source& s, OffsetDateTime& out) {
  return read_text_as(s, out, parse_rfc3339);
}

std::expected<void, json::Error> read_lenient_utc(json::Source& s, UtcDateTime& out) {
  return read_text_as(s, out, parse_date_time_lenient_utc);
}

void write_json(json::Sink& k, const UtcDateTime& in) { k.unescaped_string(Rfc3339Text(in).view()); }
void write_json(json::Sink& k, const OffsetDateTime& in) { k.unescaped_string(Rfc3339Text(in).view()); }

}  // namespace tabrix::core
