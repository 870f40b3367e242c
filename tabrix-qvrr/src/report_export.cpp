#include "tabrix-qvrr/report_export.hpp"

namespace tabrix::qvrr {

boost::asio::awaitable<std::expected<ReportFile, engine::EngineError>> build_report_export(
    std::shared_ptr<engine::Engine>, std::uint64_t, std::uint64_t,
    const std::unordered_map<std::uint64_t, ReaderRestriction>&) {
  co_return std::unexpected(engine::EngineError::invalid("not built yet"));
}

}  // namespace tabrix::qvrr
