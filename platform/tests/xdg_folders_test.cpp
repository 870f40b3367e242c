// The XDG folders: an absolute variable wins, an empty or relative one is ignored for the default
// under the home folder, and the runtime folder's fallback is a folder of this user's alone.
#include "platform/xdg_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "environment_table.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TempFolder;

using test::environment;

// The variables fall back one by one: in the last case only XDG_DATA_HOME is set, so the state and
// config folders still come from HOME.
TEST(XdgFolders, AbsoluteVariablesWinAndOtherValuesFallBackUnderHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string data, state, config;
  };
  // The values must come back unnormalised. As paths, "/d/" and "/d" compare unequal because the
  // trailing slash adds an empty last element, so the "/d/" case fails if the slash is dropped.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share", "/home/ann/.local/state", "/home/ann/.config"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}},
       "/d", "/s", "/c"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", "./c"}},
       "/home/ann/.local/share", "/home/ann/.local/state", "/home/ann/.config"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d/"}}, "/d/", "/h/.local/state", "/h/.config"},
  };
  for (const Case& c : cases) {
    const EnvironmentLookup env = environment(c.env);
    EXPECT_EQ(xdg_data_home(env), std::filesystem::path(c.data));
    EXPECT_EQ(xdg_state_home(env), std::filesystem::path(c.state));
    EXPECT_EQ(xdg_config_home(env), std::filesystem::path(c.config));
  }
}

TEST(XdgFolders, WithoutHomeThePasswordDatabaseNamesTheHomeFolder) {
  // An empty HOME counts as unset. The folder found depends on the account running the test, so
  // only its being absolute is checked.
  const auto home = home_folder(environment({{"HOME", ""}}));
  ASSERT_TRUE(home) << home.error();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home->string().front(), '/');
  // Here HOME is absent rather than empty, and both must lead to the same folder.
  EXPECT_EQ(xdg_config_home(environment({})), *home / ".config");
}

TEST(XdgFolders, AnAbsoluteRuntimeDirIsTakenAsItIs) {
  EXPECT_EQ(xdg_runtime_dir(environment({{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
            std::filesystem::path("/run/user/1000"));
}

TEST(XdgFolders, TheRuntimeFallbackIsAPrivateFolderOfThisUserUnderTheTemporaryFolder) {
  TempFolder temp;
  // The user id in the name keeps users who share one temporary folder apart. TMPDIR points into
  // this test's own folder, so a real runtime folder is not touched.
  const std::filesystem::path expected = temp.path() / ("quorvia-runtime-" + std::to_string(::getuid()));
  // A relative XDG_RUNTIME_DIR is ignored like an absent one.
  const EnvironmentLookup env = environment({{"TMPDIR", temp.path().string()}, {"XDG_RUNTIME_DIR", "run"}});
  const auto made = xdg_runtime_dir(env);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link there would fail the folder check below
  // instead of passing for its target.
  ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The second call finds the folder already there and must accept it, not fail because it exists.
  EXPECT_EQ(xdg_runtime_dir(env), expected) << "the folder made before is taken again";
}

// Each case puts something else at the exact fallback path and clears it before the next one,
// since mkdir and the symlink call fail on an existing name.
TEST(XdgFolders, ARuntimeFallbackThatOthersCouldReachIsRefused) {
  TempFolder temp;
  const std::filesystem::path folder = temp.path() / ("quorvia-runtime-" + std::to_string(::getuid()));
  const EnvironmentLookup env = environment({{"TMPDIR", temp.path().string()}});

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The mode is set by chmod because the umask cuts down what mkdir is given: under 022, 0770
  // would become 0750 and the group could not write.
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  EXPECT_FALSE(xdg_runtime_dir(env)) << "open to the group";
  ASSERT_EQ(::rmdir(folder.c_str()), 0);

  const std::filesystem::path elsewhere = temp.path() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // The target is this user's and has mode 0700, so a check that followed the link would accept
  // it.
  std::filesystem::create_directory_symlink(elsewhere, folder);
  EXPECT_FALSE(xdg_runtime_dir(env)) << "a link, even to a private folder, is not followed";
  std::filesystem::remove(folder);

  temp.write(folder.filename().string(), "a file");
  EXPECT_FALSE(xdg_runtime_dir(env)) << "not a folder";
  std::filesystem::remove(folder);

  if (::getuid() == 0) {
    // Only root can give a folder to another user; as root, a folder of nobody's is refused.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The mode stays 0700, so the owner alone can be the ground for refusal; the error text is
    // checked to confirm that.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const auto refused = xdg_runtime_dir(env);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
  }
}

TEST(XdgFolders, APrivateFolderMayBeReadByOthersButNotWrittenTo) {
  // The write bits of group and others decide: 0755 & 022 is 0 and is taken, while 0720 & 022
  // leaves 020 and 0702 & 022 leaves 002, so both are refused.
  const std::pair<unsigned, bool> modes[] = {{0700, true},  {0750, true},  {0755, true},
                                             {0720, false}, {0702, false}, {0777, false}};
  for (const auto& [mode, taken] : modes) {
    TempFolder temp;
    const std::filesystem::path folder = temp.path() / "f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(ensure_private_folder(folder).has_value(), taken) << std::oct << mode;
  }
  TempFolder temp;
  // At most the last folder of the path is made, so a mistyped parent gives an error instead of a
  // new tree.
  EXPECT_FALSE(ensure_private_folder(temp.path() / "missing" / "f")) << "its parent must exist";
}

}  // namespace
}  // namespace qvr::platform
