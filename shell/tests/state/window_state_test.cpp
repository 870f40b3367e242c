// The windows' places file: kept across runs, a workbench or document window's entry gone once it
// closed, a damaged file starting empty, and Python's json reading what is written and writing
// what is read.
#include "shell/state/window_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {
namespace {

using tabrix::core::test::TempFolder;

// Each of the four flags is the opposite of its default and x is negative, so a member lost or a
// sign dropped on the way through the file makes the comparison fail.
const WindowPlace kMain{.x = -1200, .y = 40, .width = 1440, .height = 900, .maximized = true, .visible = false,
                        .decorated = false, .fullscreen = true};
// Leaves the four flags at their defaults: not maximized, visible, decorated, not fullscreen.
const WindowPlace kSignin{.x = 10, .y = 20, .width = 480, .height = 640};

// The inner block ends the first run before the second object reads the folder. "signin" is stored
// by closed() alone, without an earlier remember(), and the second place given for "main" replaces
// the first.
TEST(WindowStateFile, PlacesComeBackInTheNextRunAndAClosedMainWindowKeepsItsLastPlace) {
  TempFolder data;
  {
    WindowStateFile file(data.path());
    EXPECT_EQ(file.restored("main"), std::nullopt);
    ASSERT_TRUE(file.remember("main", {.x = 1, .y = 2, .width = 3, .height = 4}));
    ASSERT_TRUE(file.remember("main", kMain));
    ASSERT_TRUE(file.closed("signin", kSignin));
  }
  WindowStateFile again(data.path());
  EXPECT_EQ(again.restored("main"), kMain);
  EXPECT_EQ(again.restored("signin"), kSignin);
  // The temporary file must not be left behind once the changes are written.
  EXPECT_FALSE(std::filesystem::exists(data.path() / kWindowStateTempFileName));
}

TEST(WindowStateFile, AWorkbenchOrDocumentWindowsEntryIsGoneOnceItClosed) {
  TempFolder data;
  WindowStateFile file(data.path());
  ASSERT_TRUE(file.remember("main", kMain));
  ASSERT_TRUE(file.remember("workbench-7", kSignin));
  ASSERT_TRUE(file.remember("doc-3", kSignin));
  // A second reader finds the place while `file` is still in use, so the change is on disk by the
  // time remember() returns.
  EXPECT_EQ(WindowStateFile(data.path()).restored("main"), kMain);
  // closed() is handed a place here too, but for these labels it removes the entry instead of
  // storing it.
  ASSERT_TRUE(file.closed("workbench-7", kSignin));
  ASSERT_TRUE(file.closed("doc-3", kSignin));
  EXPECT_EQ(file.restored("workbench-7"), std::nullopt);
  WindowStateFile again(data.path());
  EXPECT_EQ(again.restored("workbench-7"), std::nullopt);
  EXPECT_EQ(again.restored("doc-3"), std::nullopt);
  EXPECT_EQ(again.restored("main"), kMain);
}

// The first run never calls closed(), as after a crash, so "workbench-1" is still in the file. The
// next object drops it while loading and keeps "main".
TEST(WindowStateFile, EntriesThatARunLeftForWindowsThatNeverComeBackAreDroppedAtTheNextStart) {
  TempFolder data;
  {
    WindowStateFile crashed(data.path());
    ASSERT_TRUE(crashed.remember("workbench-1", kSignin));
    ASSERT_TRUE(crashed.remember("main", kMain));
  }
  WindowStateFile next(data.path());
  EXPECT_EQ(next.restored("workbench-1"), std::nullopt);
  EXPECT_EQ(next.restored("main"), kMain);
}

TEST(WindowStateFile, OnlyWorkbenchAndDocumentLabelsAreDroppedAtClose) {
  // A label is dropped when it starts with "workbench-" or "doc-", even with nothing after the
  // hyphen. The match is case-sensitive and only at the start, so "doc", "my-workbench-1" and
  // "Workbench-1" are kept, as is the empty label.
  const std::pair<const char*, bool> cases[] = {
      {"main", true},         {"signin", true},      {"workbench-1", false}, {"workbench-", false},
      {"doc-x", false},       {"doc", true},         {"workbench", true},    {"my-workbench-1", true},
      {"Workbench-1", true},  {"", true},
  };
  for (const auto& [label, kept] : cases) EXPECT_EQ(WindowStateFile::kept_after_close(label), kept) << label;
}

TEST(WindowStateFile, ADamagedFileStartsEmptyAndIsReplacedByTheNextChange) {
  // One bad member is enough to reject the file: missing, of the wrong type, or out of range.
  // 1e400 is more than a double holds, and 4294967296 is 2^32, which a plain cut to 32 bits would
  // turn into 0.
  const std::string damaged[] = {
      "",
      "{",
      "[]",
      R"({"main":{"x":1,"y":2,"width":3}})",
      R"({"main":{"x":"1","y":2,"width":3,"height":4}})",
      R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":null}})",
      R"({"main":{"x":1e400,"y":2,"width":3,"height":4}})",
      R"({"main":{"x":4294967296,"y":2,"width":3,"height":4}})",
      R"({"main":{"x":1,"y":2,"width":3,"height":4}} trailing)",
      // Past the bound, though well formed.
      R"({"main":{"x":1,"y":2,"width":3,"height":4},"pad":")" + std::string(kMaxWindowStateBytes, ' ') + "\"}",
  };
  for (const std::string& text : damaged) {
    TempFolder data;
    data.write(kWindowStateFileName, text);
    WindowStateFile file(data.path());
    EXPECT_EQ(file.restored("main"), std::nullopt) << text.substr(0, 80);
    // A damaged file must not block later changes, and the fresh reader below shows that the new
    // content replaced it.
    ASSERT_TRUE(file.remember("signin", kSignin));
    EXPECT_EQ(WindowStateFile(data.path()).restored("signin"), kSignin);
  }
}

// The unknown member is an object, so passing over it means skipping a nested value and still
// reading "maximized" after it.
TEST(WindowStateFile, UnknownMembersArePassedOverAndAbsentStatesTakeTheirDefaults) {
  TempFolder data;
  data.write(kWindowStateFileName,
             R"({"main":{"x":5,"y":6,"width":700,"height":800,"monitor":{"name":"HDMI-1"},"maximized":true},)"
             R"("other":{"x":0,"y":0,"width":1,"height":1,"visible":false}})");
  WindowStateFile file(data.path());
  EXPECT_EQ(file.restored("main"), (WindowPlace{.x = 5, .y = 6, .width = 700, .height = 800, .maximized = true}));
  EXPECT_EQ(file.restored("other"), (WindowPlace{.x = 0, .y = 0, .width = 1, .height = 1, .visible = false}));
}

TEST(WindowStateFile, PythonsJsonReadsWhatIsWrittenMemberForMember) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder data;
  WindowStateFile file(data.path());
  ASSERT_TRUE(file.remember("main", kMain));
  // The quotes and the accented letter make the writer escape or encode the label, which Python
  // then has to read back as the same text.
  ASSERT_TRUE(file.remember("signin \"quoted\" é", kSignin));
  // The script takes the path from the first line of the file named by its argument. It prints
  // each place's keys in file order, so the order of the members is checked as well as their
  // values.
  const auto read = tabrix::core::test::python_output(R"(
import json, sys
path = open(sys.argv[1]).read().splitlines()[0]
doc = json.load(open(path, encoding="utf-8"))
for label in sorted(doc):
    place = doc[label]
    print(json.dumps(label), list(place), *(json.dumps(place[k]) for k in place))
)",
                                                      std::vector<std::string>{(data.path() / kWindowStateFileName).string()});
  ASSERT_TRUE(read);
  // The order in which the members are written; changing it in the writer breaks this test.
  const std::string keys = "['x', 'y', 'width', 'height', 'maximized', 'visible', 'decorated', 'fullscreen']";
  EXPECT_EQ(*read, "\"main\" " + keys + " -1200 40 1440 900 true false false true\n" +
                       "\"signin \\\"quoted\\\" \\u00e9\" " + keys + " 10 20 480 640 false true true false\n");
}

}  // namespace
}  // namespace qvr::shell
