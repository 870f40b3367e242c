/*
 * Reads, checks, quotes and displays object names of one or two parts. `parse_object_name` splits
 * a text and takes off its quoting, while `object_name_from_parts` takes parts already split; both
 * accept only parts that pass `is_valid_identifier`. The stored parts are therefore bare, and
 * quoting is added on the way out: `quote_object_name` by the rules of the source kind for a
 * statement, `fmt_object_name` with double quotes, only where needed, for display.
 */
#include "qvr-connect/query/object_name.hpp"

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// The character rules that quoting and validity share: 1 to 128 well-formed characters, none a
// control character.
bool has_identifier_characters(std::string_view part) noexcept {
  std::size_t count = 0;
  // `count` grows once per decoded character while `at` moves by its bytes, so "é" counts as one
  // character though it takes two bytes.
  for (std::size_t at = 0; at < part.size(); ++count) {
    const core::utf8::Unit unit = core::utf8::decode(part.substr(at));
    // Refuses bad UTF-8 and both control ranges: below 32, and 127 to 159.
    if (!unit.well_formed || unit.value < 32 || (unit.value >= 127 && unit.value <= 159)) return false;
    at += unit.size;
  }
  return count >= 1 && count <= kMaxIdentifierChars;
}

ConnectorError malformed_identifier() {
  return connect_error(ConnectorErrorKind::objectNotAllowed, "An identifier is malformed.");
}

// Appends `part` between `open` and `close`, each `close` inside written twice.
void append_quoted(std::string& out, std::string_view part, char open, char close) {
  out += open;
  for (const char c : part) {
    out += c;
    // Doubling keeps a closer inside the name from ending it: "a]b" in brackets becomes "[a]]b]".
    // An opener inside needs no doubling.
    if (c == close) out += c;
  }
  out += close;
}

bool is_plain_display_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '#' ||
         c == '$' || c == '@';
}

// Reads one part of `text` from `at` (the quote and bracket characters are ASCII, so a byte scan
// never splits a character); gives the part and moves `at` past it, or nothing for a malformed
// part.
std::optional<std::string> read_part(std::string_view text, std::size_t& at) {
  std::string part;
  // Needs `at` inside the text. `parse_object_name` sees to that by refusing an empty text and a
  // dot at the end.
  const char open = text[at];
  if (open == '"' || open == '[') {
    const char close = open == '"' ? '"' : ']';
    for (++at;; ++at) {
      // The text ran out before the closer, so the part is malformed.
      if (at == text.size()) return std::nullopt;
      if (text[at] == close) {
        if (at + 1 < text.size() && text[at + 1] == close) {
          part += close;
          // Steps over the first closer of a pair; the loop's own step takes the second, so
          // `"a""b"` reads as `a"b`.
          ++at;
          continue;
        }
        ++at;
        break;
      }
      part += text[at];
    }
  } else {
    // Stops at the dot without taking it, leaving it for the caller. Only a quoted part can
    // therefore hold a dot, a quote or a bracket.
    for (; at < text.size() && text[at] != '.'; ++at) {
      const char c = text[at];
      if (c == '"' || c == '[' || c == ']') return std::nullopt;
      part += c;
    }
  }
  // Also refuses the empty part that a leading dot or an empty pair of quotes leaves.
  if (!is_valid_identifier(part)) return std::nullopt;
  return part;
}

}  // namespace

bool is_valid_identifier(std::string_view part) noexcept {
  return has_identifier_characters(part) && !core::is_blank(part);
}

std::optional<ObjectName> parse_object_name(std::string_view text) {
  // A character takes at most four bytes: longer texts are refused before anything is decoded.
  if (text.empty() || text.size() > 4 * kMaxObjectNameChars) return std::nullopt;
  if (core::char_count(text) > kMaxObjectNameChars) return std::nullopt;

  std::optional<std::string> parts[2];
  std::size_t count = 0;
  for (std::size_t at = 0;;) {
    // Refuses a third part, as in "a.b.c", before it could be written past the end of `parts`.
    if (count == 2) return std::nullopt;
    parts[count] = read_part(text, at);
    if (!parts[count]) return std::nullopt;
    ++count;
    if (at == text.size()) break;
    // A part must be followed by the end or by a dot with more text after it, so `"a"b` and "a."
    // are both refused.
    if (text[at] != '.' || at + 1 == text.size()) return std::nullopt;
    ++at;
  }
  if (count == 1) return ObjectName{std::nullopt, std::move(*parts[0])};
  return ObjectName{std::move(parts[0]), std::move(*parts[1])};
}

std::expected<ObjectName, ConnectorError> object_name_from_parts(std::optional<std::string_view> schema,
                                                                std::string_view name) {
  // A schema that is absent is fine, but one that is given must be valid, so an empty schema is
  // refused, not treated as absent.
  if ((schema && !is_valid_identifier(*schema)) || !is_valid_identifier(name)) {
    return std::unexpected(connect_error(ConnectorErrorKind::objectNotAllowed, "The object name is malformed."));
  }
  ObjectName out{std::nullopt, std::string(name)};
  if (schema) out.schema.emplace(*schema);
  return out;
}

OdbcQuote odbc_quote_of(std::string_view answer) noexcept {
  if (answer == "`") return {'`', '`'};
  if (answer == "[") return {'[', ']'};
  // Any other answer, an empty one included, gives the default `OdbcQuote`.
  return {};
}

std::expected<std::string, ConnectorError> quote_identifier(core::SourceType kind, std::string_view part,
                                                            OdbcQuote odbc) {
  // Checks characters and length only; a name of spaces passes here, though `is_valid_identifier`
  // refuses it.
  if (!has_identifier_characters(part)) return std::unexpected(malformed_identifier());
  std::string out;
  out.reserve(part.size() + 2);
  switch (kind) {
    case core::SourceType::SqlServer: append_quoted(out, part, '[', ']'); break;
    case core::SourceType::MySql: append_quoted(out, part, '`', '`'); break;
    case core::SourceType::Oracle:
      // Oracle allows no double quote inside a quoted identifier, so doubling it would not help
      // and the name is refused.
      if (part.find('"') != std::string_view::npos) return std::unexpected(malformed_identifier());
      append_quoted(out, part, '"', '"');
      break;
    case core::SourceType::PostgreSql: append_quoted(out, part, '"', '"'); break;
    case core::SourceType::Odbc: append_quoted(out, part, odbc.open, odbc.close); break;
  }
  return out;
}

std::expected<std::string, ConnectorError> quote_object_name(core::SourceType kind, const ObjectName& name,
                                                             OdbcQuote odbc) {
  if (!name.schema) return quote_identifier(kind, name.name, odbc);
  // Each part is quoted by itself, so a dot inside one stays part of the name: schema "a.b" and
  // name "c" on SQL Server give "[a.b].[c]".
  std::expected<std::string, ConnectorError> schema = quote_identifier(kind, *name.schema, odbc);
  if (!schema) return schema;
  std::expected<std::string, ConnectorError> object = quote_identifier(kind, name.name, odbc);
  if (!object) return object;
  *schema += '.';
  *schema += *object;
  return schema;
}

std::string write_name_part(std::string_view part) {
  // A leading digit or an empty part calls for quotes, as does any character outside the plain
  // set: "2024" and "order items" are quoted, "order_items" is not.
  bool plain = !part.empty() && !(part[0] >= '0' && part[0] <= '9');
  for (std::size_t i = 0; plain && i < part.size(); ++i) plain = is_plain_display_char(part[i]);
  if (plain) return std::string(part);
  std::string out;
  out.reserve(part.size() + 2);
  append_quoted(out, part, '"', '"');
  return out;
}

std::string fmt_object_name(const ObjectName& name) {
  if (!name.schema) return write_name_part(name.name);
  return write_name_part(*name.schema) + '.' + write_name_part(name.name);
}

}  // namespace qvr::connect
