// The asynchronous commands whose bodies the desktop core has, through the dispatcher: a document
// read while other commands are served, a library moved into a new folder, a connection's
// write-back state, and a submitted change set announced to every window before its number is
// answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ipc/shell_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"

namespace qvr::shell {
namespace {

namespace json = tabrix::core::json;
using test::bytes;
using test::json_call;
using test::ShellWorld;
using test::success;

// Holds the settings on a second thread so that the read cannot finish, and then asks for another
// command. If the dispatcher waited for the read, that second command could not be answered while
// the settings are held.
TEST(DocumentRead, OtherCommandsAreServedWhileADocumentIsRead) {
  ShellWorld world;
  const std::filesystem::path document = world.scratch() / "held.qvrr";
  // The temporary stream is flushed and closed at the end of this statement, so the whole content
  // is on disk before the read begins.
  std::ofstream(document, std::ios::binary) << "held bytes";
  // The read ends by noting the document among the recent files: while the settings are held
  // here, it cannot end.
  std::promise<void> held;
  // Declared after `world` and `held`, which the thread uses by reference, so its destructor joins
  // the thread while both still exist, also when an ASSERT leaves the test early. Destroying a
  // thread that is still joinable would end the program.
  struct Holder {
    std::promise<void> release;
    std::thread thread;
    void let_go() {
      // After a first call the thread is no longer joinable, so the destructor's second call does
      // nothing; setting the promise twice would throw.
      if (!thread.joinable()) return;
      release.set_value();
      thread.join();
    }
    ~Holder() { let_go(); }
  } holder;
  std::shared_future<void> released = holder.release.get_future().share();
  holder.thread = std::thread([&world, &held, released] {
    world.desktop().with_settings([&](desktop::Settings&) {
      held.set_value();
      (void)released.wait_for(std::chrono::seconds(20));
    });
  });
  // The read may start once the other thread really is inside with_settings; started earlier, it
  // could finish before the settings are held.
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto reading = std::make_shared<test::AnswerSpy>();
  IpcCall read = json_call("document_read", fmt::format(R"({{"path":"{}"}})", document.string()));
  read.resolver = reading->resolver(reading);
  auto read_answer = reading->first.get_future();
  handle_ipc_call(world.registry(), std::move(read));
  EXPECT_EQ(world.call("host_take_pending_files", "{}"), success("[]"));
  // Counted after the other command has been answered and before the settings are released, so
  // zero shows that the two overlapped.
  EXPECT_EQ(reading->count(), 0u) << "the read was not left to run beside the others";
  holder.let_go();
  ASSERT_EQ(read_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read_answer.get(), bytes("held bytes"));
}

// Ann's editor seat in workspace 3 is set first, and the move is made for that workspace.
TEST(AsyncCommands, MoveALibraryAndReadAConnectionsWritebackState) {
  ShellWorld world;
  (void)world.call("identity_set",
                   R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor"}]}})");
  const std::filesystem::path to = world.scratch() / "moved";
  const IpcAnswer moved = world.call("library_move", fmt::format(R"({{"workspaceId":3,"to":"{}","existing":false}})", to.string()));
  ASSERT_EQ(moved.kind, IpcAnswerKind::Success) << moved.body;
  EXPECT_TRUE(moved.body.starts_with(fmt::format(R"({{"workspaceId":3,"folder":"{}","marker":{{)", to.string())))
      << moved.body;
  // The marker the answer speaks of is also a file in the new folder.
  EXPECT_TRUE(std::filesystem::exists(to / "library.json"));
  // A relative folder would follow the program's working folder: refused, and nothing recorded.
  const IpcAnswer relative = world.call("library_move", R"({"workspaceId":3,"to":"elsewhere/sales","existing":false})");
  EXPECT_EQ(relative.kind, IpcAnswerKind::Failure) << relative.body;
  EXPECT_NE(relative.body.find(R"("message":"elsewhere/sales is not a whole path; choose the folder by its whole path")"),
            std::string::npos)
      << relative.body;
  // Two traces are checked: no folder was made beside the running program, and the library list
  // does not carry the refused path.
  EXPECT_FALSE(std::filesystem::exists("elsewhere"));
  EXPECT_EQ(world.call("library_list", "{}").body.find("elsewhere"), std::string::npos);

  // Nothing in this test saves a connection "c1"; its state is still a success with empty lists,
  // not an error.
  EXPECT_EQ(world.call("connection_writeback_status", R"({"connectionId":"c1"})"),
            success(R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[]})"));
}

// The manifest permits direct updates of `price`, the field the test changes, and the commit
// answers that the operation was applied.
constexpr const char* kDirectEdit = R"([
  {"path": "/v1/datasets/6/manifest", "json": {"schema": {"datasetId": 6},
    "editability": {"direct": true, "keyFields": [], "update": {"fields": ["price"], "clearable": []}, "delete": true, "reasons": []}}},
  {"method": "POST", "path": "/v1/datasets/6/commit", "json": {"receipts": [{"operationId": "a", "status": "applied"}]}}
])";

TEST(AsyncCommands, ASubmittedChangeIsAnnouncedQueuedBeforeItsNumberIsAnswered) {
  using tabrix::core::test::ScriptedReportingApi;
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  ScriptedReportingApi stand_in(kDirectEdit);
  ShellWorld world(true, test::StandInApi{stand_in.port(), "key"});

  tabrix::core::ChangeRow row;
  row.row_id = 11;
  row.version = 1;
  row.key = json::Object{{"id", 1}};
  row.new_ = json::Object{{"price", 5}};
  const std::string args = fmt::format(R"({{"ownerId":12,"datasetId":6,"changeSet":{}}})",
                                       json::write_json_text(tabrix::core::ChangeSet{{row}}));
  std::promise<std::pair<IpcAnswer, std::vector<testing::FakeAction>>> answered;
  IpcCall call = json_call("writeback_submit", args);
  // The event log is copied inside the resolver, at the moment of the answer. Read after get()
  // returned, it could also hold events sent later and would prove nothing about the order.
  call.resolver = IpcResolver([&](IpcAnswer answer) {
    answered.set_value({std::move(answer), world.handle().log_of("event")});
  });
  handle_ipc_call(world.registry(), std::move(call));
  const auto [answer, events_before] = answered.get_future().get();
  EXPECT_EQ(answer, success(R"({"writebackRunId":1})"));
  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_FALSE(events_before.empty());
  EXPECT_EQ(events_before.front().target, "writeback_progress");
  EXPECT_TRUE(events_before.front().detail.starts_with(R"({"writebackRunId":1,"status":"queued",)"))
      << events_before.front().detail;
}

}  // namespace
}  // namespace qvr::shell
