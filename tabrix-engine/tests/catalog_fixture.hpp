#pragma once
// The catalog of tenant 3 as the engine's catalog tests see it: reading and writing it past the
// engine, changing it as a rival writer would, and the change notices its writes sent.

#include <cstddef>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {

/// How many notices `listener` got since it was last drained; each must be the catalog change of
/// `tenant`.
inline std::size_t count_catalog_notices(qvr::platform::BroadcastReceiver<core::EngineEvent>& listener,
                                         std::uint64_t tenant) {
  std::size_t n = 0;
  while (auto got = listener.try_recv()) {
    EXPECT_EQ(got->value(), core::EngineEvent(core::events::CatalogChanged{tenant}));
    ++n;
  }
  return n;
}

struct CatalogFixture : EngineFixture {
  core::Catalog catalog() { return run(store::get_json<core::Catalog>(store, catalog_path(3))).value().value().document; }
  void put_catalog(const core::Catalog& c) { ASSERT_TRUE(run(store::put_json(store, catalog_path(3), c))); }

  /// Changes the stored catalog directly on `inner`, as a writer slipping in between a read and a
  /// write does (from inside a store call, so without the document store).
  static void rival_change(store::ObjectStore& inner, const std::function<void(core::Catalog&)>& change) {
    const auto path = store::ObjectPath::parse("u3/catalog.json").value();
    auto c = store::decode_json<core::Catalog>(path.as_str(), inner.get(path, store::GetOptions{}).value().bytes)
                 .value();
    change(c);
    ASSERT_TRUE(inner.put(path, store::encode_json(c), store::PutMode::overwrite()));
  }

  /// How many notices were sent since the last call; each must be the catalog change of tenant 3.
  std::size_t catalog_notices() { return count_catalog_notices(listener, 3); }

  /// Every notice since the last call, in the order sent.
  std::vector<core::EngineEvent> notices() {
    std::vector<core::EngineEvent> out;
    while (auto got = listener.try_recv()) out.push_back(got->value());
    return out;
  }

  qvr::platform::BroadcastReceiver<core::EngineEvent> listener = engine->events().subscribe(io.get_executor());
};

}  // namespace tabrix::engine::test
