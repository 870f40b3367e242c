// The opener starts the handler that the user's settings name for the URL's scheme, with the URL
// as one argument and no shell: the witness is a desktop entry of the test's own for
// x-scheme-handler/https whose program writes the argument it got to a file. It runs in a child
// whose XDG folders and HOME are a temporary folder, so that the machine's own handlers and
// settings are never used.
#include "platform/opener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::ChildProcess;
using tabrix::core::test::TempFolder;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

/// A desktop with one handler for https in `root`, whose program writes its first argument to
/// `witness` (through a temporary name, so that the file appears whole).
void make_desktop(const std::filesystem::path& root, const std::filesystem::path& witness) {
  const std::filesystem::path applications = root / "data" / "applications";
  std::filesystem::create_directories(applications);
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "home");
  const std::filesystem::path program = root / "witness.sh";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << witness.string() << ".part' && mv '"
                         << witness.string() << ".part' '" << witness.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream(applications / "witness.desktop") << "[Desktop Entry]\nType=Application\nName=Witness\nExec="
                                                  << program.string()
                                                  << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  const std::string list = "[Default Applications]\nx-scheme-handler/https=witness.desktop\n";
  std::ofstream(applications / "mimeapps.list") << list;
  std::ofstream(root / "config" / "mimeapps.list") << list;
}

/// Runs the opener on `url` in a child with the desktop of `root`; its exit status: 0 when the
/// opener said it started the handler, 1 when it refused.
int open_in_child(const std::filesystem::path& root, const std::string& url) {
  ChildProcess child([&] {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    return open_with_default_app(url) ? 0 : 1;
  });
  return child.wait();
}

TEST(Opener, TheDefaultHandlerGetsTheUrlAsOneArgumentWithNoShell) {
  TempFolder root;
  const std::filesystem::path witness = root.path() / "opened.txt";
  make_desktop(root.path(), witness);
  // Characters a shell would act on; passed on untouched, and nothing runs them.
  const std::string url = "https://example.org/x?a=1&b=$(touch%20" + (root.path() / "ran").string() + ");c='d'`id`";
  ASSERT_EQ(open_in_child(root.path(), url), 0);
  // The handler runs on its own after the opener returned: wait for its file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(witness) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(witness)) << "the handler never ran";
  EXPECT_EQ(read_file(witness), url);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "ran"));
}

TEST(Opener, AUrlWithoutAHandlerIsRefused) {
  TempFolder root;
  make_desktop(root.path(), root.path() / "opened.txt");
  EXPECT_EQ(open_in_child(root.path(), "quorvia-test-nohandler://x"), 1);
  EXPECT_EQ(open_in_child(root.path(), "not a url"), 1);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "opened.txt"));
}

}  // namespace
}  // namespace qvr::platform
