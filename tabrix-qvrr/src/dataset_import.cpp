#include "tabrix-qvrr/dataset_import.hpp"

namespace tabrix::qvrr {

boost::asio::awaitable<std::expected<void, engine::EngineError>> carry_source_settings(PackageImport&,
                                                                                      const ReportFileDataset&,
                                                                                      core::DatasetBinding,
                                                                                      std::uint64_t,
                                                                                      std::string_view) {
  co_return std::expected<void, engine::EngineError>{};
}

boost::asio::awaitable<std::expected<void, engine::EngineError>> import_dataset_rows(PackageImport&,
                                                                                    const ReportFileDataset&,
                                                                                    std::size_t, std::uint64_t) {
  co_return std::expected<void, engine::EngineError>{};
}

boost::asio::awaitable<void> carry_dataset_settings(PackageImport&, const ReportFileDataset&, std::uint64_t,
                                                    std::string_view) {
  co_return;
}

boost::asio::awaitable<void> carry_writeback_history(PackageImport&, const ReportFileDataset&, std::uint64_t,
                                                     std::string_view) {
  co_return;
}

}  // namespace tabrix::qvrr
