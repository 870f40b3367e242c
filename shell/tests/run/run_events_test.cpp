// Command lines, second launches and exits over the real desktop state and the fake window system.
#include "shell/run/run_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "../ipc/shell_world.hpp"
#include "shell/background/tray_tooltip.hpp"

namespace qvr::shell {
namespace {

using testing::FakeAction;
using testing::FakeWindow;
using test::ShellWorld;
using Args = std::vector<std::string>;

// The first element is skipped unread, which is why "-prog-path-is-skipped" in the last case
// yields neither a file nor an error. After it only a leading dash excludes an argument: "" has
// none, so it is kept, and " b " comes back with its spaces. No ending is checked at this stage.
TEST(FileArguments, KeepWhatFollowsTheProgramAndDoesNotStartWithADash) {
  struct Case {
    Args line;
    Args files;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"/usr/bin/quorvia-desktop"}, {}},
      {{"prog", "a.qvrr", "-x", "", "--autostart", " b ", "rel/C.QVRR"}, {"a.qvrr", "", " b ", "rel/C.QVRR"}},
      {{"-prog-path-is-skipped", "-", "x"}, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(file_arguments(c.line), c.files) << ::testing::PrintToString(c.line);
}

// Unlike file_arguments, this search includes the first element, so a line of just "--autostart"
// counts. The comparison is exact: other capitals, an added "=1", a single dash or a trailing
// space all make it false.
TEST(AutostartFlag, OnlyTheExactWholeArgumentCounts) {
  struct Case {
    Args line;
    bool flag;
  };
  const std::vector<Case> cases = {
      {{"prog", "--autostart"}, true},     {{"--autostart"}, true},          {{"prog", "a.qvrr", "--autostart"}, true},
      {{"prog", "--Autostart"}, false},    {{"prog", "--autostart=1"}, false}, {{"prog", "-autostart"}, false},
      {{"prog", "--autostart "}, false},   {{"prog"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_autostart_flag(c.line), c.flag) << ::testing::PrintToString(c.line);
}

// One row is a starting set of windows, one command line and the two results. `steps` is compared
// with the whole log in order, so an extra or reordered step fails the row, and `pending` is what
// the state hands over afterwards.
struct LaunchCase {
  const char* name;
  std::vector<FakeWindow> windows;  // open before the launch
  Args line;
  std::vector<FakeAction> steps;    // the window system's log
  Args pending;
};

TEST(SecondLaunch, FollowsTheWindowsThatAreOpen) {
  const FakeAction focus_main{"focus", "main", ""};
  // The event's payload is a JSON string, so the quotes are part of the expected text. Adding them
  // by hand is enough here because the paths hold no character that JSON escapes.
  const auto opened = [](const char* file) { return FakeAction{"event", "qvr://file-opened", std::string("\"") + file + "\""}; };
  // In the hidden-main row the focus appears twice: once as the end of bringing the window back
  // (show, unminimize, focus) and once after the events. The rows without a visible window make
  // "main" instead, and a visible workbench window alone is enough to leave "main" unmade.
  const std::vector<LaunchCase> cases = {
      {"visible main, no files: focus only", {{"main"}}, {"prog"}, {focus_main}, {}},
      {"autostart alone is no file", {{"main"}}, {"prog", "--autostart"}, {focus_main}, {}},
      {"report file kept with its capitals, the text file dropped",
       {{"main"}},
       {"prog", "A.QVRR", "--autostart", "notes.txt", ""},
       {opened("A.QVRR"), focus_main},
       {"A.QVRR"}},
      {"a relative path as written, a file named twice twice",
       {{"main"}},
       {"prog", "rel/a.qvrr", "rel/a.qvrr"},
       {opened("rel/a.qvrr"), opened("rel/a.qvrr"), focus_main},
       {"rel/a.qvrr", "rel/a.qvrr"}},
      {"main hidden: shown, then the events, then focused",
       {{"main", false}},
       {"prog", "x.package.json"},
       {{"show", "main", ""}, {"unminimize", "main", ""}, focus_main, opened("x.package.json"), focus_main},
       {"x.package.json"}},
      {"no window: main made, no event, the file stays pending",
       {},
       {"prog", "y.qvr-report.json"},
       {{"make", "main", "1440x900"}, focus_main},
       {"y.qvr-report.json"}},
      {"only a workbench window visible: events, no main, no focus",
       {{"workbench-1"}},
       {"prog", "z.qvrr"},
       {opened("z.qvrr")},
       {"z.qvrr"}},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row starts with an empty log and no pending files, so rows cannot
    // influence one another.
    ShellWorld world;
    for (const FakeWindow& window : c.windows) world.handle().add_window(window);
    on_second_launch(world.registry(), world.handle(), c.line);
    EXPECT_EQ(world.handle().log(), c.steps);
    // Accepted files are kept as pending whether or not an event announced them, and a path named
    // twice is pending twice.
    EXPECT_EQ(world.desktop().host_take_pending_files(), c.pending);
  }
}

// The filter and the event need no registered state; only the keeping of pending files does. The
// ending is matched without regard to capitals, so "b.QvRr" passes as written while "a.txt" is
// dropped.
TEST(SecondLaunch, BeforeTheStateIsRegisteredFilesAreStillFilteredAndAnnounced) {
  ShellWorld world(/*register_app=*/false);
  world.handle().add_window({"main"});
  on_second_launch(world.registry(), world.handle(), Args{"prog", "a.txt", "b.QvRr"});
  const std::vector<FakeAction> steps = {{"event", "qvr://file-opened", "\"b.QvRr\""}, {"focus", "main", ""}};
  EXPECT_EQ(world.handle().log(), steps);
  EXPECT_TRUE(world.desktop().host_take_pending_files().empty());
}

// A true result keeps the program running, and the last argument tells whether there is a tray.
// The steps build on one world: each adds or removes one condition, so their order matters.
TEST(RunEvents, TheLastWindowClosingKeepsTheProgramOnlyForAnOpenScheduledLibraryWithATray) {
  ShellWorld world;
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested, true))
      << "nothing scheduled: the program ends";
  auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", world.scratch() / "lib", 7),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(opened.has_value());
  // Uses the same 7 that open_library was given above, so the schedule belongs to a library that
  // is open at this point.
  world.desktop().set_scheduled_library(7, true);
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested, false))
      << "no tray to come back from";
  // The refused request must leave no trace: the tooltip is set only when the program really
  // stays.
  EXPECT_TRUE(world.handle().log_of("tooltip").empty());
  EXPECT_TRUE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested, true));
  const std::vector<FakeAction> tooltip = {{"tooltip", "", std::string(kTooltipStaysInTray)}};
  EXPECT_EQ(world.handle().log_of("tooltip"), tooltip);
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequestedWithCode, true))
      << "Quit ends the program even while it would stay";

  // The loop's end is no second shutdown: the run stops the local API itself, once.
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::Exit, true));
  // Opening a second library goes through the local API again, so its success shows that handling
  // Exit did not stop it.
  auto again = boost::asio::co_spawn(world.io(), world.api().open_library("Stock", world.scratch() / "lib2", 8),
                                     boost::asio::use_future)
                   .get();
  EXPECT_TRUE(again.has_value()) << "the local API still serves after Exit";

  (void)world.desktop().change_background_settings(qvr::desktop::BackgroundSettingsChange{false, {}, {}});
  // Library 7 is still scheduled, but with the first background setting now false the same request
  // that held before no longer does.
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested, true));
}

TEST(RunEvents, WithoutARegisteredStateNothingHolds) {
  ShellWorld world(/*register_app=*/false);
  // The tray is reported as present for each event, so the missing state is the only thing that
  // can make the answer false.
  for (const RunEvent event : {RunEvent::ExitRequested, RunEvent::ExitRequestedWithCode, RunEvent::Exit, RunEvent::Other})
    EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), event, true));
  EXPECT_TRUE(world.handle().log().empty());
}

}  // namespace
}  // namespace qvr::shell
