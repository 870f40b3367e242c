/*
 * Turns what a user typed as a table, view or procedure name into the names to look for, most
 * likely first. The text loses its closing semicolons, a leading EXEC and anything after the name;
 * what remains is parsed and, if it has no schema, also paired with the connection's default one.
 * Unquoted names are added in the database's own letter case as well, without duplicates.
 */
#include "qvr-connect/import/object_candidates.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::SourceType;

namespace {

// No value means the name is tried only as typed. For MySQL the connection's database plays the
// schema's part; for Oracle it is the user, which only a password credential supplies here.
std::optional<std::string> default_schema(const core::Connection& connection) {
  switch (connection.settings.source_type) {
    case SourceType::SqlServer: return "dbo";
    case SourceType::PostgreSql: return "public";
    case SourceType::MySql:
      if (!connection.settings.database.empty()) return connection.settings.database;
      return std::nullopt;
    case SourceType::Oracle:
      if (const auto* password = std::get_if<core::PasswordCredential>(&connection.credential);
          password != nullptr && !password->user.empty()) {
        return password->user;
      }
      return std::nullopt;
    case SourceType::Odbc: return std::nullopt;
  }
  return std::nullopt;
}

// The blank is part of the keyword, so a name such as "execution_log" is left whole. At most one
// keyword is removed, in any letter case, and only if text follows it.
std::string_view strip_keyword(std::string_view text) {
  for (const std::string_view keyword : {std::string_view("execute "), std::string_view("exec ")}) {
    if (text.size() > keyword.size() && core::equal_ignoring_ascii_case(text.substr(0, keyword.size()), keyword)) {
      return core::trim_white_space(text.substr(keyword.size()));
    }
  }
  return text;
}

// The text up to its first white-space character outside a quoted part ("…" or […], the closer
// written twice standing for itself), so that "EXEC [dbo].[Load Sales] @Day = 1" names
// [dbo].[Load Sales] as the scripts of SQL Server's tools write it. An unclosed quote takes the
// rest, which then does not parse.
std::string_view name_part_of(std::string_view text) {
  // Holds the character that ends the current quoted part, or 0 outside one.
  char closer = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (closer != 0) {
      // In "[a]]b] x" the doubled bracket is stepped over as one, the next one closes the quote,
      // and the blank then ends the name at "[a]]b]".
      if (c == closer && at + 1 < text.size() && text[at + 1] == closer) {
        at += 2;
        continue;
      }
      if (c == closer) closer = 0;
      ++at;
      continue;
    }
    if (c == '"' || c == '[') {
      closer = c == '"' ? '"' : ']';
      ++at;
      continue;
    }
    // Decoded as UTF-8 so that white space of several bytes ends the name too. Malformed bytes are
    // passed over as part of the name.
    const core::utf8::Unit unit = core::utf8::decode(text.substr(at));
    if (unit.well_formed && core::is_white_space(unit.value)) return text.substr(0, at);
    at += unit.size;
  }
  return text;
}

// PostgreSQL stores unquoted names in lower case and Oracle in upper case; for the other sources
// the name comes back unchanged. The schema is folded along with the name.
ObjectName folded(SourceType kind, const ObjectName& name) {
  std::string (*fold)(std::string_view) = nullptr;
  if (kind == SourceType::PostgreSql) fold = core::lower_case;
  if (kind == SourceType::Oracle) fold = core::upper_case;
  if (fold == nullptr) return name;
  ObjectName out{std::nullopt, fold(name.name)};
  if (name.schema) out.schema = fold(*name.schema);
  return out;
}

}  // namespace

std::expected<std::vector<ObjectName>, ConnectorError> object_candidates(const core::Connection& connection,
                                                                        std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // The trimmed text is kept apart for the error message, which shows the input with its
  // semicolons and keyword.
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
  rest = strip_keyword(core::trim_white_space(rest));
  const std::string_view name_part = name_part_of(rest);

  const std::optional<ObjectName> parsed = parse_object_name(name_part);
  if (!parsed) {
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                         "\"" + std::string(trimmed) + "\" is not a table, view or procedure name."));
  }

  std::vector<ObjectName> first;
  if (!parsed->schema) {
    if (auto schema = default_schema(connection)) first.push_back(ObjectName{std::move(schema), parsed->name});
  }
  first.push_back(*parsed);

  const SourceType kind = connection.settings.source_type;
  // One quote character anywhere in the name turns folding off for all its parts, since quoting
  // asks for the exact spelling.
  const bool fold = name_part.find_first_of("\"[`") == std::string_view::npos;
  std::vector<ObjectName> out;
  const auto add = [&out](ObjectName name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  // For PostgreSQL, "Sales" gives public.Sales, public.sales, Sales and sales, in that order.
  // "sales" gives only public.sales and sales, because folding changes nothing and repeats are
  // dropped.
  for (const ObjectName& candidate : first) {
    add(candidate);
    if (fold) add(folded(kind, candidate));
  }
  return out;
}

}  // namespace qvr::connect
