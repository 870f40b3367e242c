#pragma once
// A benchmark's stored dataset: made through the engine and filled through its import, a row at a
// time as the import route hands rows over, on the caller's io_context.

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"

namespace tabrix::bench {

/// Dataset `input` of `workspace`, created by user 1, holding `rows` rows, row `i` being
/// `row_of(i)`, published as one import; its id, or nothing when a step failed. `prepare` (the new
/// dataset's id → whether it succeeded) runs between the creation and the import, for settings
/// the import is to find (the filters it indexes).
template <class RowOf, class Prepare>
std::optional<std::uint64_t> store_imported_dataset(boost::asio::io_context& io, engine::Engine& engine,
                                                    std::uint64_t workspace, core::DatasetInput input,
                                                    std::uint64_t rows, RowOf row_of, Prepare prepare) {
  auto made = run_until_answered(io, engine::create_dataset(engine, workspace, 0, 1, std::move(input)));
  if (!made || !prepare(made->dataset_id)) return std::nullopt;
  auto begun = run_until_answered(io, engine::import_into_dataset(engine, workspace, made->dataset_id, "bench", 1));
  if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) return std::nullopt;
  engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
  for (std::uint64_t i = 0; i < rows; ++i) {
    const core::json::Object row = row_of(i);
    if (!run_until_answered(io, engine::write_import_chunks(engine, pending, row, std::nullopt))) return std::nullopt;
  }
  if (!run_until_answered(io, engine::publish_import(engine, std::move(pending)))) return std::nullopt;
  return made->dataset_id;
}

/// `store_imported_dataset` with nothing between the creation and the import.
template <class RowOf>
std::optional<std::uint64_t> store_imported_dataset(boost::asio::io_context& io, engine::Engine& engine,
                                                    std::uint64_t workspace, core::DatasetInput input,
                                                    std::uint64_t rows, RowOf row_of) {
  return store_imported_dataset(io, engine, workspace, std::move(input), rows, std::move(row_of),
                                [](std::uint64_t) { return true; });
}

/// The export benchmarks' dataset "Export" of `workspace`: `rows` rows of five texts (a word, one
/// with a comma and one with quotes among them, and a number) and five numbers; its id.
inline std::optional<std::uint64_t> store_export_dataset(boost::asio::io_context& io, engine::Engine& engine,
                                                         std::uint64_t workspace, std::uint64_t rows) {
  core::DatasetInput input;
  input.name = "Export";
  for (int c = 0; c < 5; ++c) input.fields.push_back({fmt::format("Text{}", c), core::FieldType::Text});
  for (int c = 0; c < 5; ++c) input.fields.push_back({fmt::format("Number{}", c), core::FieldType::Number});
  static constexpr const char* kWords[] = {"North", "South", "East", "West", "Central, region", "Harbour \"B\""};
  return store_imported_dataset(io, engine, workspace, std::move(input), rows, [](std::uint64_t i) {
    core::json::Object row;
    for (int c = 0; c < 5; ++c)
      row.insert(fmt::format("Text{}", c), core::json::Value(fmt::format("{} {}", kWords[(i + c) % 6], i % 977)));
    for (int c = 0; c < 5; ++c)
      row.insert(fmt::format("Number{}", c), core::json::Value(static_cast<double>(i * (c + 1)) / 8.0));
    return row;
  });
}

}  // namespace tabrix::bench
