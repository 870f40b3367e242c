/*
 * Pins down how settings are stored as JSON and what the helpers around them return. Most file
 * tests put exact bytes in a temporary folder, read them with read_settings_file and compare the
 * state, the settings or the bytes written back. Reading tells a missing file from an unreadable
 * one, and both give default settings. Failed writes must leave the target as it was and no
 * temporary file beside it. The later tests work on Settings values in memory: how long a sign-in
 * counts, the computer id, the recent list and the library folders.
 */
#include "qvr-desktop-core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::settings_file_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::test::TempFolder;

// For literals known to parse: the result is dereferenced without a check.
core::UtcDateTime settings_time(std::string_view text) { return *core::parse_rfc3339_utc(text); }

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, so it
// compares equal to an empty file.
std::string settings_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Sets (or, with nothing, unsets) an environment variable for its lifetime.
class SettingsEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive a
  // later setenv or unsetenv of the same name.
  SettingsEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left as an empty string, since the
  // computer id tests tell the two apart.
  ~SettingsEnv() {
    if (before_)
      ::setenv(name_, before_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  SettingsEnv(const SettingsEnv&) = delete;
  SettingsEnv& operator=(const SettingsEnv&) = delete;

 private:
  // Borrowed, not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  // Empty when the variable was not set, which differs from holding an empty string.
  std::optional<std::string> before_;
};

// The exact text of Settings{}. keepRunning and typedTexts are absent because they are written
// only when they hold something.
constexpr std::string_view kDefaultDocument = R"({
  "identity": null,
  "signedInAt": null,
  "libraryFolders": {},
  "recent": [],
  "startAtSignIn": false,
  "startAtSignInAsked": false,
  "computerId": "",
  "scheduledLibraries": []
})";

/// A document that uses every member, so that a refusal visibly loses all of it.
constexpr std::string_view kFullDocument = R"({
  "identity": {
    "userId": 42,
    "name": "Ann",
    "workspaces": [
      {
        "workspaceId": 12,
        "name": "Sales",
        "role": "editor",
        "ownerId": 7,
        "saveAsDataset": true
      }
    ]
  },
  "signedInAt": "2025-03-04T05:06:07.250Z",
  "libraryFolders": {
    "9": "/srv/nine",
    "12": "/home/ann/Sales é\t"
  },
  "recent": [
    {
      "path": "/home/ann/q1.qvrr",
      "name": "Q1 \"final\"",
      "openedAt": "2025-03-01T10:00:00Z"
    }
  ],
  "keepRunning": false,
  "startAtSignIn": true,
  "startAtSignInAsked": true,
  "computerId": "DESK-7/0123456789ab",
  "scheduledLibraries": [
    3,
    12
  ],
  "typedTexts": [
    {
      "userId": 0,
      "textHash": "ab",
      "target": "pg",
      "approvedAt": "2025-01-01T00:00:00.000001Z"
    }
  ]
})";

/// `base` with each `from` replaced by its `to`.
std::string settings_text_with(std::string_view base,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // Only the first occurrence of each `from` is replaced, in the text as earlier pairs left it. A
  // `from` that is not found fails the test, so a case can't pass unnoticed with an unchanged
  // document.
  std::string text(base);
  for (const auto& [from, to] : changes) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

/// The default document with `changes`: a whole expected text.
std::string default_document_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  return settings_text_with(kDefaultDocument, changes);
}

TEST(SettingsFileTest, DefaultDocumentIsByteExact) {
  EXPECT_EQ(settings_text(Settings{}), kDefaultDocument);
  TempFolder folder;
  const fs::path path = folder.path() / "settings.json";
  ASSERT_TRUE(write_settings_file(Settings{}, path));
  EXPECT_EQ(settings_file_bytes(path), kDefaultDocument) << "eight members, no final line feed";
  EXPECT_FALSE(fs::exists(folder.path() / "settings.json.tmp"));
}

// Equality of the whole text also fixes details such as folder 9 before 12 and the width of time
// fractions: .250Z, .000001Z and none at all each come back as they were.
TEST(SettingsFileTest, FullDocumentReadsAndIsWrittenBackAsItWas) {
  TempFolder folder;
  const fs::path path = folder.write("settings.json", kFullDocument);
  const LoadedSettings loaded = read_settings_file(path);
  ASSERT_EQ(loaded.state, SettingsFileState::Read);
  EXPECT_EQ(loaded.settings.identity->workspaces.at(0).owner_id, 7u);
  // The raw é stays UTF-8, while the two characters \t in the JSON become one real tab.
  EXPECT_EQ(loaded.settings.library_folders.at(12), "/home/ann/Sales \u00e9\t");
  EXPECT_EQ(loaded.settings.keep_running, false);
  EXPECT_EQ(settings_text(loaded.settings), kFullDocument);
}

// Python parses our text and prints it again, so a difference in indentation, spacing or escaping
// shows. It keeps members in the order it read them, so their order is not tested here.
TEST(SettingsFileTest, WrittenFormIsPythonsIndentedForm) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const fs::path path = folder.write("settings.json", kFullDocument);
  Settings settings = load_settings(path);
  // Covers the edges of escaping: the control byte 01 and the backslash must be escaped, while
  // DEL, just above the printable range, is written raw.
  settings.recent.push_back({"/tmp/\x01\x7f", "control \\ and DEL", settings_time("2025-01-02T03:04:05Z")});
  const std::string text = settings_text(settings);
  const auto python = core::test::run_program(
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, "
      "ensure_ascii=False))'",
      text);
  ASSERT_TRUE(python);
  EXPECT_EQ(*python, text);
}

// The text is owned, because most cases are built at run time from the full document.
struct SettingsRefusalCase {
  const char* name;
  std::string text;
};

// One fault anywhere refuses the whole document. As the full document sets every member, defaults
// that come back show that nothing was kept from the parts before or after the fault.
TEST(SettingsFileTest, AnyFaultGivesTheDefaults) {
  const std::string full(kFullDocument);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    return settings_text_with(kFullDocument, {{from, to}});
  };
  const SettingsRefusalCase cases[] = {
      {"truncated", full.substr(0, full.size() / 2)},
      {"text after the brace", full + " x"},
      {"a second document after the brace", full + "{}"},
      {"a byte-order mark", "\xEF\xBB\xBF" + full},
      {"bad UTF-8 in a text", replaced("DESK-7/", "DESK-\xff/")},
      {"a key twice", replaced(R"("startAtSignIn": true,)", R"("startAtSignIn": true, "startAtSignIn": true,)")},
      {"startAtSignIn null", replaced(R"("startAtSignIn": true)", R"("startAtSignIn": null)")},
      {"-1 in scheduledLibraries", replaced("    3,", "    -1,")},
      {"1.5 in scheduledLibraries", replaced("    3,", "    1.5,")},
      {"a libraryFolders name x", replaced(R"("9": "/srv/nine")", R"("x": "/srv/nine")")},
      {"computerId null", replaced(R"("DESK-7/0123456789ab")", "null")},
      {"a recent file without its name", replaced(R"("name": "Q1 \"final\"",)", "")},
      {"a sign-in time without offset", replaced("2025-03-04T05:06:07.250Z", "2025-03-04T05:06:07")},
      {"a role in capitals", replaced(R"("editor")", R"("Editor")")},
      {"an array for the document", "[null, null, {}, [], null, true]"},
      {"an empty file", ""},
      {"null", "null"},
  };
  TempFolder folder;
  for (const SettingsRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder.write("settings.json", c.text);
    const LoadedSettings loaded = read_settings_file(path);
    // This holds for the empty file too: it exists, so it is Unreadable and not Missing.
    EXPECT_EQ(loaded.state, SettingsFileState::Unreadable);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(settings_file_bytes(path), c.text) << "the file is left alone";
  }
}

TEST(SettingsFileTest, AFileBeyond64MiBIsNotRead) {
  TempFolder folder;
  std::string text = R"({"computerId":"A/1"})";
  // Pads to 64 * 1,048,576 = 67,108,864 bytes with spaces, which JSON allows after the document,
  // so size is all that separates the accepted file from the refused one.
  text.resize(64U << 20U, ' ');
  const fs::path path = folder.write("settings.json", text);
  EXPECT_EQ(read_settings_file(path).state, SettingsFileState::Read) << "64 MiB is still read";
  text.push_back(' ');
  folder.write("settings.json", text);
  EXPECT_EQ(read_settings_file(path).state, SettingsFileState::Unreadable);
}

TEST(SettingsFileTest, NoFileGivesTheDefaultsAndWritesNothing) {
  TempFolder folder;
  const LoadedSettings loaded = read_settings_file(folder.path() / "settings.json");
  EXPECT_EQ(loaded.state, SettingsFileState::Missing);
  EXPECT_EQ(loaded.settings, Settings{});
  // Reading alone must not create the file or a temporary one.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// `written` is the whole expected file, so a member that should not have changed is checked as
// well.
struct SettingsRewriteCase {
  const char* name;
  std::string_view text;
  std::string written;
};

TEST(SettingsFileTest, ReadingThenWritingNormalisesTheDocument) {
  // These inputs are accepted, unlike the refusal cases, but come back in one fixed form. [7,3,3]
  // becomes 3, 7; folder 9 goes before 10 by number, though "10" sorts first as text; 10:00 at
  // +02:00 becomes 08:00Z. A repeated id inside libraryFolders keeps its later value, whereas a
  // repeated member of the document itself is refused.
  const SettingsRewriteCase cases[] = {
      {"an empty object", "{}", std::string(kDefaultDocument)},
      {"keepRunning null is not written back", R"({"keepRunning":null})", std::string(kDefaultDocument)},
      {"an unknown member is dropped", R"({"theme":{"dark":[1,{"x":null}]},"computerId":"A/1"})",
       default_document_with({{R"("computerId": "")", R"("computerId": "A/1")"}})},
      {"a libraryFolders member twice keeps the later", R"({"libraryFolders":{"5":"/a","5":"/b"}})",
       default_document_with({{R"("libraryFolders": {})", "\"libraryFolders\": {\n    \"5\": \"/b\"\n  }"}})},
      {"scheduledLibraries as a sorted set", R"({"scheduledLibraries":[7,3,3]})",
       default_document_with({{R"("scheduledLibraries": [])", "\"scheduledLibraries\": [\n    3,\n    7\n  ]"}})},
      {"folders in ascending ids", R"({"libraryFolders":{"10":"/ten","9":"/nine"},"keepRunning":true})",
       default_document_with({{R"("libraryFolders": {})",
                               "\"libraryFolders\": {\n    \"9\": \"/nine\",\n    \"10\": \"/ten\"\n  }"},
                              {R"("startAtSignIn")", "\"keepRunning\": true,\n  \"startAtSignIn\""}})},
      {"a sign-in time with an offset", R"({"signedInAt":"2024-03-01T10:00:00+02:00","typedTexts":[]})",
       default_document_with({{R"("signedInAt": null)", R"("signedInAt": "2024-03-01T08:00:00Z")"}})},
  };
  TempFolder folder;
  for (const SettingsRewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder.write("settings.json", c.text);
    const LoadedSettings loaded = read_settings_file(path);
    ASSERT_EQ(loaded.state, SettingsFileState::Read);
    ASSERT_TRUE(write_settings_file(loaded.settings, path));
    EXPECT_EQ(settings_file_bytes(path), c.written);
  }
}

TEST(SettingsFileTest, AFolderPathThatIsNotUtf8IsNotWritten) {
  TempFolder folder;
  const fs::path path = folder.write("settings.json", kDefaultDocument);
  Settings settings;
  // Byte e9 followed by "t" is not valid UTF-8, though a POSIX path may hold it. JSON text can't
  // carry it unchanged.
  settings.library_folders[4] = "/mnt/\xe9t\xe9";
  const auto written = write_settings_file(settings, path);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error, std::errc::illegal_byte_sequence);
  // The refusal must come before the target is replaced, so the earlier document is still whole.
  EXPECT_EQ(settings_file_bytes(path), kDefaultDocument);
  EXPECT_FALSE(fs::exists(folder.path() / "settings.json.tmp"));
}

TEST(SettingsFileTest, AFailedRenameLeavesTheTargetAsItWas) {
  TempFolder folder;
  // A folder in the settings file's place refuses the rename over it.
  const fs::path path = folder.path() / "settings.json";
  fs::create_directory(path);
  // The stream is a temporary that closes at the end of this statement, so "kept" is on disk
  // before the write is tried. Its survival shows that the folder was not removed to make room.
  std::ofstream(path / "keep") << "kept";
  const auto written = write_settings_file(Settings{}, path);
  ASSERT_FALSE(written);
  EXPECT_EQ(settings_file_bytes(path / "keep"), "kept");
  EXPECT_FALSE(fs::exists(folder.path() / "settings.json.tmp"));
}

// An empty signed_in_at leaves the member unset, and `counts` says whether the stored identity
// should act at `now`.
struct SignInCase {
  const char* name;
  bool identity;
  std::optional<std::string_view> signed_in_at;
  std::string_view now;
  bool counts;
};

// The limit is inclusive and exact to the nanosecond: 1 January plus 30 days is 31 January at the
// same instant, and one nanosecond later it has passed. A sign-in dated after `now` still counts.
// Identity and time are both needed; with either one absent the result is the anonymous principal
// "You" with id 0.
TEST(SettingsFileTest, SignInCountsForThirtyDays) {
  const SignInCase cases[] = {
      {"exactly 30 days", true, "2025-01-01T00:00:00.5Z", "2025-01-31T00:00:00.5Z", true},
      {"one second more", true, "2025-01-01T00:00:00.5Z", "2025-01-31T00:00:01.5Z", false},
      {"one nanosecond more", true, "2025-01-01T00:00:00Z", "2025-01-31T00:00:00.000000001Z", false},
      {"a sign-in in the future", true, "2025-06-01T00:00:00Z", "2025-01-01T00:00:00Z", true},
      {"just now", true, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", true},
      {"an identity without signedInAt", true, std::nullopt, "2025-01-01T00:00:00Z", false},
      {"signedInAt without an identity", false, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", false},
  };
  core::Identity ann{42, "Ann", {{12, "Sales", core::AccountRole::Editor, 7, true}}};
  for (const SignInCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    if (c.identity) settings.identity = ann;
    if (c.signed_in_at) settings.signed_in_at = settings_time(*c.signed_in_at);
    const Settings before = settings;
    const core::ActingPrincipal principal = signed_in_principal(settings, settings_time(c.now));
    if (c.counts)
      EXPECT_EQ(principal, (core::ActingPrincipal{"Ann", ann.workspaces, 42}));
    else
      EXPECT_EQ(principal, (core::ActingPrincipal{"You", {}, 0}));
    // An expired sign-in changes only the principal returned; the settings keep the identity and
    // its time.
    EXPECT_EQ(settings, before) << "the stored identity stays";
  }
}

// For both variables nullopt means unset, which is a different case from set but empty.
struct ComputerNameCase {
  const char* name;
  std::optional<std::string> computername;
  std::optional<std::string> hostname;
  std::string prefix;  ///< empty: the host's own name
};

// COMPUTERNAME is asked first, then HOSTNAME, then the host itself. A variable that is set but
// blank ends the search and gives "computer", so " " never reaches the next source. One that is
// not UTF-8 is passed over as if unset.
TEST(SettingsFileTest, ComputerIdNamesTheMachine) {
  const ComputerNameCase cases[] = {
      {"COMPUTERNAME trimmed", " PC-01 ", "box", "PC-01/"},
      {"a blank COMPUTERNAME does not fall back", "  ", "box", "computer/"},
      {"an empty COMPUTERNAME does not fall back", "", "box", "computer/"},
      {"HOSTNAME alone", std::nullopt, "box", "box/"},
      {"a COMPUTERNAME that is not UTF-8 counts as unset", "PC\xff", "box", "box/"},
      {"a blank HOSTNAME", std::nullopt, " ", "computer/"},
      {"neither: the host's name", std::nullopt, std::nullopt, ""},
  };
  // After the slash come exactly twelve lowercase hexadecimal digits; regex_match has to cover the
  // whole rest of the id.
  const std::regex digits("[0-9a-f]{12}");
  for (const ComputerNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are fixed for this round only. The destructors put them back at its end, also
    // when a skip or a failed assertion returns early.
    SettingsEnv computername("COMPUTERNAME", c.computername);
    SettingsEnv hostname("HOSTNAME", c.hostname);
    std::string prefix = c.prefix;
    // The expected name comes from uname, so the check does not rest on the code under test.
    if (prefix.empty()) {
      if (!core::test::has_program("uname")) GTEST_SKIP() << "uname is not installed";
      auto host = core::test::run_program("uname -n");
      ASSERT_TRUE(host);
      while (!host->empty() && host->back() == '\n') host->pop_back();
      prefix = *host + "/";
    }
    Settings settings;
    const ComputerId made = ensure_computer_id(settings);
    EXPECT_TRUE(made.created);
    ASSERT_EQ(made.id.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::regex_match(made.id.substr(prefix.size()), digits)) << made.id;
    EXPECT_EQ(settings.computer_id, made.id);
    // With an id already in the settings, the call returns it unchanged and reports that nothing
    // was created.
    const ComputerId again = ensure_computer_id(settings);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.id, made.id);
  }
}

TEST(SettingsFileTest, ComputerIdsDiffer) {
  Settings a;
  Settings b;
  // Both ids are made on one machine and share the name before the slash, so the digits have to
  // differ.
  EXPECT_NE(ensure_computer_id(a).id, ensure_computer_id(b).id);
}

TEST(SettingsFileTest, RecentListKeepsTwentyNewestFirst) {
  std::vector<qvr::desktop::RecentFile> recent;
  const auto at = [](int second) { return *core::UtcDateTime::from_unix_seconds(1'700'000'000 + second); };
  // Fills the list exactly to its limit, with /d/0 the oldest and /d/19 at the front.
  for (int i = 0; i < 20; ++i) note_recent_file(recent, "/d/" + std::to_string(i), "n", at(i));
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().path, "/d/19");

  // The move replaces the old entry's name and time too. Nothing is dropped, so /d/0 is still last
  // afterwards.
  note_recent_file(recent, "/d/5", "renamed", at(100));
  ASSERT_EQ(recent.size(), 20u) << "a path already listed moves to the front";
  EXPECT_EQ(recent.front(), (qvr::desktop::RecentFile{"/d/5", "renamed", at(100)}));
  EXPECT_EQ(std::count_if(recent.begin(), recent.end(), [](const auto& r) { return r.path == "/d/5"; }), 1);

  note_recent_file(recent, "/d/new", "n", at(101));
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.back().path, "/d/1") << "the 21st distinct path drops the oldest, /d/0";

  // Paths are compared exactly, so this is a new entry and not a move of /d/new.
  note_recent_file(recent, "/D/NEW", "n", at(102));
  EXPECT_EQ(recent[0].path, "/D/NEW");
  EXPECT_EQ(recent[1].path, "/d/new") << "letter case counts";
}

// Only existence is tested: a folder passes as well as a file. The entries that remain keep their
// order.
TEST(SettingsFileTest, ExistingRecentFilesSkipsThoseGone) {
  TempFolder folder;
  const fs::path there = folder.write("a.qvrr", "x");
  fs::create_directory(folder.path() / "folder");
  const core::UtcDateTime at = settings_time("2025-01-01T00:00:00Z");
  const std::vector<qvr::desktop::RecentFile> recent = {
      {(folder.path() / "gone.qvrr").string(), "gone", at},
      {there.string(), "a", at},
      {(folder.path() / "folder").string(), "folder", at},
  };
  const std::vector<qvr::desktop::RecentFile> expected = {recent[1], recent[2]};
  EXPECT_EQ(existing_recent_files(recent), expected);
  EXPECT_EQ(recent.size(), 3u);
}

// Without an entry the folder is "libraries" and the id under the data folder. An entry replaces
// that path whole, and it need not exist on disk.
TEST(SettingsFileTest, LibraryFolderPath) {
  Settings settings;
  EXPECT_EQ(library_folder_path(settings, "/data", 42), fs::path("/data/libraries/42"));
  settings.library_folders[42] = "/nowhere/sales";
  EXPECT_EQ(library_folder_path(settings, "/data", 42), fs::path("/nowhere/sales"));
  // The largest 64-bit id, 2^64 - 1, must be printed as unsigned; a signed conversion would turn
  // it into -1.
  EXPECT_EQ(library_folder_path(settings, "/data", 18'446'744'073'709'551'615u),
            fs::path("/data/libraries/18446744073709551615"));
}

}  // namespace
}  // namespace qvr::desktop::settings_file_test
