// A private folder is made 0700 under the caller's prefix, its files exclusively 0600, and it is
// removed with its files when dropped, also when moved first.
#include "platform/private_folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

namespace fs = std::filesystem;

// lstat looks at the name itself, so a symbolic link standing there would show its own mode and
// not its target's. The mask 07777 keeps the setuid, setgid and sticky bits beside the nine
// permission bits, so a match with 0700 also shows that none of those three is set. If lstat
// fails, the failure is recorded and the zeroed struct gives mode 0.
mode_t private_folder_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string private_folder_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PrivateFolder, IsOnlyItsOwnersAndGoesWithItsFiles) {
  tabrix::core::test::TempFolder parent;
  const mode_t old_mask = ::umask(0);  // the modes are the folder's own, not the umask's leftovers
  auto made = PrivateFolder::create("qvr-ca-", parent.path());
  ::umask(old_mask);
  // The umask belongs to the whole process, so it is put back before this line: a failed ASSERT
  // returns from the test at once and would leave later tests with a mask of 0.
  ASSERT_TRUE(made) << made.error().message();
  const fs::path folder = made->path();
  EXPECT_EQ(folder.parent_path(), parent.path());
  EXPECT_TRUE(folder.filename().string().starts_with("qvr-ca-"));
  // Six characters follow the 7 of the prefix, 13 in all.
  EXPECT_EQ(folder.filename().string().size(), std::string("qvr-ca-").size() + 6);
  EXPECT_EQ(private_folder_mode(folder), 0700);

  const auto file = made->write_file("root.pem", "-----BEGIN CERTIFICATE-----\n");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, folder / "root.pem");
  EXPECT_EQ(private_folder_mode(*file), 0600);
  EXPECT_EQ(private_folder_read(*file), "-----BEGIN CERTIFICATE-----\n");

  const auto again = made->write_file("root.pem", "other");
  ASSERT_FALSE(again) << "a file is never opened twice";
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(private_folder_read(*file), "-----BEGIN CERTIFICATE-----\n");
  // The link dangles: its target does not exist yet. A create that followed it would make
  // "elsewhere" outside the folder, which the check after the refused write would show.
  ASSERT_EQ(::symlink((parent.path() / "elsewhere").c_str(), (folder / "link.pem").c_str()), 0);
  EXPECT_FALSE(made->write_file("link.pem", "x")) << "nor written through a link";
  EXPECT_FALSE(fs::exists(parent.path() / "elsewhere"));
  // A name must be one plain path component. "../escape.pem" would land in the parent and "a/b" in
  // a subfolder, and both are refused as invalid_argument, not as a file that is missing or
  // already there.
  for (const char* name : {"", ".", "..", "../escape.pem", "a/b"}) {
    const auto refused = made->write_file(name, "x");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::invalid_argument) << name;
  }
  EXPECT_FALSE(fs::exists(parent.path() / "escape.pem"));

  {
    // Ownership leaves the expected, which still holds a moved-from PrivateFolder. Destroying that
    // one through `gone` must not touch the disk; only the end of `moved` at the outer brace
    // removes the folder.
    PrivateFolder moved = std::move(*made);
    { auto gone = std::move(made); }
    EXPECT_TRUE(fs::exists(folder)) << "the folder goes with its last owner";
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PrivateFolder, AFolderThatCannotBeMadeIsAnError) {
  const auto made = PrivateFolder::create("x-", "/nonexistent-parent-folder");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::errc::no_such_file_or_directory);
  // The parent exists here, so the missing-parent case above does not apply; the prefix holds a
  // slash. Which error comes back is left open.
  EXPECT_FALSE(PrivateFolder::create("a/b", fs::temp_directory_path()));
}

TEST(PrivateFolder, ANamedFolderIsMadeOnlyWhereNothingStandsUnderItsName) {
  tabrix::core::test::TempFolder parent;
  tabrix::core::test::TempFolder elsewhere;
  const mode_t old_mask = ::umask(0);
  auto made = PrivateFolder::create_named("qvr-wallet-0123", parent.path());
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), parent.path() / "qvr-wallet-0123");
  EXPECT_EQ(private_folder_mode(made->path()), 0700);

  // The link points at a real, empty folder, so a check that followed it would find a usable
  // directory. The link must stay a link and its target stay empty.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (parent.path() / "planted").c_str()), 0);
  parent.write("a file", "x");
  // Three kinds of holder block a name alike: the folder `made` still owns, a link to a folder,
  // and a plain file.
  for (const char* taken : {"qvr-wallet-0123", "planted", "a file"}) {
    const auto again = PrivateFolder::create_named(taken, parent.path());
    ASSERT_FALSE(again) << taken;
    EXPECT_EQ(again.error(), std::errc::file_exists) << taken;
  }
  EXPECT_TRUE(fs::is_symlink(parent.path() / "planted"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  for (const char* name : {"", ".", "..", "a/b"}) {
    const auto refused = PrivateFolder::create_named(name, parent.path());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::invalid_argument) << name;
  }
  // The path is copied out first because *made is moved from on the next line, and `gone` removes
  // the folder at its closing brace.
  const fs::path folder = made->path();
  { auto gone = std::move(*made); }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qvr::platform
