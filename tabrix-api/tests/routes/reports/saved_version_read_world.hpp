#pragma once
// The world of the saved version routes' tests (GET and DELETE "/v1/reports/{id}/saved-versions"):
// a route world with datasets "Sales" (three rows; row access shows the viewer the North rows and
// the row-less viewer none; in folder "Finance"), "Costs" and "Live" (read-through, its latest
// version the stored live result of run 42), report "Board" reading all three and granting view
// to both viewers, edit to an editor and manage to a manager; saved versions made as the engine
// makes them, or stored as written; a delivery's saved version with its rendered files and their
// download index documents, as the delivery renderer leaves them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/stored_live_result.hpp"
#include "access/caches.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::test::saved_version_reads {

inline constexpr std::uint64_t kWorkspace = 7;
/// Viewers of "Board": one sees the North rows of Sales, the other no row of it.
inline constexpr std::uint64_t kViewer = 4, kRowless = 5;
/// Granted edit and manage on "Board".
inline constexpr std::uint64_t kEditor = 40, kManager = 42;

/// A download token of the delivery renderer's form, distinct per `n`.
inline std::string delivery_token(char n) { return std::string(core::kDownloadTokenChars - 1, 'T') + n; }

struct SavedVersionReadWorld {
  SavedVersionReadWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Amount:number"},
                         {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                          R"({"Region":"North","Amount":3})"});
    costs = seed.dataset("Costs", {"Region:text"}, {R"({"Region":"East"})"});
    live = seed.dataset("Live", {"Region:text"}, {R"({"Region":"North"})", R"({"Region":"West"})"});
    store_live_result(world, kWorkspace, live, 42);
    board = seed.report("Board", {sales, costs, live});
    seed.grant_report(board, kViewer, core::AccessLevel::View);
    seed.grant_report(board, kRowless, core::AccessLevel::View);
    seed.grant_report(board, kEditor, core::AccessLevel::Edit);
    seed.grant_report(board, kManager, core::AccessLevel::Manage);
    seed.catalog([&](core::Catalog& c) { c.datasets.at(sales).folder = "Finance"; });
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    rules.users[kViewer] = {{"Region", {"North"}}};
    EXPECT_TRUE(world.run(engine::test::store_row_access(*world.state.engine, kWorkspace, sales, rules)));
    // A time with a fraction, so that the answers show how it is written.
    world.engine_clock->advance(std::chrono::milliseconds(1500));
    world.state.access->forget_workspace_caches(kWorkspace);
  }

  /// A saved version of `report` made as the save route makes one, by user 1.
  core::SavedVersionDoc saved_version(std::uint64_t report, std::string name,
                                      engine::SavedVersionRequest request = {}) {
    request.name = std::move(name);
    auto made = world.run(engine::create_saved_version(*world.state.engine, kWorkspace, report, std::move(request), 1));
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return made ? std::move(*made) : core::SavedVersionDoc{};
  }

  /// `doc` stored as it is, over whatever is stored under its id.
  void put(const core::SavedVersionDoc& doc) {
    ASSERT_TRUE(world.run(
        store::put_json(world.documents, engine::saved_version_path(kWorkspace, doc.saved_version_id), doc)));
  }

  /// A delivery's saved version of `report`: made with source "delivery", then given `info`, each
  /// file's bytes ("{token} bytes") at its delivered file's path and each token's download index
  /// document.
  core::SavedVersionDoc delivery(std::uint64_t report, core::DeliveryInfo info, std::string name = "Daily") {
    engine::SavedVersionRequest request;
    request.source = "delivery";
    core::SavedVersionDoc doc = saved_version(report, std::move(name), std::move(request));
    doc.delivery = std::move(info);
    put(doc);
    for (const auto& [copy, made] : doc.delivery->copies)
      for (const auto& [format, file] : made.files) {
        const core::DownloadIndex index{kWorkspace, doc.saved_version_id, copy, format};
        EXPECT_TRUE(world.run(store::put_json(world.documents, *core::download_index_path(file.token), index)));
        EXPECT_TRUE(world.run(world.documents.put_object(engine::delivery_file_path(index), file.token + " bytes")));
      }
    return doc;
  }

  /// The stored pins of `dataset`.
  core::Pins pins(std::uint64_t dataset) {
    auto read = world.run(store::get_json<core::Pins>(world.documents, engine::dataset_pins_path(kWorkspace, dataset)));
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->document : core::Pins{};
  }

  /// `method` of "/v1/reports/{report}/saved-versions{rest}" over HTTP; `query` follows "?owner=7".
  core::test::HttpAnswer send(std::string method, std::uint64_t report, std::string rest = "",
                              const Headers& headers = RouteWorld::launch_key(), std::string query = "") {
    const std::string target =
        "/v1/reports/" + std::to_string(report) + "/saved-versions" + rest + "?owner=7" + query;
    return world.http(std::move(method), target, headers);
  }

  RouteWorld world;
  std::uint64_t sales = 0, costs = 0, live = 0;
  std::uint64_t board = 0;
};

}  // namespace tabrix::api::test::saved_version_reads
