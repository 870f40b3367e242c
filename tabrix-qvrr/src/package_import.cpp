#include "tabrix-qvrr/package_import.hpp"

namespace tabrix::qvrr {

boost::asio::awaitable<std::expected<ImportedPackage, engine::EngineError>> import_report_package(
    engine::Engine&, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>, const ReportFile&) {
  co_return std::unexpected(engine::EngineError::invalid("not built yet"));
}

boost::asio::awaitable<std::expected<std::string, engine::EngineError>> free_dataset_name(engine::Engine&,
                                                                                          std::uint64_t,
                                                                                          std::string_view name) {
  co_return std::string(name);
}

}  // namespace tabrix::qvrr
