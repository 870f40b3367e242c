/*
 * Builds the INSERT, UPDATE or DELETE text for a table step from its bindings.
 * build_write_statement checks what holds for every operation, quotes the table name and collects
 * the key positions, then hands over to one builder per operation. Identifiers are quoted into the
 * text, but values never are: each becomes a marker from value_marker, which also appends the
 * matching entry to the statement's parameter list. Builders must therefore ask for markers in the
 * order they appear in the text, so that the list and the markers agree. A mistake in the bindings
 * comes back as a BindingError with a code and a sentence.
 */
#include "qvr-connect/write/write_statement.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "qvr-connect/text/bound_text.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::Binding;
using core::BindingValueSource;
using core::SourceType;
using core::WriteOperation;

namespace {

// Indexed by the value of BindingErrorCode, so a code added to the enum needs its word at the same
// place here.
constexpr std::string_view kBindingErrorCodeWords[] = {
    "badDelimiter", "nativeList", "bindingNotAllowed", "badIdentifier",
    "duplicateColumn", "noKey", "noColumns", "clearWithoutPatch",
    "unknownParameter", "missingParameter",
};

std::unexpected<BindingError> refuse(BindingErrorCode code, std::string message) {
  return std::unexpected(BindingError{std::move(message), code});
}

std::unexpected<BindingError> unquotable_name() {
  return refuse(BindingErrorCode::badIdentifier, "A table or column name cannot be quoted for this engine.");
}

// A delete takes keys only, so all its bindings end up in the WHERE clause. An insert has no
// existing row, which rules out keys, clear markers and old values. An update takes everything but
// old values.
bool source_allowed(WriteOperation operation, BindingValueSource source) {
  switch (operation) {
    case WriteOperation::Update: return source != BindingValueSource::Old;
    case WriteOperation::Insert:
      return source != BindingValueSource::Key && source != BindingValueSource::Cleared &&
             source != BindingValueSource::Old;
    case WriteOperation::Delete: return source == BindingValueSource::Key;
  }
  return false;
}

std::string_view source_word(BindingValueSource source) {
  return core::json_form(std::type_identity<BindingValueSource>{}).words[static_cast<std::size_t>(source)];
}

// The first binding among `positions` whose column repeats one before it, compared by full
// lower case as the databases' case-insensitive collations would see them.
std::expected<void, BindingError> check_distinct(std::span<const Binding> bindings,
                                                 std::span<const std::size_t> positions) {
  std::unordered_set<std::string> seen;
  for (const std::size_t at : positions) {
    // insert() reports false when the lower-cased name is already in the set, so "Name" followed
    // by "NAME" is refused, and the message shows the later spelling.
    if (!seen.insert(core::lower_case(bindings[at].parameter)).second) {
      return refuse(BindingErrorCode::duplicateColumn, fmt::format("'{}' is used twice.", bindings[at].parameter));
    }
  }
  return {};
}

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// "C = @vN" for each binding at `positions`, its parameter appended as the item is made.
std::expected<std::vector<std::string>, BindingError> assignments(SourceType dialect, std::span<const Binding> bindings,
                                                                  std::span<const std::size_t> positions,
                                                                  std::vector<StatementParameter>& parameters,
                                                                  OdbcQuote odbc) {
  std::vector<std::string> items;
  items.reserve(positions.size());
  for (const std::size_t at : positions) {
    auto column = quote_identifier(dialect, bindings[at].parameter, odbc);
    if (!column) return unquotable_name();
    // The marker is made only once the name has been quoted, so a refused name adds no parameter.
    items.push_back(fmt::format("{} = {}", *column, value_marker(parameters, bindings, at, dialect)));
  }
  return items;
}

std::expected<WriteStatement, BindingError> build_delete(SourceType dialect, const std::string& table,
                                                         std::span<const Binding> bindings,
                                                         std::span<const std::size_t> keys, OdbcQuote odbc) {
  // Without this check the statement would end in an empty WHERE. Repeated keys need no check here
  // because build_write_statement has already refused them.
  if (keys.empty()) return refuse(BindingErrorCode::noKey, "A delete needs at least one key column.");
  WriteStatement out;
  auto conditions = assignments(dialect, bindings, keys, out.parameters, odbc);
  if (!conditions) return std::unexpected(std::move(conditions).error());
  out.text = fmt::format("DELETE FROM {} WHERE {}", table, join(*conditions, " AND "));
  return out;
}

std::expected<WriteStatement, BindingError> build_insert(SourceType dialect, const std::string& table,
                                                         std::span<const Binding> bindings, OdbcQuote odbc) {
  if (bindings.empty()) return refuse(BindingErrorCode::noColumns, "An insert needs at least one column.");
  // Every binding is a column of the insert, so the position list is simply 0, 1, 2 and so on; it
  // lets the shared helpers work on all of them.
  std::vector<std::size_t> all(bindings.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (auto distinct = check_distinct(bindings, all); !distinct) return std::unexpected(std::move(distinct).error());
  auto columns = quote_binding_columns(dialect, bindings, all, odbc);
  if (!columns) return std::unexpected(std::move(columns).error());
  WriteStatement out;
  std::vector<std::string> markers;
  markers.reserve(all.size());
  // Walks the same positions in the same order as the column list, so the marker at each place
  // belongs to the column at that place.
  for (const std::size_t at : all) markers.push_back(value_marker(out.parameters, bindings, at, dialect));
  out.text = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, join(*columns, ", "), join(markers, ", "));
  return out;
}

// Splits the bindings into columns to set, clear markers and keys. A clear marker sets no column
// by itself: it is folded into the assignment of the patch binding for the same column. With no
// clear bindings, every set binding yields one plain or COALESCE assignment.
std::expected<WriteStatement, BindingError> build_update(SourceType dialect, const std::string& table,
                                                         std::span<const Binding> bindings,
                                                         std::span<const std::size_t> keys, OdbcQuote odbc) {
  std::vector<std::size_t> sets;
  std::vector<std::size_t> clears;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const BindingValueSource source = bindings[i].source;
    if (source == BindingValueSource::Cleared) {
      clears.push_back(i);
    } else if (source != BindingValueSource::Key) {
      sets.push_back(i);
    }
  }
  // Sets and keys are checked together so that no column is both changed and used to find the row.
  // Clears are checked apart, because each of them must repeat the name of a set column.
  std::vector<std::size_t> sets_then_keys = sets;
  sets_then_keys.insert(sets_then_keys.end(), keys.begin(), keys.end());
  if (auto distinct = check_distinct(bindings, sets_then_keys); !distinct) {
    return std::unexpected(std::move(distinct).error());
  }
  if (auto distinct = check_distinct(bindings, clears); !distinct) return std::unexpected(std::move(distinct).error());

  // cleared_by[set position] is the clear binding that empties that set binding's column.
  std::vector<std::optional<std::size_t>> cleared_by(bindings.size());
  for (const std::size_t clear : clears) {
    std::optional<std::size_t> partner;
    for (const std::size_t set : sets) {
      if (bindings[set].source == BindingValueSource::New &&
          core::equal_ignoring_ascii_case(bindings[set].parameter, bindings[clear].parameter)) {
        partner = set;
        break;
      }
    }
    // Clearing makes sense only for a column that otherwise keeps its value when none is given. A
    // New binding with patching switched off writes its value directly, so a clear marker for it
    // is refused, just like one with no partner at all.
    if (!partner || bindings[*partner].patch == false) {
      return refuse(BindingErrorCode::clearWithoutPatch,
                    fmt::format("The clear binding of '{}' needs a patch binding of that column.",
                                bindings[clear].parameter));
    }
    // Sets and clears are each distinct by now, so no entry is written twice.
    cleared_by[*partner] = clear;
  }
  if (keys.empty()) return refuse(BindingErrorCode::noKey, "An update needs at least one key column.");
  if (sets.empty()) return refuse(BindingErrorCode::noColumns, "An update needs at least one column to set.");

  WriteStatement out;
  std::vector<std::string> items;
  items.reserve(sets.size());
  for (const std::size_t set : sets) {
    auto quoted = quote_identifier(dialect, bindings[set].parameter, odbc);
    if (!quoted) return unquotable_name();
    const std::string& column = *quoted;
    // Anything not explicitly false counts as patching. Values from sources other than New are
    // assigned directly, whatever their patch setting.
    const bool patches = bindings[set].source == BindingValueSource::New && bindings[set].patch != false;
    if (patches && cleared_by[set]) {
      // The clear marker must be made first because it comes first in the text. For the first
      // column this gives, with "@" as the sign, C = CASE WHEN @v0 = 1 THEN NULL ELSE
      // COALESCE(@v1, C) END: a 1 empties the column, a 0 with a value writes it, and a 0 with
      // NULL keeps what is there. Two separate statements fix the order, which function arguments
      // would not.
      const std::string clear = value_marker(out.parameters, bindings, *cleared_by[set], dialect);
      const std::string value = value_marker(out.parameters, bindings, set, dialect);
      items.push_back(fmt::format("{0} = CASE WHEN {1} = 1 THEN NULL ELSE COALESCE({2}, {0}) END", column, clear, value));
    } else if (patches) {
      // A NULL here means "not changed", so COALESCE falls back to the column's present value;
      // emptying the column takes a clear binding.
      items.push_back(fmt::format("{0} = COALESCE({1}, {0})", column, value_marker(out.parameters, bindings, set, dialect)));
    } else {
      items.push_back(fmt::format("{} = {}", column, value_marker(out.parameters, bindings, set, dialect)));
    }
  }
  // Made after the SET items so that the key markers take the numbers that follow, as in the text:
  // two plain sets use v0 and v1, and the first key is v2.
  auto conditions = assignments(dialect, bindings, keys, out.parameters, odbc);
  if (!conditions) return std::unexpected(std::move(conditions).error());
  out.text = fmt::format("UPDATE {} SET {} WHERE {}", table, join(items, ", "), join(*conditions, " AND "));
  return out;
}

}  // namespace

std::string_view binding_error_code_word(BindingErrorCode code) noexcept {
  return kBindingErrorCodeWords[static_cast<std::size_t>(code)];
}

std::expected<void, BindingError> check_binding_lists(std::span<const Binding> bindings, bool native_lists) {
  for (const Binding& binding : bindings) {
    if (binding.delimiter) {
      // Counts characters rather than bytes, so a single non-ASCII character is a valid delimiter.
      // An empty one is refused, while an absent one is not checked.
      const std::size_t chars = core::char_count(*binding.delimiter);
      if (chars < 1 || chars > 3) return refuse(BindingErrorCode::badDelimiter, "A delimiter is 1 to 3 characters.");
    }
    if (!native_lists && binding.list_mode == core::ListMode::Native) {
      return refuse(BindingErrorCode::nativeList, "This target has no list type; send the list delimited.");
    }
  }
  return {};
}

// The size of the list gives the next number: with two parameters present the new one is "v2", and
// the marker is the dialect's sign followed by that name. The name must be taken before the push,
// and the stored position leads back to the binding that supplies the value.
std::string value_marker(std::vector<StatementParameter>& parameters, std::span<const Binding> bindings,
                         std::size_t position, SourceType dialect) {
  std::string name = fmt::format("v{}", parameters.size());
  std::string marker = fmt::format("{}{}", parameter_sign(dialect), name);
  parameters.push_back(StatementParameter{std::move(name), bindings[position].parameter, position});
  return marker;
}

std::expected<std::vector<std::string>, BindingError> quote_binding_columns(SourceType dialect,
                                                                            std::span<const Binding> bindings,
                                                                            std::span<const std::size_t> positions,
                                                                            OdbcQuote odbc) {
  std::vector<std::string> columns;
  columns.reserve(positions.size());
  for (const std::size_t at : positions) {
    auto quoted = quote_identifier(dialect, bindings[at].parameter, odbc);
    if (!quoted) return unquotable_name();
    columns.push_back(std::move(*quoted));
  }
  return columns;
}

std::expected<WriteStatement, BindingError> build_write_statement(SourceType dialect, WriteOperation operation,
                                                                  const ObjectName& table,
                                                                  std::span<const Binding> bindings, OdbcQuote odbc) {
  // Generated statements give each binding a single marker, so native lists are refused for every
  // dialect.
  if (auto lists = check_binding_lists(bindings, false); !lists) return std::unexpected(std::move(lists).error());
  for (const Binding& binding : bindings) {
    if (!source_allowed(operation, binding.source)) {
      return refuse(BindingErrorCode::bindingNotAllowed,
                    fmt::format("A {} binding cannot be used in a generated {}.", source_word(binding.source),
                                core::write_operation_word(operation)));
    }
    if (core::is_blank(binding.parameter)) return refuse(BindingErrorCode::badIdentifier, "A binding names no column.");
  }
  auto quoted_table = quote_object_name(dialect, table, odbc);
  if (!quoted_table) return unquotable_name();

  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].source == BindingValueSource::Key) keys.push_back(i);
  }
  // Keys are checked for all operations at this point; an insert has none, because source_allowed
  // has refused them above.
  if (auto distinct = check_distinct(bindings, keys); !distinct) return std::unexpected(std::move(distinct).error());

  switch (operation) {
    case WriteOperation::Delete: return build_delete(dialect, *quoted_table, bindings, keys, odbc);
    case WriteOperation::Insert: return build_insert(dialect, *quoted_table, bindings, odbc);
    case WriteOperation::Update: return build_update(dialect, *quoted_table, bindings, keys, odbc);
  }
  // Reached only if `operation` holds none of the listed values.
  return unquotable_name();
}

}  // namespace qvr::connect
