#pragma once
// Which fields of one dataset each live report of a workspace filters or groups by: what the
// report filter reconciliation keeps filters for and what the index listing names reports by.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace tabrix::api {

/// One report's use of a dataset's fields.
struct ReportFieldUse {
  std::string report_name;        ///< the catalog's name of the report
  std::set<std::string> fields;   ///< the dataset's field names its filters use, each once
  friend bool operator==(const ReportFieldUse&, const ReportFieldUse&) = default;
};

/// The reports of the workspace's catalog (`engine::load_catalog`), in catalog order, that are not
/// deleted, list `dataset` among their datasets and whose current definition filters or groups by
/// a field of it (`core::collect_report_filters`); only those are read. A report whose definition
/// is gone since the catalog listed it is passed over; any other failure to read one ends the
/// call with its error, as does the catalog's.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ReportFieldUse>, engine::EngineError>>
report_field_uses(const engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset);

}  // namespace tabrix::api
