#pragma once
// Gathering one report of a library into a report file's content: the report document, its
// datasets with the rows the caller may read, their audit, refresh state and run log, the datasets
// it only refers to, and the connections and summary calculations among its datasets. Reads only.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <unordered_map>

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace tabrix::engine {
class Engine;
}

namespace tabrix::qvrr {

/// How the caller may read one dataset's rows, as the export route decided it.
struct ReaderRestriction {};

/// `reader_rows`: the restriction of every dataset the caller may read. A dataset without an entry
/// is exported without rows (never with all of them), and a dataset's write-back audit is packed
/// only when the caller reads it unrestricted.
[[nodiscard]] boost::asio::awaitable<std::expected<ReportFile, engine::EngineError>> build_report_export(
    std::shared_ptr<engine::Engine> engine, std::uint64_t tenant, std::uint64_t report,
    const std::unordered_map<std::uint64_t, ReaderRestriction>& reader_rows);

}  // namespace tabrix::qvrr
