/*
 * Turns a drafted connection between two datasets into its final list of field pairs, or into an
 * error that says why it cannot be made. The drafted pairs are trimmed, completed with the pair of
 * snapshot columns when both schemas have one, checked against the fields of both schemas and then
 * compared with the connections in the catalog. Each step takes the result of the one before, so
 * the catalog check sees the completed list. Only the two coroutines at the end use the engine;
 * the other functions work on what they are given. The same pairing also tells whether an existing
 * connection still fits its schemas.
 */
#include "tabrix-engine/access/dataset_connections.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::engine {

namespace {

// The pointer leads into `schema`, so it is valid only while that schema lives unchanged. Null
// means that the dataset has no snapshot column.
const std::string* snapshot_column(const core::DatasetSchema& schema) {
  return schema.rows.snapshot ? &schema.rows.snapshot->field : nullptr;
}

// The argument order carries the meaning: the dataset with the snapshot column comes first,
// whichever end of the connection it is.
std::string one_to_one_refusal(const core::DatasetSchema& with, const core::DatasetSchema& without) {
  return fmt::format(
      "{0} has a snapshot column and {1} does not, so a one-to-one would match each row of {1} once per snapshot "
      "date. Connect them one-to-many with {0} as the many side.",
      with.name, without.name);
}

std::string one_side_refusal(const core::DatasetSchema& one, const core::DatasetSchema& many) {
  return fmt::format(
      "{0} has a snapshot column, so as the one side of a one-to-many every row of {1} would match once per "
      "snapshot date. Make {0} the many side, or give {1} a snapshot column too.",
      one.name, many.name);
}

std::expected<const core::FieldDef*, EngineError> field_of(const core::DatasetSchema& schema, const std::string& name) {
  const core::FieldDef* field = core::find_field(schema, name);
  if (field == nullptr)
    return std::unexpected(EngineError::invalid(fmt::format("'{}' is not a field of {}", name, schema.name)));
  return field;
}

}  // namespace

// With a snapshot column on both sides the two columns must be matched too, or rows of different
// dates would match each other. For example, `from` with snapshot column `day`, `to` with `date`
// and the pair (id, id) give (id, id), (day, date). Running it again on that result adds nothing.
// With no snapshot column on either side the pairs come back unchanged.
std::expected<std::vector<core::ConnectionField>, std::string> pair_connection_fields(
    const core::DatasetSchema& from, const core::DatasetSchema& to, bool one_to_many,
    std::span<const core::ConnectionField> pairs) {
  std::vector<core::ConnectionField> paired(pairs.begin(), pairs.end());
  const std::string* from_column = snapshot_column(from);
  const std::string* to_column = snapshot_column(to);
  if (from_column == nullptr && to_column == nullptr) return paired;
  if (from_column == nullptr) {
    // Here only `to` has a snapshot column. As the many side it may hold one row per date, since
    // each of them still belongs to the same `from` row.
    if (one_to_many) return paired;
    return std::unexpected(one_to_one_refusal(to, from));
  }
  // Only `from` has a snapshot column here. Neither kind works then, because `from` is the one
  // side of a one-to-many; the kind decides only which refusal is given.
  if (to_column == nullptr)
    return std::unexpected(one_to_many ? one_side_refusal(from, to) : one_to_one_refusal(from, to));
  const core::ConnectionField snapshot_pair{*from_column, *to_column};
  // The whole pair is compared, so a given pair that already matches both snapshot columns keeps
  // its place, while a pair that uses just one of them does not count.
  if (std::ranges::find(paired, snapshot_pair) == paired.end()) paired.push_back(snapshot_pair);
  return paired;
}

// Compares each pair with those before it: in (a, b), (c, d), (a, b) the repeat is found at `i` =
// 2. Both fields must be equal, so (a, b), (a, c) is no repeat, and a list of no pairs or one pair
// gives false.
bool has_repeated_pair(std::span<const core::ConnectionField> pairs) {
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (std::find(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i), pairs[i]) !=
        pairs.begin() + static_cast<std::ptrdiff_t>(i))
      return true;
  return false;
}

// Runs the pairing again on the connection's own fields with the schemas as they are now.
// `nullopt` means that the connection still fits; a refusal from the pairing is passed on as the
// problem.
std::optional<std::string> connection_snapshot_problem(const core::DatasetConnectionSummary& connection,
                                                       const core::DatasetSchema& from,
                                                       const core::DatasetSchema& to) {
  auto paired =
      pair_connection_fields(from, to, connection.kind == core::ConnectionKind::OneToMany, connection.fields);
  if (!paired) return std::move(paired.error());
  // Pairing either leaves the list alone or appends the snapshot pair, so any difference means
  // that this pair is missing.
  if (*paired == connection.fields) return std::nullopt;
  return fmt::format("snapshot dates are no longer matched: the pair of {} and {} is missing", from.name, to.name);
}

std::expected<std::vector<core::ConnectionField>, EngineError> tidy_connection_pairs(
    std::uint64_t from_dataset, std::uint64_t to_dataset, std::span<const core::ConnectionField> pairs) {
  // This test comes before the one for id 0, so a draft with 0 at both ends is told that it needs
  // two different datasets.
  if (from_dataset == to_dataset)
    return std::unexpected(EngineError::invalid("a connection needs two different datasets"));
  if (from_dataset == 0 || to_dataset == 0) return std::unexpected(EngineError::not_found("dataset 0"));
  std::vector<core::ConnectionField> tidied;
  tidied.reserve(pairs.size());
  for (const core::ConnectionField& pair : pairs) {
    core::ConnectionField trimmed{std::string(core::trim_white_space(pair.from_field)),
                                  std::string(core::trim_white_space(pair.to_field))};
    // A pair that is blank on both sides is dropped as an unfilled row. A pair with one side
    // filled stays, so the later field lookup deals with it.
    if (trimmed.from_field.empty() && trimmed.to_field.empty()) continue;
    tidied.push_back(std::move(trimmed));
  }
  // Tested after the blank pairs are gone, so a list of nothing but blank pairs counts as empty.
  // The snapshot pair is added later and cannot stand in for a drafted one.
  if (tidied.empty())
    return std::unexpected(EngineError::invalid("a connection needs at least one pair of matched fields"));
  return tidied;
}

std::expected<std::vector<core::ConnectionField>, EngineError> match_connection_fields(
    const core::DatasetSchema& from, const core::DatasetSchema& to, core::ConnectionKind kind,
    std::span<const core::ConnectionField> pairs) {
  // Pairing comes before the field checks so that the added snapshot pair must pass the same tests
  // for existence and equal type as the drafted pairs.
  auto paired = pair_connection_fields(from, to, kind == core::ConnectionKind::OneToMany, pairs);
  if (!paired) return std::unexpected(EngineError::snapshot_join(std::move(paired.error())));
  for (const core::ConnectionField& pair : *paired) {
    const auto from_field = field_of(from, pair.from_field);
    if (!from_field) return std::unexpected(from_field.error());
    const auto to_field = field_of(to, pair.to_field);
    if (!to_field) return std::unexpected(to_field.error());
    const core::FieldType from_type = (*from_field)->type;
    const core::FieldType to_type = (*to_field)->type;
    if (from_type != to_type)
      return std::unexpected(EngineError::invalid(
          fmt::format("'{}' is {} and '{}' is {}; matched fields need the same type", pair.from_field,
                      core::field_type_label(from_type), pair.to_field, core::field_type_label(to_type))));
  }
  // The pairing never adds a pair that is already there, so a repeat found here was in the given
  // pairs.
  if (has_repeated_pair(*paired))
    return std::unexpected(EngineError::invalid("the same pair of fields is matched twice"));
  return std::move(*paired);
}

// `pairs` should be the completed list from the matching step, because it is compared with the
// connections' fields as it stands. Direction and order count: (a, b), (c, d) and (c, d), (a, b)
// are different connections here.
std::expected<void, EngineError> check_connection_in_catalog(const core::Catalog& catalog,
                                                             std::uint64_t from_dataset, std::uint64_t to_dataset,
                                                             std::span<const core::ConnectionField> pairs,
                                                             std::optional<std::uint64_t> replaces) {
  for (const std::uint64_t dataset : {from_dataset, to_dataset}) {
    const auto listed = catalog.datasets.find(dataset);
    if (listed == catalog.datasets.end() || listed->second.deleted)
      return std::unexpected(EngineError::not_found(fmt::format("dataset {}", dataset)));
  }
  for (const auto& [id, other] : catalog.connections) {
    // The connection being replaced is passed over; otherwise saving it again with the same fields
    // would clash with itself.
    if (replaces && id == *replaces) continue;
    if (other.from_dataset_id == from_dataset && other.to_dataset_id == to_dataset &&
        std::ranges::equal(other.fields, pairs))
      return std::unexpected(EngineError::invalid(
          fmt::format("connection {} already matches these datasets on these fields", id)));
  }
  if (replaces && !catalog.connections.contains(*replaces))
    return std::unexpected(EngineError::not_found(fmt::format("connection {}", *replaces)));
  return {};
}

// Tidying runs first, so a draft that fails it costs no schema reads. `engine` and `draft` are
// held by reference and must live until the coroutine ends.
boost::asio::awaitable<std::expected<std::vector<core::ConnectionField>, EngineError>> match_connection_draft(
    Engine& engine, std::uint64_t tenant, const ConnectionDraft& draft) {
  auto tidied = tidy_connection_pairs(draft.from_dataset_id, draft.to_dataset_id, draft.fields);
  if (!tidied) co_return std::unexpected(std::move(tidied.error()));
  auto from = co_await load_dataset_schema(engine, tenant, draft.from_dataset_id);
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = co_await load_dataset_schema(engine, tenant, draft.to_dataset_id);
  if (!to) co_return std::unexpected(std::move(to.error()));
  co_return match_connection_fields(*from, *to, draft.kind, *tidied);
}

// The answer holds for the `catalog` passed in and says nothing about changes made to the stored
// one since it was read. Errors in the fields or the schemas are reported before those from the
// catalog.
boost::asio::awaitable<std::expected<std::vector<core::ConnectionField>, EngineError>> check_dataset_connection(
    Engine& engine, std::uint64_t tenant, const ConnectionDraft& draft, const core::Catalog& catalog) {
  auto matched = co_await match_connection_draft(engine, tenant, draft);
  if (!matched) co_return std::unexpected(std::move(matched.error()));
  auto listed = check_connection_in_catalog(catalog, draft.from_dataset_id, draft.to_dataset_id, *matched,
                                            draft.replaces);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(*matched);
}

}  // namespace tabrix::engine
