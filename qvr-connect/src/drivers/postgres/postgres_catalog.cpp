// The catalog operations of the PostgreSQL session: fixed statements whose
// columns are all cast to text on the server, parsed here.

#include <charconv>
#include <limits>

#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "values/column_info.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// The three columns are read by position in `list_database_objects`. The backslash makes the
// underscore literal, since `LIKE` would otherwise take it as any one character. A relation is
// listed only if the user may both use its schema and select from it.
constexpr std::string_view kListObjects =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text FROM "
    "pg_catalog.pg_class c\n"
    "                   JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "                   WHERE c.relkind IN ('r', 'p', 'f', 'v', 'm') AND "
    "n.nspname NOT IN ('pg_catalog', "
    "'information_schema')\n"
    "                   AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT "
    "LIKE 'pg\\_temp%'\n"
    "                   AND has_schema_privilege(n.oid, 'USAGE') AND "
    "has_table_privilege(c.oid, 'SELECT') ORDER BY "
    "1, 2";

// Uses the same relation kinds and privilege tests as `kListObjects`, so a relation the list hides
// for those reasons is not described either. The names are compared exactly, case included.
constexpr std::string_view kObjectKind =
    "SELECT c.relkind::text FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "                    WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind "
    "IN ('r', 'p', 'f', 'v', 'm')\n"
    "                    AND has_schema_privilege(n.oid, 'USAGE') AND "
    "has_table_privilege(c.oid, 'SELECT')";

// `column_of_row` reads these seven columns by position, so their order must match it. The array
// test comes first, then a domain is replaced by its base type. Passing NULL to `format_type`
// leaves the length out: a `varchar(20)` column gives `character varying`, and the 20 comes in its
// own column. Column numbers can have gaps, since dropping the second of three leaves 1 and 3.
// There is no privilege test here, so `describe_object` runs `kObjectKind` first.
constexpr std::string_view kObjectColumns =
    "SELECT a.attname::text, a.attnum::int::text,\n"
    "                   CASE WHEN t.typcategory = 'A' THEN 'array' WHEN "
    "t.typtype = 'd' THEN "
    "format_type(t.typbasetype, NULL)\n"
    "                        WHEN t.typtype IN ('e', 'c', 'r', 'm') THEN "
    "'user-defined' ELSE "
    "format_type(a.atttypid, NULL) END,\n"
    "                   "
    "information_schema._pg_char_max_length(information_schema._pg_truetypid(a."
    "*, t.*), "
    "information_schema._pg_truetypmod(a.*, t.*))::text,\n"
    "                   "
    "information_schema._pg_numeric_precision(information_schema._pg_truetypid("
    "a.*, t.*), "
    "information_schema._pg_truetypmod(a.*, t.*))::text,\n"
    "                   "
    "information_schema._pg_numeric_scale(information_schema._pg_truetypid(a.*,"
    " t.*), "
    "information_schema._pg_truetypmod(a.*, t.*))::text,\n"
    "                   (NOT a.attnotnull)::text\n"
    "                   FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_class c ON c.oid = a.attrelid\n"
    "                   JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace JOIN pg_catalog.pg_type t ON t.oid "
    "= a.atttypid\n"
    "                   WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > "
    "0 AND NOT a.attisdropped ORDER BY "
    "a.attnum";

// Views and materialized views are read as views; ordinary, partitioned and
// foreign tables (and a kind the server left empty) as tables.
core::ObjectKind kind_of_relation(const std::optional<std::string> &relkind) {
  return relkind == "v" || relkind == "m" ? core::ObjectKind::View : core::ObjectKind::Table;
}

// Gives none for a null or empty cell and for text that is not wholly a number in range: `12x` and
// `2147483648` both give none.
std::optional<std::int32_t> parse_int32(const std::optional<std::string> &text) {
  if (!text || text->empty()) return std::nullopt;
  const char *begin = text->data();
  const char *end = begin + text->size();
  // `from_chars` does not accept a leading plus sign.
  if (*begin == '+') ++begin;
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

connect::ColumnDescription column_of_row(TextRow &row) {
  // Cells missing from a short row become null, so the fixed indexes below stay valid.
  row.resize(7);
  std::string type = row[2].value_or("");
  std::optional<std::int32_t> max_length = parse_int32(row[3]);
  // The server gives no length for text without a limit, and -1 marks that. A `varchar(20)` keeps
  // its 20, and an integer column stays without a length.
  if (!max_length && (type == "text" || type == "citext" || type == "character varying")) max_length = -1;
  // A missing column number becomes 0, and a null last cell reads as not nullable.
  return column_info(core::SourceType::PostgreSql, row[0].value_or(""), parse_int32(row[1]).value_or(0),
                     std::move(type), max_length, parse_int32(row[4]), parse_int32(row[5]), row[6] == "true");
}

}  // namespace

SessionResult<std::string> PostgresSession::current_user() {
  std::string sql = "SELECT current_user::text";
  std::vector<std::string> no_params;
  std::expected<std::vector<TextRow>, ConnectorError> rows =
      co_await query_text_rows(*client_, std::move(sql), std::move(no_params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // No row, an empty row or a null cell gives an empty name, not an error. The tests run in this
  // order so that `front` is never called on something empty.
  if (rows->empty() || rows->front().empty() || !rows->front().front()) co_return std::string();
  co_return std::move(*rows->front().front());
}

// Leaves out templates, databases that accept no connections, and those the user may not connect
// to.
SessionResult<std::vector<std::string>> PostgresSession::list_databases() {
  std::string sql =
      "SELECT datname::text FROM pg_database WHERE datallowconn "
      "AND NOT datistemplate AND "
      "has_database_privilege(datname, 'CONNECT') ORDER BY 1";
  std::vector<std::string> no_params;
  std::expected<std::vector<TextRow>, ConnectorError> rows =
      co_await query_text_rows(*client_, std::move(sql), std::move(no_params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return first_text_cells(std::move(*rows));
}

// A failed query fails the whole call, while a single row that cannot be named is only left out.
SessionResult<std::vector<SourceObject>> PostgresSession::list_database_objects() {
  std::string sql(kListObjects);
  std::vector<std::string> no_params;
  std::expected<std::vector<TextRow>, ConnectorError> rows =
      co_await query_text_rows(*client_, std::move(sql), std::move(no_params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SourceObject> objects;
  for (TextRow &row : *rows) {
    row.resize(3);
    if (!row[0] || !row[1]) continue;
    std::expected<ObjectName, ConnectorError> name = object_name_from_parts(*row[0], *row[1]);
    // Parts that `object_name_from_parts` refuses drop this one object and keep the rest of the
    // list.
    if (!name) continue;
    objects.push_back({fmt_object_name(*name), kind_of_relation(row[2])});
  }
  co_return objects;
}

// Runs two queries, first for the relation's kind and then for its columns. An empty optional
// means there is nothing to describe under that name and kind; an error means a query failed.
SessionResult<std::optional<connect::ObjectDescription>> PostgresSession::describe_object(const core::ObjectRef &object,
                                                                                       core::ObjectKind kind) {
  using Described = std::optional<connect::ObjectDescription>;
  const std::optional<ObjectName> name = parse_object_name(object.name);
  // Answered without asking the server: both queries need a schema, and they cover relations, not
  // procedures.
  if (!name || !name->schema || kind == core::ObjectKind::Procedure) co_return Described();
  std::string kind_sql(kObjectKind);
  std::vector<std::string> kind_params{*name->schema, name->name};
  std::expected<std::vector<TextRow>, ConnectorError> kinds =
      co_await query_text_rows(*client_, std::move(kind_sql), std::move(kind_params));
  if (!kinds) co_return std::unexpected(std::move(kinds.error()));
  // The stored kind must agree with the one asked for: a materialized view (`m`) asked for as a
  // table gives none.
  if (kinds->size() != 1 || kinds->front().empty() || !kinds->front().front() ||
      kind_of_relation(kinds->front().front()) != kind) {
    co_return Described();
  }
  std::string column_sql(kObjectColumns);
  std::vector<std::string> column_params{*name->schema, name->name};
  std::expected<std::vector<TextRow>, ConnectorError> rows =
      co_await query_text_rows(*client_, std::move(column_sql), std::move(column_params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  connect::ObjectDescription description;
  description.name = fmt_object_name(*name);
  description.type = kind;
  // A relation without columns still gives a description, with an empty column list. The query's
  // order by column number is kept.
  for (TextRow &row : *rows) description.columns.push_back(column_of_row(row));
  co_return description;
}

}  // namespace qvr::connect
