#pragma once
// The rules a connection between two datasets of a workspace must satisfy before it is stored, and
// the check that lists stored connections whose snapshot dates no longer match.
//
// A connection matches fields of its `from` dataset with fields of its `to` dataset by name (the
// record is `core::DatasetConnectionSummary`; `core::connection_edges` gives the directions in
// which it is followed). Rows of a dataset with a snapshot column repeat once per snapshot date,
// so such a connection must match the snapshot dates too, or one row would meet every copy of the
// other: `pair_connection_fields` settles that, and the rules store the pair it adds like any
// other.
//
// The ten rules of a save run in three steps, because a save checks the catalog inside its catalog
// update (where the catalog may be read several times) and reads the schemas only once:
//   1-3 `tidy_connection_pairs`, 4 the schema reads, 5-7 `match_connection_fields`,
//   8-10 `check_connection_in_catalog`.
// `check_dataset_connection` runs all ten over a given catalog. The first rule that fails decides;
// nothing here writes.
//
// Everything but `check_dataset_connection` is pure and safe to call from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// A connection as a save asks for it.
struct ConnectionDraft {
  std::uint64_t from_dataset_id = 0;
  std::uint64_t to_dataset_id = 0;
  core::ConnectionKind kind = core::ConnectionKind::OneToOne;
  std::vector<core::ConnectionField> fields;  ///< as given, untrimmed
  std::optional<std::uint64_t> replaces;      ///< the stored connection this one replaces
};

/// The pairs to store once snapshot dates are matched, or the refusal's text. With `from` and `to`
/// the datasets' names:
/// - neither has a snapshot column: the pairs unchanged;
/// - only `to` has one: unchanged for a one-to-many (the many side may repeat rows per date); a
///   one-to-one is refused with M1(to, from);
/// - only `from` has one: a one-to-many is refused with M2(from, to), a one-to-one with
///   M1(from, to);
/// - both: the pairs, with (from's column, to's column) appended unless a pair already is exactly
///   that.
/// M1(x, y): "{x} has a snapshot column and {y} does not, so a one-to-one would match each row of
/// {y} once per snapshot date. Connect them one-to-many with {x} as the many side."
/// M2(x, y): "{x} has a snapshot column, so as the one side of a one-to-many every row of {y} would
/// match once per snapshot date. Make {x} the many side, or give {y} a snapshot column too."
[[nodiscard]] std::expected<std::vector<core::ConnectionField>, std::string> pair_connection_fields(
    const core::DatasetSchema& from, const core::DatasetSchema& to, bool one_to_many,
    std::span<const core::ConnectionField> pairs);

/// True when a pair equals an earlier one on both sides, byte for byte.
[[nodiscard]] bool has_repeated_pair(std::span<const core::ConnectionField> pairs);

/// Why a stored connection no longer matches snapshot dates, for the listing of connections; none
/// when it is in order. The refusal of `pair_connection_fields` when only one side has a snapshot
/// column; "snapshot dates are no longer matched: the pair of {from name} and {to name} is
/// missing" when both have one and the stored pairs lack theirs.
[[nodiscard]] std::optional<std::string> connection_snapshot_problem(const core::DatasetConnectionSummary& connection,
                                                                     const core::DatasetSchema& from,
                                                                     const core::DatasetSchema& to);

/// Rules 1-3: Invalid "a connection needs two different datasets" (checked first, so 0 to 0 gets
/// it); NotFound "dataset 0"; then each pair trimmed of White_Space on both sides, pairs blank on
/// both sides dropped, and Invalid "a connection needs at least one pair of matched fields" when
/// none is left. A pair blank on one side stays, for `match_connection_fields` to refuse.
[[nodiscard]] std::expected<std::vector<core::ConnectionField>, EngineError> tidy_connection_pairs(
    std::uint64_t from_dataset, std::uint64_t to_dataset, std::span<const core::ConnectionField> pairs);

/// Rules 5-7 over tidied pairs, giving the pairs to store: SnapshotJoin with the refusal of
/// `pair_connection_fields`; then, pair by pair over its result (an added snapshot pair
/// included), Invalid "'{from field}' is not a field of {from name}", "'{to field}' is not a field
/// of {to name}", "'{from field}' is {type} and '{to field}' is {type}; matched fields need the
/// same type" (types "Text", "Number", "Date"; names exact, case counts); last Invalid "the same
/// pair of fields is matched twice".
[[nodiscard]] std::expected<std::vector<core::ConnectionField>, EngineError> match_connection_fields(
    const core::DatasetSchema& from, const core::DatasetSchema& to, core::ConnectionKind kind,
    std::span<const core::ConnectionField> pairs);

/// Rules 8-10 against `catalog`: NotFound "dataset {id}" for the first of the from and to
/// datasets that is not listed or is deleted; Invalid "connection {id} already matches these
/// datasets on these fields" when another connection (any but `replaces`) has the same from and to
/// datasets and the same pairs in the same order; NotFound "connection {id}" when `replaces` is not
/// in the catalog.
[[nodiscard]] std::expected<void, EngineError> check_connection_in_catalog(
    const core::Catalog& catalog, std::uint64_t from_dataset, std::uint64_t to_dataset,
    std::span<const core::ConnectionField> pairs, std::optional<std::uint64_t> replaces);

/// Rules 1-7 for `draft`, giving the pairs to store: `tidy_connection_pairs`, then the from and
/// the to dataset's schema read fresh (rule 4: a missing or deleted one is NotFound "dataset {id}",
/// the from dataset first), then `match_connection_fields`. Nothing touches the store before rules
/// 1-3 pass, and nothing is written. A save runs these once and rules 8-10 inside its catalog
/// update.
///
/// `engine` and `draft` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::ConnectionField>, EngineError>>
match_connection_draft(Engine& engine, std::uint64_t tenant, const ConnectionDraft& draft);

/// All ten rules for `draft` in workspace `tenant`, with `catalog` as the save read it, giving the
/// pairs to store. The schemas are read fresh (rule 4: a missing or deleted one is NotFound
/// "dataset {id}", the from dataset first), so that messages carry current names.
///
/// `engine`, `draft` and `catalog` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::ConnectionField>, EngineError>>
check_dataset_connection(Engine& engine, std::uint64_t tenant, const ConnectionDraft& draft,
                         const core::Catalog& catalog);

}  // namespace tabrix::engine
