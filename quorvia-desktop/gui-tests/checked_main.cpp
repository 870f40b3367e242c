// quorvia-desktop-checked: the desktop program with the GUI tests' script added to every page,
// which reports on the console what the page's calls and events give; never installed.
//
//   QVR_CHECKS_SCRIPT=FILE quorvia-desktop-checked [the program's own arguments]
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quorvia-desktop/desktop_main.hpp"

int main(int argc, char** argv) {
  qvr::desktop_program::DesktopHooks hooks;
  if (const char* file = std::getenv("QVR_CHECKS_SCRIPT")) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    hooks.page_scripts.push_back(text.str());
  }
  return qvr::desktop_program::desktop_main(argc, argv, hooks);
}
