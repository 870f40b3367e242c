#pragma once
// An engine over a library store in a temporary folder, a desktop state over it, and the records
// the approvals tests start from: connection records and raw approvals documents.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/fake_library_host.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::approvals_testing {

struct ApprovalsWorld : tabrix::engine::test::EngineFixture {
  ApprovalsWorld() {
    host->engine_ = engine;
    state = DesktopState::open({data.path(), "http://app.localhost", host, clock});
  }

  /// Stores connection `id` under `tenant`: PostgreSQL on `server`, database `database`.
  void put_connection(std::uint64_t tenant, const std::string& id, const std::string& name = "Sales DB",
                      const std::string& server = "db1", const std::string& database = "sales") {
    const std::string record = fmt::format(
        R"({{"connectionId":"{}","name":"{}","owner":{{"kind":"document"}},"sourceType":"postgresql",)"
        R"("host":"{}","database":"{}"}})",
        id, name, server, database);
    ASSERT_TRUE(run(store.put_object(tabrix::engine::connection_doc_path(tenant, id), record)));
  }
  void put_approvals_bytes(std::uint64_t tenant, const std::string& id, const std::string& bytes) {
    ASSERT_TRUE(run(store.put_object(tabrix::engine::connection_approvals_path(tenant, id), bytes)));
  }

  tabrix::core::test::TempFolder data;
  std::shared_ptr<testing::FakeLibraryHost> host = std::make_shared<testing::FakeLibraryHost>();
  std::shared_ptr<DesktopState> state;
};

/// An error or a state as compact JSON, to compare whole.
template <class T>
std::string approvals_outcome(const std::expected<T, qvr::connect::CmdError>& got) {
  if (!got) return tabrix::core::json::to_compact(qvr::connect::cmd_error_value(got.error()));
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return tabrix::core::json::write_json_text(*got);
  }
}

}  // namespace qvr::desktop::approvals_testing
