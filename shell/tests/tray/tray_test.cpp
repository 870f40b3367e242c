// The tray icon and its menu over the fake window system: what is built, what each pointer event
// and menu item does, and the tooltip that only a built icon takes.
#include "shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "../ipc/shell_world.hpp"
#include "shell/run/run_events.hpp"
#include "shell/background/tray_tooltip.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

using testing::FakeAction;
using testing::FakeWindow;
using test::ShellWorld;
using Event = TrayPointerEvent;

// Built on first use and then shared by the tests, which only read it.
const ShellContext& context() {
  static const ShellContext built = build_shell_context(frontend_assets());
  return built;
}

// The context has no tray icon of its own, so the tray takes the default window icon. The log
// holds a single action, so building the tray touches no window.
TEST(Tray, IsBuiltAsMainWithItsMenuAndTheDefaultIcon) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  const std::optional<TrayDefinition> tray = world.handle().tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Quorvia");
  ASSERT_TRUE(context().default_window_icon.has_value()) << "the embedded table has its icon";
  EXPECT_EQ(tray->icon, context().default_window_icon);
  // The third entry is the separator: it has neither id nor text, and its first flag is set. The
  // ids are what a chosen item is matched by.
  const std::vector<TrayMenuItem> menu = {{"open", "Open Quorvia", false, true, std::nullopt},
                                          {"refresh", "Refresh now", false, true, std::nullopt},
                                          {"", "", true, true, std::nullopt},
                                          {"quit", "Quit", false, true, std::nullopt}};
  EXPECT_EQ(tray->menu, menu);
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(world.handle().log(), (std::vector<FakeAction>{{"tray", "main", "Quorvia"}}));
}

// The order of choice is the tray's own icon, then the default window icon, then none. The two
// pictures differ in their pixels, so the check can tell which one was taken.
TEST(Tray, AContextWithoutAnIconLeavesThePictureToTheWindowSystem) {
  ShellContext bare;
  EXPECT_FALSE(tray_definition(bare).icon.has_value());
  bare.tray_icon = RgbaImage{1, 1, {1, 2, 3, 4}};
  bare.default_window_icon = RgbaImage{1, 1, {9, 9, 9, 9}};
  EXPECT_EQ(tray_definition(bare).icon, bare.tray_icon) << "a tray icon of its own comes first";
}

// A refusal is returned to the caller and also logged with its reason. After it, both ways of
// setting the tooltip do nothing, and the tray does not count as shown.
TEST(Tray, ARefusedBuildIsLoggedAndTheTooltipIsThenNeverSet) {
  ShellWorld world;
  world.handle().refuse_tray("no status notifier");
  tabrix::core::trace::test::CaptureEvents events;
  const WindowResult built = build_tray(world.registry(), world.handle(), context());
  EXPECT_EQ(built, WindowResult(std::unexpected(std::string("no status notifier"))));
  // Only events of the tray's own target are collected, so others logged in the meantime don't
  // disturb the check. The first value of each is the reason.
  std::vector<std::string> warned;
  for (const auto& e : events.events())
    if (e.target == "quorvia_desktop::tray") warned.push_back(e.message + ": " + std::get<std::string>(e.values.at(0)));
  EXPECT_EQ(warned, (std::vector<std::string>{"the tray icon could not be shown: no status notifier"}));
  set_tray_tooltip(world.handle(), "Quorvia: anything");
  apply_tray_tooltip_rule(world.handle(), world.app().get());
  EXPECT_TRUE(world.handle().log_of("tooltip").empty());
  EXPECT_FALSE(tray_shown(world.handle()));
}

TEST(Tray, OnlyALeftClickThatWentUpBringsTheMainWindowForward) {
  struct Case {
    const char* name;
    Event event;
    bool opens;
  };
  // The double click, enter, move and leave cases carry the same button and state as the click
  // that opens, so only their kind can hold them back.
  const std::vector<Case> cases = {
      {"left click, up", {Event::Kind::Click, Event::Button::Left, Event::State::Up}, true},
      {"left click, down", {Event::Kind::Click, Event::Button::Left, Event::State::Down}, false},
      {"right click, up", {Event::Kind::Click, Event::Button::Right, Event::State::Up}, false},
      {"right click, down", {Event::Kind::Click, Event::Button::Right, Event::State::Down}, false},
      {"middle click, up", {Event::Kind::Click, Event::Button::Middle, Event::State::Up}, false},
      {"double click", {Event::Kind::DoubleClick, Event::Button::Left, Event::State::Up}, false},
      {"enter", {Event::Kind::Enter, Event::Button::Left, Event::State::Up}, false},
      {"move", {Event::Kind::Move, Event::Button::Left, Event::State::Up}, false},
      {"leave", {Event::Kind::Leave, Event::Button::Left, Event::State::Up}, false},
  };
  // The two outcomes of an opening click: an open main window is raised in three steps, and a
  // missing one is made from the configuration and focused.
  const std::vector<FakeAction> raised = {{"show", "main", ""}, {"unminimize", "main", ""}, {"focus", "main", ""}};
  const std::vector<FakeAction> made = {{"make", "main", "1440x900"}, {"focus", "main", ""}};
  for (const Case& c : cases) {
    for (const bool main_open : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (main_open ? ", main open" : ", no window"));
      ShellWorld world;
      ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
      if (main_open) world.handle().add_window({"main", false, true, false});
      // Building the tray logs an action of its own. Clearing it leaves only what the pointer
      // event causes.
      world.handle().clear_log();
      // The event must reach the tray in every case, so an empty log means that it was ignored,
      // not that it was never delivered.
      ASSERT_TRUE(world.handle().point_at_tray(c.event));
      const std::vector<FakeAction> none;
      EXPECT_EQ(world.handle().log(), c.opens ? (main_open ? raised : made) : none);
    }
  }
}

TEST(Tray, OpenRestoresAMinimisedMainWindowAndFocusesIt) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  world.handle().add_window({"main", false, true, false});
  // This window starts with the focus, which must pass from it to main.
  world.handle().add_window({"workbench-1", true, false, true});
  ASSERT_TRUE(world.handle().choose_tray_item("open"));
  const std::optional<FakeWindow> main = world.handle().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(world.handle().window("workbench-1")->focused);
}

// The tray host and the scheduled library first bring the program to where it stays in the tray.
// Quit must then still ask for an exit with code 0, and handle_run_event must return false, which
// lets that exit go on.
TEST(Tray, QuitAsksTheExitWithZeroEvenWhileTheProgramStaysInTheTray) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  world.handle().set_tray_host(true);
  // get() blocks this thread until the coroutine has ended, so world.io() has to be run by another
  // thread.
  auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", world.scratch() / "lib", 7),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(opened.has_value());
  // The 7 is the number the library was opened with, so opening it has to come first.
  world.desktop().set_scheduled_library(7, true);
  ASSERT_TRUE(world.desktop().background_settings().stays_in_tray);
  world.handle().clear_log();
  ASSERT_TRUE(world.handle().choose_tray_item("quit"));
  EXPECT_EQ(world.handle().log(), (std::vector<FakeAction>{{"exit", "", "0"}}));
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequestedWithCode))
      << "an exit with a code is never cancelled";
}

TEST(Tray, AnItemOutsideTheMenuDoesNothing) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  world.handle().clear_log();
  // Ids are compared exactly: a capital letter or a trailing space already makes an unknown item,
  // and the empty id is the separator's. The choice is still delivered; it just has no effect.
  for (const char* id : {"", "Open", "quit ", "separator", "exit"}) ASSERT_TRUE(world.handle().choose_tray_item(id));
  EXPECT_TRUE(world.handle().log().empty());
}

// Choosing the item only starts the work, so the log is read after a wait for two tooltips, one
// when the refresh begins and one with its result. No library was opened, so the result is the
// text for zero attempts.
TEST(Tray, RefreshNowRunsAsATaskOfItsOwnAndEndsInItsTooltip) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  world.handle().clear_log();
  ASSERT_TRUE(world.handle().choose_tray_item("refresh"));
  // The handler returned before the task ran to its end on the runtime's thread.
  ASSERT_TRUE(world.handle().wait_for_entries("tooltip", 2, std::chrono::seconds(60)));
  const std::vector<FakeAction> tooltips = {
      {"tooltip", "", std::string(kTooltipRefreshing)},
      {"tooltip", "", "Quorvia: no library on this computer has a scheduled refresh"}};
  EXPECT_EQ(world.handle().log_of("tooltip"), tooltips);
}

// A tray that was built is not enough, because without a host to show it tray_shown is false and
// the exit goes on. The capture starts before both calls, so the single message shows that the
// second does not repeat it.
TEST(Tray, WithoutATrayHostTheProgramEndsWithItsLastWindowAndSaysSoOnce) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", world.scratch() / "lib", 7),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(opened.has_value());
  world.desktop().set_scheduled_library(7, true);
  tabrix::core::trace::test::CaptureEvents events;
  EXPECT_FALSE(tray_shown(world.handle()));
  EXPECT_FALSE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested));
  std::vector<std::string> said;
  for (const auto& e : events.events())
    if (e.target == "quorvia_desktop::tray") said.push_back(e.message);
  EXPECT_EQ(said, (std::vector<std::string>{"no tray host: the program ends when its last window closes"}));
  EXPECT_TRUE(world.desktop().background_settings().stays_in_tray) << "the status the front end reads is kept";

  // With a host the same request is held back, which is what true means here, and the tooltip then
  // says that the program stays.
  world.handle().set_tray_host(true);
  EXPECT_TRUE(tray_shown(world.handle()));
  world.handle().clear_log();
  EXPECT_TRUE(handle_run_event(world.registry(), world.handle(), RunEvent::ExitRequested));
  EXPECT_EQ(world.handle().log_of("tooltip"), (std::vector<FakeAction>{{"tooltip", "", std::string(kTooltipStaysInTray)}}));
}

TEST(Tray, AnAutostartHidesMainOnlyWhenTheProgramStaysInATrayThatIsShown) {
  struct Case {
    bool autostart;
    bool stays;
    bool host;
    bool hidden;
  };
  // Main is hidden only when all three conditions hold. The next three cases each take away one of
  // them, and the last has none.
  const Case cases[] = {
      {true, true, true, true},    {true, true, false, false}, {true, false, true, false},
      {false, true, true, false},  {false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "autostart " << c.autostart << ", stays " << c.stays << ", host " << c.host);
    ShellWorld world;
    ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
    world.handle().set_tray_host(c.host);
    world.handle().add_window({"main"});
    if (c.stays) {
      auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", world.scratch() / "lib", 7),
                                          boost::asio::use_future)
                        .get();
      ASSERT_TRUE(opened.has_value());
      world.desktop().set_scheduled_library(7, true);
    }
    // The answer and the window are checked apart, so a function that returned true without hiding
    // main would fail.
    EXPECT_EQ(hide_main_for_autostart(world.handle(), *world.app(), c.autostart), c.hidden);
    EXPECT_EQ(world.handle().window_visible("main"), !c.hidden);
  }
}

TEST(TrayTooltip, TheRuleFollowsAFreshBackgroundStatus) {
  ShellWorld world;
  ASSERT_TRUE(build_tray(world.registry(), world.handle(), context()).has_value());
  world.handle().clear_log();
  // Without an app the rule falls back to the plain product name, the same text that an app with
  // nothing scheduled gets.
  apply_tray_tooltip_rule(world.handle(), nullptr);
  apply_tray_tooltip_rule(world.handle(), world.app().get());
  auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", world.scratch() / "lib", 7),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(opened.has_value());
  world.desktop().set_scheduled_library(7, true);
  // The status is read again at this call, so the change made just before it shows. No tray host
  // was set, so the text follows the background status and not whether the icon can be seen.
  apply_tray_tooltip_rule(world.handle(), world.app().get());
  // The first two calls log the same text twice: a tooltip is set at each call, even when it has
  // not changed.
  const std::vector<FakeAction> tooltips = {{"tooltip", "", "Quorvia"},
                                            {"tooltip", "", "Quorvia"},
                                            {"tooltip", "", std::string(kTooltipStaysInTray)}};
  EXPECT_EQ(world.handle().log_of("tooltip"), tooltips);
}

TEST(TrayTooltip, RefreshNowEndsWithItsCount) {
  struct Case {
    std::uint64_t attempted;
    std::uint64_t failed;
    const char* text;
  };
  // Failures come before the count of successes, so 5 attempted with 2 failed reads "2 of 5". Only
  // the success text has a singular, for exactly one dataset; "1 of 1 scheduled refreshes" keeps
  // its plural.
  const Case cases[] = {
      {0, 0, "Quorvia: no library on this computer has a scheduled refresh"},
      {1, 0, "Quorvia: refreshed 1 scheduled dataset"},
      {3, 0, "Quorvia: refreshed 3 scheduled datasets"},
      {5, 2, "Quorvia: 2 of 5 scheduled refreshes failed; the library's run log says why"},
      {1, 1, "Quorvia: 1 of 1 scheduled refreshes failed; the library's run log says why"},
  };
  for (const Case& c : cases) EXPECT_EQ(refresh_now_tooltip(c.attempted, c.failed), c.text);
  // The three escaped bytes are the UTF-8 form of the ellipsis character, so the text ends in one
  // character and not in three dots.
  EXPECT_EQ(kTooltipRefreshing, "Quorvia: refreshing your scheduled datasets\xE2\x80\xA6");
}

}  // namespace
}  // namespace qvr::shell
