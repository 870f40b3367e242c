#pragma once
// Row filters: which records of a dataset a reader may see.
//
// A filter is built by the engine from a reader's row access and from the connections through
// which a dataset is reached, combined into one with `all_of_filters`, and then tested against
// every record that is read. Tests compare cell texts (`cell_text` in the field's type), so a rule
// written as the text "5" matches a number cell holding 5, and "true" a boolean cell.
//
// Field names are matched exactly, byte for byte, against the schema's fields; a name that the
// field list lacks never matches anything. Every function here is pure and safe to call from any
// thread.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

struct RowFilter;

/// Every record passes.
struct AllRows {
  friend bool operator==(const AllRows&, const AllRows&) = default;
};

/// One rule of a `ValueRules` filter: for each named field (in byte order of the names), the texts
/// that the record's cell may print as. A rule holds when every entry holds; an empty rule holds
/// for every record.
using ValueRule = std::map<std::string, std::vector<std::string>>;

/// A record passes when at least one rule holds; no rules, no records.
struct ValueRules {
  std::vector<ValueRule> rules;
  friend bool operator==(const ValueRules&, const ValueRules&) = default;
};

/// No record passes.
struct NoRows {
  friend bool operator==(const NoRows&, const NoRows&) = default;
};

/// A record passes when its key text (the cell texts of `key_fields` in order, joined with
/// kKeySeparator) is one of `keys`. A record with an empty part never passes.
struct KeySet {
  std::vector<std::string> key_fields;
  std::set<std::string> keys;
  friend bool operator==(const KeySet&, const KeySet&) = default;
};

/// A record passes when it passes every filter of the list; an empty list lets every record by.
struct AllOf {
  std::vector<RowFilter> filters;
  friend bool operator==(const AllOf&, const AllOf&) = default;
};

/// Which records a reader may see.
struct RowFilter : std::variant<AllRows, ValueRules, NoRows, KeySet, AllOf> {
  using variant::variant;
};

/// The numbers of the fields in `fields` that `filter` names, each once, in the order first named:
/// the only values of a record that `filter_matches` (storage/record_filter.hpp) reads (a name the list lacks reads none).
[[nodiscard]] std::vector<std::uint32_t> filter_field_ids(const RowFilter& filter, std::span<const FieldDef> fields);

/// One filter that lets by exactly the records that pass every filter of `filters`: `AllRows` are
/// left out, the members of an `AllOf` are taken in its place (one level deep), and a `NoRows`
/// makes the whole `NoRows`. Nothing left gives `AllRows`, one filter gives itself, more give
/// `AllOf` of them in their order.
[[nodiscard]] RowFilter all_of_filters(std::vector<RowFilter> filters);

}  // namespace tabrix::core
