// The asset generator as the build runs it: its refusals stop the build with the path named, and a
// run that changes nothing leaves its outputs alone, so that nothing is rebuilt after it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {
namespace {

namespace fs = std::filesystem;
using tabrix::core::test::shell_quoted;
using tabrix::core::test::TempFolder;

struct ToolRun {
  // Stays -1 until the tool has ended, so it can't be mistaken for a real exit code.
  int status = -1;
  std::string errors;
};

// Runs the generator through the shell with the output name t, waits for it to end and returns its
// exit code with what it wrote to standard error. Each of files has the form key=path.
ToolRun run_assetgen(const fs::path& out, const fs::path& root, const std::vector<std::string>& files = {}) {
  std::string command = std::string(QVR_ASSETGEN) + " --name t --out " + shell_quoted(out.string()) + " " +
                        shell_quoted(root.string());
  for (const std::string& f : files) command += " --file " + shell_quoted(f);
  // The order of the redirections matters: standard error is first sent to the pipe, then standard
  // output is dropped. The other way round both would be dropped.
  FILE* pipe = ::popen((command + " 2>&1 >/dev/null").c_str(), "r");
  ToolRun run;
  char buf[4096];
  // Reads to the end before pclose, because a tool still writing to a full pipe would not finish.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.errors.append(buf, n);
  run.status = tabrix::core::test::exit_code_of(::pclose(pipe));
  return run;
}

TEST(Assetgen, EqualKeysAndUnreadableFilesStopTheRunNamingThePath) {
  // Root can read a file whatever its permission bits say, so the case that removes them would not
  // fail for root.
  const bool root_reads_anyway = ::geteuid() == 0;
  const fs::path nowhere = "/nonexistent/missing.txt";
  // Each case: the --file arguments and the paths the message names, over a folder of its own.
  const struct {
    // arrange prepares the site folder and returns the file arguments, and named returns the paths
    // the message must contain. They are functions because the folder's path is known only once
    // the loop has made it.
    std::string_view name;
    std::function<std::vector<std::string>(const fs::path& site)> arrange;
    std::function<std::vector<std::string>(const fs::path& site)> named;
  } cases[] = {
      {"a file given under a folder file's key",
       [](const fs::path& site) { return std::vector<std::string>{"/index.html=" + (site / "sub/page.html").string()}; },
       [](const fs::path& site) {
         // Two files claim the key /index.html, so the message has to name both.
         return std::vector<std::string>{(site / "index.html").string(), (site / "sub/page.html").string()};
       }},
      {"a missing file", [&](const fs::path&) { return std::vector<std::string>{"/gone.txt=" + nowhere.string()}; },
       [&](const fs::path&) { return std::vector<std::string>{nowhere.string()}; }},
      {"a folder given as a file",
       [](const fs::path& site) { return std::vector<std::string>{"/sub=" + (site / "sub").string()}; },
       [](const fs::path& site) { return std::vector<std::string>{(site / "sub").string()}; }},
      {"a dangling link in the folder",
       [&](const fs::path& site) {
         // The link itself exists and its target does not, so a walk of the folder finds a name it
         // can't open.
         fs::create_symlink(nowhere, site / "link.txt");
         return std::vector<std::string>{};
       },
       [](const fs::path& site) { return std::vector<std::string>{(site / "link.txt").string()}; }},
      {"a file nobody may read",
       [](const fs::path& site) {
         std::ofstream(site / "secret.txt") << "secret";
         fs::permissions(site / "secret.txt", fs::perms::none);
         return std::vector<std::string>{};
       },
       [](const fs::path& site) { return std::vector<std::string>{(site / "secret.txt").string()}; }},
  };
  for (const auto& c : cases) {
    if (c.name == "a file nobody may read" && root_reads_anyway) continue;
    // A new folder for each case keeps the link or the unreadable file of one case out of the
    // next.
    TempFolder folder;
    const fs::path site = folder.path() / "site";
    fs::create_directories(site / "sub");
    folder.write("site/index.html", "<p>site</p>");
    folder.write("site/sub/page.html", "<p>page</p>");
    // arrange runs after the two pages have been written, since it adds to the same folder, and
    // before the tool starts.
    const ToolRun run = run_assetgen(folder.path() / "out", site, c.arrange(site));
    EXPECT_EQ(run.status, 1) << c.name;
    for (const std::string& path : c.named(site)) {
      EXPECT_NE(run.errors.find(path), std::string::npos) << c.name << ": " << run.errors;
    }
    // A refused run must leave no source file behind that a build could pick up.
    EXPECT_FALSE(fs::exists(folder.path() / "out" / "t.cpp")) << c.name;
  }
}

TEST(Assetgen, ARunThatChangesNothingLeavesItsOutputsAlone) {
  TempFolder folder;
  folder.write("index.html", "<script>1</script>");
  const fs::path out = folder.path() / "out";
  // The root has to be a folder: given a single file the tool stops with 1.
  ASSERT_EQ(run_assetgen(out, folder.path() / "index.html").status, 1);
  fs::create_directories(folder.path() / "site");
  folder.write("site/index.html", "<script>1</script>");
  ASSERT_EQ(run_assetgen(out, folder.path() / "site").status, 0);
  std::vector<fs::file_time_type> first;
  // The times are taken after the first good run, in the same order of names as in the loop below.
  for (const char* name : {"t.cpp", "t.hpp", "t.S", "t.bin"}) first.push_back(fs::last_write_time(out / name));
  ASSERT_EQ(run_assetgen(out, folder.path() / "site").status, 0);
  std::size_t i = 0;
  // Writing the same bytes again would still move the time, so equal times mean that the file was
  // not written.
  for (const char* name : {"t.cpp", "t.hpp", "t.S", "t.bin"}) EXPECT_EQ(fs::last_write_time(out / name), first[i++]) << name;
}

}  // namespace
}  // namespace qvr::shell
