#pragma once
// Names of source objects: the text a user or a listing gives for a table, view or procedure
// («dbo.Sales», «[my.schema].t»), the parsed `ObjectName`, and its two written forms: quoted for one
// source kind's SQL, and the one display form (`fmt_object_name`) that listings, messages and
// stored object references show.
//
// Every length here counts characters (code points of the UTF-8 text), never bytes: a part holds 1
// to 128, a whole object name text at most 264. A byte that is not part of well-formed UTF-8 makes
// a part invalid: such a part has no characters to count or quote, and no database would take it.
//
// Reading back: `parse_object_name(fmt_object_name(x)) == x` for every `ObjectName` whose display
// text has at most 264 characters, because a part holding ".", a quote, a bracket or anything but
// ASCII letters, digits and "_#$@" is always written quoted. A display text can be longer than
// that (two 128-character parts of double quotes, each doubled); such a name is still quoted and
// shown, but its display text does not parse.
//
// Everything here is pure and safe to call from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The most characters an object name text may hold, and one part of it.
inline constexpr std::size_t kMaxObjectNameChars = 264;
inline constexpr std::size_t kMaxIdentifierChars = 128;

/// A parsed object name. Every part present satisfies `is_valid_identifier` when it comes from
/// `parse_object_name` or `object_name_from_parts`.
struct ObjectName {
  std::optional<std::string> schema;
  std::string name;
  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

/// True when `part` has 1 to 128 characters, none of them a C0 control, DEL or a C1 control
/// (below U+0020, U+007F to U+009F), and is not white space alone.
[[nodiscard]] bool is_valid_identifier(std::string_view part) noexcept;

/// The object name that `text` names: one part, or a schema and a name joined by "."; each part
/// plain (no quote or bracket in it, spaces kept) or quoted in double quotes or in "[" "]", where
/// the closer written twice stands for itself. Nothing for an empty text, one of more than 264
/// characters, three parts or more, an invalid part or any stray character; callers word their own
/// refusal.
[[nodiscard]] std::optional<ObjectName> parse_object_name(std::string_view text);

/// The object name of a listed schema and name; `objectNotAllowed` "The object name is
/// malformed." when either part present is not `is_valid_identifier`.
[[nodiscard]] std::expected<ObjectName, ConnectorError> object_name_from_parts(std::optional<std::string_view> schema,
                                                                              std::string_view name);

/// What an ODBC driver quotes identifiers with: the opener and the closer, the closer written twice
/// inside standing for itself. The driver, not the source type, decides: MariaDB's driver takes
/// back-quotes where psqlODBC takes double quotes.
struct OdbcQuote {
  char open = '"';
  char close = '"';
  friend bool operator==(const OdbcQuote&, const OdbcQuote&) = default;
};

/// The quote a driver's identifier quote character names (`SQLGetInfo`'s
/// SQL_IDENTIFIER_QUOTE_CHAR): a back-quote, "[" (closed by "]") or a double quote as given; a
/// double quote for any other answer, none or a space (the driver quotes nothing) included.
[[nodiscard]] OdbcQuote odbc_quote_of(std::string_view answer) noexcept;

/// `part` quoted for `kind`'s SQL: SQL Server "[…]" with "]" doubled, MySQL in back-quotes with the
/// back-quote doubled, PostgreSQL in double quotes with the double quote doubled, ODBC with `odbc`
/// (the driver's quote), Oracle in double quotes (a part holding one is refused: Oracle cannot
/// quote it). Refused with `objectNotAllowed` "An identifier is malformed." when the part has no
/// character or more than 128, or a control character; unlike `is_valid_identifier`, white space
/// alone is quoted.
[[nodiscard]] std::expected<std::string, ConnectorError> quote_identifier(tabrix::core::SourceType kind,
                                                                          std::string_view part,
                                                                          OdbcQuote odbc = {});

/// The quoted schema, "." and the quoted name, or the quoted name alone; the first part's refusal
/// (the schema's before the name's) is the result.
[[nodiscard]] std::expected<std::string, ConnectorError> quote_object_name(tabrix::core::SourceType kind,
                                                                           const ObjectName& name,
                                                                           OdbcQuote odbc = {});

/// `part` as it is displayed: unchanged when it is not empty, does not start with an ASCII digit
/// and holds only ASCII letters, digits, "_", "#", "$" and "@"; otherwise in double quotes with each
/// double quote inside doubled (the empty part as two double quotes).
[[nodiscard]] std::string write_name_part(std::string_view part);

/// The one display form of an object name: the displayed schema, "." and the displayed name, or
/// the displayed name alone.
[[nodiscard]] std::string fmt_object_name(const ObjectName& name);

}  // namespace qvr::connect
