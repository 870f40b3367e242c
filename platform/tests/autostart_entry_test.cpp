/*
 * Checks the desktop entry that starts the program at login. The text is compared byte for byte,
 * then read back both by an independent reader made of Python and sh and by the program's own
 * parser, so a quoting mistake shared by writer and parser still shows. The later tests register,
 * query and unregister in temporary config folders. There `autostart_registered` has three
 * outcomes: true, false, or an error when the entry cannot be read.
 */
#include "platform/autostart_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::hex_line;
using tabrix::core::test::python_output;
using tabrix::core::test::TempFolder;

// Paths that a desktop entry's quoting must carry through whole: every character the rules
// escape, and the ones a shell would act on.
const std::vector<std::string> kExecutables = {
    "/usr/bin/quorvia-desktop",
    "/opt/My Apps/quorvia desktop",
    "/tmp/a\"b",
    "/tmp/$HOME/x",
    "/tmp/`id`/q",
    "/tmp/back\\slash",
    "/tmp/100%/q%u",
    "/tmp/tab\there",
    "/tmp/new\nline",
    "/tmp/carriage\rreturn",
    "/tmp/caf\xc3\xa9/\xc3\xbc",
    "/tmp/semi;colon&amp|pipe>out<in",
    "/tmp/'single' (paren) #hash ~tilde",
    "/tmp/star*?[x]",
    "/tmp/\\\\two\\\\",
};

// The entry as a session reads it: the [Desktop Entry] group's Exec, its string escapes undone,
// then the arguments as POSIX sh takes a double-quoted word (the quoting rules are sh's own), and
// "%%" as one percent sign. Each argument's bytes in hexadecimal, the arguments of an entry on one
// line with a space between.
constexpr std::string_view kSessionReader = R"(import subprocess, sys
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8')
    group, value = None, None
    for entry_line in text.split('\n'):
        if entry_line.startswith('['):
            group = entry_line
        elif group == '[Desktop Entry]' and entry_line.startswith('Exec='):
            value = entry_line[len('Exec='):]
    plain, i = '', 0
    while i < len(value):
        if value[i] == '\\' and i + 1 < len(value):
            n = value[i + 1]
            plain += {'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(n, '\\' + n)
            i += 2
        else:
            plain += value[i]
            i += 1
    out = subprocess.run(['sh', '-c', 'printf "%s\\0" ' + plain], capture_output=True, check=True).stdout
    args = [a.replace(b'%%', b'%').hex() for a in out.split(b'\0')[:-1]]
    print(' '.join(args))
)";

// A missing file gives an empty string, so comparing with a non-empty entry also proves that the
// file exists.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AutostartEntry, TheEntryIsWrittenByteForByte) {
  EXPECT_EQ(autostart_entry_text("/usr/lib/quorvia/quorvia-desktop"),
            "[Desktop Entry]\nType=Application\nName=Quorvia\n"
            "Exec=\"/usr/lib/quorvia/quorvia-desktop\" --autostart\n");
  // Two layers of escaping add up. Quoting turns $ into \$ and one backslash into two; the entry's
  // string escaping then doubles each backslash, giving \\$ and four backslashes. The percent sign
  // is doubled so that it is not read as a field code.
  EXPECT_EQ(autostart_entry_text("/a b/$x\\y%z"),
            "[Desktop Entry]\nType=Application\nName=Quorvia\nExec=\"/a b/\\\\$x\\\\\\\\y%%z\" --autostart\n");
}

TEST(AutostartEntry, ASessionReadsTheExecutableBackAsOneArgument) {
  if (!tabrix::core::test::has_program("python3") || !tabrix::core::test::has_program("sh"))
    GTEST_SKIP() << "python3 or sh is not installed: skipped";
  std::vector<std::string> entries;
  // An entry spans several lines, so each is sent in hexadecimal to keep it on one input line.
  for (const std::string& executable : kExecutables) entries.push_back(hex_line(autostart_entry_text(executable)));
  const auto read = python_output(kSessionReader, entries);
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> lines;
  std::istringstream in(*read);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line per entry must come back before the two lists can be compared by index.
  ASSERT_EQ(lines.size(), kExecutables.size());
  for (std::size_t i = 0; i < kExecutables.size(); ++i)
    EXPECT_EQ(lines[i], hex_line(kExecutables[i]) + " " + hex_line("--autostart")) << kExecutables[i];
}

TEST(AutostartEntry, ItsOwnReaderFindsTheExecutableItWrote) {
  for (const std::string& executable : kExecutables)
    EXPECT_EQ(desktop_entry_program(autostart_entry_text(executable)), executable) << executable;
}

TEST(AutostartEntry, TheProgramIsReadFromTheDesktopEntryGroupOnly) {
  struct Case {
    std::string entry;
    std::optional<std::string> program;
  };
  // The third row holds \s, the escape for a space: the value becomes "/usr/bin/q x %U" and the
  // unquoted program ends at that space. In the rows without a program, Exec is in another group,
  // has an unclosed quote, has a field code inside the program, is empty or is absent.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/q --autostart\n", "/usr/bin/q"},
      {"[Desktop Entry]\nExec = \"/a b/q\"\n", "/a b/q"},
      {"# c\n[Desktop Entry]\nName=Q\nExec=/usr/bin/q\\sx %U\n", "/usr/bin/q"},
      {"[Other]\nExec=/usr/bin/other\n[Desktop Entry]\nExec=/usr/bin/q\n", "/usr/bin/q"},
      {"[Desktop Entry]\nName=Q\n[Desktop Action new]\nExec=/usr/bin/q\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/usr/bin/q\n", std::nullopt},
      {"[Desktop Entry]\nExec=/usr/bin/q%f\n", std::nullopt},
      {"[Desktop Entry]\nExec=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_program(c.entry), c.program) << c.entry;
}

TEST(AutostartEntry, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
  TempFolder folder;
  const std::filesystem::path config = folder.path() / "config";
  const std::filesystem::path executable = "/opt/Quorvia Desktop/quorvia-desktop";
  const std::filesystem::path entry = config / "autostart" / "com.quorvia.desktop.desktop";
  EXPECT_EQ(autostart_entry_path(config), entry);

  // No entry yet is a plain false, not an error. Comparing with false fails on an error, so this
  // checks both.
  EXPECT_EQ(autostart_registered(config, executable), false);
  ASSERT_TRUE(register_autostart(config, executable).has_value());
  EXPECT_EQ(file_bytes(entry), autostart_entry_text(executable));
  // The folder did not exist before, so registering made it, and with access for its owner alone
  // (0700).
  EXPECT_EQ(std::filesystem::status(config / "autostart").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(autostart_registered(config, executable), true);
  // Another copy of the program is not this one.
  EXPECT_EQ(autostart_registered(config, "/usr/bin/quorvia-desktop"), false);
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

  // Registering again over an existing entry succeeds and leaves the same bytes.
  ASSERT_TRUE(register_autostart(config, executable).has_value());
  EXPECT_EQ(file_bytes(entry), autostart_entry_text(executable));

  ASSERT_TRUE(unregister_autostart(config).has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart_registered(config, executable), false);
  // Removing an entry that is already gone counts as success, so callers need not ask first.
  EXPECT_TRUE(unregister_autostart(config).has_value());
}

TEST(AutostartEntry, AFileWhereTheFolderShouldBeFailsWithItsPath) {
  // Root writes through any permission bits, so a plain file stands where the folder should be:
  // no account can make the folder or write the entry then.
  TempFolder folder;
  const std::filesystem::path config = folder.path() / "config";
  std::filesystem::create_directories(config);
  (void)folder.write("config/autostart", "not a folder");
  const auto registered = register_autostart(config, "/usr/bin/quorvia-desktop");
  ASSERT_FALSE(registered.has_value());
  // The message has to contain the path, so that whoever reads it can find what is in the way.
  EXPECT_NE(registered.error().find((config / "autostart").string()), std::string::npos) << registered.error();
  EXPECT_EQ(file_bytes(config / "autostart"), "not a folder");
  // An entry path that runs through a plain file counts as not registered, unlike the unreadable
  // entry in the next test.
  EXPECT_EQ(autostart_registered(config, "/usr/bin/quorvia-desktop"), false);
}

TEST(AutostartEntry, AFolderInPlaceOfTheEntryCannotBeRead) {
  TempFolder folder;
  const std::filesystem::path config = folder.path();
  // This makes a folder at the path of the entry itself. Something is there but cannot be read as
  // a file, so the answer is an error instead of false, and registering cannot put its file in
  // that place.
  std::filesystem::create_directories(autostart_entry_path(config));
  EXPECT_FALSE(autostart_registered(config, "/usr/bin/quorvia-desktop").has_value());
  EXPECT_FALSE(register_autostart(config, "/usr/bin/quorvia-desktop").has_value());
}

}  // namespace
}  // namespace qvr::platform
