#pragma once
// Link filters: the filters that row access travelling along connections needs. A dataset whose
// row access is enabled passes its limits on along each edge leaving it, so it needs a filter over
// its row-access fields followed by the edge's matched fields, and every dataset the limits reach
// needs one over the matched fields of the edge entering it. These filters carry the source
// "link" (`core::FilterSource::Link`).
//
// `sync_link_filters` recomputes what the whole workspace needs from the catalog and the
// row-access documents and brings every schema in step. It runs after anything that changes those
// inputs (connections saved or deleted, row-access rules saved, a dataset deleted, snapshot
// settings changed); since every run recomputes everything, a run that failed midway is finished
// by the next one.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// One wanted link filter: field names in filter order. Lists that differ only in order are
/// different filters.
using LinkFilterFields = std::vector<std::string>;

/// For each dataset, the link filters it wants (a dataset that wants none has no entry).
using WantedLinkFilters = std::map<std::uint64_t, std::set<LinkFilterFields>>;

/// The link filters every live dataset of `catalog` (listed and not marked deleted) wants, given
/// their row-access documents (`row_access` by dataset id; a dataset without one counts as row
/// access off). From each live dataset whose row access is enabled, a depth-first walk over the
/// edges (fresh visited set per start; edges into datasets that are not live are skipped) wants,
/// for every edge it follows from `cur` to `target`:
/// - on `cur`: `cur`'s row-access field names when its row access is enabled, then the edge's
///   source fields, each name once at its first place;
/// - on `target`: the edge's target fields as they are.
/// Pure.
[[nodiscard]] WantedLinkFilters wanted_link_filters(const core::Catalog& catalog,
                                                    const std::map<std::uint64_t, core::RowAccessDoc>& row_access);

/// Brings `schema`'s "link" filters in step with `wanted` (its own entry), giving whether anything
/// changed. Names are resolved exactly against the schema's fields; a list naming a missing field
/// counts as not wanted. Every filter with "link" whose field ids are not those of a wanted list
/// loses "link", and is dropped when no source is left; then each wanted list (set order) gets
/// "link" added to the filter on exactly its fields (one field: a single-field filter on it;
/// more: a combination in that order), or a new filter (`next_filter_id`, then counted on) with
/// only "link". Filters that list no source at all are left as they are. Pure; running it again on
/// its result changes nothing.
bool apply_link_filters(core::DatasetSchema& schema, const std::set<LinkFilterFields>& wanted);

/// Recomputes the link filters of every live dataset of the tenant's catalog (listed and not marked
/// deleted), in ascending id order: reads the catalog once and each live dataset's row-access
/// document once, then changes each live schema through `update_dataset_schema` with
/// `apply_link_filters`, so a concurrent edit of a schema is never overwritten and an unchanged
/// schema is never written. A written schema that had or has a query definition brings the
/// dataset's refresh job in step (`sync_dataset_jobs`, which reports its own failures). Gives the
/// number of datasets whose link filters it changed.
///
/// A live dataset without a stored schema (or with one marked deleted, as a deletion leaves it
/// until the catalog says so too) is passed over rather than ending the run: a dataset whose
/// creation stopped half-way would otherwise block every later save of row access, connections
/// and rows policies in the workspace. The first other error ends the run: the catalog's or a
/// row-access document's read error, or a schema update's (ConcurrentUpdate "schema of dataset {}"
/// after twenty lost races); schemas already written stay written. Sends no notices of its own.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, EngineError>> sync_link_filters(
    Engine& engine, std::uint64_t tenant);

}  // namespace tabrix::engine
