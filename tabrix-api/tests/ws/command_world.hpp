#pragma once
// The socket command tests' world: the access tests' fixture workspace (tests/data/access) with
// report 1 stored (binding datasets 20, 26 and 28) and dataset 20 stored with rows, and the
// in-memory sockets and hub of `SocketRig` (ws_rig.hpp). What a command
// publishes on the bus is kept in `published` and handed to the hub as the bus relay would, so a
// relayed message reaches the sockets the hub finds.
//
// Dataset 26 is stored without the field its row rule names ("region"); dataset 28 has a row rule
// but no schema at all, so following it fails.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/access_fixture.hpp"
#include "platform/broadcast.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "ws/commands.hpp"
#include "ws/ws_rig.hpp"

namespace tabrix::api::ws::test {

using access_test::embedding;
using access_test::kHighest;
using access_test::kNearest;
using access_test::kNow;
using access_test::person;
using core::AccountRole;

/// A credential good for an hour from the fixture's now.
inline core::Principal signed_in(core::Principal who, std::string name) {
  who.name = std::move(name);
  who.iat = kNow.count() - 60;
  who.exp = kNow.count() + 3600;
  return who;
}

class CommandWorld : public ::testing::Test, public access_test::AccessFixture {
 public:
  CommandWorld() {
    for (const std::uint64_t workspace : {kNearest, kHighest}) {
      must(engine::test::store_text_dataset(*state.engine, workspace, 20, {"region", "amount"}, false,
                                            {core::json::Object{{"region", core::json::Value("north")},
                                                                {"amount", core::json::Value("5")}}}));
      commit_report(workspace, 1, {20, 26, 28});
    }
    const auto rows = access_test::fixture_document<core::RowAccessDoc>("row_access_20.json");
    must(engine::test::store_row_access(*state.engine, kNearest, 26, rows));
    must(engine::test::store_row_access(*state.engine, kNearest, 28, rows));
    must(engine::test::store_text_dataset(*state.engine, kNearest, 26, {"amount"}, false, {}));
  }

  void commit_report(std::uint64_t workspace, std::uint64_t report, std::vector<std::uint64_t> datasets) {
    core::ReportManifest manifest;
    manifest.version = 1;
    manifest.report_id = report;
    manifest.dataset_ids = std::move(datasets);
    auto committed = run(engine::commit_report_version(state.engine->store(), manifest,
                                                       core::json::Value(core::json::Object{}), workspace, report,
                                                       std::nullopt));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }

  /// Marks the report's current version deleted, as deleting the report does.
  void delete_report(std::uint64_t workspace, std::uint64_t report) {
    auto pointer = run(engine::read_report_pointer(state.engine->store(), workspace, report));
    ASSERT_TRUE(pointer && *pointer);
    auto current = run(engine::read_report_manifest(state.engine->store(), workspace, report, (*pointer)->manifest));
    ASSERT_TRUE(current) << current.error().to_string();
    core::ReportManifest gone = *current;
    gone.version = current->version + 1;
    gone.deleted = true;
    auto committed = run(engine::commit_report_version(state.engine->store(), gone,
                                                       core::json::Value(core::json::Object{}), workspace, report,
                                                       (*pointer)->version));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }

  /// Runs one command of `client`, then relays what it published.
  void send(TestSocket& client, ClientMsg msg) {
    run(handle_client_command(state, sockets.hub, client.handle, std::move(msg)));
    while (auto got = bus_messages.try_recv()) {
      if (!*got) continue;
      const core::BusMsg message = **got;
      published.push_back(message);
      run(sockets.hub->dispatch(state, message));
    }
  }

  /// The bus messages published since the last call.
  std::vector<core::BusMsg> take_published() { return std::exchange(published, {}); }

  SocketRig sockets;
  qvr::platform::BroadcastReceiver<core::BusMsg> bus_messages = state.bus.subscribe(io.get_executor());
  std::vector<core::BusMsg> published;
};

template <ClientTag T, class P>
ClientMsg msg(P payload) {
  return make_client_msg<T>(std::move(payload));
}

inline ClientMsg subscribe_to(std::uint64_t report, std::vector<std::uint64_t> datasets = {},
                              std::optional<std::uint64_t> owner = kNearest) {
  Subscribe s;
  s.report_id = report;
  s.owner_id = owner;
  s.dataset_ids = std::move(datasets);
  return make_client_msg<ClientTag::Subscribe>(std::move(s));
}

inline ReportRef report_ref(std::uint64_t report, std::optional<std::uint64_t> owner = kNearest) {
  return ReportRef{report, owner};
}

inline std::vector<ServerMsg> errors(std::initializer_list<const char*> texts) {
  std::vector<ServerMsg> out;
  for (const char* text : texts) out.emplace_back(server::Error{text});
  return out;
}

}  // namespace tabrix::api::ws::test
