/*
 * Finds names in a table by linear scan and turns the hits into the caller's kind of result. Both
 * public resolvers hand the shared template two lambdas, one building a result from an entry and
 * one building the refusal for a missing name, so order and stopping behave alike in both.
 */
#include "records/name_table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tabrix::api {
namespace {

// Every name resolved in order, or the refusal of the first without an entry.
template <class Resolved, class Error, class Make, class Refuse>
std::expected<std::vector<Resolved>, Error> resolve_names(std::span<const std::string> names,
                                                          std::span<const NameTableEntry> table, Make make,
                                                          Refuse refuse) {
  std::vector<Resolved> resolved;
  resolved.reserve(names.size());
  for (const std::string& name : names) {
    const NameTableEntry* entry = find_name_entry(table, name);
    // For names a, x, b with only a and b in the table, the refusal names x, a's result is dropped
    // and b is never looked up.
    if (entry == nullptr) return std::unexpected(refuse(name));
    resolved.push_back(make(*entry));
  }
  return resolved;
}

}  // namespace

// The pointer refers into the storage behind `table`, so it is valid only while that storage is
// neither freed nor reallocated.
const NameTableEntry* find_name_entry(std::span<const NameTableEntry> table, std::string_view name) {
  const auto it = std::ranges::find(table, name, &NameTableEntry::name);
  return it == table.end() ? nullptr : &*it;
}

std::expected<std::vector<ResolvedColumn>, query::ScriptError> resolve_columns(
    std::span<const std::string> names, std::span<const NameTableEntry> table) {
  return resolve_names<ResolvedColumn, query::ScriptError>(
      names, table, [](const NameTableEntry& e) { return ResolvedColumn{e.index, e.value_type}; },
      [](std::string_view name) {
        return query::ScriptError::make(fmt::format("unknown column {}", name), query::kScriptRefused);
      });
}

std::expected<std::vector<ResolvedReloadKey>, engine::EngineError> resolve_reload_keys(
    std::span<const std::string> names, std::span<const NameTableEntry> table) {
  // Unlike a resolved column, the result carries its own copy of the name and so does not depend
  // on the table afterwards.
  return resolve_names<ResolvedReloadKey, engine::EngineError>(
      names, table, [](const NameTableEntry& e) { return ResolvedReloadKey{e.name, e.index, e.value_type}; },
      [](std::string_view name) {
        return engine::EngineError::invalid(
            fmt::format("the reload names '{}', which is not a field of the dataset or of its rows", name));
      });
}

}  // namespace tabrix::api
