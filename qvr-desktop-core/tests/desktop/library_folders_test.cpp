// Library folders: the marker read and written whole (also by racing and killed processes), the
// folder checks, the cloud-sync and share tests of paths, folder comparison, the copy of a
// library's tree and the removal of a library folder.
#include "qvr-desktop-core/desktop/library_folders.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace library_folders_test {

namespace fs = std::filesystem;
using tabrix::core::test::ChildProcess;
using tabrix::core::test::TempFolder;

// The fields are read as UTC, because sys_days counts from the system clock's epoch.
// clock_at(2025, 1, 2, 3, 4, 5) is therefore the "2025-01-02T03:04:05Z" of kSalesMarker.
platform::ManualClock clock_at(int year, unsigned month, unsigned day, int h, int m, int s) {
  using namespace std::chrono;
  return platform::ManualClock(sys_days(std::chrono::year(year) / month / day) + hours(h) + minutes(m) + seconds(s));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "", so an
// expected empty text does not prove that the file exists.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of its statement, so the text can be read back as soon as this returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no fixed order; sorting lets the tests compare with a
  // fixed list.
  std::ranges::sort(names);
  return names;
}

// Tests compare this byte for byte, so the key order, the two-space indent and the missing newline
// after the last brace all count.
constexpr std::string_view kSalesMarker =
    "{\n"
    "  \"formatVersion\": 1,\n"
    "  \"workspaceId\": 12,\n"
    "  \"workspaceName\": \"Sales\",\n"
    "  \"createdAt\": \"2025-01-02T03:04:05Z\"\n"
    "}";

TEST(LibraryMarkerFile, ANewLibraryGetsTheSixLineMarker) {
  TempFolder temp;
  const auto clock = clock_at(2025, 1, 2, 3, 4, 5);
  // Neither "new" nor "Sales" exists yet, so the call has to make the whole chain of folders.
  const fs::path folder = temp.path() / "new" / "Sales";
  auto made = ensure_library_marker(folder, 12, "Sales", clock);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(file_text(folder / "library.json"), kSalesMarker);
  EXPECT_EQ(made->format_version, 1u);
  EXPECT_EQ(made->workspace_id, 12u);
  EXPECT_EQ(made->workspace_name, "Sales");
  // The marker is the sole entry, so no temporary or probe file may be left beside it.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"library.json"});
  EXPECT_EQ(read_library_marker(folder), made);
}

TEST(LibraryMarkerFile, OpeningAgainKeepsTheFirstMarkerAndAnotherWorkspaceIsRefused) {
  TempFolder temp;
  auto clock = clock_at(2025, 1, 2, 3, 4, 5);
  const fs::path folder = temp.path() / "lib";
  const auto first = ensure_library_marker(folder, 12, "Sales", clock).value();
  // With the clock five hours on, a marker written anew would say 08:04:05 instead of 03:04:05 and
  // differ from the first.
  clock.advance(std::chrono::hours(5));
  // The id decides whose library it is: the same id 12 under the name "Renamed" gets the stored
  // marker back, still named "Sales".
  EXPECT_EQ(ensure_library_marker(folder, 12, "Renamed", clock), first);
  EXPECT_EQ(file_text(folder / "library.json"), kSalesMarker);

  // A different id is refused, and the message names the stored owner "Sales", not the "Finance"
  // that was asked for.
  auto other = ensure_library_marker(folder, 13, "Finance", clock);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            folder.string() + " is the library of another workspace (Sales); choose an empty folder or that "
                              "workspace's own");
  EXPECT_EQ(file_text(folder / "library.json"), kSalesMarker);
}

TEST(LibraryMarkerFile, WhatAFolderMayHoldBeforeItsMarker) {
  // Dot entries and empty folders of the workspace's own store, here "u12", do not stand in the
  // way, but a file anywhere below "u12" does. The store's name is matched whole, so "u120/" is
  // refused for workspace 12.
  struct Case {
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    bool accepted;
  } cases[] = {
      {{}, true},
      {{"u12/", "events/", ".git/"}, true},
      {{"u12/datasets/7/", "events/"}, true},
      {{"u12/catalog.json"}, false},
      {{"u12/datasets/7/frame.bin", "events/"}, false},
      {{".probe-0123", ".DS_Store"}, true},
      {{"u12/", "u13/"}, false},
      {{"notes.txt"}, false},
      {{"events/", "u120/"}, false},
      {{"library.json.bak"}, false},
  };
  const auto clock = clock_at(2025, 1, 2, 3, 4, 5);
  for (const auto& c : cases) {
    // A fresh folder per case keeps a marker made by an accepted case from deciding the next one.
    TempFolder temp;
    const fs::path folder = temp.path() / "lib";
    fs::create_directories(folder);
    for (const auto& entry : c.entries) {
      // The slash is cut off before the path is built; "u12/datasets/7/" becomes three nested
      // folders with no file in them.
      if (entry.ends_with('/')) fs::create_directories(folder / entry.substr(0, entry.size() - 1));
      else write_file(folder / entry, "x");
    }
    auto made = ensure_library_marker(folder, 12, "Sales", clock);
    const std::string what = ::testing::PrintToString(c.entries);
    if (c.accepted) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(made) << what << ": " << made.error().to_string();
      continue;
    }
    ASSERT_FALSE(made) << what;
    EXPECT_EQ(made.error().to_string(),
              folder.string() + " already holds other files; choose an empty folder for the library")
        << what;
    // A refusal must leave the folder unclaimed, or the next opening would find a marker among
    // foreign files.
    EXPECT_FALSE(fs::exists(folder / "library.json")) << what;
  }
}

TEST(LibraryMarkerFile, ReadingTakesAnyOrderAndExtrasAndRefusesTheDamaged) {
  // Key order, unknown keys, trailing white space and a higher format version are accepted. A
  // missing or repeated key, an id given as a string, a negative version and text after the
  // closing brace are not; the repeated workspaceId is refused although both values are 12.
  struct Case {
    std::string_view text;
    bool reads;
  } cases[] = {
      {R"({"createdAt":"2025-01-02T04:04:05+01:00","workspaceName":"Sales","workspaceId":12,"formatVersion":1})", true},
      {R"({"formatVersion":1,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z","x":[1]})", true},
      {R"({"formatVersion":7,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z"})" "\n\t ", true},
      {R"({"formatVersion":1,"workspaceId":12,"workspaceName":"Sales"})", false},
      {R"({"formatVersion":1,"workspaceId":"12","workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z"})", false},
      {R"({"formatVersion":1,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z"} x)", false},
      {R"({"formatVersion":1,"workspaceId":12,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z"})", false},
      {R"({"formatVersion":-1,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z"})", false},
      {R"({"formatVersion":1,"workspaceId":12,"workspaceName":"Sales","createdAt":"2025-01-02T03:04:05Z")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp.path() / "library.json", c.text);
    auto read = read_library_marker(temp.path());
    if (c.reads) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(read->workspace_id, 12u);
      EXPECT_EQ(read->workspace_name, "Sales");
      // The first case is written as 04:04:05+01:00, which is 03:04:05 in UTC, so one expected
      // instant serves all the accepted texts.
      EXPECT_EQ(read->created_at, tabrix::core::parse_rfc3339_utc("2025-01-02T03:04:05Z").value());
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().context, (temp.path() / "library.json").string() + " is damaged") << c.text;
    // Damage carries the parser's error as its cause and names the marker file, while a missing
    // marker, checked below, names the folder and carries the system's error.
    EXPECT_TRUE(std::holds_alternative<tabrix::core::json::Error>(read.error().cause)) << c.text;
  }
  TempFolder empty;
  auto missing = read_library_marker(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), empty.path().string() + " is not a library folder: " +
                                             std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(LibraryMarkerFile, ADamagedMarkerIsNeverReplaced) {
  TempFolder temp;
  // The text breaks off after its first member, as a half-written file would. The bytes are
  // compared again after the refusal, since a rewrite would lose whatever could still be recovered
  // by hand.
  write_file(temp.path() / "library.json", "{\"formatVersion\":1,");
  auto opened = ensure_library_marker(temp.path(), 12, "Sales", clock_at(2025, 1, 2, 3, 4, 5));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().context, (temp.path() / "library.json").string() + " is damaged");
  EXPECT_EQ(file_text(temp.path() / "library.json"), "{\"formatVersion\":1,");
}

// Each child has its own clock, a second apart, so equal answers mean one marker was written and
// the other process took it.
TEST(LibraryMarkerFile, AFifoAtTheMarkersNameIsRefusedWithoutAWait) {
  TempFolder temp;
  // A plain open of a FIFO for reading blocks until some process opens it for writing, and none
  // does here, so a reader that waited would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((temp.path() / "library.json").c_str(), 0600), 0);
  auto read = read_library_marker(temp.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with(temp.path().string() + " is not a library folder")) << read.error().to_string();
  // Opening the library must not wait either, nor take the FIFO for a missing marker and put a new
  // one in its place.
  auto opened = ensure_library_marker(temp.path(), 12, "Sales", clock_at(2025, 1, 2, 3, 4, 5));
  EXPECT_FALSE(opened);
}

TEST(LibraryMarkerFile, TwoProcessesMakingOneLibraryAgreeOnOneMarker) {
  TempFolder temp;
  for (int round = 0; round < 100; ++round) {
    const fs::path folder = temp.path() / std::to_string(round);
    // The two children compete for one folder that does not exist yet, so making the folder is
    // part of the race as well as writing the marker.
    auto reports = tabrix::core::test::run_reporting_children(
        2, [&](std::size_t which, int out, tabrix::core::test::StartGate& gate) {
          // The child's index is the second of its clock, so the competing markers would say
          // 03:04:00 and 03:04:01.
          const auto clock = clock_at(2025, 1, 2, 3, 4, static_cast<int>(which));
          // The gate comes right before the call, so that the time taken to start a process does
          // not separate the two attempts.
          gate.wait_in_child();
          auto made = ensure_library_marker(folder, 12, "Sales", clock);
          // The child's result lives in another process, so it goes back as text: the encoded
          // marker, or a line that starts with "error".
          const std::string report = made ? qvr::connect::encode_library_marker(*made) : "error " + made.error().to_string();
          // A report written only in part gives exit code 1, so the parent does not compare a
          // cut-off text.
          return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
        });
    ASSERT_EQ(reports[0].exit, 0);
    ASSERT_EQ(reports[1].exit, 0);
    // This comes before the comparison because two equal error texts would pass that one. Once the
    // outputs are equal, it holds for the second child too.
    ASSERT_FALSE(reports[0].output.starts_with("error")) << round << ": " << reports[0].output;
    ASSERT_EQ(reports[0].output, reports[1].output) << round;
    ASSERT_EQ(file_text(folder / "library.json"), reports[0].output) << round;
    // The process that came second must also have cleared away whatever it wrote under another
    // name.
    ASSERT_EQ(names_in(folder), std::vector<std::string>{"library.json"}) << round;
  }
}

TEST(LibraryMarkerFile, AWriterKilledAnywhereLeavesNoMarkerOrAWholeOne) {
  TempFolder temp;
  // Counts over all rounds of the folders found with a marker and of those found without one.
  int whole = 0;
  int none = 0;
  for (int round = 0; round < 60; ++round) {
    const fs::path base = temp.path() / std::to_string(round);
    fs::create_directories(base);
    tabrix::core::test::BytePipe steps;
    ChildProcess child([&] {
      // Each side closes the pipe end it does not use. Otherwise the parent could wait forever for
      // a byte from a dead child, because its own open writing end would keep the pipe from
      // reporting its end.
      steps.close_reading();
      const auto clock = clock_at(2025, 1, 2, 3, 4, 5);
      for (int k = 0; k < 100000; ++k) {
        // The byte is sent before the library is made, so the parent's kill can land inside the
        // call that follows it.
        if (!steps.send('k')) return 1;
        if (!ensure_library_marker(base / std::to_string(k), 12, "Sales", clock)) return 2;
      }
      return 0;
    });
    steps.close_writing();
    // Waits for 1 to 7 bytes depending on the round, which moves the kill to different points of
    // the child's work. Having read n bytes, the parent knows that at least n - 1 calls have
    // finished.
    for (int wait = 0; wait < 1 + round % 7; ++wait) ASSERT_TRUE(steps.receive());
    ::kill(child.pid(), SIGKILL);
    // Death by the signal shows that the child was still at work: it had neither finished its loop
    // nor returned 1 or 2 after a failure.
    EXPECT_EQ(child.wait(), -SIGKILL);
    for (const auto& entry : fs::directory_iterator(base)) {
      // A folder without a marker is a permitted result, since the kill may fall between making
      // the folder and putting the marker in place. A marker that is there must be complete.
      if (!fs::exists(entry.path() / "library.json")) {
        ++none;
      } else {
        ++whole;
        ASSERT_EQ(file_text(entry.path() / "library.json"), kSalesMarker) << entry.path();
      }
      // Whatever the writer left, the next opening finishes the library.
      auto again = ensure_library_marker(entry.path(), 12, "Sales", clock_at(2025, 1, 2, 3, 4, 5));
      ASSERT_TRUE(again) << entry.path() << ": " << again.error().to_string();
      ASSERT_EQ(file_text(entry.path() / "library.json"), kSalesMarker);
    }
  }
  EXPECT_GT(whole, 0);
  // Guards against a run that checked almost nothing. The waits guarantee round % 7 finished
  // libraries per round: 8 full cycles of 21 and then 0 + 1 + 2 + 3, so at least 174 in 60 rounds.
  EXPECT_GT(none + whole, 60);
}

TEST(PrepareLibraryFolder, ALocalFolderPassesAndKeepsNoProbe) {
  TempFolder temp;
  const fs::path folder = temp.path() / "a" / "b";
  ASSERT_TRUE(prepare_library_folder(folder, clock_at(2025, 1, 2, 3, 4, 5)));
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder and its missing parent are made and stay; the probe files used for the check must
  // be gone again.
  EXPECT_TRUE(fs::is_empty(folder));
}

// A probe is another process's in flight until it is old by the program's clock, not the
// machine's: one made 9 minutes before the clock's time stays, one made 11 minutes before goes.
TEST(PrepareLibraryFolder, AStoppedCallsProbeGoesOnceOldByTheClock) {
  using namespace std::chrono;
  TempFolder temp;
  // The file times below are set from this same clock, so the ages of 9 and 11 minutes hold
  // whatever date the machine has.
  const auto now = clock_at(2031, 5, 6, 7, 8, 9);
  const auto made_at = [&](minutes before, const char* name) {
    write_file(temp.path() / name, "");
    // The time is set after the write, which would otherwise stamp the file with the machine's
    // time. File times use a clock with its own epoch, hence the conversion.
    fs::last_write_time(temp.path() / name, file_clock::from_sys(now.wall_now() - before));
  };
  made_at(minutes(9), ".probe-young");
  made_at(minutes(11), ".probe-old");
  ASSERT_TRUE(prepare_library_folder(temp.path(), now));
  // The list also shows that the call removed its own probe and not just the old one.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{".probe-young"});
}

TEST(PrepareLibraryFolder, ASecondExclusiveCreationThatSucceedsIsRefused) {
  TempFolder temp;
  std::vector<fs::path> probes;
  // What an NFS v3 mount does: the second exclusive creation of one name succeeds as well.
  auto lenient = [&](const fs::path& path) {
    // The paths are kept to show below that both attempts used one name; a second success under a
    // different name would say nothing about exclusive creation.
    probes.push_back(path);
    std::ofstream(path, std::ios::binary) << "";
    return std::error_code{};
  };
  const auto clock = clock_at(2025, 1, 2, 3, 4, 5);
  auto prepared = prepare_library_folder(temp.path(), clock, lenient);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().to_string(),
            temp.path().string() +
                " does not support exclusive file creation (an NFS v3 mount or an old NAS?). Libraries need SMB 3 "
                "or NFS v4");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], probes[1]);
  const std::string name = probes[0].filename().string();
  EXPECT_TRUE(name.starts_with(".probe-")) << name;
  // Seven characters for ".probe-" and then 32 lowercase hex digits, which the next line checks
  // from position 7 on.
  EXPECT_EQ(name.size(), 7u + 32u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos) << name;
  // The probe that was really created is removed even though the folder is refused.
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // Any other failure of the second creation is no proof either.
  auto second_fails = [n = 0](const fs::path& path) mutable {
    // The first call makes a real probe, so there is something to clean up. The second reports an
    // I/O error, which is not the "already exists" answer that would show exclusive creation at
    // work.
    if (n++ == 0) return create_file_exclusively(path);
    return std::make_error_code(std::errc::io_error);
  };
  EXPECT_FALSE(prepare_library_folder(temp.path(), clock, second_fails));
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(PrepareLibraryFolder, RefusalsBeforeAndAtTheFirstProbe) {
  TempFolder temp;
  const fs::path synced = temp.path() / "Dropbox" / "lib";
  const auto clock = clock_at(2025, 1, 2, 3, 4, 5);
  auto refused = prepare_library_folder(synced, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LibraryFolderError::cloud_synced(synced));
  // The path is judged before anything is created, so not even the parent folder appears inside a
  // synced tree.
  EXPECT_FALSE(fs::exists(temp.path() / "Dropbox"));

  const auto denied = std::make_error_code(std::errc::permission_denied);
  // The refusal comes from the passed function and not from file permissions, which would not stop
  // a test run as root.
  auto unwritable = prepare_library_folder(temp.path() / "ro", clock, [&](const fs::path&) { return denied; });
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().to_string(), (temp.path() / "ro").string() + " cannot be written: " + denied.message());

  write_file(temp.path() / "file", "x");
  // The parent is a regular file, so making the folder already fails and the error speaks of
  // creating it, not of writing to it.
  auto not_a_folder = prepare_library_folder(temp.path() / "file" / "lib", clock);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().context, "could not create " + (temp.path() / "file" / "lib").string());
}

TEST(CloudSyncFolder, PathComponentsAndTheOneDriveVariables) {
  // The lookup below refers to this map, so changes made between the groups of cases take effect
  // at once. std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> variables;
  const qvr::platform::EnvironmentLookup environment = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  // Names are compared without regard to case and as whole path components: "DROPBOX" counts,
  // "Dropboxes" and "dropbox.txt" do not. An ending after " - " is allowed but "-old" is not, and
  // a name that starts with "OneDrive" may go on, as in "OneDriveTemp". A byte that is not valid
  // UTF-8 elsewhere in the path does not hide the match.
  struct Case {
    std::string path;
    bool synced;
  } plain[] = {
      {"/home/u/Dropbox/lib", true},
      {"/home/u/OneDrive - Contoso/Libs", true},
      {"/home/u/OneDriveTemp/x", true},
      {"/home/u/DROPBOX", true},
      {"/home/u/Google Drive/lib", true},
      {"/home/u/Library/Mobile Documents/com~apple~CloudDocs/x", true},
      {"/home/u/iCloud~/y", true},
      {"/home/u/Box Sync", true},
      {"/home/u/pCloud - work/x", true},
      {"/home/u/DropboxOneDrive", true},
      {"/home/\xff/Dropbox/lib", true},
      {"/home/u/Dropboxes/x", false},
      {"/data/mydrive", false},
      {"/home/u/dropbox.txt", false},
      {"/home/u/Dropbox-old", false},
      {"/home/u/notonedrive/x", false},
      {"/", false},
  };
  for (const auto& c : plain) EXPECT_EQ(is_cloud_sync_folder(c.path, environment), c.synced) << c.path;

  variables["OneDrive"] = "/home/u/Stuff";
  // An empty value must be passed over: every path begins with the empty text, so "/home/u/Other"
  // would otherwise count as synced.
  variables["OneDriveCommercial"] = "";
  // The variable's value is matched as the beginning of the path's text, ignoring case. That is
  // why "/home/u/stuffing" counts, while "/home/u", shorter than the value, does not.
  Case with_variable[] = {
      {"/home/u/Stuff/libs/a", true},
      {"/HOME/U/STUFF", true},
      {"/home/u/stuffing", true},
      {"/home/u/Other", false},
      {"/home/u", false},
  };
  for (const auto& c : with_variable) EXPECT_EQ(is_cloud_sync_folder(c.path, environment), c.synced) << c.path;

  variables.clear();
  // The bytes C3 84 and C3 A4 are the UTF-8 forms of capital and small a with diaeresis, so
  // ignoring case has to reach beyond ASCII.
  variables["OneDriveConsumer"] = "/Srv/\xC3\x84rger";
  EXPECT_TRUE(is_cloud_sync_folder("/srv/\xC3\xA4rger/lib", environment));
  // FF never occurs in valid UTF-8. Such a value matches nothing, not even a path that begins with
  // the same bytes.
  variables["OneDriveConsumer"] = "/srv/\xff";
  EXPECT_FALSE(is_cloud_sync_folder("/srv/\xff/lib", environment));
}

TEST(NetworkOrMountedPath, ByTheTextsBeginning) {
  // The text alone decides, with its case and its closing slash: "/mnt/data" counts, "/Mnt/data"
  // and a bare "/mnt" do not. None of these paths has to exist.
  const std::pair<std::string_view, bool> cases[] = {
      {"\\\\server\\share", true}, {"//server/share", true}, {"/mnt/data", true},
      {"/media/usb/lib", true},    {"/net/host/x", true},    {"/Volumes/Disk", true},
      {"/Mnt/data", false},        {"/mnt", false},          {"Z:\\lib", false},
      {"/", false},                {"", false},              {"/home/u/mnt/x", false},
  };
  for (const auto& [path, shared] : cases) EXPECT_EQ(is_network_or_mounted_path(path), shared) << path;
}

TEST(SameFolder, ResolvesWhenBothExistAndComparesTheTextOtherwise) {
  TempFolder temp;
  const fs::path a = temp.path() / "a";
  fs::create_directories(a / "inner");
  fs::create_directory_symlink(a, temp.path() / "link");
  const std::string t = temp.path().string();
  // Existing folders are equal when links and ".." lead to the same place. For missing ones,
  // doubled slashes, "." and a trailing slash are ignored, but ".." is not folded, so
  // "gone/../gone" differs from "gone". Backslashes equal slashes, and just the drive letter
  // ignores case.
  struct Case {
    std::string first;
    std::string second;
    bool same;
  } cases[] = {
      {t + "/link", t + "/a", true},
      {t + "/a/../a", t + "/a", true},
      {t + "/a/inner/..", t + "/link/", true},
      {t + "/a", t + "/a/inner", false},
      {t + "/gone/../gone", t + "/gone", false},
      {"/no/such//dir/./x/", "/no/such/dir/x", true},
      {"/no/such/Dir", "/no/such/dir", false},
      {"no/such", "/no/such", false},
      {"C:\\Libs\\A", "C:/Libs/A/", true},
      {"c:\\Libs\\A", "C:\\Libs\\A", true},
      {"C:\\Libs\\A", "c:\\libs\\a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(c.first, c.second), c.same) << c.first << " ~ " << c.second;
    // The answer must not depend on which folder is named first.
    EXPECT_EQ(same_folder(c.second, c.first), c.same) << c.second << " ~ " << c.first;
  }
}

TEST(CopyLibraryTree, CopiesTheStoreAndLeavesOutEventsLocksAndTemporaryFiles) {
  TempFolder temp;
  const fs::path library = temp.path() / "old";
  const fs::path target = temp.path() / "new";
  write_file(library / "library.json", std::string(kSalesMarker));
  write_file(library / "u12" / "catalog.json", std::string(1000, 'c'));
  write_file(library / "u12" / "datasets" / "7" / "frame.bin", std::string(300000, '\x07'));
  write_file(library / "u12" / "datasets" / "7" / "lease.qvrlock", "held");
  write_file(library / "u12" / "datasets" / "7" / "pins.json.qvrtmp-abc", "half");
  write_file(library / "u12" / "empty" / ".keep", "");
  write_file(library / "events" / "n1.json", "{}");
  write_file(library / "events" / "deep" / "n2.json", "{}");
  // The name "events" is left out at the top of the library alone; deeper down it is an ordinary
  // file. Its 33 characters are the size expected below.
  write_file(library / "notes" / "events", "a file named events below the top");
  write_file(temp.path() / "outside.txt", "pointed at");
  fs::create_symlink(temp.path() / "outside.txt", library / "u12" / "linked.txt");

  fs::create_directories(target);
  std::vector<CopiedFile> copied;
  auto done = copy_library_tree(library, target, library, copied);
  ASSERT_TRUE(done) << done.error().to_string();
  // Folders are listed in no fixed order, so the record is sorted by path before it is compared.
  std::ranges::sort(copied, {}, &CopiedFile::relative);
  const std::vector<CopiedFile> expected = {
      {"library.json", kSalesMarker.size()},
      {"notes/events", 33},
      {"u12/catalog.json", 1000},
      {"u12/datasets/7/frame.bin", 300000},
      {"u12/empty/.keep", 0},
      {"u12/linked.txt", 10},
  };
  EXPECT_EQ(copied, expected);
  for (const auto& file : expected) EXPECT_EQ(file_text(target / file.relative), file_text(library / file.relative));
  EXPECT_FALSE(fs::exists(target / "events"));
  EXPECT_FALSE(fs::exists(target / "u12" / "datasets" / "7" / "lease.qvrlock"));
  EXPECT_FALSE(fs::exists(target / "u12" / "datasets" / "7" / "pins.json.qvrtmp-abc"));
  // The link arrives as a regular file with the 10 bytes of "pointed at", so the new library does
  // not depend on a path outside it.
  EXPECT_FALSE(fs::is_symlink(target / "u12" / "linked.txt"));

  // Copying again replaces what is there.
  write_file(library / "u12" / "catalog.json", "short");
  copied.clear();
  ASSERT_TRUE(copy_library_tree(library, target, library, copied));
  // The earlier copy had 1000 bytes; overwriting without cutting the file short would leave 995 of
  // them behind the new text.
  EXPECT_EQ(file_text(target / "u12" / "catalog.json"), "short");
}

TEST(CopyLibraryTree, AFileThatCannotBeReadStopsTheCopyNamingItsRelativePath) {
  TempFolder temp;
  struct Case {
    // Puts something at the given path that is listed but cannot be copied as a file. The folder
    // link points at the temporary folder, which holds the library itself, so following it would
    // lead back to the same link.
    std::function<void(const fs::path&)> make;
    std::errc error;
  } cases[] = {
      {[&](const fs::path& at) { fs::create_symlink(temp.path() / "missing", at); }, std::errc::no_such_file_or_directory},
      // A reader that waited for a writer would never end the copy.
      {[](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::errc::invalid_argument},
      {[&](const fs::path& at) { fs::create_directory_symlink(temp.path(), at); }, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    const fs::path library = temp.path() / "old";
    // The cases share their paths, so the last one's entries must go first. remove_all deletes a
    // link and not its target, so the temporary folder survives the folder link.
    fs::remove_all(library);
    fs::remove_all(temp.path() / "new");
    write_file(library / "u12" / "a.json", "a");
    c.make(library / "u12" / "gone.json");
    fs::create_directories(temp.path() / "new");
    std::vector<CopiedFile> copied;
    auto done = copy_library_tree(library, temp.path() / "new", library, copied);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "could not copy u12/gone.json: " + std::make_error_code(c.error).message());
    // Whether a.json was copied before the failure depends on the listing order, so both 0 and 1
    // are right.
    EXPECT_LE(copied.size(), 1u);
  }

  std::vector<CopiedFile> none;
  auto unlisted = copy_library_tree(temp.path() / "nothing", temp.path() / "new", temp.path() / "nothing", none);
  ASSERT_FALSE(unlisted);
  // Here the library folder itself is missing, so the cause is checked and not a message with a
  // relative path.
  EXPECT_EQ(unlisted.error().cause, LibraryFolderError::Cause(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(RemoveLibraryFolder, AnOpenLibraryUnderAnySpellingIsInUse) {
  TempFolder temp;
  const fs::path library = temp.path() / "lib";
  ASSERT_TRUE(ensure_library_marker(library, 12, "Sales", clock_at(2025, 1, 2, 3, 4, 5)));
  fs::create_directory_symlink(library, temp.path() / "link");
  // The open list and the folder to remove are spelled differently on purpose; comparing their
  // texts would miss the match and delete an open library.
  const std::vector<fs::path> open_via_link = {temp.path() / "link"};
  const std::vector<fs::path> open_plain = {library};
  const std::pair<fs::path, const std::vector<fs::path>*> cases[] = {
      {library, &open_via_link},
      {temp.path() / "lib" / ".." / "lib", &open_plain},
      {temp.path() / "link", &open_plain},
  };
  for (const auto& [named, open] : cases) {
    auto removed = remove_library_folder(named, *open);
    ASSERT_FALSE(removed) << named;
    EXPECT_EQ(removed.error().code, "inUse");
    EXPECT_EQ(removed.error().message, "That library is open; close it first.");
    // The marker is still whole, so the check for open libraries came before any deletion.
    EXPECT_EQ(file_text(library / "library.json"), kSalesMarker);
  }
}

TEST(RemoveLibraryFolder, DeletesTheLibraryButNotWhatItsLinksPointAt) {
  TempFolder temp;
  const fs::path library = temp.path() / "lib";
  ASSERT_TRUE(ensure_library_marker(library, 12, "Sales", clock_at(2025, 1, 2, 3, 4, 5)));
  write_file(library / "u12" / "catalog.json", "{}");
  write_file(temp.path() / "keep" / "precious.txt", "mine");
  fs::create_directory_symlink(temp.path() / "keep", library / "u12" / "folder-link");
  fs::create_symlink(temp.path() / "keep" / "precious.txt", library / "file-link");
  // Another open library, here one that does not even exist on disk, must not hold up the removal.
  const std::vector<fs::path> open = {temp.path() / "other"};

  ASSERT_TRUE(remove_library_folder(library, open));
  EXPECT_FALSE(fs::exists(library));
  // A removal that followed folder-link would have emptied "keep"; the links go, and what they
  // point at stays.
  EXPECT_EQ(file_text(temp.path() / "keep" / "precious.txt"), "mine");
  EXPECT_EQ(names_in(temp.path() / "keep"), std::vector<std::string>{"precious.txt"});
}

// What a removal stopped after its marker leaves is an empty folder, and the next removal takes it;
// a folder that holds anything at all without a marker is still no library.
TEST(RemoveLibraryFolder, AnEmptyFolderIsWhatARemovalLeftAndGoes) {
  TempFolder temp;
  fs::create_directories(temp.path() / "left");
  write_file(temp.path() / "events-only" / "events" / "1.json", "{}");
  // A new library could be made in a folder with nothing but an empty "u12", yet removal refuses
  // it: without a marker, only a folder with no entries at all is taken.
  fs::create_directories(temp.path() / "empty-store" / "u12");
  EXPECT_TRUE(remove_library_folder(temp.path() / "left", {}));
  EXPECT_FALSE(fs::exists(temp.path() / "left"));
  for (const char* name : {"events-only", "empty-store"}) {
    auto refused = remove_library_folder(temp.path() / name, {});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().message.starts_with((temp.path() / name).string() + " is not a library folder"))
        << refused.error().message;
    EXPECT_TRUE(fs::exists(temp.path() / name)) << name;
  }
  // A folder that does not exist is an error and not a removal already done.
  EXPECT_FALSE(remove_library_folder(temp.path() / "absent", {}));
}

TEST(RemoveLibraryFolder, AFolderWhoseMarkerDoesNotReadIsNeverDeleted) {
  TempFolder temp;
  write_file(temp.path() / "plain" / "data.txt", "x");
  // A marker that exists but does not parse gives no proof of a library, so it protects the folder
  // just as a missing one does.
  write_file(temp.path() / "damaged" / "library.json", "{");
  auto plain = remove_library_folder(temp.path() / "plain", {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "failed");
  EXPECT_EQ(plain.error().message, (temp.path() / "plain").string() + " is not a library folder: " +
                                       std::make_error_code(std::errc::no_such_file_or_directory).message());
  auto damaged = remove_library_folder(temp.path() / "damaged", {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "failed");
  // Only the beginning is compared, because the parser's own description of the damage follows it.
  EXPECT_TRUE(damaged.error().message.starts_with((temp.path() / "damaged" / "library.json").string() + " is damaged: "))
      << damaged.error().message;
  // Both folders must keep their contents: the marker is read before anything is deleted.
  EXPECT_TRUE(fs::exists(temp.path() / "plain" / "data.txt"));
  EXPECT_TRUE(fs::exists(temp.path() / "damaged" / "library.json"));
}

}  // namespace library_folders_test
}  // namespace qvr::desktop
