// The window system's dialogs, printing and kept places, answered the way a person would: xdotool
// finds the dialog by its title and presses keys in it, poppler renders the printed PDF and
// tesseract reads it, xwininfo reads where the window is.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "window_host_run.hpp"

namespace {

namespace fs = std::filesystem;
using qvr::shell::gtk::test::contains;
using qvr::shell::gtk::test::lines_until;
using qvr::shell::gtk::test::WindowHost;
using tabrix::core::test::DisplayRig;
using tabrix::core::test::ServerProcess;

/// The id of the window named `name` once it is mapped.
std::optional<std::string> window_named(const DisplayRig& rig, const std::string& name) {
  return rig.shown_window(name);
}

/// The places in the data folder's ".window-state.json" as Python's json reads them: one line
/// "LABEL X Y W H" per label, in label order.
std::string kept_places(const DisplayRig& rig, const fs::path& data) {
  const auto read = rig.run({"python3", "-c",
                             "import json, sys\n"
                             "places = json.load(open(sys.argv[1]))\n"
                             "for label in sorted(places):\n"
                             "    p = places[label]\n"
                             "    print(label, p['x'], p['y'], p['width'], p['height'])\n",
                             (data / ".window-state.json").string()});
  return read.value_or("(unreadable)");
}

std::string step(std::string_view cmd, std::string_view args = "{}") {
  return "{\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args) + "}";
}

TEST(GtkWindowPlace, DialogsPrintingAndTheKeptPlace) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  for (const char* program : {"pdftoppm", "python3"})
    if (!DisplayRig::on_path(program)) GTEST_SKIP() << program << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  const std::vector<std::string> steps = {"--page-script", QVR_GUI_TEST_DATA "/page_steps.js"};
  {
    WindowHost window(rig, data, steps, folder.path());
    ServerProcess& host = window.process();
    ASSERT_TRUE(lines_until(host, "console log: STEPS READY")) << host.output();

    // A message dialog from the page, answered with Return.
    ASSERT_TRUE(window.emit("qvr://gui-step", step("plugin:dialog|message",
                                                   R"({"title":"Quorvia message","message":"Hello from the page"})")));
    const auto dialog = window_named(rig, "Quorvia message");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(rig.run({"xdotool", "windowfocus", "--sync", *dialog, "key", "--clearmodifiers", "Return"}));
    auto answered = lines_until(host, "console log: STEP plugin:dialog|message");
    ASSERT_TRUE(answered) << host.output();
    EXPECT_EQ(answered->back(), "console log: STEP plugin:dialog|message true");

    // Moved and resized: the place is kept once it settles.
    const auto main = window_named(rig, "^Quorvia$");
    ASSERT_TRUE(main);
    ASSERT_TRUE(
        rig.run({"xdotool", "windowmove", "--sync", *main, "100", "80", "windowsize", "--sync", *main, "1200", "760"}));
    ASSERT_TRUE(lines_until(host, "PLACE remember main 100 80 1200 760")) << host.output();
    EXPECT_EQ(kept_places(rig, data), "main 100 80 1200 760\n");

    // Printing: GTK's dialog, the file printer, its PDF read back.
    ASSERT_TRUE(window.emit("qvr://gui-step", step("window_print")));
    auto printing = lines_until(host, "console log: STEP window_print");
    ASSERT_TRUE(printing) << host.output();
    EXPECT_EQ(printing->back(), "console log: STEP window_print null");
    const auto page = rig.print_to_file(folder.path() / "output.pdf", "shell-gtk-printed-page");
    ASSERT_TRUE(page) << "the print dialog was not answered, or its PDF not rendered";
    const auto printed = rig.read_text(*page);
    ASSERT_TRUE(printed);
    // The print layout leaves out the program's own frame (its sidebar and headings): the page
    // printed is the start page's content.
    EXPECT_NE(printed->find("Local profile"), std::string::npos) << *printed;

    window.close_input();
    host.send(SIGTERM);
    EXPECT_EQ(host.exit_within(std::chrono::seconds(30)), 0) << host.output();
  }
  {
    // Made again at the kept place; closed by the page, its last place is kept.
    WindowHost window(rig, data, steps, folder.path());
    ServerProcess& host = window.process();
    ASSERT_TRUE(lines_until(host, "console log: STEPS READY")) << host.output();
    const auto info = rig.run({"xwininfo", "-name", "Quorvia"});
    ASSERT_TRUE(info);
    for (const char* field :
         {"Absolute upper-left X:  100\n", "Absolute upper-left Y:  80\n", "Width: 1200\n", "Height: 760\n"})
      EXPECT_NE(info->find(field), std::string::npos) << field << *info;

    // The file choosers, answered with Return: the file given is chosen, the name given is saved
    // in the folder the program runs in.
    const fs::path chosen = folder.write("chosen.txt", "x");
    ASSERT_TRUE(window.emit("qvr://gui-step", step("plugin:dialog|open", R"({"title":"Open a file","defaultPath":")" +
                                                                             chosen.string() + "\"}")));
    auto open = window_named(rig, "Open a file");
    ASSERT_TRUE(open);
    ASSERT_TRUE(rig.run({"xdotool", "windowfocus", "--sync", *open, "key", "--clearmodifiers", "Return"}));
    auto opened = lines_until(host, "console log: STEP plugin:dialog|open");
    ASSERT_TRUE(opened) << host.output();
    EXPECT_EQ(opened->back(), "console log: STEP plugin:dialog|open \"" + chosen.string() + "\"");
    ASSERT_TRUE(window.emit("qvr://gui-step",
                            step("plugin:dialog|save", R"({"title":"Save a copy","defaultPath":"copy.qvrr"})")));
    auto save = window_named(rig, "Save a copy");
    ASSERT_TRUE(save);
    ASSERT_TRUE(rig.run({"xdotool", "windowfocus", "--sync", *save, "key", "--clearmodifiers", "Return"}));
    auto saved = lines_until(host, "console log: STEP plugin:dialog|save");
    ASSERT_TRUE(saved) << host.output();
    EXPECT_EQ(saved->back(), "console log: STEP plugin:dialog|save \"" + (folder.path() / "copy.qvrr").string() + "\"");

    // The sign-in window is made centred; hidden, the same command shows it again, and it stays one.
    ASSERT_TRUE(window.emit("qvr://gui-step", step("window_open_signin")));
    ASSERT_TRUE(lines_until(host, "console log: STEP window_open_signin null")) << host.output();
    const auto signin = window_named(rig, "^Sign in");
    ASSERT_TRUE(signin);
    const auto centred = rig.run({"xwininfo", "-id", *signin});
    ASSERT_TRUE(centred);
    for (const char* field :
         {"Absolute upper-left X:  560\n", "Absolute upper-left Y:  120\n", "Width: 480\n", "Height: 760\n"})
      EXPECT_NE(centred->find(field), std::string::npos) << field << *centred;
    ASSERT_TRUE(window.send("hide signin"));
    EXPECT_TRUE(tabrix::core::test::wait_until(
        [&] {
          return !rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Sign in"});
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(window.emit("qvr://gui-step", step("window_open_signin")));
    ASSERT_TRUE(lines_until(host, "console log: STEP window_open_signin null")) << host.output();
    const auto shown = window_named(rig, "^Sign in");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, *signin);
    const auto all = rig.run({"xdotool", "search", "--name", "^Sign in"});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, *signin + "\n");

    // A Workbench window is made from the page's command and closed again: its place is not kept.
    ASSERT_TRUE(window.emit("qvr://gui-step",
                            step("window_open_workbench", R"({"ask":"ab12","workspaceId":1,"library":false})")));
    auto workbench = lines_until(host, "console log: STEP window_open_workbench");
    ASSERT_TRUE(workbench) << host.output();
    const std::string made = workbench->back();
    const std::size_t quote = made.find("\"workbench-");
    ASSERT_NE(quote, std::string::npos) << made;
    const std::string label = made.substr(quote + 1, made.size() - quote - 2);
    ASSERT_TRUE(window_named(rig, "Query Workbench"));
    ASSERT_TRUE(lines_until(host, "PLACE remember " + label)) << host.output();
    ASSERT_TRUE(window.emit("qvr://gui-step", step("plugin:window|close", R"({"label":")" + label + "\"}")));
    ASSERT_TRUE(lines_until(host, "PLACE closed " + label)) << host.output();

    ASSERT_TRUE(window.emit("qvr://gui-step", step("plugin:window|close")));
    ASSERT_TRUE(lines_until(host, "PLACE closed main 100 80 1200 760")) << host.output();
    EXPECT_EQ(kept_places(rig, data), "main 100 80 1200 760\nsignin 560 120 480 760\n");
    EXPECT_FALSE(rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia$"}));
    // A print dialog left open does not hold the program's end.
    ASSERT_TRUE(window.send("print signin"));
    ASSERT_TRUE(window_named(rig, "^Print$"));
    window.close_input();
    host.send(SIGTERM);
    EXPECT_EQ(host.exit_within(std::chrono::seconds(30)), 0) << host.output();
  }
}

}  // namespace
