// Bringing the main window forward over the fake window system configured as the program is.
#include "shell/tray/main_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend_assets.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

using testing::FakeAction;
using testing::FakeAppHandle;

// Takes the windows from the context built over the embedded frontend files, so the 1440x900
// expected below comes from the shell's configuration and changes with it.
std::vector<WindowConfig> configured_windows() { return build_shell_context(frontend_assets()).config.windows; }

TEST(ShowMainWindow, ShowsUnminimisesAndFocusesAHiddenMinimisedMainInThatOrder) {
  FakeAppHandle handle(configured_windows());
  // Hidden, minimised and without focus, so each of the three steps has something to change.
  handle.add_window({"main", false, true, false});
  show_main_window(handle);
  const std::vector<FakeAction> steps = {{"show", "main", ""}, {"unminimize", "main", ""}, {"focus", "main", ""}};
  EXPECT_EQ(handle.log(), steps);
  const auto main = handle.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
}

TEST(ShowMainWindow, MakesMainFromTheConfigurationWhenNoneIsOpen) {
  FakeAppHandle handle(configured_windows());
  show_main_window(handle);
  // A window just made is only focused; show and unminimize are not called for it.
  const std::vector<FakeAction> steps = {{"make", "main", "1440x900"}, {"focus", "main", ""}};
  EXPECT_EQ(handle.log(), steps);
}

// After a refused make no focus is tried. The reason travels as a value of the event, apart from
// its fixed message.
TEST(ShowMainWindow, LogsARefusedMakeAsATrayWarning) {
  tabrix::core::trace::test::CaptureEvents capture;
  FakeAppHandle handle(configured_windows());
  handle.refuse_make("the display is gone");
  show_main_window(handle);
  EXPECT_EQ(handle.log(), (std::vector<FakeAction>{{"make", "main", "1440x900"}}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quorvia_desktop::tray");
  EXPECT_EQ(events[0].message, "the main window couldn't be opened from the tray");
  EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{std::string("the display is gone")}));

  // Without a configured window there is nothing to make, so no action reaches the window system.
  FakeAppHandle unconfigured;
  show_main_window(unconfigured);
  EXPECT_TRUE(unconfigured.log().empty());
}

}  // namespace
}  // namespace qvr::shell
